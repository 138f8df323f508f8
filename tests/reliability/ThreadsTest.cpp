// The module under the timing a host can produce: BGM changes through the real
// ChangeBGMHook on one thread, frames with a moving player on another, and the resume,
// silence and audio-settings hooks on a third, all at once; and BGM changes while Init is
// still loading the songs. Run under ThreadSanitizer (label `threads`), which reports any
// access that is not ordered; the test itself checks that nothing is ever torn: the
// current song key always names a loaded song, and the chunk whose volume a frame sets is
// that song's.

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/HostAbi.h"
#include "host/HostHooks.h"
#include "host/HostLayout.h"
#include "lifecycle/Lifecycle.h"
#include "lifecycle/MusicState.h"
#include "music/LayerVolume.h"
#include "music/SongLibrary.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr float kFrameTime = 1.0F / 60.0F;

// ---------------------------------------------------------------------------------------
// The host side: its four functions (which count their calls and return a mark) and a
// world with one player whose kinematic component the frame thread moves.
// ---------------------------------------------------------------------------------------

std::atomic<int> hostChangeBgmCalls{0};
std::atomic<int> hostChangeBgmBadArguments{0};
constexpr std::int32_t kSecondArgument = -7;
int firstArgumentTarget = 0;

KESTRUNE_HOST_ABI void HostChangeBGM(void* first, std::int32_t second,
                                     const host::HostBgmRequest* request) {
    if (first != &firstArgumentTarget || second != kSecondArgument || request == nullptr) {
        hostChangeBgmBadArguments.fetch_add(1, std::memory_order_relaxed);
    }
    hostChangeBgmCalls.fetch_add(1, std::memory_order_relaxed);
}

constexpr std::uint64_t kLoadAudioSettingsResult = 0x5E771A65;
constexpr std::uint64_t kOnResumeResult = 0x2E5A4E;
constexpr std::uint64_t kOnSilenceResult = 0x517E4CE;

KESTRUNE_HOST_ABI std::uint64_t HostLoadAudioSettings(const host::HostAudioSettingsHolder*) {
    return kLoadAudioSettingsResult;
}
KESTRUNE_HOST_ABI std::uint64_t HostOnResume() {
    return kOnResumeResult;
}
KESTRUNE_HOST_ABI std::uint64_t HostOnSilence() {
    return kOnSilenceResult;
}

// A hooked host call as the kit's entry makes it: the hook's work, then the host's own
// function with the same arguments, whose result goes to the caller.
std::uint64_t LoadAudioSettingsThroughTheHook(const host::HostAudioSettingsHolder* holder) {
    host::LoadAudioSettingsHook(holder);
    return HostLoadAudioSettings(holder);
}
std::uint64_t OnResumeThroughTheHook() {
    host::OnResumeHook();
    return HostOnResume();
}
std::uint64_t OnSilenceThroughTheHook() {
    host::OnSilenceHook();
    return HostOnSilence();
}

// Two audio settings records (bytes 0 and 2 are the levels) and their holders.
struct AudioSettingsRecord {
    std::int8_t bytes[4];
};
constexpr AudioSettingsRecord kFullSettings{{100, 0, 100, 0}};
constexpr AudioSettingsRecord kQuietSettings{{50, 0, 80, 0}};

host::HostAudioSettingsHolder HolderOf(const AudioSettingsRecord& record) {
    host::HostAudioSettingsHolder holder{};
    holder.audioSettings = &record;
    return holder;
}

struct HostScene {
    host::HostTypeRecord kinematicType{"GOCPlayerKinematicParams"};
    host::HostTypeRecord levelInfoType{"LevelInfo"};
    host::GOCPlayerKinematicParams kinematics{};
    const host::HostComponent* components[2] = {};
    host::HostGameObject player{};
    const host::HostGameObject* objects[2] = {};
    host::HostService levelInfo{};
    const host::HostService* services[1] = {};
    host::HostWorld world{};

    HostScene() {
        kinematics.typeRecord = &kinematicType;
        components[0] = nullptr;
        components[1] = reinterpret_cast<const host::HostComponent*>(&kinematics);
        player.components = components;
        player.componentCount = 2;
        player.name = "Sonic";
        objects[0] = nullptr;
        objects[1] = &player;
        levelInfo.typeRecord = &levelInfoType;
        services[0] = &levelInfo;
        world.gameObjects = objects;
        world.gameObjectCount = 2;
        world.services = services;
        world.serviceCount = 1;
    }
    HostScene(const HostScene&) = delete;
    HostScene& operator=(const HostScene&) = delete;

    std::uint64_t WorldAddress() const { return reinterpret_cast<std::uintptr_t>(&world); }
};

// ---------------------------------------------------------------------------------------
// The invariant, checked by every thread as often as it can
// ---------------------------------------------------------------------------------------

