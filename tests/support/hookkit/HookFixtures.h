#pragma once
// The assembly side of the hook tests (HookFixtures.S): fixtures, the register harness and
// two counting hooks. Offsets below are the ones the assembly uses.

#include <cstddef>
#include <cstdint>

namespace kestrune::hookkit::testing {

struct Xmm {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Xmm&) const = default;
};

// What the harness loads before the call (in) and finds after it (out). The stack words
// are the callee's home space, its stack arguments and a guard word just above them that
// no callee of four stack arguments may write.
struct HookRegisters {
    std::uint64_t rbx = 0, rbp = 0, rdi = 0, rsi = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    std::uint64_t rcx = 0, rdx = 0, r8 = 0, r9 = 0;
    std::uint64_t stack[4] = {};  // stack arguments 5 to 8
    std::uint64_t rax = 0;
    std::uint64_t rspAtCall = 0;
    std::uint64_t rspAfterCall = 0;
    std::uint64_t guard = 0;
    Xmm xmm[16];
    std::uint64_t home[4] = {};  // the 32 bytes between the return address and argument 5
};
static_assert(offsetof(HookRegisters, rbx) == 0x00);
static_assert(offsetof(HookRegisters, r12) == 0x20);
static_assert(offsetof(HookRegisters, rcx) == 0x40);
static_assert(offsetof(HookRegisters, stack) == 0x60);
static_assert(offsetof(HookRegisters, rax) == 0x80);
static_assert(offsetof(HookRegisters, rspAtCall) == 0x88);
static_assert(offsetof(HookRegisters, rspAfterCall) == 0x90);
static_assert(offsetof(HookRegisters, guard) == 0x98);
static_assert(offsetof(HookRegisters, xmm) == 0xA0);
static_assert(offsetof(HookRegisters, home) == 0x1A0);
static_assert(sizeof(HookRegisters) == 0x1C0);

// What a fixture's body found in the argument registers and on the stack.
struct HookReceived {
    std::uint64_t rcx = 0, rdx = 0, r8 = 0, r9 = 0;
    std::uint64_t stack[4] = {};
    Xmm xmm[4];
    bool operator==(const HookReceived&) const = default;
};
static_assert(offsetof(HookReceived, stack) == 0x20);
static_assert(offsetof(HookReceived, xmm) == 0x40);
static_assert(sizeof(HookReceived) == 0x80);

// What FixtureLoadAudioSettings reads, laid out as the host lays it out: the holder's +8
// is the record, whose byte 3 (0x5A here) it loads.
struct FixtureAudioRecord {
    std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x5A, 0x05, 0x06, 0x07, 0x08};
};
struct FixtureAudioHolder {
    void* typeRecord = nullptr;
    const FixtureAudioRecord* record = nullptr;
};
inline constexpr FixtureAudioRecord kFixtureAudioRecord{};
inline constexpr FixtureAudioHolder kFixtureAudioHolder{nullptr, &kFixtureAudioRecord};

}  // namespace kestrune::hookkit::testing

extern "C" {
// Fixtures: code, declared as bytes so a test can compare them and hand their address to
// a slot. Each is called through the harness with the Windows x64 convention.
extern std::uint8_t FixtureChangeBGM[];
extern std::uint8_t FixtureLoadAudioSettings[];
extern std::uint8_t FixtureOnResume[];
extern std::uint8_t FixtureOnSilence[];
extern std::uint8_t FixtureCmpImm32[];
extern std::uint8_t FixturePshufd[];
extern std::uint8_t FixtureJmpThroughRip[];
extern std::uint8_t FixtureReadsOwnCode[];
extern std::uint8_t FixtureCallInPrologue[];
extern std::uint8_t FixtureShortJmp[];
extern std::uint8_t FixtureNearJmp[];
extern std::uint8_t FixtureShortJcc[];
extern std::uint8_t FixtureNearJcc[];
extern std::uint8_t FixtureLoop[];
extern std::uint8_t FixtureJrcxz[];
extern std::uint8_t FixtureJccToStart[];
extern std::uint8_t FixtureLoopBackIntoPatch[];
extern std::uint8_t FixtureJccIntoPatch[];
extern std::uint8_t FixtureLoopHeadInPatch[];
extern std::uint8_t FixtureJccFromBodyIntoPatch[];
extern std::uint8_t FixtureTooShortRet[];
extern std::uint8_t FixtureTooShortJmp[];
extern std::uint8_t FixtureUndecodable[];
extern std::uint8_t FixtureXbegin[];

// The Windows convention on both systems, like the host's own callers.
__attribute__((ms_abi)) void HookHarnessCall(const void* function,
                                             const kestrune::hookkit::testing::HookRegisters* in,
                                             kestrune::hookkit::testing::HookRegisters* out);

// Tail-jump hooks: each adds one to its counter and jumps through its slot.
extern std::uint8_t HookTestDetourA[];
extern std::uint8_t HookTestDetourB[];
extern void* hookTestSlotA;
extern void* hookTestSlotB;
extern std::uint64_t hookTestDetourACalls;
extern std::uint64_t hookTestDetourBCalls;

// A work for DetourAttachWork: counts its calls and records what it got (rcx, rdx, r8, r9,
// then rsp), then clobbers every volatile register.
extern std::uint8_t HookTestClobberingWork[];
extern std::uint64_t hookTestWorkCalls;
extern std::uint64_t hookTestWorkSaw[5];

extern kestrune::hookkit::testing::HookReceived hookFixtureReceived;

// Records rax, r10 and r11 at entry into fixtureVolatilesSeen; HookVolatileCall calls a
// function with them loaded from `in` (rax, r10, r11).
extern std::uint8_t FixtureReadsVolatiles[];
extern std::uint64_t fixtureVolatilesSeen[3];
__attribute__((ms_abi)) void HookVolatileCall(const void* function, const std::uint64_t* in);
extern std::uint8_t fixtureSilenceArea[4];
}
