#include "music/TrackSwitch.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A song whose key holds a line break and what looks like another console line.
constexpr char kForgingKey[] = "x\nPLAYING DYNAMIC MUSIC - Forged";

// Starts from Stage1 playing on channel 0 with the layer active; the table also holds
// Stage2, a song keyed like a jingle cue, which must never play, a song with control bytes
// in its key, and a song a few milliseconds long.
class TrackSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        stage1_ = testing::MakeChunk(44100);
        stage2_ = testing::MakeChunk(44100);
        jingleSong_ = testing::MakeChunk(44100);
        blip_ = testing::MakeChunk(kBlipFrames);
        testing::AddSong("Stage1", stage1_);
        testing::AddSong("Stage2", stage2_);
        testing::AddSong("stage_jingle", jingleSong_);
        testing::AddSong(kForgingKey, testing::MakeChunk(4410));
        testing::AddSong("Blip", blip_);
        musicState.songs.Publish();
        Switch("Stage1");
    }
    void TearDown() override {
        Mix_HaltChannel(0);
        testing::ResetMusicState();
    }

    std::string Switch(const char* cue) {
        CaptureStdout();
        SwitchTrack(cue);
        return GetCapturedStdout();
    }

    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
    static constexpr int kBlipFrames = 64;
    Mix_Chunk* stage1_ = nullptr;
    Mix_Chunk* stage2_ = nullptr;
    Mix_Chunk* jingleSong_ = nullptr;
    Mix_Chunk* blip_ = nullptr;
};

struct CueCase {
    const char* name;
    std::string cue;
    const char* line;     // the decision text before the cue name
    const char* printed;  // the cue name as the line shows it; nullptr: as it is
    bool active;          // layerActive afterwards
    const char* key;      // currentSongKey afterwards, whose song channel 0 then plays
};

class TrackSwitchCueTest : public TrackSwitchTest, public ::testing::WithParamInterface<CueCase> {};

TEST_P(TrackSwitchCueTest, DecidesAndReportsOnce) {
    const CueCase& c = GetParam();
    const std::string printed = c.printed != nullptr ? c.printed : c.cue;
    EXPECT_EQ(Switch(c.cue.c_str()), std::string(c.line) + printed + "\n");
    EXPECT_EQ(musicState.layerActive.load(), c.active);
    EXPECT_EQ(CurrentSongKey(), c.key);
    EXPECT_EQ(Mix_Playing(0), 1);
    const state::SongEntry* playing = musicState.songs.Find(c.key);
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(Mix_GetChunk(0), playing->second);
}

constexpr const char* kNoChange = "NO DYNAMIC MUSIC CHANGE - ";
constexpr const char* kStop = "STOP DYNAMIC MUSIC - ";
constexpr const char* kPlay = "PLAYING DYNAMIC MUSIC - ";

INSTANTIATE_TEST_SUITE_P(
    Cues, TrackSwitchCueTest,
    ::testing::Values(
        CueCase{"JingleAlone", "jingle", kNoChange, nullptr, true, "Stage1"},
        CueCase{"JingleInside", "boss_jingle_2", kNoChange, nullptr, true, "Stage1"},
        CueCase{"JingleAtEnd", "stagejingle", kNoChange, nullptr, true, "Stage1"},
        CueCase{"JingleWithASong", "stage_jingle", kNoChange, nullptr, true, "Stage1"},
        CueCase{"CapitalJingleIsNoJingle", "Jingle_Boss", kStop, nullptr, false, "Stage1"},
        CueCase{"UpperCaseJingleIsNoJingle", "JINGLE", kStop, nullptr, false, "Stage1"},
        CueCase{"FiveBytesNeverJingle", "jingl", kStop, nullptr, false, "Stage1"},
        CueCase{"SongCue", "Stage2", kPlay, nullptr, true, "Stage2"},
        CueCase{"CaseMatters", "stage1", kStop, nullptr, false, "Stage1"},
        CueCase{"ExtensionIsNoKey", "Stage2.wav", kStop, nullptr, false, "Stage1"},
        CueCase{"EmptyCue", "", kStop, nullptr, false, "Stage1"},
        // The key is looked up by its raw bytes; only the line shows them escaped.
        CueCase{"ControlBytesInAKey", kForgingKey, kPlay, "x\\x0APLAYING DYNAMIC MUSIC - Forged",
                true, kForgingKey},
        CueCase{"ControlBytesInACueWithoutASong", "Stage2\r", kStop, "Stage2\\x0D", false,
                "Stage1"},
        CueCase{"ControlBytesInAJingleCue", "jingle\x1b[2J\\", kNoChange, "jingle\\x1B[2J\\\\",
                true, "Stage1"}),
    testing::CaseName{});

