// Windows's side of the load-and-unload seam: LoadLibraryExW and FreeLibrary (bounded, since
// a blocked loader lock would hang this process's exit too), this program started again
// as the child, SDL's audio device locks as the parking gate, and the trap flag with a
// vectored handler that holds a host thread at each instruction.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/ModuleLoader.h"

namespace kestrune::testing {

const UnloadFacts kUnloadFacts{
    .sdlLibrary = "SDL2.dll",
    .mixerLibrary = "SDL2_mixer.dll",
    .deviceStaysOpen = true,
    .audioLibrariesPinned = true,
    .stepsThroughSystemCalls = false,
};

namespace {

namespace fs = std::filesystem;

constexpr DWORD kFreeLibraryLimitMs = 20000;

fs::path OwnPath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length));
}

// The module as the build left it, found from this program's folder.
fs::path ModulePath() {
    return (OwnPath().parent_path() / fs::path(KESTRUNE_MODULE_FROM_TEST)).lexically_normal();
}

}  // namespace

ModuleHandle OpenModule() {
    // Its imports (SDL2.dll, SDL2_mixer.dll) are found beside it, as in a mod folder.
    return {LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)};
}

std::string LoadError() {
    return "LoadLibrary(" + ModulePath().string() + ") failed with error " +
           std::to_string(GetLastError());
}

// FreeLibrary on a thread of its own, waited for a bounded time: an unload that blocks
// fails the test instead of hanging it. A blocked loader lock would also block this
// process's exit, so it is ended at once then.
bool CloseModule(ModuleHandle module) {
    struct Call {
        HMODULE module;
        BOOL result;
    } call{static_cast<HMODULE>(module.system), FALSE};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* c = static_cast<Call*>(context);
            c->result = FreeLibrary(c->module);
            return 0;
        },
        &call, 0, nullptr);
    if (thread == nullptr) return false;
    if (WaitForSingleObject(thread, kFreeLibraryLimitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "FreeLibrary(Kestrune.dll) did not return within %lu ms\n",
                     static_cast<unsigned long>(kFreeLibraryLimitMs));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
    return call.result != FALSE;
}

bool ModuleIsLoaded() {
    return GetModuleHandleW(L"Kestrune.dll") != nullptr;
}

void* ModuleExport(ModuleHandle module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.system), name));
}

void* LoadedLibraryExport(const char* library, const char* name) {
    HMODULE handle = GetModuleHandleA(library);
    return handle != nullptr ? reinterpret_cast<void*>(GetProcAddress(handle, name)) : nullptr;
}

bool LibraryIsLoaded(const char* library) {
    return GetModuleHandleA(library) != nullptr;
}

std::size_t PageSize() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return system.dwPageSize;
}

void SetEnvironment(const char* name, const char* value) {
    // Both the process environment and the C runtime's copy, which SDL reads.
    SetEnvironmentVariableA(name, value);
    _putenv_s(name, value);
}

void SleepMs(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

ChildOutcome RunChild(int (* /*body*/)(), const char* childFlag, int limitMs) {
    ChildOutcome outcome;
    const fs::path self = OwnPath();
    std::wstring commandLine = L"\"" + self.wstring() + L"\" " + fs::path(childFlag).wstring();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return outcome;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &child)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return outcome;
    }
    CloseHandle(writeEnd);
    // The pipe ends when the child has gone (or at the limit, when TerminateProcess closes
    // its handle).
    std::thread reader([&] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            outcome.output.append(buffer, got);
        }
    });
    const DWORD waited = WaitForSingleObject(child.hProcess, static_cast<DWORD>(limitMs));
    if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 99);
    reader.join();
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(readEnd);
    // The child's console output went through a pipe in text mode: "\r\n" line ends.
    std::erase(outcome.output, '\r');
    outcome.ended = waited == WAIT_OBJECT_0;
    outcome.exitCode = static_cast<int>(exitCode);
    return outcome;
}

// ---------------------------------------------------------------------------------------
// The parking gate: every audio device id SDL may have given the mixer, locked (an id that
// names no device is passed over)
// ---------------------------------------------------------------------------------------

namespace {
constexpr std::uint32_t kMaxDeviceId = 32;
using AudioDeviceFn = void (*)(std::uint32_t);
// Found when the gate closes: opening it must not look a library up, since the unload it
// runs beside holds the loader lock that a lookup takes.
AudioDeviceFn unlockAudioDevice = nullptr;

AudioDeviceFn AudioDeviceFunction(const char* name) {
    auto function =
        reinterpret_cast<AudioDeviceFn>(LoadedLibraryExport(kUnloadFacts.sdlLibrary, name));
    if (function == nullptr) std::abort();
    return function;
}
}  // namespace

void CloseParkingGate() {
    const AudioDeviceFn lock = AudioDeviceFunction("SDL_LockAudioDevice");
    unlockAudioDevice = AudioDeviceFunction("SDL_UnlockAudioDevice");
    for (std::uint32_t id = 1; id <= kMaxDeviceId; ++id) lock(id);
}

void OpenParkingGate() {
    for (std::uint32_t id = 1; id <= kMaxDeviceId; ++id) unlockAudioDevice(id);
}

// ---------------------------------------------------------------------------------------
// The instruction holder: the host thread of each round runs with the trap flag, and a
// vectored handler holds it at the chosen instruction
// ---------------------------------------------------------------------------------------

