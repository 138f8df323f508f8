// Stopping the process's other threads on Linux: the thread list is read with getdents64
// from /proc/self/task into a buffer of our own, and each thread is sent a real-time
// signal whose handler parks it, exposing its saved context, until the commit lets go.
// Everything here is raw system calls and atomics: the threads being stopped may hold any
// lock of the C library or of a sanitizer's runtime, and a sanitizer's interceptors would
// also hand the handler a copy of the context instead of the one the kernel restores.
//
// The handler's entry is a stub in two pages that stay mapped for the process's life: it
// counts the thread in, and calls the module's park routine only while the stop machinery
// is up. EndThreadStops lowers that flag and waits for the count, so no thread is in the
// module's handler code when it returns (the module may be unmapped next), whatever the
// delay between the kernel's delivery and the handler's first instruction.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ThreadControl.h"
#include "platform/posix/PosixKeptPages.h"
#include "platform/posix/PosixRawSyscall.h"

namespace kestrune::platform {
namespace {

// A signal the C library keeps for no purpose of its own (it reserves the first two
// real-time signals). A host thread woken by it inside a blocking call sees that call
// restarted where the system restarts it (SA_RESTART), and EINTR from the calls it never
// restarts (poll, epoll_wait, nanosleep, ...): as from any signal.
constexpr int kStopSignalFromRtMin = 6;

constexpr long kSysRtSigaction = SYS_rt_sigaction;
constexpr unsigned long kSaRestorer = 0x04000000;

long Gettid() {
    return RawSyscall(SYS_gettid);
}

// The kernel's own sigaction record (not the C library's).
struct KernelSigaction {
    void* handler = nullptr;
    unsigned long flags = 0;
    void* restorer = nullptr;
    std::uint64_t mask = 0;
};

enum SlotState : std::uint32_t { kSlotFree = 0, kSlotRequested = 1, kSlotParked = 2 };

struct Slot {
    std::int32_t tid;
    std::uint32_t epoch;
    std::uint32_t state;
    ucontext_t* context;
};

// Odd while threads are being stopped; each round of stops has its own value, so a signal
// handled late never parks in a later round's slot.
std::uint32_t stopEpoch = 0;
Slot slots[kMaxThreadStops] = {};
KernelSigaction previousAction;
bool previousActionKept = false;

// The kept stub's pages: data (count, flag, the park routine's address), then code.
//   data + 0   count of threads in the stub (4 bytes)
//   data + 8   flag: the park routine may be called (1 byte)
//   data + 16  the park routine's address (8 bytes)
//   data + 24  "KSTOPSTB": how a module loaded again knows the stub it finds installed
std::uint8_t* keptPages = nullptr;
constexpr std::size_t kKeptCount = 0;
constexpr std::size_t kKeptPresent = 8;
constexpr std::size_t kKeptRoutine = 16;
constexpr std::size_t kKeptMagic = 24;
// data + 32..56: the exit flag, the unload wait's state, the exit routine; the exit
// handler's code lies at code + kExitCodeOffset (see PosixKeptPages.h).
constexpr char kMagic[8] = {'K', 'S', 'T', 'O', 'P', 'S', 'T', 'B'};
constexpr std::size_t kRestorerOffset = 48;

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int StopSignal() {
    return SIGRTMIN + kStopSignalFromRtMin;
}

extern "C" __attribute__((no_sanitize("thread", "address", "undefined"))) void KestruneParkThread(
    int, siginfo_t*, void* context) {
    const std::uint32_t epoch = __atomic_load_n(&stopEpoch, __ATOMIC_ACQUIRE);
    if ((epoch & 1u) == 0) return;
    const auto self = static_cast<std::int32_t>(Gettid());
    for (Slot& slot : slots) {
        if (__atomic_load_n(&slot.tid, __ATOMIC_ACQUIRE) != self ||
            __atomic_load_n(&slot.epoch, __ATOMIC_ACQUIRE) != epoch) {
            continue;
        }
        __atomic_store_n(&slot.context, static_cast<ucontext_t*>(context), __ATOMIC_RELEASE);
        std::uint32_t expected = kSlotRequested;
        if (__atomic_compare_exchange_n(&slot.state, &expected, kSlotParked, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            // Parked until the epoch moves on; the kernel restores the context (its
            // instruction pointer perhaps moved) when the handler returns.
            while (__atomic_load_n(&stopEpoch, __ATOMIC_ACQUIRE) == epoch) {
                RawSyscall(SYS_futex, reinterpret_cast<long>(&stopEpoch), FUTEX_WAIT_PRIVATE,
                           static_cast<long>(epoch), 0);
            }
        }
        return;
    }
}

// The stub an earlier load of the module left installed as the signal's handler (between
// stops it stays installed with its flag down, doing nothing), or null. Read through the
// kernel, since the handler may be anyone's and the page before it unreadable.
std::uint8_t* InstalledStub() {
    KernelSigaction current;
    if (RawSyscall(kSysRtSigaction, StopSignal(), 0, reinterpret_cast<long>(&current),
                   sizeof current.mask) != 0) {
        return nullptr;
    }
    const auto handler = reinterpret_cast<std::uint64_t>(current.handler);
    if (handler <= PageSize() || handler % PageSize() != 0) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(handler - PageSize());
    char magic[sizeof kMagic] = {};
    struct IoVec {
        void* base;
        std::size_t length;
    };
    IoVec local{magic, sizeof magic};
    IoVec remote{data + kKeptMagic, sizeof magic};
    if (RawSyscall(SYS_process_vm_readv, static_cast<long>(getpid()),
                   reinterpret_cast<long>(&local), 1, reinterpret_cast<long>(&remote), 1,
                   0) != static_cast<long>(sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof magic) != 0) {
        return nullptr;
    }
    return data;
}

void InstallIdleStub();

bool MakeKeptStub() {
    if (keptPages != nullptr) return true;
    const auto routine = reinterpret_cast<std::uint64_t>(&KestruneParkThread);
    // Loaded again: the stub of the earlier load is reused, only its routine is ours now.
    // Its flag is down, so the old routine's address was never called after that module
    // went.
    if (std::uint8_t* earlier = InstalledStub()) {
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(earlier + kKeptRoutine), routine,
                         __ATOMIC_SEQ_CST);
        keptPages = earlier;
        previousActionKept = true;  // the host's own, if any, was put back by the earlier
        return true;
    }
    const std::size_t page = PageSize();
    void* pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    auto* data = static_cast<std::uint8_t*>(pages);
    std::uint8_t* code = data + page;
    const auto codeAddress = reinterpret_cast<std::int64_t>(code);
    const auto dataAddress = reinterpret_cast<std::int64_t>(data);
    // rel32 counts from the end of the instruction that holds it.
    const auto rel = [&](std::size_t end, std::size_t field) {
        return static_cast<std::int32_t>(dataAddress + static_cast<std::int64_t>(field) -
                                         (codeAddress + static_cast<std::int64_t>(end)));
    };
    std::uint8_t stub[] = {
        0xF0, 0xFF, 0x05, 0,    0, 0, 0,     // +0   lock inc dword ptr [rip+count]
        0x80, 0x3D, 0,    0,    0, 0, 0x00,  // +7   cmp byte ptr [rip+flag], 0
        0x74, 0x0E,                          // +14  je +14 (count out)
        0x48, 0x83, 0xEC, 0x08,              // +16  sub rsp, 8        ; the call's alignment
        0xFF, 0x15, 0,    0,    0, 0,        // +20  call qword ptr [rip+routine]
        0x48, 0x83, 0xC4, 0x08,              // +26  add rsp, 8
        0xF0, 0xFF, 0x0D, 0,    0, 0, 0,     // +30  lock dec dword ptr [rip+count]
        0xC3,                                // +37  ret               ; to the restorer below
    };
    const std::int32_t fields[][2] = {{3, rel(7, kKeptCount)},
                                      {9, rel(14, kKeptPresent)},
                                      {22, rel(26, kKeptRoutine)},
                                      {33, rel(37, kKeptCount)}};
    for (const auto& field : fields) {
        std::memcpy(stub + field[0], &field[1], sizeof field[1]);
    }
    // 48 C7 C0 0F 00 00 00   mov rax, 15 (rt_sigreturn)
    // 0F 05                  syscall
    static constexpr std::uint8_t kRestorer[] = {0x48, 0xC7, 0xC0, 0x0F, 0x00,
                                                 0x00, 0x00, 0x0F, 0x05};
    // The exit handler, as exit() calls one registered with __cxa_atexit: rdi the exit
    // flag, esi the status (0 from __cxa_finalize). The routine takes the status first.
    std::uint8_t exitHandler[] = {
        0xC6, 0x07, 0x01,                    // +0   mov byte ptr [rdi], 1
        0xB8, 0x01, 0,    0,    0,           // +3   mov eax, kUnloadWaiting
        0xBA, 0x02, 0,    0,    0,           // +8   mov edx, kExitTookOver
        0xF0, 0x0F, 0xB1, 0x15, 0, 0, 0, 0,  // +13  lock cmpxchg [rip+state], edx
        0x75, 0x08,                          // +21  jne +8 (no unload waits: return)
        0x89, 0xF7,                          // +23  mov edi, esi
        0xFF, 0x25, 0,    0,    0, 0,        // +25  jmp qword ptr [rip+routine]
        0xC3,                                // +31  ret
    };
    const auto relExit = [&](std::size_t end, std::size_t field) {
        return rel(kExitCodeOffset + end, field);
    };
    const std::int32_t exitFields[][2] = {{17, relExit(21, kUnloadWaitOffset)},
                                          {27, relExit(31, kExitRoutineOffset)}};
    for (const auto& field : exitFields) {
        std::memcpy(exitHandler + field[0], &field[1], sizeof field[1]);
    }
    std::memset(code, 0xCC, page);
    std::memcpy(code, stub, sizeof stub);
    std::memcpy(code + kRestorerOffset, kRestorer, sizeof kRestorer);
    std::memcpy(code + kExitCodeOffset, exitHandler, sizeof exitHandler);
    std::memcpy(data + kKeptRoutine, &routine, sizeof routine);
    std::memcpy(data + kKeptMagic, kMagic, sizeof kMagic);
    if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) {
        munmap(pages, 2 * page);
        return false;
    }
    keptPages = data;
    // Installed at once, flag down, unless the host has a handler of its own: that is how
    // a module loaded again finds these pages.
    KernelSigaction current;
    RawSyscall(kSysRtSigaction, StopSignal(), 0, reinterpret_cast<long>(&current),
               sizeof current.mask);
    previousAction = current;
    previousActionKept = true;
    if (current.handler == reinterpret_cast<void*>(SIG_DFL) ||
        current.handler == reinterpret_cast<void*>(SIG_IGN)) {
        InstallIdleStub();
    }
    return true;
}

// The stub as the signal's handler while no stop is under way: its flag is down, so an
// instance that arrives does nothing.
void InstallIdleStub() {
    KernelSigaction idle;
    idle.handler = keptPages + PageSize();
    idle.flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER | kSaRestorer;
    idle.restorer = keptPages + PageSize() + kRestorerOffset;
    idle.mask = ~std::uint64_t{0} & ~(std::uint64_t{1} << (StopSignal() - 1));
    RawSyscall(kSysRtSigaction, StopSignal(), reinterpret_cast<long>(&idle), 0, sizeof idle.mask);
}

// Reads a small /proc file of this process into `buffer` (NUL-terminated); its length, or
// -1 when it does not exist (the thread has gone) or cannot be read.
long ReadProcFile(const char* path, char* buffer, std::size_t size) {
    const long file =
        RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    long total = 0;
    for (;;) {
        const long got = RawSyscall(SYS_read, file, reinterpret_cast<long>(buffer + total),
                                    static_cast<long>(size - 1) - total);
        if (got <= 0) break;
        total += got;
        if (total >= static_cast<long>(size - 1)) break;
    }
    RawSyscall(SYS_close, file);
    buffer[total] = '\0';
    return total;
}

// "/proc/self/task/<tid>/<leaf>"
void TaskPath(char* out, std::size_t size, std::uint64_t tid, const char* leaf) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + tid % 10);
        tid /= 10;
    } while (tid != 0);
    std::size_t length = 0;
    const auto put = [&](char c) {
        if (length + 1 < size) out[length++] = c;
    };
    for (const char* p = "/proc/self/task/"; *p != '\0'; ++p) put(*p);
    while (count > 0) put(digits[--count]);
    put('/');
    for (const char* p = leaf; *p != '\0'; ++p) put(*p);
    out[length] = '\0';
}