// How often the current song was seen torn: a key that the table does not hold, or whose
// entry is not the one the table finds under it (so a frame would set another chunk).
std::atomic<int> tornSightings{0};
std::atomic<int> sightings{0};

void CheckCurrentSong() {
    const music::SongEntry* current = musicState.currentSongKey.load(std::memory_order_acquire);
    sightings.fetch_add(1, std::memory_order_relaxed);
    if (current == nullptr) return;
    if (musicState.songs.Find(current->first) != current) {
        tornSightings.fetch_add(1, std::memory_order_relaxed);
    }
    const std::string_view key = CurrentSongKey();
    if (musicState.songs.Find(key) == nullptr)
        tornSightings.fetch_add(1, std::memory_order_relaxed);
}

// Cues with a song, without one, and jingle cues (one of which is also a song's key).
const char* const kCues[] = {"Stage1",       "Stage2",        "NoSongHere", "Boss",
                             "stage_jingle", "boss_jingle_2", "",           "Stage3",
                             "stage1",       "Stage1.wav",    "jingle"};

void SwitchThroughTheHook(const char* cue) {
    host::HostBgmRequest request{};
    request.cueName = cue;
    host::ChangeBGMHook(&firstArgumentTarget, kSecondArgument, &request);
    HostChangeBGM(&firstArgumentTarget, kSecondArgument, &request);
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        hostChangeBgmCalls = 0;
        hostChangeBgmBadArguments = 0;
        tornSightings = 0;
        sightings = 0;
        saved_[0] = host::hostChangeBGM;
        saved_[1] = host::hostLoadAudioSettings;
        saved_[2] = host::hostOnResume;
        saved_[3] = host::hostOnSilence;
        // The slots as a commit leaves them: through them the hooks reach the host.
        host::hostChangeBGM = reinterpret_cast<void*>(&HostChangeBGM);
        host::hostLoadAudioSettings = reinterpret_cast<void*>(&HostLoadAudioSettings);
        host::hostOnResume = reinterpret_cast<void*>(&HostOnResume);
        host::hostOnSilence = reinterpret_cast<void*>(&HostOnSilence);
    }
    void TearDown() override {
        Mix_HaltChannel(-1);
        testing::ResetMusicState();
        host::hostChangeBGM = saved_[0];
        host::hostLoadAudioSettings = saved_[1];
        host::hostOnResume = saved_[2];
        host::hostOnSilence = saved_[3];
    }

    // Frames on the tracked scene: fast for a while, then slow, so the volume rises and
    // falls; the player moves between frames, as the host moves it between its calls.
    void RunFrames(int count) {
        for (int i = 0; i < count; ++i) {
            const bool fast = (i / 40) % 2 == 0;
            scene_.kinematics.x += fast ? 0.6F : 0.05F;  // 36 or 3 units per unit of time
            lifecycle::RunFrame(kFrameTime);
            CheckCurrentSong();
        }
    }

    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
    HostScene scene_;
    void* saved_[4] = {};
};

// Three host threads at once, on a table that is already loaded.
class LoadedThreadsTest : public ThreadsTest {
protected:
    void SetUp() override {
        ThreadsTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* key : {"Stage1", "Stage2", "Boss", "stage_jingle"}) {
            Mix_Chunk* chunk = testing::MakeChunk(2205);
            ASSERT_NE(chunk, nullptr);
            testing::AddSong(key, chunk);
        }
        musicState.songs.Publish();
        musicState.hostWorld = scene_.WorldAddress();
    }
};

