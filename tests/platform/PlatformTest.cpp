// The real platform seam on the system the program is built for (Windows under Wine on the
// build machine): what both sides must do alike, with what they answer differently read
// from the system's column of PlatformFacts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "platform/System.h"
#include "platform/User.h"
#include "support/ScopedFolder.h"
#include "support/platform/PlatformFacts.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::kPlatformFacts;
using kestrune::testing::ScopedFolder;

// UTF-8 bytes as std::filesystem takes them (it converts to the wide form on Windows).
fs::path Utf8Path(const std::string& utf8) {
    // A path built from char8_t is read as UTF-8 on every system. Built from a plain std::string,
    // it would be read in the native narrow encoding on Windows, and the non-ASCII rows could
    // create a file under another name.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

void Touch(const fs::path& path) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a test lists its folder.
    std::ofstream(path) << "x";
}

void Collect(void* context, const char* name) {
    // The context is the multiset the test passes to ListDirectory. Inserting copies the bytes, so
    // the name pointer is needed only during the call, and a multiset keeps a name handed over
    // twice visible as a mismatch.
    static_cast<std::multiset<std::string>*>(context)->insert(name);
}

// ---------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------

struct NameCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    std::string name;
    std::string fileName;  // UTF-8
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in messages
    // instead of its raw bytes.
    friend void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }
};

class ListDirectoryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ListDirectoryNameTest, HandsOverTheNameAsUtf8) {
    ScopedFolder folder;
    fs::create_directory("Resources");
    Touch(fs::path("Resources") / Utf8Path(GetParam().fileName));

    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory("Resources", Collect, &names), ListingResult::Complete);
    // The whole set is compared: the dot entries are expected too, so callers of ListDirectory
    // have to skip them themselves.
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", GetParam().fileName}));
}

// The Latin literal is split after \xBC because a hex escape takes in every hex digit after it,
// and the "be" of "ber" would join it. The last row needs four bytes in UTF-8 and a surrogate pair
// in UTF-16, so converting one wide unit at a time would break it.
INSTANTIATE_TEST_SUITE_P(
    Names, ListDirectoryNameTest,
    ::testing::Values(NameCase{"Ascii", "Stage1.ogg"}, NameCase{"SeveralDots", "boss.phase2.flac"},
                      NameCase{"Spaces", "two words.mp3"},
                      NameCase{"Latin",
                               "\xC3\x89tape \xC3\xA0 \xC3\xBC"
                               "ber.ogg"},
                      NameCase{"Cyrillic", "\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E.wav"},
                      NameCase{"Cjk", "\xE6\x97\xA5\xE6\x9C\xAC.ogg"},
                      NameCase{"OutsideTheBasicPlane", "\xF0\x9F\x8E\xB5.ogg"}),
    [](const ::testing::TestParamInfo<NameCase>& row) { return row.param.name; });

TEST(ListDirectoryTest, HandsOverEveryEntryOnce) {
    ScopedFolder folder;
    fs::create_directories("Resources/sub");
    Touch("Resources/Stage1.ogg");
    Touch("Resources/.hidden");
    Touch(Utf8Path("Resources/\xC3\x89tape.ogg"));

    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory("Resources", Collect, &names), ListingResult::Complete);
    // The subfolder counts as one entry beside the files, by its bare name, and the dot-prefixed
    // file is not left out.
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", ".hidden", "Stage1.ogg", "sub",
                                                 "\xC3\x89tape.ogg"}));
}

TEST(ListDirectoryTest, ATrailingSeparatorNamesTheSameFolder) {
    ScopedFolder folder;
    fs::create_directory("Resources");
    Touch("Resources/a.ogg");
    // With no spellings the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(kPlatformFacts.trailingSeparatorSpellings.empty());
    for (const char* spelling : kPlatformFacts.trailingSeparatorSpellings) {
        // A fresh set for each spelling; a shared one would hold every name twice after the second
        // listing.
        std::multiset<std::string> names;
        EXPECT_EQ(ListDirectory(spelling, Collect, &names), ListingResult::Complete) << spelling;
        EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a.ogg"})) << spelling;
    }
}

TEST(ListDirectoryTest, AnEmptyFolderHasOnlyItsDotEntries) {
    ScopedFolder folder;
    fs::create_directory("Resources");
    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory("Resources", Collect, &names), ListingResult::Complete);
    EXPECT_EQ(names, (std::multiset<std::string>{".", ".."}));
}

struct UnlistableCase {
    std::string name;
    std::string folder;
    friend void PrintTo(const UnlistableCase& row, std::ostream* out) { *out << row.name; }
};

class ListDirectoryUnlistableTest : public ::testing::TestWithParam<UnlistableCase> {};

TEST_P(ListDirectoryUnlistableTest, IsNotListableAndHandsOverNothing) {
    ScopedFolder folder;
    // This is the target of the AFile row: a name that exists but is no folder.
    Touch("plain.ogg");
    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory(GetParam().folder.c_str(), Collect, &names),
              ListingResult::NotListable);
    // A refusal must come before the first callback, so a caller never has to undo a partial
    // listing.
    EXPECT_TRUE(names.empty());
}

// The backslash separates folders on Windows but is an ordinary name character on Linux, so
// MissingParent lacks a parent on one and a plain entry on the other. The byte FF occurs nowhere
// in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Folders, ListDirectoryUnlistableTest,
                         ::testing::Values(UnlistableCase{"Missing", "Resources"},
                                           UnlistableCase{"MissingParent", "Game\\Resources"},
                                           UnlistableCase{"MissingParentSlash", "Game/Resources"},
                                           UnlistableCase{"AFile", "plain.ogg"},
                                           UnlistableCase{"EmptyName", ""},
                                           UnlistableCase{"NotUtf8", "Resources\xFF"}),
                         [](const ::testing::TestParamInfo<UnlistableCase>& row) {
                             return row.param.name;
                         });

TEST(PathSeparatorTest, IsTheSystemsOwn) {
    EXPECT_EQ(PathSeparator(), kPlatformFacts.pathSeparator);
}

// ---------------------------------------------------------------------------------------
// Exit, audio device, clock
// ---------------------------------------------------------------------------------------

TEST(ProcessIsExitingTest, IsFalseWhileTheProgramRuns) {
    EXPECT_FALSE(ProcessIsExiting());
}

TEST(AudioDeviceMayCloseAtUnloadTest, AnswersAsTheSystemNeeds) {
    EXPECT_EQ(AudioDeviceMayCloseAtUnload(), kPlatformFacts.audioDeviceMayCloseAtUnload);
}

TEST(MonotonicSecondsTest, NeverGoesBackAndCountsSeconds) {
    double previous = MonotonicSeconds();
    for (int i = 0; i < 1000; ++i) {
        const double now = MonotonicSeconds();
        // Equal readings are allowed, as two calls can fall within one tick of the clock; only a
        // step back fails.
        ASSERT_LE(previous, now);
        previous = now;
    }
    const double before = MonotonicSeconds();
    // Only a lower bound is checked, because a busy machine may sleep far longer than asked. The
    // sleep is 0.020 s and the bound 0.015 s, which leaves 5 ms for the timer's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A sleep never returns early by more than the timer's tick; the clock must show it in
    // seconds.
    EXPECT_GE(MonotonicSeconds() - before, 0.015);
}

}  // namespace
}  // namespace kestrune::platform
