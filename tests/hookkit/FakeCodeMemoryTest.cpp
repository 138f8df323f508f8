// The kit's code memory and its failure paths where the system is at fault: where blocks
// go and what happens when another thread takes a place first, writes whose protection
// changes fail before or after the copy, how far code can be read; and the hooks on top
// of them (no memory near the target, a write refused part-way through a commit, code
// whose readable bytes end early). The primitives here are the fake in FakeCodeMemory.cpp.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hookkit/CodeMemory.h"
#include "hookkit/HookKit.h"
#include "support/hookkit/FakeCodeMemory.h"

namespace kestrune::hookkit {
namespace {

using platform::kPageNoAccess;
using platform::kPageReadExecute;
using platform::kPageReadWrite;
using platform::PageProtection;
using platform::RegionState;
using testing::FakeAreaBegin;
using testing::FakeAreaEnd;
using testing::FakeCodeMemoryControls;
using testing::FakeProtection;
using testing::FakeState;
using testing::kFakePageSize;
using testing::ResetFakeCodeMemory;
using testing::SetFakePages;

constexpr PageProtection kPageReadWriteExecute{true, true, true};
constexpr PageProtection kPageReadOnly{true, false, false};

std::uint64_t Address(const void* pointer) {
    return reinterpret_cast<std::uint64_t>(pointer);
}

// The fixture pages: FakeFixtureAdd's first instruction ends the first, the rest of it is
// on the second, FakeFixtureConstant on the third.
std::uint64_t AddSecondPage() {
    return FakeAreaEnd() + kFakePageSize;
}

using AddFunction = std::uint32_t(__attribute__((ms_abi)) *)(std::uint32_t, std::uint32_t);
using ConstantFunction = std::uint32_t(__attribute__((ms_abi)) *)();

void* gAddSlot = nullptr;
void* gConstantSlot = nullptr;
int gAddHookCalls = 0;
int gConstantHookCalls = 0;

__attribute__((ms_abi)) std::uint32_t AddHook(std::uint32_t a, std::uint32_t b) {
    ++gAddHookCalls;
    return reinterpret_cast<AddFunction>(gAddSlot)(a, b);
}

__attribute__((ms_abi)) std::uint32_t ConstantHook() {
    ++gConstantHookCalls;
    return reinterpret_cast<ConstantFunction>(gConstantSlot)();
}

void* AddHookAddress() {
    return reinterpret_cast<void*>(&AddHook);
}
void* ConstantHookAddress() {
    return reinterpret_cast<void*>(&ConstantHook);
}

std::array<std::uint8_t, 16> BytesAt(const std::uint8_t* code) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), code, bytes.size());
    return bytes;
}

class FakeCodeMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFakeCodeMemory();
        gAddSlot = FakeFixtureAdd;
        gConstantSlot = FakeFixtureConstant;
        gAddHookCalls = 0;
        gConstantHookCalls = 0;
        addOriginal = BytesAt(FakeFixtureAdd);
        constantOriginal = BytesAt(FakeFixtureConstant);
    }
    void TearDown() override {
        ResetFakeCodeMemory();
        DetourTransactionAbort();
        for (auto [slot, hook] : {std::pair{&gAddSlot, AddHookAddress()},
                                  std::pair{&gConstantSlot, ConstantHookAddress()}}) {
            if (DetourTransactionBegin()) {
                DetourDetach(slot, hook);
                DetourTransactionCommit();
            }
        }
    }

    std::array<std::uint8_t, 16> addOriginal{};
    std::array<std::uint8_t, 16> constantOriginal{};
};

TEST_F(FakeCodeMemoryTest, HooksRunFromFakeBlocks) {
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&gAddSlot, AddHookAddress()));
    ASSERT_TRUE(DetourTransactionCommit());
    const auto add = reinterpret_cast<AddFunction>(FakeFixtureAdd);
    EXPECT_EQ(add(40, 2), 43u);
    EXPECT_EQ(gAddHookCalls, 1);

    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&gAddSlot, AddHookAddress()));
    ASSERT_TRUE(DetourTransactionCommit());
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(add(40, 2), 43u);
    EXPECT_EQ(gAddHookCalls, 1);
    // The block went live, so it stays: a thread may still be in it.
    EXPECT_EQ(FakeCodeMemoryControls().unmaps, 0);
    // The patch crossed two read-execute pages, each given back its protection.
    EXPECT_EQ(FakeProtection(Address(FakeFixtureAdd)), kPageReadExecute);
    EXPECT_EQ(FakeProtection(AddSecondPage()), kPageReadExecute);
}

