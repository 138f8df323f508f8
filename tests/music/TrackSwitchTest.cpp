#include "music/TrackSwitch.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <string>

#include "lifecycle/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Starts from Stage1 playing on channel 0 with the layer active; the table also holds
// Stage2 and a song keyed like a jingle cue, which must never play.
class TrackSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        stage1_ = testing::MakeChunk(44100);
        stage2_ = testing::MakeChunk(44100);
        jingleSong_ = testing::MakeChunk(44100);
        testing::AddSong("Stage1", stage1_);
        testing::AddSong("Stage2", stage2_);
        testing::AddSong("stage_jingle", jingleSong_);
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
    Mix_Chunk* stage1_ = nullptr;
    Mix_Chunk* stage2_ = nullptr;
    Mix_Chunk* jingleSong_ = nullptr;
};

struct CueCase {
    const char* name;
    std::string cue;
    const char* line;  // the decision text before the cue name
    bool active;       // layerActive afterwards
    const char* key;   // currentSongKey afterwards
    bool stage2Plays;  // channel 0 switched to Stage2
};

class TrackSwitchCueTest : public TrackSwitchTest, public ::testing::WithParamInterface<CueCase> {};

TEST_P(TrackSwitchCueTest, DecidesAndReportsOnce) {
    const CueCase& c = GetParam();
    EXPECT_EQ(Switch(c.cue.c_str()), std::string(c.line) + c.cue + "\n");
    EXPECT_EQ(musicState.layerActive.load(), c.active);
    EXPECT_EQ(CurrentSongKey(), c.key);
    EXPECT_EQ(Mix_Playing(0), 1);
    EXPECT_EQ(Mix_GetChunk(0), c.stage2Plays ? stage2_ : stage1_);
}

constexpr const char* kNoChange = "NO DYNAMIC MUSIC CHANGE - ";
constexpr const char* kStop = "STOP DYNAMIC MUSIC - ";
constexpr const char* kPlay = "PLAYING DYNAMIC MUSIC - ";

INSTANTIATE_TEST_SUITE_P(
    Cues, TrackSwitchCueTest,
    ::testing::Values(CueCase{"JingleAlone", "jingle", kNoChange, true, "Stage1", false},
                      CueCase{"JingleInside", "boss_jingle_2", kNoChange, true, "Stage1", false},
                      CueCase{"JingleAtEnd", "stagejingle", kNoChange, true, "Stage1", false},
                      CueCase{"JingleWithASong", "stage_jingle", kNoChange, true, "Stage1", false},
                      CueCase{"CapitalJingleIsNoJingle", "Jingle_Boss", kStop, false, "Stage1",
                              false},
                      CueCase{"UpperCaseJingleIsNoJingle", "JINGLE", kStop, false, "Stage1", false},
                      CueCase{"FiveBytesNeverJingle", "jingl", kStop, false, "Stage1", false},
                      CueCase{"SongCue", "Stage2", kPlay, true, "Stage2", true},
                      CueCase{"CaseMatters", "stage1", kStop, false, "Stage1", false},
                      CueCase{"ExtensionIsNoKey", "Stage2.wav", kStop, false, "Stage1", false},
                      CueCase{"EmptyCue", "", kStop, false, "Stage1", false}),
    testing::CaseName{});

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
