// The kit's failure paths where the system is at fault: no memory near the target, a
// write refused part-way through a commit, code whose readable bytes end early. The code
// memory here is the fake in FakeCodeMemory.cpp.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hookkit/FakeCodeMemory.h"
#include "hookkit/HookKit.h"

namespace kestrune::hookkit {
namespace {

using testing::FakeCodeMemoryControls;
using testing::ResetFakeCodeMemory;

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
        FakeCodeMemoryControls() = {};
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
    EXPECT_EQ(FakeCodeMemoryControls().frees, 0);
}

TEST_F(FakeCodeMemoryTest, NoMemoryNearTargetFailsAttachAndCommitAborts) {
    FakeCodeMemoryControls().allocationFails = true;
    ASSERT_TRUE(DetourTransactionBegin());
    const HookStatus attached = DetourAttach(&gAddSlot, AddHookAddress());
    EXPECT_EQ(attached.error, HookError::NoMemoryNearTarget);
    EXPECT_EQ(attached.target, reinterpret_cast<std::uint64_t>(FakeFixtureAdd));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NoMemoryNearTarget);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
    EXPECT_EQ(FakeCodeMemoryControls().writes, 0);
}

TEST_F(FakeCodeMemoryTest, BlockThatCannotBeWrittenFailsAttachAndIsFreed) {
    FakeCodeMemoryControls().failingWrite = 1;  // the block's relay and trampoline
    ASSERT_TRUE(DetourTransactionBegin());
    EXPECT_EQ(DetourAttach(&gAddSlot, AddHookAddress()).error, HookError::ProtectFailed);
    EXPECT_EQ(FakeCodeMemoryControls().frees, 1);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::ProtectFailed);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
}

TEST_F(FakeCodeMemoryTest, TargetWriteFailingInCommitRollsBackTheEarlierPatch) {
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&gAddSlot, AddHookAddress()));
    ASSERT_TRUE(DetourAttach(&gConstantSlot, ConstantHookAddress()));
    ASSERT_EQ(FakeCodeMemoryControls().writes, 2);  // the two blocks
    FakeCodeMemoryControls().failingWrite = 2;      // the second target's patch

    const HookStatus committed = DetourTransactionCommit();
    EXPECT_EQ(committed.error, HookError::ProtectFailed);
    EXPECT_EQ(committed.target, reinterpret_cast<std::uint64_t>(FakeFixtureConstant));
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
    EXPECT_EQ(BytesAt(FakeFixtureConstant), constantOriginal);
    EXPECT_EQ(gAddSlot, FakeFixtureAdd);
    EXPECT_EQ(gConstantSlot, FakeFixtureConstant);
    // The first block was live until the rollback and stays; the second never was.
    EXPECT_EQ(FakeCodeMemoryControls().frees, 1);
    EXPECT_EQ(reinterpret_cast<AddFunction>(FakeFixtureAdd)(1, 2), 4u);
    EXPECT_EQ(gAddHookCalls, 0);
}

TEST_F(FakeCodeMemoryTest, DetachWhoseWriteFailsLeavesTheHookInPlace) {
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&gConstantSlot, ConstantHookAddress()));
    ASSERT_TRUE(DetourTransactionCommit());
    void* trampoline = gConstantSlot;

    FakeCodeMemoryControls().failingWrite = 1;
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&gConstantSlot, ConstantHookAddress()));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::ProtectFailed);
    EXPECT_EQ(gConstantSlot, trampoline);
    EXPECT_EQ(FakeFixtureConstant[0], 0xE9);
    EXPECT_EQ(reinterpret_cast<ConstantFunction>(FakeFixtureConstant)(), 0x12345678u);
    EXPECT_EQ(gConstantHookCalls, 1);
    EXPECT_EQ(FakeCodeMemoryControls().frees, 0);
}

TEST_F(FakeCodeMemoryTest, ReadableBytesEndingBeforeFiveAreTooShort) {
    FakeCodeMemoryControls().readableLimit = 3;
    ASSERT_TRUE(DetourTransactionBegin());
    const HookStatus attached = DetourAttach(&gAddSlot, AddHookAddress());
    EXPECT_EQ(attached.error, HookError::TooShort);
    EXPECT_EQ(attached.offset, 3);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::TooShort);
    EXPECT_EQ(FakeCodeMemoryControls().allocations, 0);
    EXPECT_EQ(BytesAt(FakeFixtureAdd), addOriginal);
}

}  // namespace
}  // namespace kestrune::hookkit
