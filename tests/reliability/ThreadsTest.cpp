// The module under the timing a host can produce: BGM changes through the real
// ChangeBGMHook on one thread, frames with a moving player on another, and the resume,
// silence and audio-settings hooks on a third, all at once; and BGM changes while Init is
// still loading the songs. Run under ThreadSanitizer (label `threads`), which reports any
// access that is not ordered; the test itself checks that nothing is ever torn: the
// current song key always names a loaded song, and the chunk whose volume a frame sets is
// that song's.

#include <SDL.h>
#include <SDL_mixer.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/HostAbi.h"
#include "host/HostHooks.h"
#include "layout/HostLayout.h"
#include "lifecycle/Lifecycle.h"
#include "music/LayerVolume.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "music/TrackSwitch.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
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
    const state::SongEntry* current = musicState.currentSongKey.load(std::memory_order_acquire);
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
    }
    void TearDown() override {
        Mix_HaltChannel(-1);
        testing::ResetMusicState();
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
    const state::SongEntry* stage1 = musicState.songs.Find("Stage1");
    const state::SongEntry* stage2 = musicState.songs.Find("Stage2");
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
        // However the threads are scheduled, one switch comes before the table is complete.
        while (switchesBeforeLoaded.load() == 0) std::this_thread::yield();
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

// ---------------------------------------------------------------------------------------
// BGM changes on several host threads at once
// ---------------------------------------------------------------------------------------

// The cues of a round: thread t switches to the cue at t + round. Mostly songs, so that
// threads often start different songs at once, with cues without a song and jingle cues
// (one of them also a song's key) among them; every fifth round has no song at all.
const char* const kRoundCues[] = {"Stage1", "Stage2", "Boss",          "NoSongHere",
                                  "Stage2", "Stage1", "boss_jingle_2", "Boss",
                                  "Stage1", "Title",  "Stage2",        "stage_jingle"};
const char* const kSonglessCues[] = {"NoSongHere", "Title", "boss_jingle_2", "stage_jingle"};

// Without the decision's lock, rounds went wrong: about 1 in 20 with 2 threads, 1 in 4
// with 4 and 1 in 2 with 8.
struct CueRaceCase {
    const char* name;
    int threads;
    int rounds;
};

class ConcurrentCuesTest : public LoadedThreadsTest,
                           public ::testing::WithParamInterface<CueRaceCase> {};

// After every round of BGM changes on `threads` host threads at once: channel 0 plays the
// song that currentSongKey names (nothing when no song was started), a volume step sets
// that song's chunk, and after a cue without a song the next step silences it.
TEST_P(ConcurrentCuesTest, ChannelZeroPlaysTheCurrentSongAfterEveryRound) {
    const int threads = GetParam().threads;
    const int rounds = GetParam().rounds;
    // The threads spin for the start of a round, so that their switches come as close
    // together as the scheduler lets them.
    std::atomic<int> started{-1};
    std::atomic<int> finished{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                while (started.load() < round) std::this_thread::yield();
                const auto pick = static_cast<std::size_t>(t + round);
                SwitchThroughTheHook(round % 5 == 4 ? kSonglessCues[pick % std::size(kSonglessCues)]
                                                    : kRoundCues[pick % std::size(kRoundCues)]);
                finished.fetch_add(1);
            }
        });
    }

    const int fullChunkVolume = music::ChunkVolume(100.0F, 100, 100);
    int wrongRounds = 0;
    int firstWrong = -1;
    CaptureStdout();
    for (int round = 0; round < rounds; ++round) {
        Mix_HaltChannel(0);
        musicState.currentSongKey.store(nullptr);
        musicState.layerActive.store(false);
        musicState.songs.ForEach(
            [](const state::SongEntry& entry) { Mix_VolumeChunk(entry.second, MIX_MAX_VOLUME); });
        started.store(round);
        while (finished.load() < threads * (round + 1)) std::this_thread::yield();

        const state::SongEntry* current = musicState.currentSongKey.load();
        bool right = current == nullptr ? Mix_Playing(0) == 0 && !musicState.layerActive.load()
                                        : Mix_Playing(0) == 1 && Mix_GetChunk(0) == current->second;
        musicState.playerSpeed = 40.0F;
        if (current != nullptr && musicState.layerActive.load()) {
            musicState.layerVolume.store(100.0F);
            music::UpdateLayerVolume(kFrameTime);
            right = right && Mix_VolumeChunk(Mix_GetChunk(0), -1) == fullChunkVolume;
        }
        SwitchThroughTheHook("NoSongHere");
        music::UpdateLayerVolume(kFrameTime);
        if (Mix_Playing(0) == 1 && Mix_VolumeChunk(Mix_GetChunk(0), -1) != 0) right = false;
        if (!right) {
            ++wrongRounds;
            if (firstWrong < 0) firstWrong = round;
        }
    }
    for (std::thread& host : hosts) host.join();
    GetCapturedStdout();
    EXPECT_EQ(wrongRounds, 0) << wrongRounds << " of " << rounds
                              << " rounds wrong, the first of them round " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentCuesTest,
                         ::testing::Values(CueRaceCase{"Two", 2, 5000},
                                           CueRaceCase{"Four", 4, 3000},
                                           CueRaceCase{"Eight", 8, 2000}),
                         testing::CaseName{});

// ---------------------------------------------------------------------------------------
// Resume and silence events while frames step the layer volume
// ---------------------------------------------------------------------------------------

