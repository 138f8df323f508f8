#include "host/Scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "host/SignatureScanner.h"
#include "host/SignatureTable.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/FakeHostProcess.h"
#include "support/MusicStateReset.h"

namespace kestrune::host {
namespace {

// Host objects laid out byte by byte at the host's offsets, written here from the host's
// side rather than through the module's layout structs, so that a wrong offset there
// cannot be wrong in the same way here.
class HostScene {
public:
    std::uint64_t TypeRecord(const char* name) {
        auto& record = Object(8);
        Put(record, 0x00, Address(name));
        return Address(record.data());
    }
    std::uint64_t Component(std::uint64_t typeRecord) {
        auto& component = Object(0x90);
        Put(component, 0x48, typeRecord);
        return Address(component.data());
    }
    std::uint64_t Kinematics(float x, float y, float z) {
        const std::uint64_t address = Component(TypeRecord("GOCPlayerKinematicParams"));
        Move(address, x, y, z);
        return address;
    }
    static void Move(std::uint64_t kinematics, float x, float y, float z) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(kinematics));
        std::memcpy(bytes + 0x80, &x, 4);
        std::memcpy(bytes + 0x84, &y, 4);
        std::memcpy(bytes + 0x88, &z, 4);
    }
    // A list of addresses (0 entries allowed); nullptr for "no list".
    std::uint64_t List(const std::vector<std::uint64_t>& entries) {
        lists_.push_back(entries);
        return Address(lists_.back().data());
    }
    std::uint64_t GameObject(const char* name, std::uint64_t components, std::uint64_t count) {
        auto& object = Object(0xC0);
        Put(object, 0x58, components);
        Put(object, 0x60, count);
        Put(object, 0xB8, Address(name));
        return Address(object.data());
    }
    std::uint64_t Service(std::uint64_t typeRecord) {
        auto& service = Object(0x40);
        Put(service, 0x38, typeRecord);
        return Address(service.data());
    }
    std::uint64_t World(std::uint64_t objects, std::uint64_t objectCount, std::uint64_t services,
                        std::uint64_t serviceCount) {
        auto& world = Object(0x160);
        Put(world, 0x130, objects);
        Put(world, 0x138, objectCount);
        Put(world, 0x150, services);
        Put(world, 0x158, serviceCount);
        return Address(world.data());
    }

private:
    using Bytes = std::vector<std::uint8_t>;
    Bytes& Object(std::size_t size) {
        objects_.emplace_back(size, static_cast<std::uint8_t>(0xEE));  // not zero: no free nulls
        return objects_.back();
    }
    static void Put(Bytes& object, std::size_t offset, std::uint64_t value) {
        std::memcpy(object.data() + offset, &value, sizeof value);
    }
    static std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

    std::deque<Bytes> objects_;
    std::deque<std::vector<std::uint64_t>> lists_;
};

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetMusicState(); }
    void TearDown() override { testing::ResetMusicState(); }
    HostScene scene_;
};

// ---------------------------------------------------------------------------------------
// Binding the world
// ---------------------------------------------------------------------------------------

class WorldBinding : public SceneTest {
protected:
    // A host image whose world store addresses a slot inside the same image.
    void SetUp() override {
        SceneTest::SetUp();
        fake::ResetHostProcess();
        ResetScannerState();
        ForgetResolvedSignatures();
        ASSERT_NE(pages_.Page(0), nullptr);
        std::uint8_t* image = pages_.Page(0);
        std::memset(image, 0xCC, pages_.PageSize());
        // 48 89 2D 01 01 00 00   mov [rip + 0x101], rbp   ; slot = 0x40 + 7 + 0x101
        // 8D 75 20               lea esi, [rbp + 0x20]
        const std::uint8_t store[] = {0x48, 0x89, 0x2D, 0x01, 0x01, 0x00, 0x00, 0x8D, 0x75, 0x20};
        std::memcpy(image + 0x40, store, sizeof store);
        slot_ = reinterpret_cast<std::uint64_t*>(image + 0x148);
        *slot_ = 0;
        fake::SetMainModuleImage(image, pages_.PageSize());
        ResolveWorldSlot();
        ASSERT_EQ(WorldSlotAddress(), reinterpret_cast<std::uintptr_t>(slot_));
    }
    void TearDown() override {
        ResetScannerState();
        ForgetResolvedSignatures();
        SceneTest::TearDown();
    }
    fake::GuardedPages pages_{1};
    std::uint64_t* slot_ = nullptr;
};

TEST_F(WorldBinding, ANullSlotLeavesItUnboundAndIsReadAgainNextTime) {
    BindHostWorld();
    EXPECT_EQ(musicState.hostWorld, 0U);
    *slot_ = 0x123456780;
    BindHostWorld();
    EXPECT_EQ(musicState.hostWorld, 0x123456780U);
}