std::uint64_t ParseHexAt(const char* text) {
    if (text[0] == '0' && text[1] == 'x') text += 2;
    std::uint64_t value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return value;
        }
    }
}

// Whether the mask on the line "<name>\t<hex>" of a status text holds the stop signal.
bool MaskHasStopSignal(const char* text, const char* name) {
    const char* line = std::strstr(text, name);
    if (line == nullptr) return false;
    line += std::strlen(name);
    while (*line == ' ' || *line == '\t') ++line;
    return ((ParseHexAt(line) >> (StopSignal() - 1)) & 1u) != 0;
}

}  // namespace

ThreadId CurrentThreadId() {
    return static_cast<ThreadId>(Gettid());
}

std::size_t ListThreads(ThreadId* ids, std::size_t capacity) {
    const long directory =
        RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/task"),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return 0;
    // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name
    alignas(8) char buffer[4096];
    std::size_t count = 0;
    bool failed = false;
    for (;;) {
        const long got =
            RawSyscall(SYS_getdents64, directory, reinterpret_cast<long>(buffer), sizeof buffer);
        if (got < 0) failed = true;
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            std::uint16_t recordLength = 0;
            std::memcpy(&recordLength, buffer + at + 16, sizeof recordLength);
            const char* name = buffer + at + 19;
            if (name[0] >= '0' && name[0] <= '9') {
                ThreadId id = 0;
                for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
                    id = id * 10 + static_cast<ThreadId>(*p - '0');
                }
                if (count < capacity) ids[count] = id;
                ++count;
            }
            if (recordLength == 0) break;
            at += recordLength;
        }
    }
    RawSyscall(SYS_close, directory);
    return failed ? 0 : count;
}

