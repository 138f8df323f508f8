#include "music/SongLibrary.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "music/SongLoading.h"
#include "platform/System.h"
#include "state/MusicState.h"
#include "state/SongTable.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

// Each decoding worker frees SDL's per-thread state as it ends, on its own thread. Defined
// in this program (where the system lets a program stand in for a library's symbol), this
// takes the place of SDL's own for the song library: it counts the calls made on any
// thread but the one that loads, and hands each call on.
namespace {
std::atomic<std::thread::id> gLoadingThread{};
std::atomic<int> gWorkerEnds{0};
}  // namespace

#if defined(__linux__)
#include <dlfcn.h>

extern "C" void SDL_TLSCleanup(void) {
    static const auto next = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "SDL_TLSCleanup"));
    if (std::this_thread::get_id() != gLoadingThread.load()) gWorkerEnds.fetch_add(1);
    next();
}
#endif

namespace kestrune::music {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The box's text for an entry of Resources, with this system's separator.
std::string BoxText(const char* name) {
    return std::string("Cannot find song Resources") + platform::PathSeparator() + name;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> TableKeys() {
    std::set<std::string> keys;
    musicState.songs.ForEach([&](const state::SongEntry& entry) { keys.insert(entry.first); });
    return keys;
}

class SongLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
    }
    void TearDown() override { testing::ResetMusicState(); }

    std::string LoadAndCapture() {
        CaptureStdout();
        LoadSongs();
        return GetCapturedStdout();
    }

    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
};

TEST_F(SongLibraryTest, EmptyFolderGivesAnEmptyTableAndNoLine) {
    fs::create_directory("Resources");
    EXPECT_EQ(LoadAndCapture(), "");
    EXPECT_EQ(musicState.songs.Size(), 0U);
    EXPECT_EQ(musicState.songs.Find(""), nullptr);
}

TEST_F(SongLibraryTest, MissingFolderIsOneLineAndAnEmptyTable) {
    EXPECT_EQ(LoadAndCapture(), "DYNAMIC MUSIC FOLDER NOT FOUND - Resources\n");
    EXPECT_EQ(musicState.songs.Size(), 0U);
    EXPECT_TRUE(fake::ErrorBoxes().empty());
}

TEST_F(SongLibraryTest, AFileInPlaceOfTheFolderCountsAsMissing) {
    WriteText("Resources", "not a folder");
    EXPECT_EQ(LoadAndCapture(), "DYNAMIC MUSIC FOLDER NOT FOUND - Resources\n");
}

TEST_F(SongLibraryTest, EveryEntryIsLoggedAndOnlyDecodableOnesAreEntered) {
    ASSERT_TRUE(audio_.IsOpen());
    fs::create_directories("Resources/sub");
    testing::WriteWav("Resources/Stage1.wav", 441);
    testing::WriteWav("Resources/Boss.loop.wav", 441);
    testing::WriteWav("Resources/Theme", 441);
    testing::WriteWav("Resources/.hidden.wav", 441);
    testing::WriteWav("Resources/sub/Inner.wav", 441);
    WriteText("Resources/readme.txt", "These are my songs.\n");
    WriteText("Resources/empty.wav", "");
    WriteText("Resources/truncated.wav", "RIFF\x24\x10\x00\x00WAVEfmt ");
    WriteText("Resources/noise.ogg", std::string(4096, '\x5A'));

    const std::vector<std::string> lines = Lines(LoadAndCapture());
    const std::set<std::string> logged(lines.begin(), lines.end());
    const std::string prefix = "DYNAMIC MUSIC SONG LOADED - ";
    EXPECT_EQ(lines.size(), 9U);
    EXPECT_EQ(logged, (std::set<std::string>{
                          prefix + "Stage1.wav", prefix + "Boss.loop.wav", prefix + "Theme",
                          prefix + ".hidden.wav", prefix + "sub", prefix + "readme.txt",
                          prefix + "empty.wav", prefix + "truncated.wav", prefix + "noise.ogg"}));

    std::vector<std::string> boxes = fake::ErrorBoxes();
    std::sort(boxes.begin(), boxes.end());
    EXPECT_EQ(boxes, (std::vector<std::string>{BoxText("empty.wav"), BoxText("noise.ogg"),
                                               BoxText("readme.txt"), BoxText("sub"),
                                               BoxText("truncated.wav")}));

    EXPECT_EQ(TableKeys(), (std::set<std::string>{"", "Boss", "Stage1", "Theme"}));
    EXPECT_NE(musicState.songs.Find("Stage1"), nullptr);
    EXPECT_EQ(musicState.songs.Find("stage1"), nullptr);
    EXPECT_EQ(musicState.songs.Find("Stage1.wav"), nullptr);
    EXPECT_EQ(musicState.songs.Find("Inner"), nullptr);
}

