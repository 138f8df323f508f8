#include "lifecycle/Lifecycle.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "music/CachedChunks.h"
#include "music/SongCache.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "platform/System.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::lifecycle {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(FrameClockTest, FirstFrameIsASixtiethThenTheTimeBetweenStarts) {
    FrameClock clock;
    EXPECT_FLOAT_EQ(NextFrameTime(clock, 1000.0), 1.0F / 60.0F);
    EXPECT_FLOAT_EQ(NextFrameTime(clock, 1000.25), 0.25F);
    EXPECT_FLOAT_EQ(NextFrameTime(clock, 1000.25), 0.0F);
}

// The game may ship its own SDL2.dll: what was loaded against what the module was built with.
struct VersionCase {
    const char* name;
    const char* library;
    LibraryVersion loaded;
    LibraryVersion built;
    const char* expectedLine;
};

const VersionCase kVersionCases[] = {
    {"Same", "SDL2", {2, 26, 5}, {2, 26, 5}, ""},
    {"OlderSdl",
     "SDL2",
     {2, 0, 22},
     {2, 26, 5},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2 2.0.22 loaded, built with 2.26.5\n"},
    {"NewerMixer",
     "SDL2_mixer",
     {2, 8, 0},
     {2, 6, 2},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2_mixer 2.8.0 loaded, built with 2.6.2\n"},
    // Each part counts on its own: a patch level alone, a minor level alone.
    {"PatchOnly",
     "SDL2",
     {2, 26, 4},
     {2, 26, 5},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2 2.26.4 loaded, built with 2.26.5\n"},
    {"MinorOnly",
     "SDL2",
     {2, 24, 5},
     {2, 26, 5},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2 2.24.5 loaded, built with 2.26.5\n"},
    {"MajorOnly",
     "SDL2",
     {3, 26, 5},
     {2, 26, 5},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2 3.26.5 loaded, built with 2.26.5\n"},
    {"MaximalParts",
     "SDL2_mixer",
     {255, 255, 255},
     {0, 0, 0},
     "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2_mixer 255.255.255 loaded, built with 0.0.0\n"},
};

class VersionDifference : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionDifference, OneLineWhenTheLoadedLibraryIsNotTheBuiltOne) {
    const VersionCase& c = GetParam();
    CaptureStdout();
    ReportVersionDifference(c.library, c.loaded, c.built);
    EXPECT_EQ(GetCapturedStdout(), c.expectedLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionDifference, ::testing::ValuesIn(kVersionCases),
                         testing::CaseName{});

// The libraries this test runs with are the ones it was built with: no line.
TEST(VersionDifferenceTest, TheLibrariesThisProgramRunsWithAreTheBuiltOnes) {
    CaptureStdout();
    CheckSdlVersions();
    EXPECT_EQ(GetCapturedStdout(), "");
}

std::vector<ReleaseStep>& Registered() {
    static std::vector<ReleaseStep> steps;
    return steps;
}

int Record(ReleaseStep step) {
    Registered().push_back(step);
    return 0;
}

TEST(ReleaseStepsTest, TheKeyIsReleasedBeforeTheSongs) {
    Registered().clear();
    CreateSongs(Record);
    // Unload runs them last registered first.
    ASSERT_EQ(Registered().size(), 2U);
    EXPECT_EQ(Registered()[1], &ReleaseCurrentSongKey);
    EXPECT_EQ(Registered()[0], &ReleaseSongs);
}

TEST(ReleaseStepsTest, UnloadHaltsTheLayerAndEmptiesTheTable) {
    testing::ResetMusicState();
    testing::ScopedWorkingFolder folder;
    testing::CloseAudioEntirely();
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    OpenAudioDevice();
    Mix_Chunk* chunk = testing::MakeChunk(44100);
    ASSERT_NE(chunk, nullptr);
    testing::AddSong("Stage1", chunk);
    musicState.songs.Publish();
    musicState.currentSongKey.store(musicState.songs.Find("Stage1"));
    Mix_PlayChannel(0, chunk, -1);

    ReleaseCurrentSongKey();
    EXPECT_EQ(CurrentSongKey(), "");
    ReleaseSongs();
    EXPECT_EQ(musicState.songs.Size(), 0U);
    EXPECT_EQ(musicState.songs.Find("Stage1"), nullptr);
    // Where the system lets unload close the device (Linux), it is closed again, so a later
    // load starts from nothing; on Windows it stays open, silent.
    const bool deviceOpen = Mix_QuerySpec(nullptr, nullptr, nullptr) != 0;
    EXPECT_EQ(deviceOpen, !platform::AudioDeviceMayCloseAtUnload());
    if (deviceOpen) {
        EXPECT_EQ(Mix_Playing(0), 0);  // SDL_mixer may only be asked while it is open
    }
    testing::CloseAudioEntirely();
}

TEST(ReleaseStepsTest, UnloadUnmapsACachedSongOnlyAfterTheLayerIsHalted) {
    testing::ResetMusicState();
    testing::ScopedWorkingFolder folder;
    testing::CloseAudioEntirely();
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    OpenAudioDevice();
    std::filesystem::create_directory("Resources");
    testing::WriteWav("Resources/Stage1.wav", 5 * 44100);
    music::SongCache cache;
    cache.folder = (folder.Path() / "cache").string();
    music::SongLoadOptions options;
    options.cache = &cache;
    CaptureStdout();
    music::LoadSongs(music::SongLimitsOfOpenDevice(), options);  // decodes and keeps it
    testing::ResetMusicState();
    cache.used.clear();
    cache.usedBytes = 0;
    music::LoadSongs(music::SongLimitsOfOpenDevice(), options);  // maps it
    GetCapturedStdout();
    const state::SongEntry* song = musicState.songs.Find("Stage1");
    ASSERT_NE(song, nullptr);
    Mix_Chunk* chunk = song->second;
    ASSERT_TRUE(music::IsCachedChunk(chunk));
    musicState.currentSongKey.store(song);
    // The mixer reads the mapping on its own thread while the song plays.
    Mix_PlayChannel(0, chunk, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ReleaseCurrentSongKey();
    ReleaseSongs();
    EXPECT_FALSE(music::IsCachedChunk(chunk));
    EXPECT_EQ(musicState.songs.Size(), 0U);
    testing::CloseAudioEntirely();
}

// The first length the post-mix hook was handed: the bytes SDL_mixer mixes per callback.
struct FirstMix {
    std::mutex lock;
    std::condition_variable arrived;
    int bytes = 0;
};

void RecordMixLength(void* context, Uint8* /*stream*/, int length) {
    auto& first = *static_cast<FirstMix*>(context);
    const std::lock_guard<std::mutex> hold(first.lock);
    if (first.bytes != 0) return;
    first.bytes = length;
    first.arrived.notify_all();
}

TEST(AudioDeviceTest, OpensMonoSigned16At44100With2048FrameBuffers) {
    testing::CloseAudioEntirely();
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    OpenAudioDevice();

    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    ASSERT_NE(Mix_QuerySpec(&frequency, &format, &channels), 0);
    EXPECT_EQ(frequency, 44100);
    EXPECT_EQ(format, Uint16{0x8010});  // signed 16-bit little-endian
    EXPECT_EQ(channels, 1);

    // The buffer is seen in what each mix is handed: 2048 frames of one 2-byte sample.
    FirstMix first;
    Mix_SetPostMix(RecordMixLength, &first);
    {
        std::unique_lock<std::mutex> hold(first.lock);
        // The bound only turns a device that never mixes into a failure instead of a hang;
        // nothing here is measured.
        first.arrived.wait_for(hold, std::chrono::minutes(1), [&] { return first.bytes != 0; });
    }
    Mix_SetPostMix(nullptr, nullptr);  // under the mixer's lock: no callback is running after
    EXPECT_EQ(first.bytes, 2048 * 2);
    testing::CloseAudioEntirely();
}

TEST(AudioDeviceTest, AFailureIsReportedWithSdlsText) {
    testing::CloseAudioEntirely();
    SDL_setenv("SDL_AUDIODRIVER", "kestrune-no-such-driver", 1);
    CaptureStdout();
    OpenAudioDevice();
    const std::string out = GetCapturedStdout();
    const std::string prefix = "SDL_mixer could not initialize! SDL_mixer Error: ";
    ASSERT_EQ(out.rfind(prefix, 0), 0U) << out;
    EXPECT_GT(out.size(), prefix.size() + 1) << "SDL's text is missing";
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(Mix_QuerySpec(nullptr, nullptr, nullptr), 0);
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// SDL's text names the driver asked for, which is the environment's: a control byte in it
// is shown escaped, so it cannot end the line early or forge another one.
TEST(AudioDeviceTest, SdlsTextIsEscapedLikeAnyName) {
    testing::CloseAudioEntirely();
    SDL_setenv("SDL_AUDIODRIVER", "kestrune\nPLAYING DYNAMIC MUSIC - Forged\x01", 1);
    CaptureStdout();
    OpenAudioDevice();
    const std::string out = GetCapturedStdout();
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string prefix = "SDL_mixer could not initialize! SDL_mixer Error: ";
    ASSERT_EQ(out.rfind(prefix, 0), 0U) << out;
    EXPECT_NE(out.find("kestrune\\x0APLAYING DYNAMIC MUSIC - Forged\\x01"), std::string::npos)
        << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: " << out;
    EXPECT_EQ(out.find('\x01'), std::string::npos) << out;
    EXPECT_EQ(Mix_QuerySpec(nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace kestrune::lifecycle
