// The tail stubs as Windows' unwinder sees them. A function that moves rsp and calls must
// carry unwind data, or a stack walk that meets it while its work call runs (a crash
// report, an exception raised in the work and handled by the host) reads a saved register
// as its return address. Unwinding one frame from the stub's body must land on its
// caller's return address with the caller's rsp. Windows' own unwinder is the judge, so
// this file includes windows.h.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host/HostHooks.h"
#include "support/CaseName.h"

namespace kestrune::host {
namespace {

struct StubCase {
    const char* name;
    void (*stub)();
};

class WindowsHookStubUnwind : public ::testing::TestWithParam<StubCase> {};

TEST_P(WindowsHookStubUnwind, OneFrameUpIsTheHostsCaller) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(GetParam().stub);
    // 48 81 EC 88 00 00 00   sub rsp, 136   ; the whole prologue
    const std::uint8_t prologue[] = {0x48, 0x81, 0xEC, 0x88, 0x00, 0x00, 0x00};
    ASSERT_EQ(std::memcmp(code, prologue, sizeof prologue), 0);

    // The stack as the stub's body has it: its 136 bytes, then the host caller's return
    // address.
    constexpr std::uint64_t kCallerReturn = 0x0000000140123456;
    alignas(16) std::uint64_t stack[136 / 8 + 2] = {};
    for (std::size_t i = 0; i < 136 / 8; ++i) stack[i] = 0x5A5A5A5A00000000 + i;
    stack[136 / 8] = kCallerReturn;

    CONTEXT context{};
    context.Rip = reinterpret_cast<DWORD64>(code + sizeof prologue);
    context.Rsp = reinterpret_cast<DWORD64>(stack);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    ASSERT_NE(entry, nullptr) << "no unwind data for the stub";
    void* handlerData = nullptr;
    DWORD64 establisherFrame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, entry, &context, &handlerData,
                     &establisherFrame, nullptr);
    EXPECT_EQ(context.Rip, kCallerReturn);
    EXPECT_EQ(context.Rsp, reinterpret_cast<DWORD64>(&stack[136 / 8 + 1]));
}

INSTANTIATE_TEST_SUITE_P(Stubs, WindowsHookStubUnwind,
                         ::testing::Values(StubCase{"LoadAudioSettings", &LoadAudioSettingsHook},
                                           StubCase{"OnResume", &OnResumeHook},
                                           StubCase{"OnSilence", &OnSilenceHook}),
                         kestrune::testing::CaseName{});

}  // namespace
}  // namespace kestrune::host
