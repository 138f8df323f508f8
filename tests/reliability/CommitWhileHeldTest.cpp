// A commit while a thread stands inside the bytes it replaces: the thread is held (by the
// forked tracer on Linux, the trap flag under Wine) at each instruction boundary inside the
// displaced bytes of a target, a hook is attached, and the held thread must finish with the
// unhooked result, whether or not its call ran the hook: the commit moves it to the same
// instruction in the trampoline. Without the move it would run the middle of the new jump.
//
// No time decides the outcome. The commit gives a thread a few seconds to take its stop,
// and a held thread cannot take it until its holder lets it run; a holder that watched for
// the request and let go as soon as it saw it would have to do so in time, and under load
// it may not. So the thread is made to take the stop while the commit is not yet waiting:
// - Linux: the tracer watches the committing thread's system calls and holds that thread
//   at the exit of the tgkill that asks the held thread to stop (the requests are sent,
//   the wait has not begun). Then the held thread is let go: it takes the pending stop
//   before its next instruction, so the kit's handler sees it at the held instruction,
//   and parks. Only then does the commit go on, and it finds the thread stopped at once.
// - Windows: a thread held inside the vectored handler would show the commit the
//   handler's context, not the held instruction's. So it leaves the handler for a parking
//   loop, is suspended there, and has its instruction pointer put back to the held
//   instruction (its other registers are the held ones); then the commit runs, suspends it
//   once more (suspensions nest) and reads the held context.
// Every wait on the way is for an event that must come; ctest's timeout for each case is
// the only clock, and running out of it fails the test.
//
// The targets: the prologues the kit's own tests hook (tests/hookkit/HookFixtures.S) and
// the simulated host's four functions (sim/HostFunctions.S), whose prologues the
// signatures fix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "hookkit/HookKit.h"
#include "hookkit/Relocator.h"
#include "platform/System.h"
#include "support/ModuleLoader.h"
#include "support/hookkit/HookFixtures.h"
#include "support/host/SimulatedHostCode.h"

namespace {

namespace kt = kestrune::testing;
namespace hk = kestrune::hookkit;
using hk::testing::HookRegisters;

using kt::CueRecord;
using kt::SettingsHolder;
using kt::SettingsRecord;

}  // namespace

extern "C" {
KESTRUNE_HOST_ABI void SimChangeBGMBody(void*, std::int64_t, const CueRecord*) {}
KESTRUNE_HOST_ABI std::int32_t SimLoadAudioSettingsBody(SettingsHolder*, std::int32_t) {
    return 1000;
}
}