TEST_F(LoadedThreadsTest, SwitchesFramesAndEventsAtOnceNeverTearTheCurrentSong) {
    constexpr int kSwitches = 3000;
    constexpr int kFrames = 3000;
    constexpr int kEventRounds = 3000;

    const host::HostAudioSettingsHolder fullHolder = HolderOf(kFullSettings);
    const host::HostAudioSettingsHolder quietHolder = HolderOf(kQuietSettings);
    std::atomic<int> wrongResults{0};
    std::atomic<bool> go{false};

    CaptureStdout();
    std::thread bgm([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kSwitches; ++i) {
            SwitchThroughTheHook(kCues[i % std::size(kCues)]);
            CheckCurrentSong();
        }
    });
    std::thread frames([&] {
        while (!go.load()) std::this_thread::yield();
        RunFrames(kFrames);
    });
    std::thread events([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEventRounds; ++i) {
            const auto* holder = i % 2 == 0 ? &fullHolder : &quietHolder;
            if (LoadAudioSettingsThroughTheHook(holder) != kLoadAudioSettingsResult) {
                ++wrongResults;
            }
            if (OnSilenceThroughTheHook() != kOnSilenceResult) ++wrongResults;
            if (OnResumeThroughTheHook() != kOnResumeResult) ++wrongResults;
            CheckCurrentSong();
        }
    });
    go = true;
    bgm.join();
    frames.join();
    events.join();
    const std::string out = GetCapturedStdout();

    EXPECT_EQ(tornSightings.load(), 0) << "of " << sightings.load() << " sightings";
    EXPECT_EQ(hostChangeBgmCalls.load(), kSwitches) << "the host's ChangeBGM ran every time";
    EXPECT_EQ(hostChangeBgmBadArguments.load(), 0);
    EXPECT_EQ(wrongResults.load(), 0) << "the host's result reaches its caller";
    // One whole line per switch: lines written at the same time never interleave.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kSwitches);
    const std::uint64_t settings = musicState.audioSettings.load();
    EXPECT_TRUE(settings == reinterpret_cast<std::uintptr_t>(&kFullSettings) ||
                settings == reinterpret_cast<std::uintptr_t>(&kQuietSettings));

    // Settled, one more switch and frame: the frame sets the volume of the song just
    // switched to, and of no other.
    const music::SongEntry* stage1 = musicState.songs.Find("Stage1");
    const music::SongEntry* stage2 = musicState.songs.Find("Stage2");
    ASSERT_NE(stage1, nullptr);
    ASSERT_NE(stage2, nullptr);
    CaptureStdout();
    SwitchThroughTheHook("Stage2");
    GetCapturedStdout();
    ASSERT_EQ(CurrentSongKey(), "Stage2");
    Mix_VolumeChunk(stage1->second, 77);
    Mix_VolumeChunk(stage2->second, 1);
    musicState.audioSettings.store(reinterpret_cast<std::uintptr_t>(&kFullSettings));
    musicState.layerVolume.store(100.0F);
    scene_.kinematics.x += 1.0F;  // 60 units per unit of time: full target
    lifecycle::RunFrame(kFrameTime);
    EXPECT_EQ(Mix_VolumeChunk(stage2->second, -1), music::ChunkVolume(100.0F, 100, 100));
    EXPECT_EQ(Mix_VolumeChunk(stage1->second, -1), 77);
}

// The hooks go in before the songs are loaded, so a host thread may switch while Init is
// still filling the table: until the table is complete no cue finds a song, and afterwards
// every song cue does.
TEST_F(ThreadsTest, SwitchesWhileInitIsStillLoadingTheSongs) {
    constexpr int kSongs = 60;
    fs::create_directory("Resources");
    for (int i = 0; i < kSongs; ++i) {
        testing::WriteWav(fs::path("Resources") / ("Song" + std::to_string(i) + ".wav"), 4410);
    }
    const std::vector<std::string> cues = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kSongs; ++i) all.push_back("Song" + std::to_string(i));
        all.emplace_back("NoSongHere");
        all.emplace_back("Song_jingle");
        return all;
    }();
    musicState.hostWorld = scene_.WorldAddress();

    std::atomic<bool> loaded{false};
    std::atomic<int> switchesBeforeLoaded{0};
    std::atomic<int> switchesAfterLoaded{0};
    std::atomic<int> playedAfterLoaded{0};
    std::atomic<int> songCuesAfterLoaded{0};

    CaptureStdout();
    std::thread bgm([&] {
        for (std::size_t i = 0;; ++i) {
            const bool wasLoaded = loaded.load();
            const std::string& cue = cues[i % cues.size()];
            SwitchThroughTheHook(cue.c_str());
            CheckCurrentSong();
            if (!wasLoaded) {
                ++switchesBeforeLoaded;
                continue;
            }
            // Once the load is over, a song cue always plays its song.
            if (cue.rfind("Song", 0) == 0 && cue.find("jingle") == std::string::npos) {
                ++songCuesAfterLoaded;
                if (CurrentSongKey() == cue) ++playedAfterLoaded;
            }
            if (++switchesAfterLoaded == 2 * static_cast<int>(cues.size())) break;
        }
    });
    std::thread init([&] {
        music::LoadSongs();
        // SDL keeps its error text per thread and frees it only for its own threads.
        SDL_TLSCleanup();
        loaded = true;
    });
    std::thread frames([&] {
        while (!loaded.load()) RunFrames(1);
        RunFrames(200);
    });
    init.join();
    bgm.join();
    frames.join();
    GetCapturedStdout();

    EXPECT_EQ(tornSightings.load(), 0) << "of " << sightings.load() << " sightings";
    EXPECT_GT(switchesBeforeLoaded.load(), 0) << "no switch came during the load";
    EXPECT_EQ(playedAfterLoaded.load(), songCuesAfterLoaded.load());
    EXPECT_EQ(musicState.songs.Size(), static_cast<std::size_t>(kSongs));
    EXPECT_TRUE(fake::ErrorBoxes().empty());
}

}  // namespace
}  // namespace kestrune
