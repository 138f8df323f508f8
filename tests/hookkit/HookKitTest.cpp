// The kit patching real code in this process: assembly fixtures called through a harness
// that loads known registers, hooked, through the trampoline, detached and re-attached.
#include "hookkit/HookKit.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hookkit/CodeMemory.h"
#include "hookkit/Relocator.h"
#include "platform/System.h"
#include "support/CaseName.h"
#include "support/hookkit/HarnessExpectations.h"
#include "support/hookkit/HookFixtures.h"

namespace kestrune::hookkit {
namespace {

using testing::ExpectPreserved;
using testing::HookReceived;
using testing::HookRegisters;
using testing::Xmm;

constexpr std::size_t kCompared = 32;
using CodeBytes = std::array<std::uint8_t, kCompared>;

CodeBytes BytesAt(const void* address) {
    CodeBytes bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    return bytes;
}

void* AsSlotValue(std::uint8_t* code) {
    return code;
}

// Distinct values in every register the harness loads, so a swapped or lost one shows.
HookRegisters KnownRegisters() {
    HookRegisters in;
    in.rbx = 0x1B1B1B1B1B1B1B1B;
    in.rbp = 0x2B2B2B2B2B2B2B2B;
    in.rdi = 0x3D3D3D3D3D3D3D3D;
    in.rsi = 0x4E4E4E4E4E4E4E4E;
    in.r12 = 0x1212121212121212;
    in.r13 = 0x1313131313131313;
    in.r14 = 0x1414141414141414;
    in.r15 = 0x1515151515151515;
    in.rcx = 0x0C0C0C0C10203040;
    in.rdx = 0x0D0D0D0D01020304;
    in.r8 = 0x0808080800000800;
    in.r9 = 0x0909090900000009;
    for (std::uint64_t i = 0; i < 4; ++i) in.stack[i] = 0x5757575700000000 + i;
    for (std::uint64_t i = 0; i < 4; ++i) in.home[i] = 0x4848484800000000 + i;
    in.guard = 0x6A6A6A6A6A6A6A6A;
    for (std::uint64_t i = 0; i < 16; ++i) {
        in.xmm[i] = Xmm{0xA0A0A0A000000000 + i, 0xB0B0B0B000000000 + i};
    }
    return in;
}

// Where the E9 rel32 at `code` lands: rel32 counts from the end of its 5 bytes.
std::uint64_t JumpDestination(const std::uint8_t* code) {
    std::int32_t relative = 0;
    std::memcpy(&relative, code + 1, sizeof relative);
    return reinterpret_cast<std::uint64_t>(code) + 5 + static_cast<std::uint64_t>(relative);
}

struct Outcome {
    HookRegisters registers;
    HookReceived received;
};

Outcome RunFixture(const void* function, const HookRegisters& in) {
    hookFixtureReceived = HookReceived{};
    std::memset(fixtureSilenceArea, 0, sizeof fixtureSilenceArea);
    Outcome outcome;
    HookHarnessCall(function, &in, &outcome.registers);
    outcome.received = hookFixtureReceived;
    return outcome;
}

// The body saw the argument registers and stack arguments exactly as the caller set them.
void ExpectArgumentsArrived(const HookRegisters& in, const HookReceived& received) {
    EXPECT_EQ(received.rcx, in.rcx);
    EXPECT_EQ(received.rdx, in.rdx);
    EXPECT_EQ(received.r8, in.r8);
    EXPECT_EQ(received.r9, in.r9);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(received.stack[i], in.stack[i]) << "stack " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(received.xmm[i], in.xmm[i]) << "xmm" << i;
}

// A run through the hook or the trampoline must end exactly like the plain run: every
// register the harness reads back (volatile xmm included), everything the body saw, and
// the caller's stack as the body left it. The home space shows where displaced stores
// relative to rsp landed (ChangeBGM's first instruction saves rbx at entry rsp + 0x10);
// the stack arguments and the guard above them, that nothing in between wrote there.
void ExpectSameAsPlain(const Outcome& plain, const Outcome& other) {
    EXPECT_EQ(other.registers.rax, plain.registers.rax);
    ExpectPreserved(plain.registers, other.registers);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(other.registers.xmm[i], plain.registers.xmm[i]);
    EXPECT_EQ(other.received, plain.received);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(other.registers.home[i], plain.registers.home[i]) << "home " << i;
        EXPECT_EQ(other.registers.stack[i], plain.registers.stack[i]) << "stack " << i;
    }
    EXPECT_EQ(other.registers.guard, plain.registers.guard);
}

// One queued operation (an attach of either kind, or a detach) in a transaction of its own.
using QueueFn = HookStatus (*)(void** slot, void* detour);
HookStatus InOwnTransaction(QueueFn queue, void** slot, void* detour) {
    EXPECT_TRUE(DetourTransactionBegin());
    EXPECT_TRUE(DetourUpdateThread(platform::CurrentThreadHandle()));
    const HookStatus queued = queue(slot, detour);
    const HookStatus committed = DetourTransactionCommit();
    EXPECT_EQ(queued.error, committed.error) << HookErrorName(queued.error);
    return committed;
}

HookStatus AttachInOwnTransaction(void** slot, void* detour) {
    return InOwnTransaction(DetourAttach, slot, detour);
}

HookStatus AttachWorkInOwnTransaction(void** slot, void* work) {
    return InOwnTransaction(DetourAttachWork, slot, work);
}

HookStatus DetachInOwnTransaction(void** slot, void* detour) {
    return InOwnTransaction(DetourDetach, slot, detour);
}

// Leaves no hook behind a failed test, so the next one finds its fixtures unpatched.
class HookKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        hookTestSlotA = nullptr;
        hookTestSlotB = nullptr;
        hookTestDetourACalls = 0;
        hookTestDetourBCalls = 0;
    }
    void TearDown() override {
        DetourTransactionAbort();
        for (auto [slot, detour] : {std::pair{&hookTestSlotA, HookTestDetourA},
                                    std::pair{&hookTestSlotA, HookTestClobberingWork},
                                    std::pair{&hookTestSlotB, HookTestDetourB}}) {
            if (DetourTransactionBegin()) {
                DetourDetach(slot, detour);
                DetourTransactionCommit();
            }
        }
    }
};

