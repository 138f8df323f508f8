// The frame's scene step against a host world built here at the host's offsets, found
// through a world slot whose store instruction sits in a fake main-module image.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/SignatureScanner.h"
#include "host/SignatureTable.h"
#include "lifecycle/Lifecycle.h"
#include "music/LayerVolume.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/FakeHostProcess.h"
#include "support/MusicStateReset.h"

namespace kestrune::lifecycle {
namespace {

// Plain host memory: a block of bytes with values placed at given offsets.
template <std::size_t N>
struct Block {
    alignas(16) std::array<std::uint8_t, N> bytes{};
    template <typename T>
    void Put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    std::uint64_t Address() const { return reinterpret_cast<std::uint64_t>(bytes.data()); }
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetMusicState();
        fake::ResetHostProcess();
        // The scanner keeps the main module's image from the last scan, which may have been
        // another test's image.
        host::ResetScannerState();
        host::ForgetResolvedSignatures();

        // 48 89 2D disp32 8D 75 20: mov [rip+disp32], rbp; the slot lies 17 bytes past
        // the end of the 7-byte store.
        const std::uint8_t store[] = {0x48, 0x89, 0x2D, 17, 0, 0, 0, 0x8D, 0x75, 0x20};
        std::memcpy(image_.bytes.data() + 8, store, sizeof store);
        fake::SetMainModuleImage(image_.bytes.data(), image_.bytes.size());
        host::ResolveWorldSlot();
        ASSERT_EQ(host::WorldSlotAddress(), image_.Address() + 32);

        kinematicType_ = "GOCPlayerKinematicParams";
        levelInfoType_ = "LevelInfo";
        otherType_ = "GOCVisual";
        typeRecords_.Put(0x00, kinematicType_);
        typeRecords_.Put(0x08, levelInfoType_);
        typeRecords_.Put(0x10, otherType_);

        visual_.Put(0x48, typeRecords_.Address() + 0x10);
        kinematic_.Put(0x48, typeRecords_.Address() + 0x00);
        components_.Put(0x00, visual_.Address());
        components_.Put(0x08, kinematic_.Address());
        player_.Put(0x58, components_.Address());
        player_.Put<std::uint64_t>(0x60, 2);
        player_.Put(0xB8, "Sonic");
        objects_.Put(0x00, std::uint64_t{0});
        objects_.Put(0x08, player_.Address());

        levelInfo_.Put(0x38, typeRecords_.Address() + 0x08);
        services_.Put(0x00, levelInfo_.Address());

        world_.Put(0x130, objects_.Address());
        world_.Put<std::uint64_t>(0x138, 2);
        world_.Put(0x150, services_.Address());
        world_.Put<std::uint64_t>(0x158, 1);
    }
    void TearDown() override {
        host::ResetScannerState();
        host::ForgetResolvedSignatures();
        fake::ResetHostProcess();
        testing::ResetMusicState();
    }

    void PublishWorld() { image_.Put(32, world_.Address()); }
    void MovePlayerTo(float x) { kinematic_.Put(0x80, x); }

    Block<64> image_;
    Block<0x20> typeRecords_;
    Block<0x90> visual_;
    Block<0x90> kinematic_;
    Block<0x10> components_;
    Block<0xC0> player_;
    Block<0x10> objects_;
    Block<0x40> levelInfo_;
    Block<0x08> services_;
    Block<0x160> world_;
    const char* kinematicType_ = nullptr;
    const char* levelInfoType_ = nullptr;
    const char* otherType_ = nullptr;
};

TEST_F(FrameTest, EachFrameDoesOneThingInOrder) {
    // While the slot holds null every frame only reads it again.
    RunFrame(0.1F);
    RunFrame(0.1F);
    EXPECT_EQ(musicState.hostWorld, 0U);

    PublishWorld();
    MovePlayerTo(4.0F);
    RunFrame(0.1F);  // binds
    EXPECT_EQ(musicState.hostWorld, world_.Address());
    EXPECT_EQ(musicState.levelInfo, 0U);

    RunFrame(0.1F);  // finds the level
    EXPECT_EQ(musicState.levelInfo, levelInfo_.Address());
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 100.0F);

    RunFrame(0.1F);  // records where the player is, then the first volume step, at speed 0
    EXPECT_FLOAT_EQ(musicState.playerSpeed, 0.0F);
    EXPECT_FLOAT_EQ(musicState.previousPlayerPosition.x, 4.0F);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 95.0F);

    MovePlayerTo(8.0F);
    RunFrame(0.1F);  // measures, then the next volume step
    EXPECT_FLOAT_EQ(musicState.playerSpeed, 40.0F);
    EXPECT_FLOAT_EQ(musicState.previousPlayerPosition.x, 8.0F);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 100.0F);
}