TEST_F(FakeCodeMemoryTest, NoMemoryNearTargetFailsAttachAndCommitAborts) {
    FakeCodeMemoryControls().mapFails = true;
    ASSERT_TRUE(DetourTransactionBegin());
    const HookStatus attached = DetourAttach(&gAddSlot, AddHookAddress());
    EXPECT_EQ(attached.error, HookError::NoMemoryNearTarget);
    EXPECT_EQ(attached.target, reinterpret_cast<std::uint64_t>(FakeFixtureAdd));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NoMemoryNearTarget);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
    EXPECT_EQ(FakeCodeMemoryControls().protects, 0);
}

TEST_F(FakeCodeMemoryTest, BlockThatCannotBeWrittenFailsAttachAndIsFreed) {
    FakeCodeMemoryControls().failingProtect = 1;  // opening the block for its relay
    ASSERT_TRUE(DetourTransactionBegin());
    EXPECT_EQ(DetourAttach(&gAddSlot, AddHookAddress()).error, HookError::ProtectFailed);
    EXPECT_EQ(FakeCodeMemoryControls().unmaps, 1);
    EXPECT_EQ(FakeState(FakeAreaEnd() - kFakePageSize), RegionState::Free);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::ProtectFailed);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
}

TEST_F(FakeCodeMemoryTest, TargetWriteFailingInCommitRollsBackTheEarlierPatch) {
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&gAddSlot, AddHookAddress()));
    ASSERT_TRUE(DetourAttach(&gConstantSlot, ConstantHookAddress()));
    ASSERT_EQ(FakeCodeMemoryControls().maps, 2);
    FakeCodeMemoryControls().refusingPage = Address(FakeFixtureConstant);  // its patch

    const HookStatus committed = DetourTransactionCommit();
    EXPECT_EQ(committed.error, HookError::ProtectFailed);
    EXPECT_EQ(committed.target, reinterpret_cast<std::uint64_t>(FakeFixtureConstant));
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(BytesAt(FakeFixtureConstant), constantOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
    EXPECT_EQ(gConstantSlot, FakeFixtureConstant);
    // The first block was live until the rollback and stays; the second never was.
    EXPECT_EQ(FakeCodeMemoryControls().unmaps, 1);
    EXPECT_EQ(FakeProtection(Address(FakeFixtureAdd)), kPageReadExecute);
    EXPECT_EQ(FakeProtection(AddSecondPage()), kPageReadExecute);
    EXPECT_EQ(reinterpret_cast<AddFunction>(FakeFixtureAdd)(1, 2), 4u);
    EXPECT_EQ(gAddHookCalls, 0);
}

TEST_F(FakeCodeMemoryTest, DetachWhoseWriteFailsLeavesTheHookInPlace) {
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&gConstantSlot, ConstantHookAddress()));
    ASSERT_TRUE(DetourTransactionCommit());
    void* trampoline = gConstantSlot;

    FakeCodeMemoryControls().failingProtect = 1;  // opening the target for its bytes
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&gConstantSlot, ConstantHookAddress()));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::ProtectFailed);
    EXPECT_EQ(gConstantSlot, trampoline);
    EXPECT_EQ(FakeFixtureConstant[0], 0xE9);
    EXPECT_EQ(reinterpret_cast<ConstantFunction>(FakeFixtureConstant)(), 0x12345678u);
    EXPECT_EQ(gConstantHookCalls, 1);
    EXPECT_EQ(FakeCodeMemoryControls().unmaps, 0);
}

TEST_F(FakeCodeMemoryTest, ReadableBytesEndingBeforeFiveAreTooShort) {
    // The second fixture page cannot be read: three bytes of the function can.
    SetFakePages(AddSecondPage(), kFakePageSize, RegionState::Committed, kPageNoAccess);
    ASSERT_TRUE(DetourTransactionBegin());
    const HookStatus attached = DetourAttach(&gAddSlot, AddHookAddress());
    EXPECT_EQ(attached.error, HookError::TooShort);
    EXPECT_EQ(attached.offset, 3);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::TooShort);
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 0);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
}

// The policy in CodeMemory.cpp on the fake's primitives.

class CodeMemoryPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { ResetFakeCodeMemory(); }
    void TearDown() override { ResetFakeCodeMemory(); }

    // A block of `pages` fake pages, mapped read-execute by the kit.
    std::uint8_t* Block(std::size_t pages) {
        void* block = AllocateCodeNear(Address(FakeFixtureAdd), pages * kFakePageSize);
        EXPECT_NE(block, nullptr);
        return static_cast<std::uint8_t*>(block);
    }
};

