#include "music/LayerVolume.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "lifecycle/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct TargetCase {
    const char* name;
    float speed;
    float target;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, FollowsTheRampFromTwentyToThirty) {
    EXPECT_FLOAT_EQ(TargetForSpeed(GetParam().speed), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, TargetTest,
    ::testing::Values(TargetCase{"Still", 0.0F, 0.0F}, TargetCase{"Backwards", -5.0F, 0.0F},
                      TargetCase{"AtThreshold", 20.0F, 0.0F}, TargetCase{"JustAbove", 20.5F, 5.0F},
                      TargetCase{"TwentyOne", 21.0F, 10.0F}, TargetCase{"Middle", 25.0F, 50.0F},
                      TargetCase{"Full", 30.0F, 100.0F}, TargetCase{"Fast", 1000.0F, 100.0F},
                      TargetCase{"Infinite", kInf, 100.0F}, TargetCase{"NotANumber", kNaN, 0.0F}),
    testing::CaseName{});

struct StepCase {
    const char* name;
    float volume;
    float target;
    float frameTime;
    float next;
};

class StepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepTest, MovesByAtMostOneStepWithoutPassingTheTarget) {
    const StepCase& c = GetParam();
    EXPECT_FLOAT_EQ(StepToward(c.volume, c.target, c.frameTime), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTest,
    ::testing::Values(StepCase{"FallsAtFifty", 100.0F, 0.0F, 0.1F, 95.0F},
                      StepCase{"LandsOnTargetFalling", 3.0F, 0.0F, 0.1F, 0.0F},
                      StepCase{"RisesAtTwoHundred", 0.0F, 100.0F, 0.1F, 20.0F},
                      StepCase{"LandsOnTargetRising", 90.0F, 100.0F, 0.1F, 100.0F},
                      StepCase{"StaysAtTarget", 50.0F, 50.0F, 0.1F, 50.0F},
                      StepCase{"ZeroFrameTimeHolds", 70.0F, 0.0F, 0.0F, 70.0F},
                      StepCase{"ZeroFrameTimeHoldsRising", 10.0F, 90.0F, 0.0F, 10.0F},
                      StepCase{"NaNFrameTimeJumpsToTarget", 70.0F, 20.0F, kNaN, 20.0F}),
    testing::CaseName{});

struct VolumeCase {
    const char* name;
    float layerVolume;
    std::int8_t levelAt0;
    std::int8_t levelAt2;
    std::int32_t chunkVolume;
};

class ChunkVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(ChunkVolumeTest, ScalesBySettingsAndTruncates) {
    const VolumeCase& c = GetParam();
    EXPECT_EQ(ChunkVolume(c.layerVolume, c.levelAt0, c.levelAt2), c.chunkVolume);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ChunkVolumeTest,
                         ::testing::Values(VolumeCase{"Full", 100.0F, 100, 100, 80},
                                           VolumeCase{"TruncatesTowardZero", 99.9F, 100, 100, 79},
                                           VolumeCase{"HalfOfHalf", 50.0F, 50, 100, 20},
                                           VolumeCase{"LevelAt0Zero", 100.0F, 0, 100, 0},
                                           VolumeCase{"LevelAt2Zero", 100.0F, 100, 0, 0},
                                           VolumeCase{"HighByteReadsNegative", 100.0F, -128, 100,
                                                      -102},
                                           VolumeCase{"ClampedAbove", 200.0F, 100, 100, 102},
                                           VolumeCase{"ClampedBelow", -5.0F, 100, 100, 0},
                                           VolumeCase{"NaNHasNoIntegerForm", kNaN, 100, 100,
                                                      std::numeric_limits<std::int32_t>::min()}),
                         testing::CaseName{});

// The volume step against the real mixer: one song, Stage1, current and active.
class VolumeStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        chunk_ = testing::MakeChunk(4410);
        testing::AddSong("Stage1", chunk_);
        musicState.songs.Publish();
        musicState.currentSongKey.store(musicState.songs.Find("Stage1"));
        musicState.layerActive.store(true);
        musicState.audioSettings.store(reinterpret_cast<std::uint64_t>(settings_));
    }
    void TearDown() override { testing::ResetMusicState(); }

    int Step(float speed, float frameTime = 0.1F) {
        musicState.playerSpeed = speed;
        UpdateLayerVolume(frameTime);
        return Mix_VolumeChunk(chunk_, -1);
    }

    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
    Mix_Chunk* chunk_ = nullptr;
    // Offsets 0 and 2 are the levels; byte 1 is never read.
    std::int8_t settings_[4] = {100, 7, 100, 7};
};

TEST_F(VolumeStepTest, FullSpeedAndFullLevelsGiveEighty) {
    EXPECT_EQ(Step(40.0F), 80);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 100.0F);
}

TEST_F(VolumeStepTest, TheFirstStepStartsFromFullVolume) {
    EXPECT_EQ(Step(0.0F), 76);  // 100 - 50 * 0.1 = 95, times 0.8
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 95.0F);
}

TEST_F(VolumeStepTest, TheSettingsLevelsScaleTheChunk) {
    settings_[0] = 50;
    musicState.layerVolume.store(50.0F);
    EXPECT_EQ(Step(25.0F), 20);
}

TEST_F(VolumeStepTest, ANegativeResultLeavesTheChunkVolume) {
    Mix_VolumeChunk(chunk_, 33);
    settings_[2] = static_cast<std::int8_t>(0x80);
    EXPECT_EQ(Step(40.0F), 33);
}

TEST_F(VolumeStepTest, MissingSettingsCountAsFull) {
    musicState.audioSettings.store(0);
    EXPECT_EQ(Step(40.0F), 80);
}

TEST_F(VolumeStepTest, AnInactiveLayerIsHeldSilentWhileItsVolumeFollows) {
    musicState.layerActive.store(false);
    musicState.layerVolume.store(0.0F);
    EXPECT_EQ(Step(40.0F), 0);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 20.0F);
    // Active again: the layer volume applies as it stands, with no fade from 0.
    musicState.layerActive.store(true);
    EXPECT_EQ(Step(40.0F), 32);
}

TEST_F(VolumeStepTest, WithoutACurrentSongNothingIsApplied) {
    musicState.currentSongKey.store(nullptr);
    Mix_VolumeChunk(chunk_, 33);
    EXPECT_EQ(Step(25.0F), 33);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 95.0F);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 50.0F);
}

TEST_F(VolumeStepTest, TheLastNonZeroTargetSurvivesSlowSteps) {
    Step(25.0F);
    Step(20.0F);
    Step(kNaN);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 50.0F);
}

TEST_F(VolumeStepTest, SilenceThenResumeRestoresTheLastTarget) {
    Step(25.0F);
    SilenceEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 0.0F);
    ResumeEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 50.0F);
    // The player stands still: the volume falls from there at the falling rate.
    EXPECT_EQ(Step(0.0F), 36);  // 50 - 5 = 45, times 0.8
}

TEST_F(VolumeStepTest, ResumeBeforeAnyFastStepGivesZero) {
    ResumeEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 0.0F);
}

}  // namespace
}  // namespace kestrune::music
