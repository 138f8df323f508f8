// Stopping the process's other threads on Windows: the thread list comes from
// NtGetNextThread (a walk over the process's threads that fills no buffer of the heap's),
// each thread is suspended, and, since SuspendThread only asks, GetThreadContext is what
// says it has stopped and where.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/ThreadControl.h"

namespace kestrune::platform {
namespace {

using NtGetNextThreadFn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                       ULONG attributes, ULONG flags, PHANDLE next);

NtGetNextThreadFn nextThread = nullptr;
HANDLE handles[kMaxThreadStops] = {};

constexpr DWORD kStopAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;

}  // namespace

ThreadId CurrentThreadId() {
    return GetCurrentThreadId();
}

std::size_t ListThreads(ThreadId* ids, std::size_t capacity) {
    if (nextThread == nullptr) return 0;
    std::size_t count = 0;
    HANDLE previous = nullptr;
    HANDLE next = nullptr;
    while (nextThread(GetCurrentProcess(), previous, THREAD_QUERY_LIMITED_INFORMATION, 0, 0,
                      &next) >= 0) {
        if (previous != nullptr) CloseHandle(previous);
        const DWORD id = GetThreadId(next);
        if (id != 0) {
            if (count < capacity) ids[count] = id;
            ++count;
        }
        previous = next;
    }
    if (previous != nullptr) CloseHandle(previous);
    return count;
}

bool BeginThreadStops() {
    // Resolved before any thread is stopped: the lookup may take the loader's lock.
    if (nextThread == nullptr) {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr) return false;
        nextThread = reinterpret_cast<NtGetNextThreadFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
    }
    return nextThread != nullptr;
}

void EndThreadStops() {
    ResumeStoppedThreads(kMaxThreadStops);
}

StopRequest RequestThreadStop(std::size_t slot, ThreadId id) {
    HANDLE thread = OpenThread(kStopAccess, FALSE, static_cast<DWORD>(id));
    if (thread == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER ? StopRequest::Gone : StopRequest::Refused;
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        DWORD code = 0;
        const bool ended = GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
        CloseHandle(thread);
        return ended ? StopRequest::Gone : StopRequest::Refused;
    }
    handles[slot] = thread;
    return StopRequest::Sent;
}

StopState QueryThreadStop(std::size_t slot, std::uint64_t& ip) {
    HANDLE thread = handles[slot];
    if (thread == nullptr) return StopState::Gone;
    alignas(16) CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    // The suspension has taken effect once the context can be read.
    if (GetThreadContext(thread, &context)) {
        ip = context.Rip;
        return StopState::Stopped;
    }
    DWORD code = 0;
    if (GetExitCodeThread(thread, &code) && code != STILL_ACTIVE) return StopState::Gone;
    return StopState::NotYet;
}

bool MoveStoppedThread(std::size_t slot, std::uint64_t ip) {
    HANDLE thread = handles[slot];
    if (thread == nullptr) return false;
    alignas(16) CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context)) return false;
    context.Rip = ip;
    return SetThreadContext(thread, &context) != 0;
}

void ResumeStoppedThreads(std::size_t count) {
    for (std::size_t i = 0; i < count && i < kMaxThreadStops; ++i) {
        if (handles[i] == nullptr) continue;
        ResumeThread(handles[i]);
        CloseHandle(handles[i]);
        handles[i] = nullptr;
    }
}

}  // namespace kestrune::platform