TEST_F(WorldBinding, TheFirstWorldBoundIsKept) {
    *slot_ = 0x123456780;
    BindHostWorld();
    *slot_ = 0x99999990;
    BindHostWorld();
    EXPECT_EQ(musicState.hostWorld, 0x123456780U);
}

TEST_F(SceneTest, AnUnknownSlotAddressBindsNothing) {
    ForgetResolvedSignatures();
    BindHostWorld();
    EXPECT_EQ(musicState.hostWorld, 0U);
}

// ---------------------------------------------------------------------------------------
// The LevelInfo service
// ---------------------------------------------------------------------------------------

enum class ServiceKind { Null, LevelInfo, Other, NullTypeRecord, NullTypeName };

struct LevelCase {
    const char* name;
    bool nullList;
    std::vector<ServiceKind> services;
    std::vector<const char*> otherNames;  // type names of the Other entries, in order
    std::int64_t count;                   // -1: the list's size
    int expectedIndex;                    // -1: none
};

class LevelSearch : public SceneTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelSearch, FindsTheFirstServiceNamedLevelInfo) {
    const LevelCase& c = GetParam();
    std::vector<std::uint64_t> entries;
    std::size_t other = 0;
    for (ServiceKind kind : c.services) {
        switch (kind) {
            case ServiceKind::Null:
                entries.push_back(0);
                break;
            case ServiceKind::LevelInfo:
                entries.push_back(scene_.Service(scene_.TypeRecord("LevelInfo")));
                break;
            case ServiceKind::Other:
                entries.push_back(scene_.Service(scene_.TypeRecord(c.otherNames[other++])));
                break;
            case ServiceKind::NullTypeRecord:
                entries.push_back(scene_.Service(0));
                break;
            case ServiceKind::NullTypeName:
                entries.push_back(scene_.Service(scene_.TypeRecord(nullptr)));
                break;
        }
    }
    const std::uint64_t count = c.count < 0 ? entries.size() : static_cast<std::uint64_t>(c.count);
    musicState.hostWorld = scene_.World(0, 0, c.nullList ? 0 : scene_.List(entries), count);
    const std::uint64_t expected =
        c.expectedIndex < 0 ? 0 : entries[static_cast<std::size_t>(c.expectedIndex)];
    EXPECT_EQ(FindLevelInfo(), expected);
}

using SK = ServiceKind;
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelSearch,
    ::testing::Values(
        LevelCase{"NoList", true, {}, {}, 4, -1},
        LevelCase{"CountZero", false, {SK::LevelInfo}, {}, 0, -1},
        LevelCase{"OnlyEntry", false, {SK::LevelInfo}, {}, -1, 0},
        LevelCase{"NullEntriesSkipped", false, {SK::Null, SK::Null, SK::LevelInfo}, {}, -1, 2},
        LevelCase{
            "FirstOfTwo", false, {SK::Other, SK::LevelInfo, SK::LevelInfo}, {"Camera"}, -1, 1},
        LevelCase{"NamesThatAreNotLevelInfo",
                  false,
                  {SK::Other, SK::Other, SK::Other, SK::Other},
                  {"LevelInfo2", "Levelinfo", "LevelInf", "levelInfo"},
                  -1,
                  -1},
        LevelCase{"NullTypeRecordOrNameDoesNotMatch",
                  false,
                  {SK::NullTypeRecord, SK::NullTypeName, SK::LevelInfo},
                  {},
                  -1,
                  2},
        LevelCase{
            "BeyondTheCountIsNotLooked", false, {SK::Other, SK::LevelInfo}, {"Camera"}, 1, -1}),
    testing::CaseName{});

// ---------------------------------------------------------------------------------------
// The player
// ---------------------------------------------------------------------------------------

// A game object: its name (nullptr: no name) and its components by type name
// ("K" = the kinematic component at (1, 2, 2), "null" = a null entry, "norecord" = a
// component without type record, "noname" = a type record without a name).
struct ObjectSpec {
    const char* name;
    std::vector<const char*> components;
    bool nullComponentList = false;
};

struct PlayerCase {
    const char* name;
    std::vector<ObjectSpec> objects;  // an object named "null" is a null entry
    bool nullObjectList;
    std::int64_t count;  // -1: the list's size
    bool found;
};