namespace {

// The harness's registers for a fixture call: distinct values, rows adjust them.
HookRegisters Registers() {
    HookRegisters in;
    in.rcx = 0x0C0C0C0C10203040;
    in.rdx = 0x0D0D0D0D01020304;
    in.r8 = 0x0808080800000800;
    in.r9 = 0x0909090900000009;
    in.guard = 0x6A6A6A6A6A6A6A6A;
    return in;
}

std::uint32_t Low(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

struct HeldTarget {
    const char* name;
    const void* address;
    std::int64_t (*call)();  // 1 when the call gave the unhooked result
};

// Which fixture the holder's thread calls this round; set before the round starts.
struct FixtureRow {
    const std::uint8_t* function;
    void (*prepare)(HookRegisters& in);
    std::uint64_t (*expected)(const HookRegisters& in);
};
std::atomic<const FixtureRow*> currentFixture{nullptr};

std::int64_t CallFixture() {
    const FixtureRow& row = *currentFixture.load();
    HookRegisters in = Registers();
    row.prepare(in);
    HookRegisters out;
    HookHarnessCall(row.function, &in, &out);
    return out.rax == row.expected(in) ? 1 : 0;
}

void Keep(HookRegisters&) {}

const FixtureRow kChangeBGMRow{
    FixtureChangeBGM, [](HookRegisters& in) { in.rdx = 0x12345678FFFFFFFE; },
    [](const HookRegisters& in) {
        return in.rcx +
               static_cast<std::uint64_t>(
                   static_cast<std::int64_t>(static_cast<std::int32_t>(in.rdx))) +
               in.r8 + in.r9;
    }};
const FixtureRow kLoadAudioSettingsRow{
    FixtureLoadAudioSettings,
    [](HookRegisters& in) {
        in.rcx = reinterpret_cast<std::uint64_t>(&hk::testing::kFixtureAudioHolder);
    },
    [](const HookRegisters&) { return (std::uint64_t{0x5A} << 32) | (100 - 30); }};
const FixtureRow kOnResumeRow{FixtureOnResume, Keep, [](const HookRegisters& in) -> std::uint64_t {
                                  return Low(0x70A72BA5 + Low(in.rcx));
                              }};
const FixtureRow kCmpImm32Row{FixtureCmpImm32, Keep,
                              [](const HookRegisters& in) { return in.rcx + 1; }};
const FixtureRow kPshufdRow{FixturePshufd, Keep,
                            [](const HookRegisters& in) { return in.rcx + 0x0000000300000004; }};
const FixtureRow kCallRow{FixtureCallInPrologue, Keep,
                          [](const HookRegisters& in) { return in.rcx + 2 * in.rdx + in.r8; }};
const FixtureRow kShortJccRow{FixtureShortJcc, Keep, [](const HookRegisters& in) -> std::uint64_t {
                                  return Low(0x11 + Low(in.rdx) + Low(in.r8));
                              }};
const FixtureRow kNearJccRow{FixtureNearJcc, Keep,
                             [](const HookRegisters& in) -> std::uint64_t { return Low(in.r8); }};
const FixtureRow kLoopRow{FixtureLoop, [](HookRegisters& in) { in.rcx = 3; },
                          [](const HookRegisters&) -> std::uint64_t { return 0x44 + 2; }};
const FixtureRow kJrcxzRow{FixtureJrcxz, Keep,
                           [](const HookRegisters&) -> std::uint64_t { return 0x55; }};

template <const FixtureRow* row>
std::int64_t CallRow() {
    currentFixture = row;
    return CallFixture();
}

std::int64_t CallChangeBGM() {
    static CueRecord cue{"Q"};
    HostChangeBGM(nullptr, 7, &cue);
    return 1;
}
std::int64_t CallLoadAudioSettings() {
    static SettingsRecord record{100, 0, 100, 0};
    static SettingsHolder holder{nullptr, &record};
    return HostLoadAudioSettings(&holder) == 1000 ? 1 : 0;
}
std::int64_t CallOnResume() {
    return HostOnResume() == 0x70A72BA5 ? 1 : 0;
}
std::int64_t CallOnSilence() {
    return HostOnSilence() > 0 ? 1 : 0;
}

const HeldTarget kHeldTargets[] = {
    {"FixtureChangeBGM", FixtureChangeBGM, CallRow<&kChangeBGMRow>},
    {"FixtureLoadAudioSettings", FixtureLoadAudioSettings, CallRow<&kLoadAudioSettingsRow>},
    {"FixtureOnResume", FixtureOnResume, CallRow<&kOnResumeRow>},
    {"FixtureCmpImm32", FixtureCmpImm32, CallRow<&kCmpImm32Row>},
    {"FixturePshufd", FixturePshufd, CallRow<&kPshufdRow>},
    {"FixtureCallInPrologue", FixtureCallInPrologue, CallRow<&kCallRow>},
    {"FixtureShortJcc", FixtureShortJcc, CallRow<&kShortJccRow>},
    {"FixtureNearJcc", FixtureNearJcc, CallRow<&kNearJccRow>},
    {"FixtureLoop", FixtureLoop, CallRow<&kLoopRow>},
    {"FixtureJrcxz", FixtureJrcxz, CallRow<&kJrcxzRow>},
    {"HostChangeBGM", reinterpret_cast<const void*>(&HostChangeBGM), CallChangeBGM},
    {"HostLoadAudioSettings", reinterpret_cast<const void*>(&HostLoadAudioSettings),
     CallLoadAudioSettings},
    {"HostOnResume", reinterpret_cast<const void*>(&HostOnResume), CallOnResume},
    {"HostOnSilence", reinterpret_cast<const void*>(&HostOnSilence), CallOnSilence},
};

// A work that does nothing: the hooked call's result is the target's own.
KESTRUNE_HOST_ABI void NoWork() {}

void* slot = nullptr;

hk::HookStatus CommitOne(bool attach) {
    hk::DetourTransactionBegin();
    hk::DetourUpdateThread(kestrune::platform::CurrentThreadHandle());
    if (attach) {
        hk::DetourAttachWork(&slot, reinterpret_cast<void*>(&NoWork));
    } else {
        hk::DetourDetach(&slot, reinterpret_cast<void*>(&NoWork));
    }
    return hk::DetourTransactionCommit();
}

hk::HookStatus attached;
void Attach() {
    attached = CommitOne(true);
}

class CommitWhileHeld : public ::testing::TestWithParam<HeldTarget> {};

TEST_P(CommitWhileHeld, AThreadInsideTheDisplacedBytesFinishesWithTheUnhookedResult) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not single-stepped in a sanitizer build";
#endif
    const HeldTarget& target = GetParam();
    const auto* begin = static_cast<const std::uint8_t*>(target.address);
    std::string failure;
    kt::InstructionHolder* holder = kt::StartInstructionHolder(target.call, failure);
    if (failure.rfind(kt::kTracingRefused, 0) == 0) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");

    int inside = 0;
    for (int steps = 1; !HasFailure(); ++steps) {
        SCOPED_TRACE(steps);
        const kt::HeldCall held = kt::HoldCall(*holder, target.address, steps);
        ASSERT_EQ(held.failure, "");
        const std::uint64_t offset = held.rip - reinterpret_cast<std::uint64_t>(begin);
        if (held.returned || offset >= hk::detail::kPatchLength) {
            // Past the bytes the patch replaces: every boundary inside them was held.
            const kt::FinishedCall done = kt::ReleaseCall(*holder);
            EXPECT_EQ(done.failure, "");
            EXPECT_EQ(done.result, 1);
            break;
        }
        ++inside;
        slot = const_cast<void*>(target.address);
        // The held thread takes the commit's stop where it stands, inside the patch, and
        // is moved.
        const kt::FinishedCall done = kt::ReleaseCallIntoCommit(*holder, Attach);
        EXPECT_TRUE(attached) << hk::HookErrorName(attached.error) << " thread " << attached.address
                              << " at " << attached.target;
        ASSERT_EQ(done.failure, "") << "held at +" << offset << " while the patch was written";
        EXPECT_EQ(done.result, 1) << "held at +" << offset << ": not the unhooked result";
        EXPECT_EQ(begin[0], 0xE9) << "not patched";
        EXPECT_TRUE(CommitOne(false));
    }
    EXPECT_EQ(kt::StopInstructionHolder(holder), "");
    std::printf("%s: %d instruction boundaries inside the patch\n", target.name, inside);
}

INSTANTIATE_TEST_SUITE_P(Targets, CommitWhileHeld, ::testing::ValuesIn(kHeldTargets),
                         [](const ::testing::TestParamInfo<HeldTarget>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