bool BeginThreadStops() {
    if (!MakeKeptStub()) return false;
    KernelSigaction action;
    action.handler = keptPages + PageSize();
    // Nothing else runs on a parked thread: every other signal is blocked in the handler.
    // The stop signal itself is not (SA_NODEFER): a thread still on its way out of an
    // earlier stop takes the next one at once, parking on top of the old handler, where
    // its context lies in the handler's code and needs no move; so a thread that has the
    // signal pending and blocked is one that blocks it of its own.
    action.flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER | kSaRestorer;
    action.restorer = keptPages + PageSize() + kRestorerOffset;
    action.mask = ~std::uint64_t{0} & ~(std::uint64_t{1} << (StopSignal() - 1));
    KernelSigaction previous;
    if (RawSyscall(kSysRtSigaction, StopSignal(), reinterpret_cast<long>(&action),
                   reinterpret_cast<long>(&previous), sizeof action.mask) != 0) {
        return false;
    }
    // Only the first disposition is the host's: later ones are ours, or the ignore we
    // leave behind.
    if (!previousActionKept) {
        previousAction = previous;
        previousActionKept = true;
    }
    __atomic_exchange_n(keptPages + kKeptPresent, std::uint8_t{1}, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&stopEpoch, 1u, __ATOMIC_SEQ_CST);  // odd: stopping
    return true;
}

