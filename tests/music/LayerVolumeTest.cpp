#include "music/LayerVolume.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <sstream>
#include <string>

#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The volume arithmetic is single precision, one rounding per operation, in a fixed order:
// a result is right only to the last bit, so floats are compared bit for bit (and shown
// in hex when they differ).
::testing::AssertionResult SameBits(float actual, float expected) {
    if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected)) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream shown;
    shown << std::hexfloat << actual << " where " << expected << " was expected";
    return ::testing::AssertionFailure() << shown.str();
}

struct TargetCase {
    const char* name;
    float speed;
    float target;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, FollowsTheRampFromTwentyToThirty) {
    EXPECT_TRUE(SameBits(TargetForSpeed(GetParam().speed), GetParam().target));
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, TargetTest,
    ::testing::Values(TargetCase{"Still", 0.0F, 0.0F}, TargetCase{"Backwards", -5.0F, 0.0F},
                      TargetCase{"AtThreshold", 20.0F, 0.0F}, TargetCase{"JustAbove", 20.5F, 5.0F},
                      TargetCase{"TwentyOne", 21.0F, 10.0F}, TargetCase{"Middle", 25.0F, 50.0F},
                      TargetCase{"Full", 30.0F, 100.0F}, TargetCase{"Fast", 1000.0F, 100.0F},
                      TargetCase{"Infinite", kInf, 100.0F}, TargetCase{"NotANumber", kNaN, 0.0F},
                      // Each operation rounded to float: in double this gives 0x1.fffep-2.
                      TargetCase{"RoundedAtEachOperation", 20.05F, 0x1.fffdfep-2F}),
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
    EXPECT_TRUE(SameBits(StepToward(c.volume, c.target, c.frameTime), c.next));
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
                      StepCase{"NaNFrameTimeJumpsToTarget", 70.0F, 20.0F, kNaN, 20.0F},
                      // The step rounded to float before it is added: in double, 0x1.40cccep+5.
                      StepCase{"RoundedAtEachOperation", 0.1F, 100.0F, 0.2F, 0x1.40ccccp+5F}),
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

INSTANTIATE_TEST_SUITE_P(
    Volumes, ChunkVolumeTest,
    ::testing::Values(VolumeCase{"Full", 100.0F, 100, 100, 80},
                      VolumeCase{"TruncatesTowardZero", 99.9F, 100, 100, 79},
                      VolumeCase{"HalfOfHalf", 50.0F, 50, 100, 20},
                      VolumeCase{"LevelAt0Zero", 100.0F, 0, 100, 0},
                      VolumeCase{"LevelAt2Zero", 100.0F, 100, 0, 0},
                      VolumeCase{"HighByteReadsNegative", 100.0F, -128, 100, -102},
                      VolumeCase{"ClampedAbove", 200.0F, 100, 100, 102},
                      VolumeCase{"ClampedBelow", -5.0F, 100, 100, 0},
                      VolumeCase{"NaNHasNoIntegerForm", kNaN, 100, 100,
                                 std::numeric_limits<std::int32_t>::min()},
                      // 21 when computed in double.
                      VolumeCase{"SinglePrecision", 26.25F, 100, 100, 20},
                      // 42 as ((a * b) * c / 10000) * 0.8.
                      VolumeCase{"InTheFixedOrder", 52.5F, 100, 100, 41},
                      // 20 as a * ((b / 100) * (x / 100)) * 0.8.
                      VolumeCase{"LevelsScaledBeforeTheVolume", 75.0F, 35, 100, 21}),
    testing::CaseName{});

// The volume step against the real mixer: one song, current and active.
class SongStepFixture : public ::testing::Test {
protected:
    void SetUpSong(const char* key) {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        chunk_ = testing::MakeChunk(4410);
        testing::AddSong(key, chunk_);
        musicState.songs.Publish();
        musicState.currentSongKey.store(musicState.songs.Find(key));
        ASSERT_NE(musicState.currentSongKey.load(), nullptr);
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

// Every step case for a song with a name and for one with the empty key (a file named
// ".wav"), which is a song like any other: only a null current key means "no song".
struct KeyCase {
    const char* name;
    const char* key;
};

class VolumeStepTest : public SongStepFixture, public ::testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override { SetUpSong(GetParam().key); }
};

INSTANTIATE_TEST_SUITE_P(Keys, VolumeStepTest,
                         ::testing::Values(KeyCase{"NamedKey", "Stage1"}, KeyCase{"EmptyKey", ""}),
                         testing::CaseName{});

TEST_P(VolumeStepTest, FullSpeedAndFullLevelsGiveEighty) {
    EXPECT_EQ(Step(40.0F), 80);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 100.0F);
}

TEST_P(VolumeStepTest, TheFirstStepStartsFromFullVolume) {
    EXPECT_EQ(Step(0.0F), 76);  // 100 - 50 * 0.1 = 95, times 0.8
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 95.0F);
}