// ---------------------------------------------------------------------------------------
// Prologues the kit moves
// ---------------------------------------------------------------------------------------

struct HookedCase {
    const char* name;
    std::uint8_t* function;
    void (*prepare)(HookRegisters& in);
    std::uint64_t (*expected)(const HookRegisters& in);
    bool keepsArguments;         // the body receives the arguments unchanged
    std::uint64_t hookedRounds;  // hook calls per hooked call (a branch to the start re-enters)
};

void KeepRegisters(HookRegisters&) {}
std::uint32_t Low(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}
std::uint64_t Sext32(std::uint64_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

const HookedCase kHookedCases[] = {
    {"ChangeBGMPrologue", FixtureChangeBGM,
     [](HookRegisters& in) { in.rdx = 0x12345678FFFFFFFE; },  // edx -2: the body sign-extends
     [](const HookRegisters& in) { return in.rcx + Sext32(in.rdx) + in.r8 + in.r9; }, true, 1},
    {"LoadAudioSettingsRipRelativeMovzx", FixtureLoadAudioSettings,
     [](HookRegisters& in) {
         in.rcx = reinterpret_cast<std::uint64_t>(&testing::kFixtureAudioHolder);
     },
     [](const HookRegisters&) { return (std::uint64_t{0x5A} << 32) | (100 - 30); }, false, 1},
    {"OnResumeExactlyFiveBytes", FixtureOnResume, KeepRegisters,
     [](const HookRegisters& in) -> std::uint64_t { return Low(0x70A72BA5 + Low(in.rcx)); }, true,
     1},
    {"OnSilenceRipRelativeMovImm8", FixtureOnSilence, KeepRegisters,
     [](const HookRegisters&) -> std::uint64_t { return 0x00000100; }, true, 1},
    {"RipRelativeCmpImm32", FixtureCmpImm32, KeepRegisters,
     [](const HookRegisters& in) { return in.rcx + 1; }, true, 1},
    {"RipRelativePshufdImm8", FixturePshufd, KeepRegisters,
     [](const HookRegisters& in) { return in.rcx + 0x0000000300000004; }, true, 1},
    {"RipRelativeIndirectJmp", FixtureJmpThroughRip, KeepRegisters,
     [](const HookRegisters& in) { return in.rcx + 7; }, true, 1},
    {"CallInPrologue", FixtureCallInPrologue, KeepRegisters,
     [](const HookRegisters& in) { return in.rcx + 2 * in.rdx + in.r8; }, true, 1},
    {"ShortJmp", FixtureShortJmp, KeepRegisters,
     [](const HookRegisters& in) -> std::uint64_t {
         return Low(Low(in.rcx) + Low(in.rdx) + Low(in.r8));
     },
     true, 1},
    {"NearJmp", FixtureNearJmp, KeepRegisters,
     [](const HookRegisters& in) -> std::uint64_t { return Low(Low(in.rcx) + Low(in.rdx)); }, true,
     1},
    {"ShortJccTaken", FixtureShortJcc,
     [](HookRegisters& in) { in.rcx = 0xABCD000000000000; },  // ecx 0
     [](const HookRegisters& in) -> std::uint64_t { return Low(0x22 + Low(in.r8)); }, true, 1},
    {"ShortJccNotTaken", FixtureShortJcc, KeepRegisters,
     [](const HookRegisters& in) -> std::uint64_t { return Low(0x11 + Low(in.rdx) + Low(in.r8)); },
     true, 1},
    {"NearJccTaken", FixtureNearJcc, KeepRegisters,
     [](const HookRegisters& in) -> std::uint64_t { return Low(in.r8); }, true, 1},
    {"NearJccNotTaken", FixtureNearJcc, [](HookRegisters& in) { in.rcx = 0xABCD000000000000; },
     [](const HookRegisters& in) -> std::uint64_t { return Low(in.rdx); }, true, 1},
    {"LoopTaken", FixtureLoop, [](HookRegisters& in) { in.rcx = 3; },
     [](const HookRegisters&) -> std::uint64_t { return 0x44 + 2; }, false, 1},
    {"LoopFallsThrough", FixtureLoop, [](HookRegisters& in) { in.rcx = 1; },
     [](const HookRegisters&) -> std::uint64_t { return 0x33; }, false, 1},
    {"JrcxzTaken", FixtureJrcxz, [](HookRegisters& in) { in.rcx = 0; },
     [](const HookRegisters&) -> std::uint64_t { return 0x66; }, true, 1},
    {"JrcxzNotTaken", FixtureJrcxz, KeepRegisters,
     [](const HookRegisters&) -> std::uint64_t { return 0x55; }, true, 1},
    {"JccBackToStart", FixtureJccToStart, [](HookRegisters& in) { in.rcx = 3; },
     [](const HookRegisters& in) { return in.r8; }, false, 3},
};

class HookedPrologueTest : public HookKitTest, public ::testing::WithParamInterface<HookedCase> {};

TEST_P(HookedPrologueTest, RunsHookedThroughTrampolineDetachedAndReattached) {
    const HookedCase& row = GetParam();
    HookRegisters in = KnownRegisters();
    row.prepare(in);
    const std::uint64_t expected = row.expected(in);

    const Outcome plain = RunFixture(row.function, in);
    EXPECT_EQ(plain.registers.rax, expected);
    ExpectPreserved(in, plain.registers);
    if (row.keepsArguments) ExpectArgumentsArrived(in, plain.received);
    if (row.function == FixtureChangeBGM) {
        // Its prologue's stores into the home space: what the hooked runs must repeat.
        EXPECT_EQ(plain.registers.home[1], in.rbx);
        EXPECT_EQ(plain.registers.home[2], in.rbp);
    }
    const CodeBytes original = BytesAt(row.function);

    hookTestSlotA = AsSlotValue(row.function);
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    ASSERT_NE(hookTestSlotA, AsSlotValue(row.function));
    // E9 rel32 straight to the detour: in one image, the detour is within a rel32's reach.
    EXPECT_EQ(row.function[0], 0xE9);
    EXPECT_EQ(JumpDestination(row.function), reinterpret_cast<std::uint64_t>(HookTestDetourA));

    {
        SCOPED_TRACE("hooked");
        const Outcome hooked = RunFixture(row.function, in);
        EXPECT_EQ(hookTestDetourACalls, row.hookedRounds);
        ExpectSameAsPlain(plain, hooked);
    }
    {
        SCOPED_TRACE("through the trampoline");
        const Outcome direct = RunFixture(hookTestSlotA, in);
        EXPECT_EQ(hookTestDetourACalls, row.hookedRounds + (row.hookedRounds - 1));
        ExpectSameAsPlain(plain, direct);
    }

    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(hookTestSlotA, AsSlotValue(row.function));
    EXPECT_EQ(BytesAt(row.function), original);
    hookTestDetourACalls = 0;
    {
        SCOPED_TRACE("detached");
        const Outcome detached = RunFixture(row.function, in);
        EXPECT_EQ(hookTestDetourACalls, 0u);
        ExpectSameAsPlain(plain, detached);
    }

    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    {
        SCOPED_TRACE("re-attached");
        const Outcome again = RunFixture(row.function, in);
        EXPECT_EQ(hookTestDetourACalls, row.hookedRounds);
        ExpectSameAsPlain(plain, again);
    }
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(BytesAt(row.function), original);
}

INSTANTIATE_TEST_SUITE_P(Prologues, HookedPrologueTest, ::testing::ValuesIn(kHookedCases),
                         kestrune::testing::CaseName{});

// A detour beyond a rel32's reach of the target (and of the block near it): the patch
// jumps to the block, whose relay reaches the detour with an absolute jump.
TEST_F(HookKitTest, DetourBeyondRel32ReachGoesThroughTheAbsoluteRelay) {
    const auto fixture = reinterpret_cast<std::uint64_t>(FixtureOnResume);
    const std::size_t page = CodePageSize();
    constexpr std::uint64_t kFar = std::uint64_t{16} << 30;  // 16 GiB: past any rel32
    void* far = AllocateCodeNear(fixture > kFar ? fixture - kFar : fixture + kFar, page);
    ASSERT_NE(far, nullptr);
    const auto farAddress = reinterpret_cast<std::uint64_t>(far);
    const std::uint64_t distance =
        farAddress > fixture ? farAddress - fixture : fixture - farAddress;
    ASSERT_GT(distance, std::uint64_t{8} << 30);
    // FF 25 00 00 00 00 <abs64>   jmp qword ptr [rip+0]   ; to the counting detour A
    std::uint8_t stub[detail::kAbsoluteJumpLength] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    const auto detourA = reinterpret_cast<std::uint64_t>(HookTestDetourA);
    std::memcpy(stub + 6, &detourA, sizeof detourA);
    ASSERT_TRUE(WriteCode(far, stub, sizeof stub));

    HookRegisters in = KnownRegisters();
    const Outcome plain = RunFixture(FixtureOnResume, in);
    hookTestSlotA = AsSlotValue(FixtureOnResume);
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, far));
    ASSERT_EQ(FixtureOnResume[0], 0xE9);
    const std::uint64_t relay = JumpDestination(FixtureOnResume);
    EXPECT_NE(relay, farAddress);
    const auto* relayBytes = reinterpret_cast<const std::uint8_t*>(relay);
    EXPECT_EQ(relayBytes[0], 0xFF);
    EXPECT_EQ(relayBytes[1], 0x25);
    std::uint64_t absolute = 0;
    std::memcpy(&absolute, relayBytes + 6, sizeof absolute);
    EXPECT_EQ(absolute, farAddress);
    {
        SCOPED_TRACE("hooked through the relay");
        const Outcome hooked = RunFixture(FixtureOnResume, in);
        EXPECT_EQ(hookTestDetourACalls, 1u);
        ExpectSameAsPlain(plain, hooked);
    }
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, far));
    EXPECT_TRUE(FreeCode(far, page));
}
// A work hook: the entry calls a work that clobbers every volatile register, then runs the
// original, which must see every argument and leave every result as it does unhooked.
TEST_P(HookedPrologueTest, RunsTheWorkThenTheOriginalWithEverythingAsItCame) {
    const HookedCase& row = GetParam();
    HookRegisters in = KnownRegisters();
    row.prepare(in);
    const Outcome plain = RunFixture(row.function, in);
    const CodeBytes original = BytesAt(row.function);
    hookTestWorkCalls = 0;

    hookTestSlotA = AsSlotValue(row.function);
    ASSERT_TRUE(AttachWorkInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
    EXPECT_EQ(row.function[0], 0xE9);  // jmp rel32 to the entry
    {
        SCOPED_TRACE("hooked");
        const Outcome hooked = RunFixture(row.function, in);
        EXPECT_EQ(hookTestWorkCalls, row.hookedRounds);
        ExpectSameAsPlain(plain, hooked);
        // What the work got on the last round: the caller's arguments, on a stack aligned
        // as the convention promises a callee (rsp + 8 a multiple of 16).
        if (row.hookedRounds == 1) {
            EXPECT_EQ(hookTestWorkSaw[0], in.rcx);
            EXPECT_EQ(hookTestWorkSaw[1], in.rdx);
            EXPECT_EQ(hookTestWorkSaw[2], in.r8);
            EXPECT_EQ(hookTestWorkSaw[3], in.r9);
        }
        EXPECT_EQ((hookTestWorkSaw[4] + 8) % 16, 0u);
    }
    {
        SCOPED_TRACE("through the trampoline");
        hookTestWorkCalls = 0;
        const Outcome direct = RunFixture(hookTestSlotA, in);
        EXPECT_EQ(hookTestWorkCalls, row.hookedRounds - 1);  // only a branch back to the start
        ExpectSameAsPlain(plain, direct);
    }

    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
    EXPECT_EQ(hookTestSlotA, AsSlotValue(row.function));
    EXPECT_EQ(BytesAt(row.function), original);
    hookTestWorkCalls = 0;
    ExpectSameAsPlain(plain, RunFixture(row.function, in));
    EXPECT_EQ(hookTestWorkCalls, 0u);

    ASSERT_TRUE(AttachWorkInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
    {
        SCOPED_TRACE("re-attached");
        ExpectSameAsPlain(plain, RunFixture(row.function, in));
        EXPECT_EQ(hookTestWorkCalls, row.hookedRounds);
    }
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
    EXPECT_EQ(BytesAt(row.function), original);
}

// A work that stays inside until the test lets it go.
std::atomic<bool> parkedWorkEntered{false};
std::atomic<bool> parkedWorkMayLeave{false};
__attribute__((ms_abi)) void ParkingWork() {
    parkedWorkEntered = true;
    while (!parkedWorkMayLeave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The data page of the work hook whose trampoline the slot holds.
const std::uint8_t* WorkData(void* trampoline) {
    return static_cast<const std::uint8_t*>(trampoline) - detail::kWorkEntryLength - CodePageSize();
}

TEST_F(HookKitTest, DetachingAWorkHookWaitsForTheThreadInsideTheWork) {
    HookRegisters in = KnownRegisters();
    const Outcome plain = RunFixture(FixtureOnResume, in);
    parkedWorkEntered = false;
    parkedWorkMayLeave = false;
    hookTestSlotA = AsSlotValue(FixtureOnResume);
    ASSERT_TRUE(AttachWorkInOwnTransaction(&hookTestSlotA, reinterpret_cast<void*>(&ParkingWork)));
    const std::uint8_t* data = WorkData(hookTestSlotA);
    const void* entry = static_cast<std::uint8_t*>(hookTestSlotA) - detail::kWorkEntryLength;
    const auto* inFlight =
        reinterpret_cast<const std::uint64_t*>(data + detail::kWorkInFlightOffset);
    const std::uint8_t* present = data + detail::kWorkPresentOffset;

    Outcome hooked;
    std::thread host([&] { hooked = RunFixture(FixtureOnResume, in); });
    while (!parkedWorkEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(__atomic_load_n(inFlight, __ATOMIC_SEQ_CST), 1u);

    std::atomic<bool> detached{false};
    std::thread unloader([&] {
        EXPECT_TRUE(DetachInOwnTransaction(&hookTestSlotA, reinterpret_cast<void*>(&ParkingWork)));
        detached = true;
    });
    // Once the flag is down the detach is waiting; it may not return while the work runs.
    while (__atomic_load_n(present, __ATOMIC_SEQ_CST) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(detached.load()) << "the detach returned while a thread was inside the work";

    parkedWorkMayLeave = true;
    unloader.join();
    host.join();
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(__atomic_load_n(inFlight, __ATOMIC_SEQ_CST), 0u);
    ExpectSameAsPlain(plain, hooked);
    ExpectSameAsPlain(plain, RunFixture(FixtureOnResume, in));
    // The entry stays after the detach: a thread that reaches it late (it read the patch
    // before the bytes went back) finds the flag down and goes straight to the original.
    parkedWorkEntered = false;
    ExpectSameAsPlain(plain, RunFixture(entry, in));
    EXPECT_FALSE(parkedWorkEntered.load());
}

// ---------------------------------------------------------------------------------------
// Prologues the kit refuses
// ---------------------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::uint8_t* function;
    HookError error;
    std::uint8_t offset;      // of the instruction that is the cause
    const char* instruction;  // how Capstone's text of it begins ("" when none)
};

const RefusedCase kRefusedCases[] = {
    {"LoopBackIntoDisplacedBytes", FixtureLoopBackIntoPatch, HookError::BranchIntoPatch, 4, "loop"},
    {"JccForwardIntoDisplacedBytes", FixtureJccIntoPatch, HookError::BranchIntoPatch, 0, "je"},
    {"LoopHeadInsideDisplacedBytes", FixtureLoopHeadInPatch, HookError::BranchIntoPatch, 7, "jne"},
    {"JccFromTheBodyIntoDisplacedBytes", FixtureJccFromBodyIntoPatch, HookError::BranchIntoPatch, 8,
     "jg"},
    {"RetBeforeFiveBytes", FixtureTooShortRet, HookError::TooShort, 2, "ret"},
    {"JmpOutBeforeFiveBytes", FixtureTooShortJmp, HookError::TooShort, 0, "jmp"},
    {"UndecodableByte", FixtureUndecodable, HookError::Undecodable, 1, ""},
    {"XbeginHasNoAbsoluteForm", FixtureXbegin, HookError::Unrelocatable, 0, "xbegin"},
    {"ReadsTheBytesThePatchReplaces", FixtureReadsOwnCode, HookError::Unrelocatable, 0, "mov"},
};

class RefusedPrologueTest : public HookKitTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPrologueTest, FailsAttachWithCauseAndCommitLeavesCodeAlone) {
    const RefusedCase& row = GetParam();
    const CodeBytes original = BytesAt(row.function);
    hookTestSlotA = AsSlotValue(row.function);

    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourUpdateThread(platform::CurrentThreadHandle()));
    const HookStatus attached = DetourAttach(&hookTestSlotA, HookTestDetourA);
    EXPECT_EQ(attached.error, row.error) << HookErrorName(attached.error);
    EXPECT_EQ(attached.target, reinterpret_cast<std::uint64_t>(row.function));
    EXPECT_EQ(attached.offset, row.offset);
    EXPECT_EQ(attached.address, reinterpret_cast<std::uint64_t>(row.function) + row.offset);
    EXPECT_EQ(std::string(attached.instruction).rfind(row.instruction, 0), 0u)
        << attached.instruction;

    const HookStatus committed = DetourTransactionCommit();
    EXPECT_EQ(committed.error, row.error);
    EXPECT_EQ(committed.offset, row.offset);
    EXPECT_EQ(BytesAt(row.function), original);
    EXPECT_EQ(hookTestSlotA, AsSlotValue(row.function));
    // The aborted transaction is closed: a new one opens.
    EXPECT_TRUE(DetourTransactionBegin());
    EXPECT_TRUE(DetourTransactionAbort());
}

INSTANTIATE_TEST_SUITE_P(Prologues, RefusedPrologueTest, ::testing::ValuesIn(kRefusedCases),
                         kestrune::testing::CaseName{});

// ---------------------------------------------------------------------------------------
// The fixtures are the host's prologues
// ---------------------------------------------------------------------------------------

TEST(HookFixtureTest, BeginWithTheSignatureBytes) {
    const std::uint8_t changeBgm[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24,
                                      0x18, 0x57, 0x48, 0x83, 0xEC, 0x50, 0x48, 0x63, 0xEA};
    EXPECT_EQ(std::memcmp(FixtureChangeBGM, changeBgm, sizeof changeBgm), 0);

    const std::uint8_t onResume[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    EXPECT_EQ(std::memcmp(FixtureOnResume, onResume, sizeof onResume), 0);
    EXPECT_EQ(FixtureOnSilence, FixtureOnResume + 16);

    const std::uint8_t loadAudioSettings[102] = {
        0x48, 0x83, 0xEC, 0x18, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x89, 0xCA, 0xF3,
        0x0F, 0x10, 0x15, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x57, 0xC0, 0x0F, 0x29, 0x34, 0x24, 0x66,
        0x0F, 0x6E, 0xF0, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x5B, 0xF6, 0x66, 0x0F,
        0x6E, 0xE0, 0x0F, 0x5B, 0xE4, 0xF3, 0x0F, 0x5C, 0xE6, 0x0F, 0x28, 0xEC, 0x0F, 0x54, 0x2D,
        0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x2F, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x77, 0x05, 0x0F, 0x57,
        0xDB, 0xEB, 0x4C, 0x48, 0x8B, 0x41, 0x08, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x80, 0x3F,
        0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xB6, 0x48, 0x03};
    const char* mask =
        "xxxxxxx????xxxxxxx????xxxxxxxxxxxxxx????xxxxxxxxxxxxxxxxxxxx????xxx????xxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxx";
    ASSERT_EQ(std::strlen(mask), sizeof loadAudioSettings);
    for (std::size_t i = 0; i < sizeof loadAudioSettings; ++i) {
        if (mask[i] == 'x') {
            EXPECT_EQ(FixtureLoadAudioSettings[i], loadAudioSettings[i]) << i;
        }
    }
    // The wildcards are real displacements: each reaches a static outside the code.
    for (std::size_t at : {7u, 18u, 36u, 60u, 67u}) {
        std::int32_t displacement = 0;
        std::memcpy(&displacement, FixtureLoadAudioSettings + at, 4);
        EXPECT_GT(std::abs(displacement), 102) << at;
    }
}

// ---------------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------------

TEST_F(HookKitTest, NullTargetFailsAttachAndCommitAborts) {
    hookTestSlotA = nullptr;
    ASSERT_TRUE(DetourTransactionBegin());
    EXPECT_EQ(DetourAttach(&hookTestSlotA, HookTestDetourA).error, HookError::NullTarget);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NullTarget);
    EXPECT_EQ(hookTestSlotA, nullptr);
}

TEST_F(HookKitTest, NullSlotAndNullDetourFailAttach) {
    ASSERT_TRUE(DetourTransactionBegin());
    EXPECT_EQ(DetourAttach(nullptr, HookTestDetourA).error, HookError::NullSlot);
    hookTestSlotA = AsSlotValue(FixtureChangeBGM);
    EXPECT_EQ(DetourAttach(&hookTestSlotA, nullptr).error, HookError::NullDetour);
    // The first failure is the one the commit reports.
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NullSlot);
}

TEST_F(HookKitTest, OneFailedAttachAbortsTheWholeTransaction) {
    const CodeBytes original = BytesAt(FixtureChangeBGM);
    hookTestSlotA = AsSlotValue(FixtureChangeBGM);
    hookTestSlotB = nullptr;

    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(DetourAttach(&hookTestSlotB, HookTestDetourB).error, HookError::NullTarget);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NullTarget);

    EXPECT_EQ(BytesAt(FixtureChangeBGM), original);
    EXPECT_EQ(hookTestSlotA, AsSlotValue(FixtureChangeBGM));
    const HookRegisters in = KnownRegisters();
    RunFixture(FixtureChangeBGM, in);
    EXPECT_EQ(hookTestDetourACalls, 0u);
}

TEST_F(HookKitTest, TwoAttachesInOneTransactionBothApply) {
    hookTestSlotA = AsSlotValue(FixtureCmpImm32);
    hookTestSlotB = AsSlotValue(FixtureShortJmp);
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&hookTestSlotA, HookTestDetourA));
    ASSERT_TRUE(DetourAttach(&hookTestSlotB, HookTestDetourB));
    ASSERT_TRUE(DetourTransactionCommit());

    const HookRegisters in = KnownRegisters();
    EXPECT_EQ(RunFixture(FixtureCmpImm32, in).registers.rax, in.rcx + 1);
    EXPECT_EQ(RunFixture(FixtureShortJmp, in).registers.rax,
              Low(Low(in.rcx) + Low(in.rdx) + Low(in.r8)));
    EXPECT_EQ(hookTestDetourACalls, 1u);
    EXPECT_EQ(hookTestDetourBCalls, 1u);
}

