// A work left by an exception, as Windows unwinds it. The thread never reaches the entry's
// count out; the block's unwind handler counts it out as the unwinder takes the entry's
// frame off the stack, or a detach (a module's unload under the loader's lock) would wait
// for it for ever. Windows' own dispatcher and unwinder are the judges, so this file
// includes windows.h.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>

#include "hookkit/CodeMemory.h"
#include "hookkit/HookKit.h"
#include "hookkit/Relocator.h"
#include "support/CaseName.h"
#include "support/hookkit/HookFixtures.h"

// A host's __except (a filter that takes every exception), in the form the system's
// dispatcher calls: HostExceptCall calls `function` and returns 0, or the code of the
// exception that left it. Its frame's handler, when the search for a handler reaches it,
// unwinds every frame above it (the work's, the entry's) and goes on at its landing.
extern "C" {
std::uint32_t HostExceptCall(void* function);
extern std::uint8_t HostExceptLanding[];

__attribute__((used)) EXCEPTION_DISPOSITION HostExceptHandler(EXCEPTION_RECORD* record, void* frame,
                                                              CONTEXT*,
                                                              DISPATCHER_CONTEXT* dispatcher) {
    if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0) return ExceptionContinueSearch;
    RtlUnwindEx(frame, HostExceptLanding, record,
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(record->ExceptionCode)),
                dispatcher->ContextRecord, dispatcher->HistoryTable);
    return ExceptionContinueSearch;  // not reached: the unwind goes on at the landing
}
}

// The landing is reached with rax = the unwind's return value (the code) and rsp as in the
// body.
asm(R"(
    .text
    .p2align 4
    .globl HostExceptCall
    .globl HostExceptLanding
    .def HostExceptCall; .scl 2; .type 32; .endef
    .seh_proc HostExceptCall
HostExceptCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler HostExceptHandler, @except
    callq *%rcx
    xorl %eax, %eax
HostExceptLanding:
    addq $40, %rsp
    retq
    .seh_endproc
)");

namespace kestrune::hookkit {
namespace {

void* gSlot = nullptr;
std::uint64_t gWorkCalls = 0;

struct WorkFailure {
    int code = 0;
};

// The works. Each is left by an exception that the caller of the hooked function handles.
void ThrowingWork() {
    ++gWorkCalls;
    throw WorkFailure{7};
}

void RaisingWork() {
    ++gWorkCalls;
    RaiseException(0xE04B5354, 0, 0, nullptr);
}

int* volatile gNowhere = nullptr;
void FaultingWork() {
    ++gWorkCalls;
    *gNowhere = 1;
}

// A jump out of the work to its caller: the runtime's longjmp unwinds the frames between.
std::jmp_buf gLanding;
void JumpingWork() {
    ++gWorkCalls;
    std::longjmp(gLanding, 1);
}

// What the caller of the hooked function got back.
enum class Caught : std::uint8_t { Nothing, WorkFailure, Other, Excepted, Landed };

// The host's caller: a C++ frame that catches what leaves the call.
__attribute__((noinline)) Caught CallHooked(void* function) {
    try {
        reinterpret_cast<void (*)()>(function)();
    } catch (const WorkFailure& failure) {
        return failure.code == 7 ? Caught::WorkFailure : Caught::Other;
    } catch (...) {
        return Caught::Other;
    }
    return Caught::Nothing;
}

__attribute__((noinline)) Caught CallHookedUnderExcept(void* function) {
    return HostExceptCall(function) == 0 ? Caught::Nothing : Caught::Excepted;
}

__attribute__((noinline)) Caught CallHookedWithLanding(void* function) {
    if (setjmp(gLanding) != 0) return Caught::Landed;
    reinterpret_cast<void (*)()>(function)();
    return Caught::Nothing;
}

std::uint64_t* InFlightOf(void* trampoline) {
    auto* data = static_cast<std::uint8_t*>(trampoline) - detail::kWorkEntryLength - CodePageSize();
    return reinterpret_cast<std::uint64_t*>(data + detail::kWorkInFlightOffset);
}

struct LeavingCase {
    const char* name;
    void (*work)();
    Caught (*call)(void* function);
    Caught caught;
};

class WorkLeftByException : public ::testing::TestWithParam<LeavingCase> {};

// Twice: the second attach reuses the block the first one kept, with the unwind data and
// handler the first one registered.
TEST_P(WorkLeftByException, CountsTheThreadOutAndTheDetachCompletes) {
    const LeavingCase& leaving = GetParam();
    void* firstTrampoline = nullptr;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gSlot = FixtureReadsVolatiles;
        ASSERT_TRUE(DetourTransactionBegin());
        ASSERT_TRUE(DetourAttachWork(&gSlot, reinterpret_cast<void*>(leaving.work)));
        ASSERT_TRUE(DetourTransactionCommit());
        if (round == 0) firstTrampoline = gSlot;
        EXPECT_EQ(gSlot, firstTrampoline) << "the kept block was not reused";
        std::uint64_t* inFlight = InFlightOf(gSlot);

        const std::uint64_t calls = gWorkCalls;
        EXPECT_EQ(leaving.call(FixtureReadsVolatiles), leaving.caught);
        EXPECT_EQ(gWorkCalls, calls + 1) << "the work did not run";
        const std::uint64_t left = __atomic_load_n(inFlight, __ATOMIC_SEQ_CST);
        EXPECT_EQ(left, 0u) << "the thread the exception took out of the work is still counted";
        // No thread is inside: put the count right so that a failure here fails, not hangs.
        if (left != 0) __atomic_store_n(inFlight, std::uint64_t{0}, __ATOMIC_SEQ_CST);

        // The detach waits for the count, as a module's unload does.
        ASSERT_TRUE(DetourTransactionBegin());
        ASSERT_TRUE(DetourDetach(&gSlot, reinterpret_cast<void*>(leaving.work)));
        ASSERT_TRUE(DetourTransactionCommit());
        EXPECT_EQ(__atomic_load_n(inFlight, __ATOMIC_SEQ_CST), 0u);
        EXPECT_EQ(leaving.call(FixtureReadsVolatiles), Caught::Nothing) << "after the detach";
    }
}

const LeavingCase kLeavingCases[] = {
    {"CppThrow", ThrowingWork, CallHooked, Caught::WorkFailure},
    {"RaiseException", RaisingWork, CallHookedUnderExcept, Caught::Excepted},
    {"AccessViolation", FaultingWork, CallHookedUnderExcept, Caught::Excepted},
    {"Longjmp", JumpingWork, CallHookedWithLanding, Caught::Landed},
};

INSTANTIATE_TEST_SUITE_P(Exceptions, WorkLeftByException, ::testing::ValuesIn(kLeavingCases),
                         kestrune::testing::CaseName{});

// The handler's own rule, called as the unwinder calls it for the entry's frame: only an
// unwind that takes the frame off the stack counts the thread out.
struct HandlerCall {
    const char* what;
    DWORD flags;
    std::uint64_t countAfter;  // from 1
};

TEST(WorkEntryUnwindHandler, CountsOutOnlyWhenTheUnwindTakesTheFrameOff) {
    gSlot = FixtureReadsVolatiles;
    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourAttachWork(&gSlot, reinterpret_cast<void*>(ThrowingWork)));
    ASSERT_TRUE(DetourTransactionCommit());
    std::uint64_t* inFlight = InFlightOf(gSlot);
    const auto* entry = static_cast<const std::uint8_t*>(gSlot) - detail::kWorkEntryLength;