TEST_P(VolumeStepTest, TheSettingsLevelsScaleTheChunk) {
    settings_[0] = 50;
    musicState.layerVolume.store(50.0F);
    EXPECT_EQ(Step(25.0F), 20);
}

TEST_P(VolumeStepTest, ANegativeResultLeavesTheChunkVolume) {
    Mix_VolumeChunk(chunk_, 33);
    settings_[2] = static_cast<std::int8_t>(0x80);
    EXPECT_EQ(Step(40.0F), 33);
}

TEST_P(VolumeStepTest, MissingSettingsCountAsFull) {
    musicState.audioSettings.store(0);
    EXPECT_EQ(Step(40.0F), 80);
}

TEST_P(VolumeStepTest, AnInactiveLayerIsHeldSilentWhileItsVolumeFollows) {
    musicState.layerActive.store(false);
    musicState.layerVolume.store(0.0F);
    EXPECT_EQ(Step(40.0F), 0);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 20.0F);
    // Active again: the layer volume applies as it stands, with no fade from 0.
    musicState.layerActive.store(true);
    EXPECT_EQ(Step(40.0F), 32);
}

TEST_P(VolumeStepTest, WithoutACurrentSongNothingIsApplied) {
    musicState.currentSongKey.store(nullptr);
    Mix_VolumeChunk(chunk_, 33);
    EXPECT_EQ(Step(25.0F), 33);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 95.0F);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 50.0F);
}

TEST_P(VolumeStepTest, TheLastNonZeroTargetSurvivesSlowSteps) {
    Step(25.0F);
    Step(20.0F);
    Step(kNaN);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 50.0F);
}

TEST_P(VolumeStepTest, SilenceThenResumeRestoresTheLastTarget) {
    Step(25.0F);
    SilenceEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 0.0F);
    ResumeEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 50.0F);
    // The player stands still: the volume falls from there at the falling rate.
    EXPECT_EQ(Step(0.0F), 36);  // 50 - 5 = 45, times 0.8
}

TEST_P(VolumeStepTest, ResumeBeforeAnyFastStepGivesZero) {
    ResumeEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 0.0F);
}

// Which target a resume brings back after one volume step (no song: nothing is applied).
struct ResumeCase {
    const char* name;
    float speed;
    float restored;
};

class ResumeAfterAStep : public ::testing::TestWithParam<ResumeCase> {
protected:
    void SetUp() override { testing::ResetMusicState(); }
    void TearDown() override { testing::ResetMusicState(); }
};

TEST_P(ResumeAfterAStep, RestoresEveryTargetButZero) {
    musicState.lastNonZeroTarget.store(42.0F);
    musicState.playerSpeed = GetParam().speed;
    UpdateLayerVolume(0.1F);
    ResumeEvent();
    EXPECT_EQ(musicState.layerVolume.load(), GetParam().restored);
}

INSTANTIATE_TEST_SUITE_P(Targets, ResumeAfterAStep,
                         ::testing::Values(ResumeCase{"Middle", 25.0F, 50.0F},
                                           ResumeCase{"ZeroKeepsTheLast", 20.0F, 42.0F},
                                           // A target of at most 1 is a target like any other.
                                           ResumeCase{"BelowOne", 20.05F, 0x1.fffdfep-2F}),
                         testing::CaseName{});

// A host event that lands between the step's read of the layer volume and its write: the
// event's value stands and takes effect at the next step; the step that lost the race sets
// no chunk volume, so the chunk keeps the one the last published step gave it.
struct RaceCase {
    const char* name;
    void (*event)();  // nullptr: no event between the halves
    float layerVolume;
    int chunkVolume;
    int chunkVolumeAfterTheNextStep;
};

class LayerStepRaceTest : public SongStepFixture, public ::testing::WithParamInterface<RaceCase> {
protected:
    void SetUp() override { SetUpSong("Stage1"); }
};

TEST_P(LayerStepRaceTest, AnEventBetweenReadAndWriteIsNeverLost) {
    const RaceCase& c = GetParam();
    ASSERT_EQ(Step(25.0F), 76);  // 100 falls to 95 toward 50; 50 is the last target
    musicState.playerSpeed = 0.0F;
    const LayerStep step = BeginLayerStep(0.1F);  // 95 toward 0: 90
    if (c.event != nullptr) c.event();
    FinishLayerStep(step);
    EXPECT_TRUE(SameBits(musicState.layerVolume.load(), c.layerVolume));
    EXPECT_EQ(Mix_VolumeChunk(chunk_, -1), c.chunkVolume);
    EXPECT_EQ(Step(0.0F), c.chunkVolumeAfterTheNextStep);
}

INSTANTIATE_TEST_SUITE_P(Events, LayerStepRaceTest,
                         ::testing::Values(RaceCase{"NoEvent", nullptr, 90.0F, 72, 68},
                                           RaceCase{"Silence", &SilenceEvent, 0.0F, 76, 0},
                                           RaceCase{"Resume", &ResumeEvent, 50.0F, 76, 36}),
                         testing::CaseName{});

}  // namespace
}  // namespace kestrune::music