// A target on the fake's ninth free page, 100 bytes in.
std::uint64_t TargetInsideTheArea() {
    return FakeAreaBegin() + 8 * kFakePageSize + 100;
}

TEST_F(CodeMemoryPolicyTest, BlocksGoToTheFreePlaceNearestTheTarget) {
    // Below the fixtures the area is free up to them: the blocks fill it downward.
    void* first = AllocateCodeNear(Address(FakeFixtureAdd), 100);
    EXPECT_EQ(Address(first), FakeAreaEnd() - kFakePageSize);
    void* second = AllocateCodeNear(Address(FakeFixtureAdd), 2 * kFakePageSize);
    EXPECT_EQ(Address(second), FakeAreaEnd() - 3 * kFakePageSize);
    EXPECT_EQ(FakeProtection(Address(second)), kPageReadExecute);
    // Inside a free stretch, the page that holds the target.
    EXPECT_EQ(Address(AllocateCodeNear(TargetInsideTheArea(), 100)), TargetInsideTheArea() - 100);
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 3);
}

TEST_F(CodeMemoryPolicyTest, APlaceTakenBetweenQueryAndMapSendsTheBlockToTheNextNearest) {
    const std::uint64_t holding = TargetInsideTheArea() - 100;
    FakeCodeMemoryControls().placesTaken = 1;
    // The page above (412 bytes from the target) is nearer than the one below (612).
    void* block = AllocateCodeNear(TargetInsideTheArea(), 100);
    EXPECT_EQ(Address(block), holding + kFakePageSize);
    EXPECT_EQ(FakeCodeMemoryControls().lastTaken, holding);
    EXPECT_EQ(FakeState(holding), RegionState::Committed);  // the other thread's mapping
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 2);

    // Taken twice: the walk below goes on past its place too.
    ResetFakeCodeMemory();
    FakeCodeMemoryControls().placesTaken = 2;
    block = AllocateCodeNear(TargetInsideTheArea(), 100);
    EXPECT_EQ(Address(block), holding - kFakePageSize);
    EXPECT_EQ(FakeCodeMemoryControls().lastTaken, holding + kFakePageSize);
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 3);
}

TEST_F(CodeMemoryPolicyTest, NoFreePlaceInReachMeansNoBlock) {
    SetFakePages(FakeAreaBegin(), FakeAreaEnd() - FakeAreaBegin(), RegionState::Reserved,
                 kPageNoAccess);
    EXPECT_EQ(AllocateCodeNear(Address(FakeFixtureAdd), 100), nullptr);
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 0);

    // The one free stretch refused: it is passed over, and there is no other.
    ResetFakeCodeMemory();
    FakeCodeMemoryControls().mapFails = true;
    EXPECT_EQ(AllocateCodeNear(Address(FakeFixtureAdd), 100), nullptr);
    EXPECT_EQ(FakeCodeMemoryControls().mapCalls, 1);
}

TEST_F(CodeMemoryPolicyTest, FreeCodeUnmapsTheWholeBlock) {
    std::uint8_t* block = Block(2);
    ASSERT_TRUE(FreeCode(block, kFakePageSize + 1));
    EXPECT_EQ(FakeState(Address(block)), RegionState::Free);
    EXPECT_EQ(FakeState(Address(block) + kFakePageSize), RegionState::Free);
    EXPECT_FALSE(FreeCode(block, kFakePageSize));  // nothing there any more
    EXPECT_FALSE(FreeCode(nullptr, kFakePageSize));
}