    // The handler as the unwinder finds it with the work running: at the work's return
    // address, right after the entry's call.
    constexpr std::size_t kWorkReturn = 108;
    const auto returnAddress = reinterpret_cast<DWORD64>(entry + kWorkReturn);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(returnAddress, &imageBase, nullptr);
    ASSERT_NE(function, nullptr);
    alignas(16) std::uint64_t stack[detail::kWorkStackBytes / 8 + 2] = {};
    CONTEXT context{};
    context.Rip = returnAddress;
    context.Rsp = reinterpret_cast<DWORD64>(stack);
    void* handlerData = nullptr;
    DWORD64 frame = 0;
    const PEXCEPTION_ROUTINE handler =
        RtlVirtualUnwind(UNW_FLAG_UHANDLER, imageBase, returnAddress, function, &context,
                         &handlerData, &frame, nullptr);
    ASSERT_NE(handler, nullptr);

    for (const HandlerCall& call : {
             HandlerCall{"search", 0, 1},
             HandlerCall{"search, noncontinuable", EXCEPTION_NONCONTINUABLE, 1},
             HandlerCall{"search, nested", EXCEPTION_NESTED_CALL, 1},
             HandlerCall{"unwind", EXCEPTION_UNWINDING, 0},
             HandlerCall{"unwind, noncontinuable", EXCEPTION_UNWINDING | EXCEPTION_NONCONTINUABLE,
                         0},
             HandlerCall{"exit unwind", EXCEPTION_EXIT_UNWIND, 0},
             HandlerCall{"unwind ending in this frame",
                         EXCEPTION_UNWINDING | EXCEPTION_TARGET_UNWIND, 1},
         }) {
        SCOPED_TRACE(call.what);
        __atomic_store_n(inFlight, std::uint64_t{1}, __ATOMIC_SEQ_CST);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xE04B5354;
        record.ExceptionFlags = call.flags;
        DISPATCHER_CONTEXT dispatcher{};
        EXPECT_EQ(handler(&record, reinterpret_cast<void*>(frame), &context, &dispatcher),
                  ExceptionContinueSearch);
        EXPECT_EQ(__atomic_load_n(inFlight, __ATOMIC_SEQ_CST), call.countAfter);
    }
    __atomic_store_n(inFlight, std::uint64_t{0}, __ATOMIC_SEQ_CST);

    ASSERT_TRUE(DetourTransactionBegin());
    ASSERT_TRUE(DetourDetach(&gSlot, reinterpret_cast<void*>(ThrowingWork)));
    ASSERT_TRUE(DetourTransactionCommit());
}

}  // namespace
}  // namespace kestrune::hookkit