StopRequest RequestThreadStop(std::size_t slot, ThreadId id) {
    Slot& record = slots[slot];
    __atomic_store_n(&record.state, std::uint32_t{kSlotFree}, __ATOMIC_RELEASE);
    __atomic_store_n(&record.context, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&record.epoch, __atomic_load_n(&stopEpoch, __ATOMIC_ACQUIRE),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&record.tid, static_cast<std::int32_t>(id), __ATOMIC_RELEASE);
    __atomic_store_n(&record.state, std::uint32_t{kSlotRequested}, __ATOMIC_SEQ_CST);
    const long sent =
        RawSyscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(id), StopSignal());
    if (sent == 0) return StopRequest::Sent;
    __atomic_store_n(&record.tid, 0, __ATOMIC_RELEASE);
    return sent == -ESRCH ? StopRequest::Gone : StopRequest::Refused;
}

StopState QueryThreadStop(std::size_t slot, std::uint64_t& ip) {
    Slot& record = slots[slot];
    if (__atomic_load_n(&record.state, __ATOMIC_ACQUIRE) == kSlotParked) {
        const ucontext_t* context = __atomic_load_n(&record.context, __ATOMIC_ACQUIRE);
        ip = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        return StopState::Stopped;
    }
    const auto tid = static_cast<std::uint64_t>(__atomic_load_n(&record.tid, __ATOMIC_ACQUIRE));
    char path[64];
    char text[4096];
    // "<tid> (<name>) <state> ...": the name may hold anything, so the state follows the
    // last ')'.
    TaskPath(path, sizeof path, tid, "stat");
    if (ReadProcFile(path, text, sizeof text) <= 0) return StopState::Gone;
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] == '\0') return StopState::NotYet;
    const char state = close[2];
    if (state == 'Z' || state == 'X') return StopState::Gone;
    if (state == 't' || state == 'T') {
        // Stopped by a tracer or by job control: "<nr> <args...> <sp> <pc>", or
        // "-1 <sp> <pc>" outside a system call; the program counter is last.
        TaskPath(path, sizeof path, tid, "syscall");
        if (ReadProcFile(path, text, sizeof text) <= 0) return StopState::NotYet;
        const char* last = std::strrchr(text, ' ');
        if (last == nullptr || std::strncmp(text, "running", 7) == 0) return StopState::NotYet;
        ip = ParseHexAt(last + 1);
        return StopState::HeldElsewhere;
    }
    // Blocked and still pending: it does not take it (the handler never blocks it).
    TaskPath(path, sizeof path, tid, "status");
    if (ReadProcFile(path, text, sizeof text) > 0 && MaskHasStopSignal(text, "SigPnd:") &&
        MaskHasStopSignal(text, "SigBlk:")) {
        return StopState::Unstoppable;
    }
    return StopState::NotYet;
}