class PlayerSearch : public SceneTest, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(PlayerSearch, MeasuresOnlyTheFirstSonicWithItsKinematicComponent) {
    const PlayerCase& c = GetParam();
    std::vector<std::uint64_t> objects;
    for (const ObjectSpec& spec : c.objects) {
        if (spec.name != nullptr && std::string(spec.name) == "null") {
            objects.push_back(0);
            continue;
        }
        std::vector<std::uint64_t> components;
        for (const char* type : spec.components) {
            const std::string t = type;
            if (t == "K")
                components.push_back(scene_.Kinematics(1.0F, 2.0F, 2.0F));
            else if (t == "null")
                components.push_back(0);
            else if (t == "norecord")
                components.push_back(scene_.Component(0));
            else if (t == "noname")
                components.push_back(scene_.Component(scene_.TypeRecord(nullptr)));
            else
                components.push_back(scene_.Component(scene_.TypeRecord(type)));
        }
        const std::uint64_t list = spec.nullComponentList ? 0 : scene_.List(components);
        objects.push_back(scene_.GameObject(spec.name, list, components.size()));
    }
    const std::uint64_t count = c.count < 0 ? objects.size() : static_cast<std::uint64_t>(c.count);
    musicState.hostWorld = scene_.World(c.nullObjectList ? 0 : scene_.List(objects), count, 0, 0);
    musicState.playerSpeed = 7.0F;
    musicState.previousPlayerPosition = {0.0F, 0.0F, 0.0F};
    musicState.previousPlayerPositionKnown = true;

    EXPECT_EQ(MeasurePlayerSpeed(1.0F), c.found);
    if (c.found) {
        EXPECT_EQ(musicState.playerSpeed, 3.0F);  // |(1, 2, 2)| over a frame time of 1
        EXPECT_EQ(musicState.previousPlayerPosition.z, 2.0F);
    } else {
        EXPECT_EQ(musicState.playerSpeed, 7.0F);  // nothing written
        EXPECT_EQ(musicState.previousPlayerPosition.x, 0.0F);
        EXPECT_TRUE(musicState.previousPlayerPositionKnown);
    }
}

const std::vector<const char*> kKinematic = {"K"};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerSearch,
    ::testing::Values(
        PlayerCase{"OnlySonic", {{"Sonic", kKinematic}}, false, -1, true},
        PlayerCase{"NoObjectList", {}, true, 3, false},
        PlayerCase{"CountZero", {{"Sonic", kKinematic}}, false, 0, false},
        PlayerCase{"NullEntriesSkipped",
                   {{"null", {}}, {"null", {}}, {"Sonic", kKinematic}},
                   false,
                   -1,
                   true},
        PlayerCase{
            "AfterOtherObjects", {{"Tails", kKinematic}, {"Sonic", kKinematic}}, false, -1, true},
        PlayerCase{"Sonic2", {{"Sonic2", kKinematic}}, false, -1, false},
        PlayerCase{"Soni", {{"Soni", kKinematic}}, false, -1, false},
        PlayerCase{"LowerCaseSonic", {{"sonic", kKinematic}}, false, -1, false},
        PlayerCase{"NullName", {{nullptr, kKinematic}}, false, -1, false},
        PlayerCase{"FirstSonicWithoutKinematicsHidesTheSecond",
                   {{"Sonic", {"GOCTransform"}}, {"Sonic", kKinematic}},
                   false,
                   -1,
                   false},
        PlayerCase{"SonicWithoutComponentList", {{"Sonic", kKinematic, true}}, false, -1, false},
        PlayerCase{"KinematicsAfterLookalikes",
                   {{"Sonic",
                     {"null", "norecord", "noname", "GOCPlayerKinematicParamsX",
                      "GOCPlayerKinematic", "K"}}},
                   false,
                   -1,
                   true}),
    testing::CaseName{});

class PlayerMeasurement : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        kinematics_ = scene_.Kinematics(0.0F, 0.0F, 0.0F);
        const std::uint64_t components = scene_.List({kinematics_});
        const std::uint64_t sonic = scene_.GameObject("Sonic", components, 1);
        musicState.hostWorld = scene_.World(scene_.List({sonic}), 1, 0, 0);
    }
    void MoveTo(float x, float y, float z) const { HostScene::Move(kinematics_, x, y, z); }
    // As if the last measurement had found the player at `position`.
    static void MeasuredBefore(Position position) {
        musicState.previousPlayerPosition = position;
        musicState.previousPlayerPositionKnown = true;
    }
    std::uint64_t kinematics_ = 0;
};

// One measurement from a given state: where the last one found the player, if it counts
// (it does not after load or once the player was lost), and where the player is now.
struct MeasurementCase {
    const char* name;
    bool previousKnown;
    Position previous;
    Position now;
    float frameTime;
    float speed;
};

class PlayerMeasurementFrom : public PlayerMeasurement,
                              public ::testing::WithParamInterface<MeasurementCase> {};

