// A work hook's entry as Windows' unwinder sees it. The entry moves rsp and calls the work,
// so it carries unwind data, or a stack walk that meets it while the work runs (a crash
// report, an exception raised in the work and handled by the host) reads a saved register
// as its return address. Unwinding one frame from anywhere in the entry must land on the
// host caller's return address with the caller's rsp; the unwinder finds the block's
// unwind handler for the entry's frame only, and never while it searches for a handler.
// Windows' own unwinder is the judge, so this file includes windows.h.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "hookkit/HookKit.h"
#include "hookkit/Relocator.h"
#include "support/hookkit/HookFixtures.h"

namespace kestrune::hookkit {
namespace {

void* gSlot = nullptr;

struct EntryPoint {
    std::size_t offset;  // of the next instruction, in the entry
    bool framed;         // whether the entry's own 184 bytes are on the stack there
};

TEST(WindowsWorkEntryUnwind, OneFrameUpIsTheHostsCallerFromEveryPartOfTheEntry) {
    gSlot = FixtureOnResume;
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttachWork(&gSlot, HookTestClobberingWork));
    ASSERT_TRUE(DetourTransactionCommit());
    const auto* entry = static_cast<const std::uint8_t*>(gSlot) - detail::kWorkEntryLength;

    constexpr std::uint64_t kCallerReturn = 0x0000000140123456;
    constexpr std::size_t kFrameWords = detail::kWorkStackBytes / 8;
    for (const EntryPoint point :
         {EntryPoint{0, false}, EntryPoint{15, false},
          EntryPoint{detail::kWorkPrologueLength, true},
          EntryPoint{108, true},  // the work's return address
          EntryPoint{182, true},  // the add rsp
          EntryPoint{detail::kWorkFrameEnd, false}, EntryPoint{detail::kWorkEntryLength, false}}) {
        SCOPED_TRACE(point.offset);
        // The stack as the entry has it there: its frame if it has one, then the host
        // caller's return address.
        alignas(16) std::uint64_t stack[kFrameWords + 2] = {};
        const std::size_t returnSlot = point.framed ? kFrameWords : 0;
        for (std::size_t i = 0; i < returnSlot; ++i) stack[i] = 0x5A5A5A5A00000000 + i;
        stack[returnSlot] = kCallerReturn;

        CONTEXT context{};
        context.Rip = reinterpret_cast<DWORD64>(entry + point.offset);
        context.Rsp = reinterpret_cast<DWORD64>(stack);
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function == nullptr) {
            // A leaf, as the unwinder takes code it has no data for: the return address is
            // at rsp. Only the stretch that moved rsp must be described.
            ASSERT_FALSE(point.framed) << "no unwind data where the entry has its frame";
            context.Rip = stack[0];
            context.Rsp += 8;
        } else {
            void* handlerData = nullptr;
            DWORD64 establisherFrame = 0;
            // The search for a handler never stops at the entry; an unwind calls the
            // block's own handler, and only from the entry's frame.
            CONTEXT searched = context;
            EXPECT_EQ(RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, searched.Rip, function,
                                       &searched, &handlerData, &establisherFrame, nullptr),
                      nullptr);
            const PEXCEPTION_ROUTINE handler =
                RtlVirtualUnwind(UNW_FLAG_UHANDLER, imageBase, context.Rip, function, &context,
                                 &handlerData, &establisherFrame, nullptr);
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(handler),
                      point.framed ? entry + detail::kWorkHandlerOffset : nullptr);
        }
        EXPECT_EQ(context.Rip, kCallerReturn);
        EXPECT_EQ(context.Rsp, reinterpret_cast<DWORD64>(&stack[returnSlot + 1]));
    }

    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&gSlot, HookTestClobberingWork));
    ASSERT_TRUE(DetourTransactionCommit());
}

}  // namespace
}  // namespace kestrune::hookkit