bool MoveStoppedThread(std::size_t slot, std::uint64_t ip) {
    Slot& record = slots[slot];
    if (__atomic_load_n(&record.state, __ATOMIC_ACQUIRE) != kSlotParked) return false;
    ucontext_t* context = __atomic_load_n(&record.context, __ATOMIC_ACQUIRE);
    context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ip);
    return true;
}

void ResumeStoppedThreads(std::size_t count) {
    __atomic_add_fetch(&stopEpoch, 1u, __ATOMIC_SEQ_CST);  // even: every parked thread goes
    RawSyscall(SYS_futex, reinterpret_cast<long>(&stopEpoch), FUTEX_WAKE_PRIVATE, 0x7FFFFFFF);
    for (std::size_t i = 0; i < count && i < kMaxThreadStops; ++i) {
        __atomic_store_n(&slots[i].tid, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&slots[i].state, std::uint32_t{kSlotFree}, __ATOMIC_RELEASE);
    }
}

void EndThreadStops() {
    if ((__atomic_load_n(&stopEpoch, __ATOMIC_ACQUIRE) & 1u) != 0) {
        ResumeStoppedThreads(kMaxThreadStops);
    }
    // Ignoring the signal drops every instance still pending (a thread a tracer held
    // through the stop).
    KernelSigaction ignore;
    ignore.handler = reinterpret_cast<void*>(SIG_IGN);
    ignore.flags = kSaRestorer;
    ignore.restorer = keptPages + PageSize() + kRestorerOffset;
    RawSyscall(kSysRtSigaction, StopSignal(), reinterpret_cast<long>(&ignore), 0,
               sizeof ignore.mask);
    // No thread may be left in the module's park routine: the module may go next.
    __atomic_exchange_n(keptPages + kKeptPresent, std::uint8_t{0}, __ATOMIC_SEQ_CST);
    auto* inStub = reinterpret_cast<std::uint32_t*>(keptPages + kKeptCount);
    while (__atomic_load_n(inStub, __ATOMIC_SEQ_CST) != 0) RawSyscall(SYS_sched_yield);
    // The host's own handler goes back. Where it had none, the stub stays installed with
    // its flag down: an instance a tracer hands back later is absorbed instead of ending
    // the process, and a module loaded again finds the stub and reuses its pages.
    const void* hostHandler = previousAction.handler;
    if (hostHandler != reinterpret_cast<void*>(SIG_DFL) &&
        hostHandler != reinterpret_cast<void*>(SIG_IGN)) {
        RawSyscall(kSysRtSigaction, StopSignal(), reinterpret_cast<long>(&previousAction), 0,
                   sizeof previousAction.mask);
        return;
    }
    InstallIdleStub();
}

std::uint8_t* KeptProcessPages() {
    return MakeKeptStub() ? keptPages : nullptr;
}

}  // namespace kestrune::platform