// Frames that the mixer has mixed since `counter` was last set to 0, counted after each
// mix of the device's buffer.
void CountMixedFrames(void* counter, Uint8* /*stream*/, int bytes) {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    Mix_QuerySpec(&frequency, &format, &channels);
    const int frameBytes = channels * static_cast<int>(SDL_AUDIO_BITSIZE(format) / 8);
    static_cast<std::atomic<long>*>(counter)->fetch_add(bytes / frameBytes);
}

TEST_F(TrackSwitchTest, ASongLoopsWithoutEnd) {
    std::atomic<long> mixedFrames{0};
    Mix_SetPostMix(CountMixedFrames, &mixedFrames);
    Switch("Blip");
    mixedFrames = 0;
    // Enough mixed audio for the short song to have ended a hundred times over; the wait
    // is for the count, however long the device takes to get there.
    while (mixedFrames.load() < 100L * kBlipFrames) SDL_Delay(5);
    Mix_SetPostMix(nullptr, nullptr);
    EXPECT_EQ(Mix_Playing(0), 1);
    EXPECT_EQ(Mix_GetChunk(0), blip_);
}

TEST_F(TrackSwitchTest, TheSameCueRestartsItsSongFromTheStart) {
    // Let the dummy device mix a little, then switch again: the channel starts over.
    SDL_Delay(200);
    EXPECT_EQ(Switch("Stage1"), "PLAYING DYNAMIC MUSIC - Stage1\n");
    EXPECT_EQ(Mix_GetChunk(0), stage1_);
    EXPECT_EQ(Mix_Playing(0), 1);
}

TEST_F(TrackSwitchTest, ACueWithoutASongAddsNothing) {
    const std::size_t before = musicState.songs.Size();
    Switch("Unknown");
    Switch("Unknown");
    EXPECT_EQ(musicState.songs.Size(), before);
    EXPECT_EQ(musicState.songs.Find("Unknown"), nullptr);
}

// A cue without a song silences the playing song in its own call: while no player is
// tracked (a loading screen) no volume step follows to do it. A jingle leaves it as it is,
// and a song cue leaves the previous song's chunk alone.
TEST_F(TrackSwitchTest, ACueWithoutASongSilencesTheCurrentSongAtOnce) {
    struct Case {
        const char* cue;
        int stage1Volume;
    };
    for (const Case& c :
         {Case{"Loading", 0}, Case{"", 0}, Case{"boss_jingle_2", 80}, Case{"Stage2", 80}}) {
        SCOPED_TRACE(c.cue);
        Switch("Stage1");
        Mix_VolumeChunk(stage1_, 80);
        Switch(c.cue);
        EXPECT_EQ(Mix_VolumeChunk(stage1_, -1), c.stage1Volume);
    }
}

TEST_F(TrackSwitchTest, ASongNeverPlayedStartsAtFullChunkVolume) {
    Switch("Stage2");
    EXPECT_EQ(Mix_VolumeChunk(stage2_, -1), MIX_MAX_VOLUME);
}

TEST_F(TrackSwitchTest, ASongLastSilencedStartsSilent) {
    Mix_VolumeChunk(stage2_, 0);
    Switch("Stage2");
    EXPECT_EQ(Mix_VolumeChunk(stage2_, -1), 0);
}

TEST(TrackSwitchBeforeLoadTest, ASwitchBeforeTheTableIsPublishedFindsNoSong) {
    testing::ResetMusicState();
    musicState.songs.TryAdd("Stage1", reinterpret_cast<Mix_Chunk*>(16));
    CaptureStdout();
    SwitchTrack("Stage1");
    EXPECT_EQ(GetCapturedStdout(), "STOP DYNAMIC MUSIC - Stage1\n");
    EXPECT_EQ(CurrentSongKey(), "");
    musicState.songs.Release();
}

}  // namespace
}  // namespace kestrune::music