// InstallHooks' shape for OnResume and OnSilence: two transactions, targets 16 bytes apart.
TEST_F(HookKitTest, OnResumeAndOnSilenceHookedSideBySide) {
    const CodeBytes original = BytesAt(FixtureOnResume);
    hookTestSlotA = AsSlotValue(FixtureOnResume);
    hookTestSlotB = AsSlotValue(FixtureOnSilence);
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotB, HookTestDetourB));

    const HookRegisters in = KnownRegisters();
    EXPECT_EQ(RunFixture(FixtureOnResume, in).registers.rax, Low(0x70A72BA5 + Low(in.rcx)));
    EXPECT_EQ(RunFixture(FixtureOnSilence, in).registers.rax, 0x100u);
    EXPECT_EQ(hookTestDetourACalls, 1u);
    EXPECT_EQ(hookTestDetourBCalls, 1u);

    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotB, HookTestDetourB));
    EXPECT_EQ(BytesAt(FixtureOnResume), original);
}

// The ChangeBGMHook shape: a compiled hook that calls the host's function through its
// slot with the arguments it received, called from compiled code.
using ChangeBGMFunction = std::uint64_t(__attribute__((ms_abi)) *)(std::uint64_t, std::int32_t,
                                                                   std::uint64_t, std::uint64_t);