TEST_F(FrameTest, LosingThePlayerLeavesTheLevelAndKeepsTheRest) {
    PublishWorld();
    for (int i = 0; i < 3; ++i) RunFrame(0.1F);
    MovePlayerTo(2.5F);
    RunFrame(0.1F);
    musicState.layerActive.store(true);
    const float volume = musicState.layerVolume.load();

    player_.Put(0xB8, "Tails");
    RunFrame(0.1F);
    EXPECT_EQ(musicState.levelInfo, 0U);
    EXPECT_FALSE(musicState.layerActive.load());
    EXPECT_FLOAT_EQ(musicState.playerSpeed, 0.0F);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), volume);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), 50.0F);
    EXPECT_FLOAT_EQ(musicState.previousPlayerPosition.x, 2.5F);
    EXPECT_EQ(musicState.hostWorld, world_.Address());
}

// Frames from load on, each with the player at `x` (or not there at all): a speed comes
// only from two measurements in a row, never from a spawn or a return after a loss.
struct PlayerFrame {
    float x;
    bool present = true;
};

struct SpawnCase {
    const char* name;
    std::vector<PlayerFrame> frames;  // the first binds, the second finds the level
    float speed;
    float lastNonZeroTarget;
};

class FrameSpawnTest : public FrameTest, public ::testing::WithParamInterface<SpawnCase> {};

TEST_P(FrameSpawnTest, OnlyMovementBetweenMeasurementsIsSpeed) {
    const SpawnCase& c = GetParam();
    PublishWorld();
    for (const PlayerFrame& frame : c.frames) {
        MovePlayerTo(frame.x);
        player_.Put(0xB8, frame.present ? "Sonic" : "Tails");
        RunFrame(0.1F);
    }
    EXPECT_FLOAT_EQ(musicState.playerSpeed, c.speed);
    EXPECT_FLOAT_EQ(musicState.lastNonZeroTarget.load(), c.lastNonZeroTarget);
    // A resume brings the layer back to the last target: 0 for a player who never moved.
    music::ResumeEvent();
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), c.lastNonZeroTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSpawnTest,
    ::testing::Values(
        SpawnCase{"SpawnedAwayFromTheOriginAndStill",
                  {{300.0F}, {300.0F}, {300.0F}, {300.0F}},
                  0.0F,
                  0.0F},
        SpawnCase{
            "FirstStepAfterTheSpawn", {{300.0F}, {300.0F}, {300.0F}, {304.0F}}, 40.0F, 100.0F},
        // At speed 25 in the level, then lost, then back 900 units away: the return is
        // no speed.
        SpawnCase{"BackFarAwayAfterTheLoss",
                  {{0.0F}, {0.0F}, {0.0F}, {2.5F}, {2.5F, false}, {900.0F}, {900.0F}},
                  0.0F,
                  50.0F},
        SpawnCase{"MovingOnAfterTheReturn",
                  {{0.0F}, {0.0F}, {0.0F}, {2.5F}, {2.5F, false}, {900.0F}, {900.0F}, {904.0F}},
                  40.0F,
                  100.0F}),
    testing::CaseName{});

TEST_F(FrameTest, ALevelWithoutThePlayerAlternates) {
    player_.Put(0xB8, "Sonic2");
    PublishWorld();
    RunFrame(0.1F);
    for (int i = 0; i < 3; ++i) {
        RunFrame(0.1F);
        EXPECT_EQ(musicState.levelInfo, levelInfo_.Address()) << "round " << i;
        RunFrame(0.1F);
        EXPECT_EQ(musicState.levelInfo, 0U) << "round " << i;
    }
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 100.0F) << "no volume step ran";
}

TEST_F(FrameTest, TheFirstWorldBoundStaysBound) {
    PublishWorld();
    RunFrame(0.1F);
    image_.Put(32, std::uint64_t{0});
    RunFrame(0.1F);
    EXPECT_EQ(musicState.hostWorld, world_.Address());
}

TEST(FrameWithoutWorldSlotTest, NoStoreInTheImageMeansNoTracking) {
    testing::ResetMusicState();
    fake::ResetHostProcess();
    host::ResetScannerState();
    host::ForgetResolvedSignatures();
    std::array<std::uint8_t, 256> image{};
    image.fill(0x48);
    fake::SetMainModuleImage(image.data(), image.size());
    host::ResolveWorldSlot();
    EXPECT_EQ(host::WorldSlotAddress(), 0U);
    for (int i = 0; i < 5; ++i) RunFrame(0.1F);
    EXPECT_EQ(musicState.hostWorld, 0U);
    EXPECT_FLOAT_EQ(musicState.layerVolume.load(), 100.0F);
    host::ResetScannerState();
    fake::ResetHostProcess();
}

}  // namespace
}  // namespace kestrune::lifecycle