TEST_F(CodeMemoryPolicyTest, AWriteOpensEachPageAndGivesItBackItsOwnProtection) {
    std::uint8_t* block = Block(2);
    SetFakePages(Address(block) + kFakePageSize, kFakePageSize, RegionState::Committed,
                 kPageReadOnly);
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(WriteCode(block + kFakePageSize - 4, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(block + kFakePageSize - 4, bytes, sizeof bytes), 0);
    EXPECT_EQ(FakeProtection(Address(block)), kPageReadExecute);
    EXPECT_EQ(FakeProtection(Address(block) + kFakePageSize), kPageReadOnly);
    EXPECT_EQ(FakeCodeMemoryControls().protects, 4);  // two opened, two given back
    EXPECT_EQ(FakeCodeMemoryControls().flushedAddress, Address(block) + kFakePageSize - 4);
    EXPECT_EQ(FakeCodeMemoryControls().flushedSize, sizeof bytes);
}

TEST_F(CodeMemoryPolicyTest, WritableCodeIsWrittenWithoutProtectionChanges) {
    std::uint8_t* block = Block(1);
    SetFakePages(Address(block), kFakePageSize, RegionState::Committed, kPageReadWriteExecute);
    const std::uint8_t bytes[3] = {7, 8, 9};
    ASSERT_TRUE(WriteCode(block + 5, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(block + 5, bytes, sizeof bytes), 0);
    EXPECT_EQ(FakeCodeMemoryControls().protects, 0);
    EXPECT_EQ(FakeCodeMemoryControls().flushes, 1);
}

TEST_F(CodeMemoryPolicyTest, AProtectFailingMidWriteGivesTheOpenedPagesBack) {
    std::uint8_t* block = Block(2);
    FakeCodeMemoryControls().failingProtect = 2;  // opening the second page
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(WriteCode(block + kFakePageSize - 4, bytes, sizeof bytes));
    EXPECT_EQ(block[kFakePageSize - 4], 0);  // nothing written
    EXPECT_EQ(FakeProtection(Address(block)), kPageReadExecute);
    EXPECT_EQ(FakeProtection(Address(block) + kFakePageSize), kPageReadExecute);
    EXPECT_EQ(FakeCodeMemoryControls().protects, 3);
    EXPECT_EQ(FakeCodeMemoryControls().flushes, 0);
}

TEST_F(CodeMemoryPolicyTest, APageWhoseProtectionCannotBeGivenBackIsReported) {
    std::uint8_t* block = Block(2);
    FakeCodeMemoryControls().failingProtect = 3;  // giving the first page back
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(WriteCode(block + kFakePageSize - 4, bytes, sizeof bytes));
    // The copy was made, and the other page still got its protection back.
    EXPECT_EQ(std::memcmp(block + kFakePageSize - 4, bytes, sizeof bytes), 0);
    EXPECT_EQ(FakeProtection(Address(block)), kPageReadWriteExecute);
    EXPECT_EQ(FakeProtection(Address(block) + kFakePageSize), kPageReadExecute);
    EXPECT_EQ(FakeCodeMemoryControls().flushes, 1);
}

TEST_F(CodeMemoryPolicyTest, AnUnreadableOrUnmappedPageStopsTheWholeWrite) {
    std::uint8_t* block = Block(2);
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const RegionState state : {RegionState::Committed, RegionState::Free}) {
        SetFakePages(Address(block) + kFakePageSize, kFakePageSize, state, kPageNoAccess);
        EXPECT_FALSE(WriteCode(block + kFakePageSize - 4, bytes, sizeof bytes));
        EXPECT_EQ(block[kFakePageSize - 4], 0);
        EXPECT_EQ(FakeProtection(Address(block)), kPageReadExecute);
    }
    EXPECT_EQ(FakeCodeMemoryControls().protects, 0);
    EXPECT_TRUE(WriteCode(block, bytes, 0));
    EXPECT_FALSE(WriteCode(nullptr, bytes, sizeof bytes));
}

TEST_F(CodeMemoryPolicyTest, ReadableBytesRunAcrossRegionsUpToTheFirstUnreadable) {
    std::uint8_t* block = Block(2);
    const std::uint64_t begin = Address(block);
    // The block's second page read-write: another region, readable too. The fixture pages
    // follow it; the second of them cannot be read.
    SetFakePages(begin + kFakePageSize, kFakePageSize, RegionState::Committed, kPageReadWrite);
    SetFakePages(AddSecondPage(), kFakePageSize, RegionState::Committed, kPageNoAccess);
    EXPECT_EQ(ReadableCodeBytes(begin + 10, 0x10000), AddSecondPage() - begin - 10);
    EXPECT_EQ(ReadableCodeBytes(begin + 10, 1000), 1000u);
    EXPECT_EQ(ReadableCodeBytes(Address(FakeFixtureAdd), 32), 3u);
    EXPECT_EQ(ReadableCodeBytes(AddSecondPage() + 1, 32), 0u);
    EXPECT_EQ(ReadableCodeBytes(FakeAreaBegin(), 32), 0u);  // free
    EXPECT_EQ(ReadableCodeBytes(0, 32), 0u);
    EXPECT_EQ(ReadableCodeBytes(begin, 0), 0u);
}

}  // namespace
}  // namespace kestrune::hookkit