void* gCompiledHookSlot = nullptr;
int gCompiledHookCalls = 0;

__attribute__((ms_abi)) std::uint64_t CompiledChangeBGMHook(std::uint64_t first,
                                                            std::int32_t second,
                                                            std::uint64_t third,
                                                            std::uint64_t fourth) {
    ++gCompiledHookCalls;
    return reinterpret_cast<ChangeBGMFunction>(gCompiledHookSlot)(first, second, third, fourth);
}

TEST_F(HookKitTest, CompiledHookCallsTheOriginalThroughItsSlot) {
    gCompiledHookSlot = AsSlotValue(FixtureChangeBGM);
    gCompiledHookCalls = 0;
    void* hook = reinterpret_cast<void*>(&CompiledChangeBGMHook);
    ASSERT_TRUE(AttachInOwnTransaction(&gCompiledHookSlot, hook));

    const auto changeBgm = reinterpret_cast<ChangeBGMFunction>(FixtureChangeBGM);
    EXPECT_EQ(changeBgm(1000, -7, 20, 3), 1000u - 7 + 20 + 3);
    EXPECT_EQ(gCompiledHookCalls, 1);

    ASSERT_TRUE(DetachInOwnTransaction(&gCompiledHookSlot, hook));
    EXPECT_EQ(changeBgm(1000, -7, 20, 3), 1000u - 7 + 20 + 3);
    EXPECT_EQ(gCompiledHookCalls, 1);
}

