// Init against fakes that log, in one order, what it asks of the system and what the user
// sees: the hooks go in first (each hook's transaction enlists the calling thread, and a hook
// that fails says so before the next one is tried), then
// the audio device opens, then the songs are listed and loaded, each entry's line before
// its box.
#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostHooks.h"
#include "lifecycle/Lifecycle.h"
#include "platform/System.h"
#include "state/MusicState.h"
#include "support/FakeSystem.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::lifecycle {
namespace {

// Each call into the fake system, with whether the audio device was open at that moment.
void LogWithTheDeviceState(const std::string& call) {
    const bool open = Mix_QuerySpec(nullptr, nullptr, nullptr) != 0;
    fake::LogEvent(call + (open ? " (device open)" : " (device closed)"));
}

class InitTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetMusicState();
        testing::CloseAudioEntirely();
        SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
        // No targets: every attach fails, and the order is all that is looked at.
        for (const host::HookRow& row : host::HookRows()) *row.slot = nullptr;
        fake::ErrorBoxes().clear();
        fake::WatchSystemCalls(LogWithTheDeviceState);
    }
    void TearDown() override {
        fake::ResetSystem();
        testing::ResetMusicState();
        testing::CloseAudioEntirely();
    }

    testing::ScopedWorkingFolder folder_;
};

TEST_F(InitTest, HooksThenTheDeviceThenTheSongsEachBoxAfterItsLine) {
    std::filesystem::create_directory("Resources");
    std::ofstream("Resources/Broken.ogg", std::ios::binary) << "not an Ogg stream";
    testing::WriteWav("Resources/Stage1.wav", 441);
    std::ofstream("Resources/Empty.wav", std::ios::binary).close();
    fake::SetListing({".", "Broken.ogg", "..", "Stage1.wav", "Empty.wav"},
                     platform::ListingResult::Complete);

    fake::ScopedConsoleLog log;
    RunInit();
    const std::string folder = std::string("Resources") + platform::PathSeparator();
    // Every hook first, each in its own transaction (none has a target here), in the rows'
    // order; then the device and the songs.
    std::vector<std::string> expected;
    for (const host::HookRow& row : host::HookRows()) {
        expected.emplace_back("CurrentThreadHandle (device closed)");
        expected.push_back(std::string("DYNAMIC MUSIC HOOK NOT INSTALLED - ") + row.name +
                           ": signature not found");
    }
    const std::vector<std::string> afterTheHooks = {
        "ListDirectory Resources (device open)",
        "DYNAMIC MUSIC SONG LOADED - Broken.ogg",
        "[box] Cannot find song " + folder + "Broken.ogg",
        "DYNAMIC MUSIC SONG LOADED - Stage1.wav",
        "DYNAMIC MUSIC SONG LOADED - Empty.wav",
        "[box] Cannot find song " + folder + "Empty.wav",
    };
    expected.insert(expected.end(), afterTheHooks.begin(), afterTheHooks.end());
    EXPECT_EQ(log.Finish(), expected);
    EXPECT_NE(musicState.songs.Find("Stage1"), nullptr);
}

// With no sound device the songs cannot be decoded: one line says so, and the folder is
// neither listed nor decoded, so no good song gets a box that blames it.
TEST_F(InitTest, WithTheDeviceRefusedOneLineNoBoxAndNothingDecoded) {
    std::filesystem::create_directory("Resources");
    testing::WriteWav("Resources/Stage1.wav", 441);
    testing::WriteWav("Resources/Stage2.wav", 441);
    fake::SetListing({".", "..", "Stage1.wav", "Stage2.wav"}, platform::ListingResult::Complete);
    SDL_setenv("SDL_AUDIODRIVER", "no-such-driver", 1);

    fake::ScopedConsoleLog log;
    RunInit();
    const std::vector<std::string> seen = log.Finish();
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);

    std::vector<std::string> afterTheHooks;
    for (const std::string& entry : seen) {
        if (entry.rfind("CurrentThreadHandle", 0) == 0) continue;
        if (entry.rfind("DYNAMIC MUSIC HOOK NOT INSTALLED - ", 0) == 0) continue;
        afterTheHooks.push_back(entry);
    }
    ASSERT_EQ(afterTheHooks.size(), 2U) << ::testing::PrintToString(seen);
    EXPECT_EQ(afterTheHooks[0].rfind("SDL_mixer could not initialize! SDL_mixer Error: ", 0), 0U)
        << afterTheHooks[0];
    EXPECT_EQ(afterTheHooks[1], "DYNAMIC MUSIC SONGS NOT LOADED - no audio device");
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    EXPECT_EQ(musicState.songs.Size(), 0U);
    EXPECT_EQ(musicState.songs.Find("Stage1"), nullptr);
}

}  // namespace
}  // namespace kestrune::lifecycle