TEST_P(PlayerMeasurementFrom, MeasuresOnlyFromAPositionThatCounts) {
    const MeasurementCase& c = GetParam();
    musicState.previousPlayerPosition = c.previous;
    musicState.previousPlayerPositionKnown = c.previousKnown;
    musicState.playerSpeed = 7.0F;
    MoveTo(c.now.x, c.now.y, c.now.z);
    ASSERT_TRUE(MeasurePlayerSpeed(c.frameTime));
    EXPECT_EQ(musicState.playerSpeed, c.speed);
    EXPECT_EQ(musicState.previousPlayerPosition.x, c.now.x);
    EXPECT_EQ(musicState.previousPlayerPosition.y, c.now.y);
    EXPECT_EQ(musicState.previousPlayerPosition.z, c.now.z);
    EXPECT_TRUE(musicState.previousPlayerPositionKnown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerMeasurementFrom,
    ::testing::Values(
        // A spawn is no movement: the first measurement after load only records.
        MeasurementCase{"SpawnAfterLoad", false, {}, {300.0F, 0.0F, 0.0F}, 1.0F / 60.0F, 0.0F},
        MeasurementCase{
            "SpawnAfterLoadWithAZeroFrameTime", false, {}, {3.0F, 4.0F, 12.0F}, 0.0F, 0.0F},
        // The player was lost (a level ended): the last position of the old level is not
        // where the new one starts from.
        MeasurementCase{
            "BackAfterTheLoss", false, {10.0F, 0.0F, 0.0F}, {10.0F, 6.0F, 8.0F}, 2.0F, 0.0F},
        MeasurementCase{
            "FromTheOriginWhenMeasuredThere", true, {}, {3.0F, 4.0F, 12.0F}, 0.5F, 26.0F},
        MeasurementCase{
            "FromTheLastPosition", true, {10.0F, 0.0F, 0.0F}, {10.0F, 6.0F, 8.0F}, 2.0F, 5.0F}),
    testing::CaseName{});

TEST_F(PlayerMeasurement, AStillPlayerHasSpeedZero) {
    MoveTo(3.0F, 4.0F, 12.0F);
    ASSERT_TRUE(MeasurePlayerSpeed(0.5F));
    ASSERT_TRUE(MeasurePlayerSpeed(0.5F));
    EXPECT_EQ(musicState.playerSpeed, 0.0F);
}

// k = 1 / 0 is infinite: an axis that moved gives an infinite term, one that did not gives
// 0 * inf = NaN, and nothing here guards against either.
TEST_F(PlayerMeasurement, AFrameTimeOfZeroGivesInfinityWhenMovedAndNaNWhenStill) {
    MeasuredBefore({});
    MoveTo(1.0F, -2.0F, 3.0F);
    ASSERT_TRUE(MeasurePlayerSpeed(0.0F));
    EXPECT_EQ(musicState.playerSpeed, std::numeric_limits<float>::infinity());
    ASSERT_TRUE(MeasurePlayerSpeed(0.0F));
    EXPECT_TRUE(std::isnan(musicState.playerSpeed));
    MoveTo(5.0F, -2.0F, 3.0F);  // moved along x only: the still axes make it NaN as well
    ASSERT_TRUE(MeasurePlayerSpeed(0.0F));
    EXPECT_TRUE(std::isnan(musicState.playerSpeed));
}

// Values for which dividing by the frame time, or summing the squares in another order,
// rounds to a different float: only k = 1 / T, a*a + b*b first, then + c*c gives this.
TEST_F(PlayerMeasurement, TheSpeedIsSinglePrecisionInTheFixedOrder) {
    MeasuredBefore({0x1.a884p+1F, 0x1.3300ep+4F, -0x1.272cccp+4F});
    MoveTo(-0x1.e3eb28p+4F, -0x1.5097b4p+4F, -0x1.1e4dccp+5F);
    ASSERT_TRUE(MeasurePlayerSpeed(0x1.930bep-7F));
    EXPECT_EQ(musicState.playerSpeed, 0x1.18659p+12F);
}

// Another world in the slot's place, with the player never lost in between: the player's
// last position is still where it was, and the step from there counts.
TEST_F(PlayerMeasurement, AnotherWorldWhileThePlayerStaysMeasuresFromTheLastPosition) {
    MoveTo(10.0F, 0.0F, 0.0F);
    ASSERT_TRUE(MeasurePlayerSpeed(1.0F));
    HostScene other;
    const std::uint64_t kinematics = other.Kinematics(10.0F, 6.0F, 8.0F);
    const std::uint64_t sonic = other.GameObject("Sonic", other.List({kinematics}), 1);
    musicState.hostWorld = other.World(other.List({sonic}), 1, 0, 0);
    ASSERT_TRUE(MeasurePlayerSpeed(2.0F));
    EXPECT_EQ(musicState.playerSpeed, 5.0F);
}

}  // namespace
}  // namespace kestrune::host