// Host threads go on running while the kit patches: another thread calling the target in
// a loop sees the original or the hooked function, and always the right result.
// (OnResume's first instruction is the whole patch, so no thread can be inside it.)
TEST_F(HookKitTest, PatchingWhileAnotherThreadCallsTheTarget) {
    using OnResumeFunction = std::uint32_t(__attribute__((ms_abi))*)(std::uint32_t);
    const auto onResume = reinterpret_cast<OnResumeFunction>(FixtureOnResume);
    hookTestSlotA = AsSlotValue(FixtureOnResume);

    for (int round = 0; round < 20; ++round) {
        bool stop = false;
        std::uint64_t wrong = 0;
        std::uint64_t calls = 0;
        std::thread caller([&] {
            for (std::uint32_t i = 0; !__atomic_load_n(&stop, __ATOMIC_ACQUIRE) && i < 50'000'000;
                 ++i) {
                if (onResume(i) != static_cast<std::uint32_t>(0x70A72BA5u + i)) ++wrong;
                ++calls;
            }
        });
        ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
        // Wait (bounded) until the other thread has gone through the hook.
        for (int spin = 0;
             spin < 2'000'000 && __atomic_load_n(&hookTestDetourACalls, __ATOMIC_ACQUIRE) == 0;
             ++spin) {
            std::this_thread::yield();
        }
        __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
        caller.join();
        EXPECT_GT(__atomic_load_n(&hookTestDetourACalls, __ATOMIC_ACQUIRE), 0u) << round;
        EXPECT_EQ(wrong, 0u) << round << " after " << calls << " calls";
        // The caller has stopped; detached, the trampoline stays (kept for the process's
        // life) and the next round attaches anew.
        ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
        hookTestDetourACalls = 0;
    }
}

