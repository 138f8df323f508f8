#include "music/SongLibrary.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "state/MusicState.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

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
    musicState.songs.ForEach([&](const SongEntry& entry) { keys.insert(entry.first); });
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

    const SongEntry* theme = musicState.songs.Find("Theme");
    ASSERT_NE(theme, nullptr);
    const bool wavFirst = lines[0] == "DYNAMIC MUSIC SONG LOADED - Theme.wav";
    EXPECT_EQ(theme->second->alen, wavFirst ? 200U : 600U);
}

// The device Init opens holds an hour as 3600 s of 44,100 frames of one 2-byte sample.
TEST_F(SongLibraryTest, TheChunkLimitIsAnHourInTheDevicesFormat) {
    ASSERT_TRUE(audio_.IsOpen());
    const SongLimits limits = SongLimitsOfOpenDevice();
    EXPECT_EQ(limits.device.frequency, 44100U);
    EXPECT_EQ(limits.device.channels, 1U);
    EXPECT_EQ(limits.device.bytesPerSample, 2U);
    EXPECT_EQ(limits.maxChunkBytes, 44100U * 2U * 3600U);
    EXPECT_EQ(limits.maxFileBytes, 1U << 30);
}

TEST(SongLibraryWithoutDeviceTest, EveryEntryFailsWhenTheDeviceIsClosed) {
    testing::ResetMusicState();
    fake::ErrorBoxes().clear();
    testing::ScopedWorkingFolder folder;
    fs::create_directory("Resources");
    testing::WriteWav("Resources/Stage1.wav", 441);
    testing::WriteWav("Resources/Stage2.wav", 441);

    CaptureStdout();
    LoadSongs();
    EXPECT_EQ(Lines(GetCapturedStdout()).size(), 2U);
    std::vector<std::string> boxes = fake::ErrorBoxes();
    std::sort(boxes.begin(), boxes.end());
    EXPECT_EQ(boxes, (std::vector<std::string>{BoxText("Stage1.wav"), BoxText("Stage2.wav")}));
    EXPECT_EQ(musicState.songs.Size(), 0U);
    testing::ResetMusicState();
}

}  // namespace
}  // namespace kestrune::music