namespace {

constexpr DWORD kTrapFlag = 0x100;

// What the vectored handler does with the host thread's traps.
struct Stepping {
    DWORD thread = 0;
    DWORD64 target = 0;
    int holdAt = 0;
    bool started = false;
    DWORD64 entryRsp = 0;
    int taken = 0;
    DWORD64 heldRip = 0;
    bool finished = false;
    HANDLE held = nullptr;      // set by the handler when it holds the thread
    HANDLE released = nullptr;  // set by the test to let it go on, without the trap flag
    bool park = false;          // released to the parking loop instead of the held instruction
};
Stepping stepping;

// Where a thread released to be parked spins, outside any handler, until the test has
// suspended it there and put its instruction pointer back to the held instruction.
extern "C" void KestruneTestParkingLoop();
__asm__(
    ".text\n"
    ".globl KestruneTestParkingLoop\n"
    "KestruneTestParkingLoop:\n"
    "    jmp KestruneTestParkingLoop\n");

LONG CALLBACK HoldAtStep(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP ||
        GetCurrentThreadId() != stepping.thread) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    CONTEXT* context = exception->ContextRecord;
    if (!stepping.started && context->Rip == stepping.target) {
        stepping.started = true;
        stepping.entryRsp = context->Rsp;
    }
    if (stepping.started) {
        const bool returned = context->Rsp > stepping.entryRsp;
        if (stepping.taken == stepping.holdAt || returned) {
            stepping.heldRip = context->Rip;
            stepping.finished = returned;
            SetEvent(stepping.held);
            WaitForSingleObject(stepping.released, INFINITE);
            context->EFlags &= ~kTrapFlag;
            if (stepping.park) context->Rip = reinterpret_cast<DWORD64>(&KestruneTestParkingLoop);
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        ++stepping.taken;
    }
    context->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Sets the trap flag, then makes the call: the handler takes it from the next instruction.
__attribute__((noinline)) std::int64_t TrappedCall(std::int64_t (*call)()) {
    __asm__ volatile(
        "pushfq\n\t"
        "orq $0x100, (%%rsp)\n\t"
        "popfq" ::
            : "memory", "cc");
    return call();
}

}  // namespace

struct InstructionHolder {
    std::int64_t (*call)() = nullptr;
    void* handler = nullptr;
    std::thread host;
    std::atomic<std::int64_t> result{0};
};

InstructionHolder* StartInstructionHolder(std::int64_t (*call)(), std::string& failure) {
    auto* holder = new InstructionHolder;
    holder->call = call;
    stepping.held = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stepping.released = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    holder->handler = AddVectoredExceptionHandler(1, HoldAtStep);
    if (holder->handler == nullptr) failure = "no vectored exception handler";
    return holder;
}

HeldCall HoldCall(InstructionHolder& holder, const void* target, int steps) {
    HeldCall held;
    stepping.target = reinterpret_cast<DWORD64>(target);
    stepping.holdAt = steps;
    stepping.started = false;
    stepping.taken = 0;
    holder.host = std::thread([&holder] {
        stepping.thread = GetCurrentThreadId();
        holder.result = TrappedCall(holder.call);
    });
    // No time limit: a thread never held fails the test at ctest's timeout.
    if (WaitForSingleObject(stepping.held, INFINITE) != WAIT_OBJECT_0) {
        held.failure = "never held";
        return held;
    }
    held.returned = stepping.finished;
    held.rip = stepping.heldRip;
    return held;
}

FinishedCall ReleaseCall(InstructionHolder& holder) {
    SetEvent(stepping.released);
    holder.host.join();
    FinishedCall finished;
    finished.result = holder.result.load();
    return finished;
}

// The held thread is released to the parking loop, suspended there (a suspension takes
// effect once its context can be read, and the loop is where it must be read: on the way
// out of the handler it is still in the system's exception code), and its instruction
// pointer put back to the held instruction: every other register is the held one already,
// restored from the handler's context. So the commit finds it suspended outside any
// handler, its context the held instruction's, and suspends it once more (suspensions
// nest); the commit's own resumption leaves it suspended until this one ends.
FinishedCall ReleaseCallIntoCommit(InstructionHolder& holder, void (*commit)()) {
    FinishedCall finished;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT,
                               FALSE, stepping.thread);
    if (thread == nullptr) {
        finished.failure = "the held thread cannot be opened";
        SetEvent(stepping.released);
        holder.host.join();
        return finished;
    }
    stepping.park = true;
    SetEvent(stepping.released);
    const auto parking = reinterpret_cast<DWORD64>(&KestruneTestParkingLoop);
    for (;;) {
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            finished.failure = "the held thread cannot be suspended";
            break;
        }
        alignas(16) CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context) && context.Rip == parking) {
            context.Rip = stepping.heldRip;
            if (!SetThreadContext(thread, &context)) finished.failure = "SetThreadContext failed";
            break;
        }
        ResumeThread(thread);
        SwitchToThread();
    }
    stepping.park = false;
    if (finished.failure.empty()) commit();
    ResumeThread(thread);
    CloseHandle(thread);
    holder.host.join();
    finished.result = holder.result.load();
    return finished;
}

std::string StopInstructionHolder(InstructionHolder* holder) {
    if (holder->host.joinable()) holder->host.join();
    if (holder->handler != nullptr) RemoveVectoredExceptionHandler(holder->handler);
    CloseHandle(stepping.held);
    CloseHandle(stepping.released);
    delete holder;
    return "";
}

}  // namespace kestrune::testing