TEST_F(HookKitTest, CallsOutsideATransactionFail) {
    hookTestSlotA = AsSlotValue(FixtureChangeBGM);
    EXPECT_EQ(DetourAttach(&hookTestSlotA, HookTestDetourA).error, HookError::NoTransaction);
    EXPECT_EQ(DetourDetach(&hookTestSlotA, HookTestDetourA).error, HookError::NoTransaction);
    EXPECT_EQ(DetourUpdateThread(platform::CurrentThreadHandle()).error, HookError::NoTransaction);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::NoTransaction);
    EXPECT_EQ(DetourTransactionAbort().error, HookError::NoTransaction);
    EXPECT_EQ(FixtureChangeBGM[0], 0x48);
}

TEST_F(HookKitTest, OneTransactionPerThread) {
    ASSERT_TRUE(DetourTransactionBegin());
    EXPECT_EQ(DetourTransactionBegin().error, HookError::TransactionOpen);

    HookError otherBegin = HookError::NoTransaction;
    HookError otherAbort = HookError::NoTransaction;
    std::thread other([&] {
        otherBegin = DetourTransactionBegin().error;
        otherAbort = DetourTransactionAbort().error;
    });
    other.join();
    EXPECT_EQ(otherBegin, HookError::None);
    EXPECT_EQ(otherAbort, HookError::None);
    EXPECT_TRUE(DetourTransactionAbort());
}