// A name is escaped in the box as in its console line: where the box cannot show, its text
// goes to standard error, where a line break in a name would split it and an escape
// sequence would reach the terminal. The folder and the separator stay as they are.
TEST_F(SongLibraryTest, TheBoxShowsANameEscapedAsItsConsoleLineDoes) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {{"K\nL.ogg", "K\\x0AL.ogg"},
                          {"\x1b[2Jclear.txt", "\\x1B[2Jclear.txt"},
                          {"tab\there.txt", "tab\\x09here.txt"}};
    fs::create_directory("Resources");
    for (const Case& c : cases) {
        std::error_code error;
        WriteText(fs::path("Resources") / c.name, "not a song");
        if (!fs::exists(fs::path("Resources") / c.name, error)) {
            GTEST_SKIP() << "this system's file names cannot hold control bytes";
        }
    }
    const std::vector<std::string> lines = Lines(LoadAndCapture());
    std::vector<std::string> boxes = fake::ErrorBoxes();
    std::vector<std::string> expectedBoxes;
    std::set<std::string> expectedLines;
    for (const Case& c : cases) {
        expectedBoxes.push_back(BoxText(c.shown.c_str()));
        expectedLines.insert("DYNAMIC MUSIC SONG LOADED - " + c.shown);
    }
    std::sort(boxes.begin(), boxes.end());
    std::sort(expectedBoxes.begin(), expectedBoxes.end());
    EXPECT_EQ(boxes, expectedBoxes);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expectedLines);
}

TEST_F(SongLibraryTest, TheFileListedFirstServesASharedKey) {
    fs::create_directory("Resources");
    testing::WriteWav("Resources/Theme.wav", 100);
    testing::WriteWav("Resources/Theme.alt.wav", 300);

    const std::vector<std::string> lines = Lines(LoadAndCapture());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    EXPECT_EQ(musicState.songs.Size(), 1U);

    const state::SongEntry* theme = musicState.songs.Find("Theme");
    ASSERT_NE(theme, nullptr);
    const bool wavFirst = lines[0] == "DYNAMIC MUSIC SONG LOADED - Theme.wav";
    EXPECT_EQ(theme->second->alen, wavFirst ? 200U : 600U);
}

// The device Init opens holds three hours as 10,800 s of 44,100 frames of one 2-byte sample.
TEST_F(SongLibraryTest, TheChunkLimitIsThreeHoursInTheDevicesFormat) {
    ASSERT_TRUE(audio_.IsOpen());
    const SongLimits limits = SongLimitsOfOpenDevice();
    EXPECT_EQ(limits.device.frequency, 44100U);
    EXPECT_EQ(limits.device.channels, 1U);
    EXPECT_EQ(limits.device.bytesPerSample, 2U);
    EXPECT_EQ(limits.maxChunkBytes, 44100U * 2U * 3U * 3600U);
}

// The names of `Resources` in the order the system lists them.
std::vector<std::string> ListingOrder() {
    std::vector<std::string> names;
    platform::ListDirectory(
        "Resources",
        [](void* context, const char* name) {
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                static_cast<std::vector<std::string>*>(context)->push_back(name);
            }
        },
        &names);
    return names;
}

// The workers finish in any order, the early entries (the long songs) last; the user still
// sees each line and box in listing order, each box right after its line. A refused entry
// stands at every position in turn.
TEST_F(SongLibraryTest, LinesAndBoxesComeInListingOrderWhileTheWorkersDecode) {
    constexpr int kSongs = 6;
    for (int refusedAt = 0; refusedAt <= kSongs; ++refusedAt) {
        SCOPED_TRACE(refusedAt);
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        fs::remove_all("Resources");
        fs::create_directory("Resources");
        for (int i = 0; i <= kSongs; ++i) WriteText("Resources/Entry" + std::to_string(i), "");
        // The names stand in the system's order; the contents go by position: the refused
        // one at `refusedAt`, songs elsewhere, the longest first so the later ones finish
        // first.
        const std::vector<std::string> order = ListingOrder();
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kSongs + 1));
        std::vector<std::string> expected;
        for (int i = 0; i <= kSongs; ++i) {
            const std::string& name = order[static_cast<std::size_t>(i)];
            expected.push_back("DYNAMIC MUSIC SONG LOADED - " + name);
            if (i == refusedAt) {
                WriteText("Resources/" + name, "not an Ogg stream");
                expected.push_back("[box] " + BoxText(name.c_str()));
            } else {
                testing::WriteWav("Resources/" + name, (kSongs + 1 - i) * 44100);
            }
        }
        ASSERT_EQ(ListingOrder(), order);

        fake::ScopedConsoleLog log;
        LoadSongs(SongLimitsOfOpenDevice(), SongLoadOptions{8});
        EXPECT_EQ(log.Finish(), expected);
        EXPECT_EQ(musicState.songs.Size(), static_cast<std::size_t>(kSongs));
    }
}