// A frame thread that runs a layer step only when allowed, so that a round can put an
// event among the steps it allows and then wait for them all.
class GatedFrames {
public:
    GatedFrames() : thread_([this] { Run(); }) {}
    GatedFrames(const GatedFrames&) = delete;
    GatedFrames& operator=(const GatedFrames&) = delete;
    ~GatedFrames() {
        stop_ = true;
        thread_.join();
    }

    void Allow(long steps) { allowed_.fetch_add(steps); }
    void AwaitSteps() const {
        while (done_.load() != allowed_.load()) std::this_thread::yield();
    }

private:
    void Run() {
        for (;;) {
            while (done_.load() == allowed_.load()) {
                if (stop_.load()) return;
                std::this_thread::yield();
            }
            music::UpdateLayerVolume(kFrameTime);
            done_.fetch_add(1);
        }
    }

    std::atomic<long> allowed_{0};
    std::atomic<long> done_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once the counts exist
};

// The frame thread runs volume steps, a few at a time as the event thread allows, with the
// player still (the target 0 and the last target 100). Each round the event thread lets
// it run on and at once resumes or silences the layer; once those steps are done, the
// event must show: 0 stays 0 after a silence, and a resume's 100 falls by less than one
// per step. Whether an event lands inside a step is up to the scheduler; either way the
// outcome is the same, and an event that a step overwrote shows in the wrong value.
TEST_F(LoadedThreadsTest, AResumeOrSilenceDuringAStepIsNeverLost) {
    constexpr int kRounds = 20000;
    constexpr long kStepsPerRound = 4;
    musicState.playerSpeed = 0.0F;
    musicState.lastNonZeroTarget.store(100.0F);
    GatedFrames frames;
    int lostSilences = 0;
    int lostResumes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const bool silence = round % 2 == 0;
        frames.Allow(kStepsPerRound);
        // A varying delay spreads the event over the steps' instructions.
        for (volatile int spin = 0; spin < round % 97;) spin = spin + 1;
        silence ? music::SilenceEvent() : music::ResumeEvent();
        frames.AwaitSteps();
        const float volume = musicState.layerVolume.load();
        if (silence && volume != 0.0F) ++lostSilences;
        if (!silence && !(volume > 90.0F)) ++lostResumes;
    }
    EXPECT_EQ(lostSilences, 0) << "of " << kRounds / 2;
    EXPECT_EQ(lostResumes, 0) << "of " << kRounds / 2;
}

// ---------------------------------------------------------------------------------------
// A cue without a song while a step sets the chunk
// ---------------------------------------------------------------------------------------

// The last step before the player is lost (a loading screen) may run while the host
// switches to a cue without a song. No step follows it, so whatever the order the two
// settle in, the song's chunk must end at 0: a step that read the layer as active must not
// leave its volume on the chunk after the cue silenced it. Each round runs one step on
// the frame thread and the cue on this one, a varying delay apart.
TEST_F(LoadedThreadsTest, ACueWithoutASongDuringTheLastStepLeavesTheSongSilent) {
    constexpr int kRounds = 20000;
    const state::SongEntry* stage1 = musicState.songs.Find("Stage1");
    ASSERT_NE(stage1, nullptr);
    GatedFrames frames;
    CaptureStdout();
    int audibleRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        SwitchThroughTheHook("Stage1");
        musicState.playerSpeed = 40.0F;
        musicState.layerVolume.store(100.0F);
        Mix_VolumeChunk(stage1->second, 0);
        frames.Allow(1);
        for (volatile int spin = 0; spin < round % 211;) spin = spin + 1;
        SwitchThroughTheHook("Loading");
        frames.AwaitSteps();
        if (Mix_VolumeChunk(stage1->second, -1) != 0) ++audibleRounds;
    }
    GetCapturedStdout();
    EXPECT_EQ(audibleRounds, 0) << "of " << kRounds << " rounds left the song audible";
}

// ---------------------------------------------------------------------------------------
// Console lines
// ---------------------------------------------------------------------------------------

// A line reaches the console when its event happens, not when some later output pushes it
// out: a child process whose standard output is a pipe (fully buffered, as the console of
// a host with no terminal is) writes a line per BGM change and then waits; the line must
// already be in the pipe.
TEST(ConsoleLineTest, EachLineCanBeReadBeforeTheNextEvent) {
    testing::ResetMusicState();
    int out[2];
    int ack[2];
    int go[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(ack), 0);
    ASSERT_EQ(pipe(go), 0);
    const char* const cues[] = {"Stage1", "Title"};
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        for (const char* cue : cues) {
            music::SwitchTrack(cue);  // no song table: a STOP line
            char mark = 'w';
            if (write(ack[1], &mark, 1) != 1 || read(go[0], &mark, 1) != 1) _exit(2);
        }
        _exit(0);  // without flushing: what was not written by now is lost
    }
    close(out[1]);
    close(ack[1]);
    close(go[0]);
    ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
    for (const char* cue : cues) {
        char mark = 0;
        ASSERT_EQ(read(ack[0], &mark, 1), 1) << "the child ended early";
        char bytes[256];
        const ssize_t got = read(out[0], bytes, sizeof bytes);
        const std::string line =
            got > 0 ? std::string(bytes, static_cast<std::size_t>(got))
                    : std::string(got < 0 && errno == EAGAIN ? "(nothing)" : "(error)");
        EXPECT_EQ(line, std::string("STOP DYNAMIC MUSIC - ") + cue + "\n");
        ASSERT_EQ(write(go[1], &mark, 1), 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
    close(ack[0]);
    close(go[1]);
}

}  // namespace
}  // namespace kestrune