TEST_F(HookKitTest, AttachingAHookedTargetAgainIsRefused) {
    const CodeBytes original = BytesAt(FixtureNearJmp);
    hookTestSlotA = AsSlotValue(FixtureNearJmp);
    hookTestSlotB = AsSlotValue(FixtureNearJmp);

    // Twice in one transaction.
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(DetourAttach(&hookTestSlotB, HookTestDetourB).error, HookError::AlreadyHooked);
    EXPECT_EQ(DetourTransactionCommit().error, HookError::AlreadyHooked);
    EXPECT_EQ(BytesAt(FixtureNearJmp), original);

    // After a commit, and inside the displaced bytes.
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(AttachInOwnTransaction(&hookTestSlotB, HookTestDetourB).error,
              HookError::AlreadyHooked);
    void* inside = FixtureNearJmp + 2;
    EXPECT_EQ(AttachInOwnTransaction(&inside, HookTestDetourB).error, HookError::AlreadyHooked);
    EXPECT_EQ(hookTestSlotB, AsSlotValue(FixtureNearJmp));
}

TEST_F(HookKitTest, DetachOfWhatWasNotAttachedIsRefused) {
    hookTestSlotA = AsSlotValue(FixtureCmpImm32);
    EXPECT_EQ(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA).error,
              HookError::NotAttached);

    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourB).error,
              HookError::NotAttached);
    EXPECT_EQ(FixtureCmpImm32[0], 0xE9);
}

TEST_F(HookKitTest, CommitRefusesWhenTheTargetChangedAfterAttach) {
    const CodeBytes original = BytesAt(FixtureShortJcc);
    hookTestSlotA = AsSlotValue(FixtureShortJcc);
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttach(&hookTestSlotA, HookTestDetourA));
    // Someone else patches the function before the commit (test ecx, ecx -> test edx, edx).
    const std::uint8_t other[] = {0x85, 0xD2};
    ASSERT_TRUE(WriteCode(FixtureShortJcc, other, sizeof other));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::TargetChanged);
    EXPECT_EQ(FixtureShortJcc[0], 0x85);
    EXPECT_EQ(FixtureShortJcc[1], 0xD2);
    EXPECT_EQ(hookTestSlotA, AsSlotValue(FixtureShortJcc));
    ASSERT_TRUE(WriteCode(FixtureShortJcc, original.data(), 2));
}