// The threads of the process that are not on their way out, where the system shows them
// (Linux's /proc; under Wine the folder is the host's view of the Wine process, which says
// nothing of Windows threads). A joined thread may still be listed for a moment after its
// join returned: the kernel wakes the joiner before the task is gone, but it marks the task
// as exiting (PF_EXITING in the flags of its stat) before that, so such a task is not counted.
int ThreadCount() {
#if !defined(__linux__)
    return -1;
#endif
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        // Read through stdio: a task that ends while it is read fails the read (ESRCH), which
        // a stream would turn into an exception thrown past the running workers.
        std::string stat(512, '\0');
        std::FILE* statFile = std::fopen((it->path() / "stat").string().c_str(), "r");
        if (statFile == nullptr) continue;  // gone between the listing and the open
        stat.resize(std::fread(stat.data(), 1, stat.size(), statFile));
        std::fclose(statFile);
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;  // gone between the listing and the read
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string skipped;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        unsigned long flags = 0;
        if (!(fields >> flags)) continue;
        if ((flags & kExiting) == 0) ++count;
    }
    return error ? -1 : count;
}

TEST_F(SongLibraryTest, NoThreadOfOursOutlivesLoadSongs) {
    // Linux only, where the workers can be counted as well.
    if (ThreadCount() < 0) GTEST_SKIP() << "this system shows no thread list";
    fs::create_directory("Resources");
    for (int i = 0; i < 16; ++i)
        testing::WriteWav("Resources/S" + std::to_string(i) + ".wav", 44100);
    // Opening the device started SDL's own audio thread; that one stays.
    const int before = ThreadCount();
    // The workers are counted as they end, not seen while they run: a loaded machine may
    // run them all to the end before this thread looks.
    gLoadingThread = std::this_thread::get_id();
    gWorkerEnds = 0;
    state::SongTable table;
    LoadSongFolder(kSongFolder, table, SongLimitsOfOpenDevice(), {}, SongLoadOptions{4});
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(gWorkerEnds.load(), 4) << "the songs decoded on four workers beside the caller";
    EXPECT_EQ(table.Size(), 16U);
    table.ForEach([](const state::SongEntry& entry) { FreeSongChunk(entry.second); });
    table.Release();
}

std::vector<std::string> TableBytes() {
    std::vector<std::string> bytes;
    musicState.songs.ForEach([&](const state::SongEntry& entry) {
        bytes.emplace_back(reinterpret_cast<const char*>(entry.second->abuf), entry.second->alen);
    });
    return bytes;
}

// The release steps free every chunk and its samples; a second load makes the same bytes.
TEST_F(SongLibraryTest, UnloadedAndLoadedAgainTheChunksAreTheSame) {
    fs::create_directory("Resources");
    for (const char* file : {"ogg-48000-2.ogg", "mp3-22050-1.mp3", "flac-44100-2.flac",
                             "opus-8000-1.opus", "aiff-8000-2.aiff"}) {
        fs::copy_file(fs::path(KESTRUNE_FIXTURE_SONGS) / file, fs::path("Resources") / file);
    }
    LoadAndCapture();
    const std::vector<std::string> first = TableBytes();
    ASSERT_EQ(first.size(), 5U);
    testing::ResetMusicState();
    LoadAndCapture();
    EXPECT_EQ(TableBytes(), first);
}

// Without a device nothing can decode: one line says so, instead of a box for every song
// that would blame the songs.
TEST(SongLibraryWithoutDeviceTest, OneLineAndNoBoxWhenTheDeviceIsClosed) {
    testing::ResetMusicState();
    fake::ErrorBoxes().clear();
    testing::CloseAudioEntirely();
    testing::ScopedWorkingFolder folder;
    fs::create_directory("Resources");
    testing::WriteWav("Resources/Stage1.wav", 441);
    testing::WriteWav("Resources/Stage2.wav", 441);

    CaptureStdout();
    LoadSongs();
    EXPECT_EQ(GetCapturedStdout(), "DYNAMIC MUSIC SONGS NOT LOADED - no audio device\n");
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    EXPECT_EQ(musicState.songs.Size(), 0U);
    EXPECT_EQ(musicState.songs.Find("Stage1"), nullptr);
    testing::ResetMusicState();
}

}  // namespace
}  // namespace kestrune::music
