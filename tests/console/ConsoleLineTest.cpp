/*
 * Checks the text WriteEventLine puts on standard output, first one name at a time and then from
 * several threads at once. The single-name cases capture stdout around one call and compare the
 * whole output, prefix and newline included, so a name that breaks out of its line fails. The
 * threaded case gives each writer names that encode its thread and index, then parses the captured
 * text and rebuilds each expected line to detect mixing, loss and reordering.
 */
#include "console/ConsoleLine.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseName.h"

namespace kestrune::console {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kPlay = "PLAYING DYNAMIC MUSIC - ";

std::string Line(std::string_view name) {
    CaptureStdout();
    WriteEventLine(kPlay, name);
    return GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------
// How a name is shown
// ---------------------------------------------------------------------------------------

struct NameCase {
    const char* name;
    // A std::string and not a char pointer, so that the Nul case can carry a zero byte inside the
    // name; that case passes its length, 3, explicitly.
    std::string bytes;
    std::string printed;
};

class ConsoleLineNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConsoleLineNameTest, ShowsControlBytesAndBackslashesEscaped) {
    EXPECT_EQ(Line(GetParam().bytes), kPlay + GetParam().printed + "\n");
}

std::string Repeated(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += piece;
    return all;
}

// The literals are themselves escaped once: the input of AnEscapeCannotBeForged is a backslash
// followed by x0A, and it must print with two backslashes, which keeps it distinct from a real
// line feed, printed with one.
INSTANTIATE_TEST_SUITE_P(
    Names, ConsoleLineNameTest,
    ::testing::Values(NameCase{"Plain", "Stage1", "Stage1"}, NameCase{"Empty", "", ""},
                      NameCase{"ForgedLine", "x\nPLAYING DYNAMIC MUSIC - Forged",
                               "x\\x0APLAYING DYNAMIC MUSIC - Forged"},
                      NameCase{"CarriageReturn", "Stage1\rSTOP", "Stage1\\x0DSTOP"},
                      NameCase{"Tab", "a\tb", "a\\x09b"},
                      NameCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      NameCase{"UpperCaseHex", "\x1b[2J\x1f", "\\x1B[2J\\x1F"},
                      NameCase{"Delete", "a\x7f", "a\\x7F"},
                      NameCase{"Backslash", "Resources\\Stage1", "Resources\\\\Stage1"},
                      NameCase{"AnEscapeCannotBeForged", "\\x0A", "\\\\x0A"},
                      NameCase{"SpaceAndTilde", " ~", " ~"},
                      NameCase{"Utf8", "\xc3\x89t\xc3\xa9 \xe2\x99\xaa",
                               "\xc3\x89t\xc3\xa9 \xe2\x99\xaa"},
                      NameCase{"BytesAboveAscii", "\x80\xfe\xff", "\x80\xfe\xff"},
                      // Longer than the line's buffer, plain and escaped: still one whole line.
                      NameCase{"Long", Repeated("a", 1000) + "\n" + Repeated("b", 1000),
                               Repeated("a", 1000) + "\\x0A" + Repeated("b", 1000)},
                      NameCase{"LongAllEscaped", Repeated("\x01", 300), Repeated("\\x01", 300)}),
    testing::CaseName{});

// ---------------------------------------------------------------------------------------
// Lines from several threads at once
// ---------------------------------------------------------------------------------------

// Thread `thread`'s line `index`: short, or now and then longer than the line's buffer.
std::string NameOf(int thread, int index) {
    std::string name = "T" + std::to_string(thread) + ":" + std::to_string(index);
    // Indexes 0, 16, 32 and so on get 700 copies of the thread's own letter, 'a' for thread 0 up
    // to 'd' for thread 3, so a piece of another thread's long line shows in the comparison.
    if (index % 16 == 0) name += std::string(700, static_cast<char>('a' + thread));
    return name;
}

TEST(ConsoleLineThreadsTest, LinesWrittenAtOnceArriveWholeAndInTheirThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string name = NameOf(t, i);
                WriteEventLine(kPlay, name);
            }
        });
    }
    // The capture is collected after the last writer has finished, so it holds the output of all
    // four.
    for (std::thread& writer : writers) writer.join();
    std::istringstream out(GetCapturedStdout());

    // Each line must be one thread's line, whole, and the one after its previous line.
    const std::string prefix = std::string(kPlay) + "T";
    std::vector<int> next(kThreads, 0);
    int garbled = 0;
    int outOfOrder = 0;
    std::string line;
    while (std::getline(out, line)) {
        int thread = -1;
        int index = -1;
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::istringstream numbers(line.substr(prefix.size()));
            char colon = 0;
            numbers >> thread >> colon >> index;
        }
        // The range checks come first, so `next` is indexed with valid threads only. The full
        // comparison catches what parsing lets through: "T2:5x" reads as 2 and 5, but the rebuilt
        // line ends after the 5.
        if (thread < 0 || thread >= kThreads || index < 0 || index >= kLines ||
            line != kPlay + NameOf(thread, index)) {
            ++garbled;
        } else if (index != next[thread]) {
            ++outOfOrder;
            next[thread] = index + 1;
        } else {
            ++next[thread];
        }
    }
    EXPECT_EQ(garbled, 0) << "of " << kThreads * kLines << " lines";
    EXPECT_EQ(outOfOrder, 0);
    // Lines lost at a thread's end leave no later line to look out of order; this count finds
    // them.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace kestrune::console