TEST_F(HookKitTest, DetachLeavesAPatchOverOursAlone) {
    const CodeBytes original = BytesAt(FixtureJrcxz);
    hookTestSlotA = AsSlotValue(FixtureJrcxz);
    ASSERT_TRUE(AttachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    const CodeBytes ours = BytesAt(FixtureJrcxz);

    // Another kit patches over our jump: restoring our saved bytes would undo its patch.
    const std::uint8_t theirs[] = {0xE9, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(WriteCode(FixtureJrcxz, theirs, sizeof theirs));
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(DetourTransactionCommit().error, HookError::TargetChanged);
    EXPECT_EQ(std::memcmp(FixtureJrcxz, theirs, sizeof theirs), 0);
    EXPECT_NE(hookTestSlotA, AsSlotValue(FixtureJrcxz));

    ASSERT_TRUE(WriteCode(FixtureJrcxz, ours.data(), 5));
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestDetourA));
    EXPECT_EQ(BytesAt(FixtureJrcxz), original);
}

// The entry keeps every register the convention lets the work destroy, not only the
// argument registers: a target that reads rax, r10 or r11 at entry sees them as they came,
// though the work clobbers them all.
TEST_F(HookKitTest, WorkEntryHandsOnRaxR10AndR11AsTheyCame) {
    const std::uint64_t in[3] = {0xAAAA00000000AAAA, 0x1010000000001010, 0x1111000000001111};
    const auto seen = [] {
        return std::array<std::uint64_t, 3>{fixtureVolatilesSeen[0], fixtureVolatilesSeen[1],
                                            fixtureVolatilesSeen[2]};
    };
    const std::array<std::uint64_t, 3> expected{in[0], in[1], in[2]};
    HookVolatileCall(FixtureReadsVolatiles, in);
    ASSERT_EQ(seen(), expected) << "the plain call";

    hookTestSlotA = FixtureReadsVolatiles;
    ASSERT_TRUE(AttachWorkInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
    const std::uint64_t workCalls = hookTestWorkCalls;
    std::memset(fixtureVolatilesSeen, 0, 3 * sizeof(std::uint64_t));
    HookVolatileCall(FixtureReadsVolatiles, in);
    EXPECT_EQ(hookTestWorkCalls, workCalls + 1) << "the work did not run";
    EXPECT_EQ(seen()[0], in[0]) << "rax";
    EXPECT_EQ(seen()[1], in[1]) << "r10";
    EXPECT_EQ(seen()[2], in[2]) << "r11";
    ASSERT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
}

// ---------------------------------------------------------------------------------------
// A patch at any alignment: a target whose 5 bytes may cross an 8-byte word, called by
// other threads while it is attached and detached over and over
// ---------------------------------------------------------------------------------------

// sysv on both systems, so the code below reads its arguments from edi and esi.
typedef int(__attribute__((sysv_abi)) * AddFn)(int, int);

class AlignmentTest : public HookKitTest, public ::testing::WithParamInterface<int> {};

TEST_P(AlignmentTest, CallersSeeNoHalfWrittenPatchAndNoWrongResult) {
    const int misalignment = GetParam();
    const std::size_t page = CodePageSize();
    auto* block = static_cast<std::uint8_t*>(
        AllocateCodeNear(reinterpret_cast<std::uint64_t>(FixtureOnResume), page));
    ASSERT_NE(block, nullptr);
    // 8D 04 37   lea eax, [rdi+rsi]   ; a thread may stand at +3, inside the patch
    // 83 C0 01   add eax, 1
    // C3         ret
    const std::uint8_t add[] = {0x8D, 0x04, 0x37, 0x83, 0xC0, 0x01, 0xC3};
    std::uint8_t* function = block + 64 + misalignment;
    ASSERT_TRUE(WriteCode(function, add, sizeof add));
    const auto call = reinterpret_cast<AddFn>(reinterpret_cast<void*>(function));

    constexpr int kCallers = 3;
#if defined(_WIN32)
    // Under Wine each suspension is a round trip through its server: fewer cycles.
    constexpr int kCycles = 50;
#else
    constexpr int kCycles = 200;
#endif
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> calls{0};
    std::atomic<std::int64_t> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                if (call(i, t) != i + t + 1) wrong.fetch_add(1);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    int attached = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        hookTestSlotA = function;
        if (AttachWorkInOwnTransaction(&hookTestSlotA, HookTestClobberingWork)) {
            ++attached;
            EXPECT_TRUE(DetachInOwnTransaction(&hookTestSlotA, HookTestClobberingWork));
        }
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(attached, kCycles);
    EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";
    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(std::memcmp(function, add, sizeof add) == 0);
    // The hooks' blocks jump back into this one: it stays, like them.
}

INSTANTIATE_TEST_SUITE_P(OffsetsMod8, AlignmentTest, ::testing::Range(1, 8),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "Plus" + std::to_string(row.param);
                         });

}  // namespace
}  // namespace kestrune::hookkit
