// Linux's side of the load-and-unload seam: dlopen and dlclose, /proc/self/maps, fork, a
// full pipe on standard output, a forked ptrace tracer that single-steps a host thread, and
// the allocator's bytes in use.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/ModuleLoader.h"

namespace kestrune::testing {

const UnloadFacts kUnloadFacts{
    .sdlLibrary = "libSDL2-2.0.so.0",
    .mixerLibrary = "libSDL2_mixer-2.0.so.0",
    .deviceStaysOpen = false,
    .audioLibrariesPinned = true,
    .stepsThroughSystemCalls = true,
};

ModuleHandle OpenModule() {
    return {dlopen(KESTRUNE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)};
}

std::string LoadError() {
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

bool CloseModule(ModuleHandle module) {
    return dlclose(module.system) == 0;
}

bool ModuleIsLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("Kestrune.so") != std::string::npos) return true;
    }
    return false;
}

void* ModuleExport(ModuleHandle module, const char* name) {
    return dlsym(module.system, name);
}

void* LoadedLibraryExport(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* address = dlsym(handle, name);
    // Only the reference taken here goes: the library stays for as long as its loader has it.
    dlclose(handle);
    return address;
}

bool LibraryIsLoaded(const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

std::size_t HeapBytesInUse() {
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void SetEnvironment(const char* name, const char* value) {
    setenv(name, value, 1);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

bool ReadAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

}  // namespace

ChildOutcome RunChild(int (*body)(), const char* /*childFlag*/, int limitMs) {
    ChildOutcome outcome;
    int output[2];
    if (pipe(output) != 0) return outcome;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) return outcome;
    if (child == 0) {
        close(output[0]);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        close(output[1]);
        std::exit(body());
    }
    close(output[1]);
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t got = 0; (got = read(output[0], buffer, sizeof buffer)) > 0;) {
            outcome.output.append(buffer, static_cast<std::size_t>(got));
        }
    });
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < limitMs && ended == 0; waited += 10) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) SleepMs(10);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    reader.join();
    close(output[0]);
    outcome.ended = ended == child && WIFEXITED(status);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

void LoadLibraryHoldingStandardOutput(const char* name, std::atomic<bool>& holding) {
    flockfile(stdout);
    holding = true;
    if (void* library = dlopen(name, RTLD_NOW)) dlclose(library);
    funlockfile(stdout);
}

// ---------------------------------------------------------------------------------------
// The parking gate: standard output into a pipe that is already full, so the console line
// a ChangeBGM writes waits in write() until the test drains the pipe
// ---------------------------------------------------------------------------------------

namespace {
int savedStdout = -1;
int gatePipe[2] = {-1, -1};
}  // namespace

void CloseParkingGate() {
    std::fflush(stdout);
    savedStdout = dup(STDOUT_FILENO);
    if (pipe(gatePipe) != 0) std::abort();
    const int flags = fcntl(gatePipe[1], F_GETFL);
    fcntl(gatePipe[1], F_SETFL, flags | O_NONBLOCK);
    const char block[4096] = {};
    while (write(gatePipe[1], block, sizeof block) > 0) {
    }
    fcntl(gatePipe[1], F_SETFL, flags);
    dup2(gatePipe[1], STDOUT_FILENO);
}

void OpenParkingGate() {
    std::thread drain([] {
        char buffer[4096];
        while (read(gatePipe[0], buffer, sizeof buffer) > 0) {
        }
    });
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(gatePipe[1]);
    drain.join();
    close(gatePipe[0]);
}

// ---------------------------------------------------------------------------------------
// The instruction holder: the host thread traps at the start of each round, and a forked
// tracer single-steps it from there
// ---------------------------------------------------------------------------------------

namespace {

// Tracer <-> test messages: one fixed-size record each way.
enum class TracerReply : std::int32_t {
    Attached,
    Held,
    Finished,
    Fault,
    Failed,
    Watching,   // the commit's thread is watched: it may start
    Parked,     // the released thread took the commit's stop (not sent: the normal case)
    NotAsked,   // the commit ended without asking the held thread to stop
    NotParked,  // it took the stop signal but did not park
};
struct TracerCommand {
    std::int32_t steps;  // < 0: quit
    std::uint64_t target;
};
struct TracerReport {
    TracerReply reply;
    std::int32_t steps;
    std::uint64_t rip;
    std::int32_t signal;
};

// The host thread and the tracer share one CPU: each step then passes between them on
// it, instead of waking the other across CPUs.
void PinToFirstAllowedCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

// A release command's `steps`: let the thread go into the commit the thread `target` runs.
constexpr std::int32_t kReleaseIntoCommit = 1;

bool IsRealTimeSignal(int signal) {
    return signal >= SIGRTMIN && signal <= SIGRTMAX;
}

// The released thread goes into a commit (in the tracer): the committing thread is
// watched at each of its system calls until it has sent the held thread a real-time
// signal (the hooking kit's stop) and is held right there, at that tgkill's exit, while
// the held thread takes the signal at the instruction it is held at and enters the kit's
// park (its futex wait; the kit has marked it parked just before). Only then does the
// commit go on, to find the thread already stopped, its context at the held instruction.
// Every wait here is for an event that is certain to come (or for the commit's thread to
// end), never for a time: the commit's own patience starts after its requests are sent,
// so no delay of this process's or the test's can run it out.
TracerReply ReleaseIntoCommit(pid_t held, pid_t committer, int reports) {
    if (ptrace(PTRACE_SEIZE, committer, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ptrace(PTRACE_INTERRUPT, committer, nullptr, nullptr) != 0) {
        return TracerReply::Failed;
    }
    constexpr int kSyscallStop = SIGTRAP | 0x80;
    int status = 0;
    int pass = 0;  // a signal of the committer's own, handed on
    bool asked = false;
    while (!asked) {
        if (waitpid(committer, &status, __WALL) != committer) return TracerReply::Failed;
        if (!WIFSTOPPED(status)) return TracerReply::NotAsked;  // it ended without asking
        pass = 0;
        if (status >> 16 == PTRACE_EVENT_STOP) {
            // The interrupt: from here on each of its system calls stops it, and it may go.
            const TracerReport watching{TracerReply::Watching, 0, 0, 0};
            WriteAll(reports, &watching, sizeof watching);
        } else if (WSTOPSIG(status) == kSyscallStop) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, committer, nullptr, &regs);
            // A tgkill's exit (rax holds its result, 0) to the held thread.
            asked = regs.orig_rax == SYS_tgkill && static_cast<pid_t>(regs.rsi) == held &&
                    IsRealTimeSignal(static_cast<int>(regs.rdx)) && regs.rax == 0;
        } else if (status >> 16 == 0) {
            pass = WSTOPSIG(status);
        }
        if (!asked) ptrace(PTRACE_SYSCALL, committer, nullptr, pass);
    }
    // The held thread, resumed, takes the pending signal before its next instruction: the
    // kernel reports it to the tracer first, and it is handed on.
    ptrace(PTRACE_SETOPTIONS, held, nullptr, PTRACE_O_TRACESYSGOOD);
    TracerReply outcome = TracerReply::Parked;
    for (int signal = 0;;) {
        ptrace(PTRACE_SYSCALL, held, nullptr, signal);
        signal = 0;
        if (waitpid(held, &status, __WALL) != held || !WIFSTOPPED(status)) _exit(15);
        if (WSTOPSIG(status) == kSyscallStop) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, held, nullptr, &regs);
            if (regs.orig_rax == SYS_futex) break;  // parked
            if (regs.orig_rax == SYS_rt_sigreturn) {
                outcome = TracerReply::NotParked;  // the handler left without parking
                break;
            }
        } else if (IsRealTimeSignal(WSTOPSIG(status))) {
            signal = WSTOPSIG(status);
        } else {
            outcome = TracerReply::Fault;
            break;
        }
    }
    if (outcome != TracerReply::Fault) ptrace(PTRACE_CONT, held, nullptr, nullptr);
    ptrace(PTRACE_DETACH, committer, nullptr, nullptr);
    return outcome;
}

// The tracer's side, in the forked child: only system calls from here on.
[[noreturn]] void RunTracer(pid_t tid, int commands, int reports) {
    PinToFirstAllowedCpu();
    const auto report = [&](TracerReply reply, int steps, std::uint64_t rip, int signal) {
        const TracerReport r{reply, steps, rip, signal};
        WriteAll(reports, &r, sizeof r);
    };
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        report(TracerReply::Failed, 0, 0, 0);
        _exit(10);
    }
    report(TracerReply::Attached, 0, 0, 0);  // the host thread may trap from now on
    const auto step = [&](user_regs_struct& regs, int& signal) {
        if (ptrace(PTRACE_SINGLESTEP, tid, nullptr, nullptr) != 0) return false;
        int status = 0;
        if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) return false;
        signal = WSTOPSIG(status);
        return ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0;
    };
    for (;;) {
        // The host thread's next stop: its trap at the start of a round, or a fault.
        int status = 0;
        if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) _exit(11);
        // A real-time signal (the hooking kit's stop) is handed on, as a debugger does:
        // the released thread handles it before it goes on.
        if (WSTOPSIG(status) >= SIGRTMIN && WSTOPSIG(status) <= SIGRTMAX) {
            ptrace(PTRACE_CONT, tid, nullptr, WSTOPSIG(status));
            continue;
        }
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        if (WSTOPSIG(status) != SIGTRAP) {
            report(TracerReply::Fault, 0, regs.rip, WSTOPSIG(status));
            _exit(12);
        }
        TracerCommand command{};
        if (!ReadAll(commands, &command, sizeof command) || command.steps < 0) {
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            _exit(0);
        }
        int signal = 0;
        bool ok = true;
        for (int i = 0; ok && i < 10000 && regs.rip != command.target; ++i) ok = step(regs, signal);
        const std::uint64_t entryRsp = regs.rsp;
        int taken = 0;
        for (; ok && taken < command.steps && regs.rsp <= entryRsp; ++taken) {
            ok = step(regs, signal) && signal == SIGTRAP;
        }
        if (!ok) {
            report(signal != SIGTRAP ? TracerReply::Fault : TracerReply::Failed, taken, regs.rip,
                   signal);
            _exit(13);
        }
        report(regs.rsp > entryRsp ? TracerReply::Finished : TracerReply::Held, taken, regs.rip, 0);
        // Released: the test answers once it has unloaded (or started to), or names the
        // thread that is about to commit, to release the held thread into that commit.
        TracerCommand release{};
        if (!ReadAll(commands, &release, sizeof release)) _exit(14);
        if (release.steps != kReleaseIntoCommit) {
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            continue;
        }
        const TracerReply outcome =
            ReleaseIntoCommit(tid, static_cast<pid_t>(release.target), reports);
        if (outcome == TracerReply::Parked) continue;
        regs = user_regs_struct{};
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        report(outcome, 0, regs.rip, 0);
        if (outcome == TracerReply::Fault) _exit(16);
        // Not asked, or not parked: it goes on as released, for the test to report (one
        // that did not park goes on already).
        if (outcome != TracerReply::NotParked) ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    }
}

std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

struct InstructionHolder {
    std::int64_t (*call)() = nullptr;
    std::atomic<pid_t> tid{0};
    std::atomic<int> round{0};  // the round to run; -1 ends the thread
    std::atomic<int> done{0};   // the last round finished
    std::atomic<std::int64_t> result{0};
    std::thread host;
    pid_t tracer = -1;
    int commands = -1;  // the test's ends of the two pipes
    int reports = -1;
};

namespace {

// The host thread: waits for a round, traps (so the tracer takes it from there), makes the
// call, and reports its result.
void HostCallerLoop(InstructionHolder* holder) {
    PinToFirstAllowedCpu();
    holder->tid = static_cast<pid_t>(syscall(SYS_gettid));
    int seen = 0;
    for (;;) {
        int next = holder->round.load();
        while (next == seen) {
            sched_yield();
            next = holder->round.load();
        }
        seen = next;
        __asm__ volatile("int3");  // also for the last round, where the tracer lets go
        if (next < 0) return;
        holder->result = holder->call();
        holder->done = seen;
    }
}

}  // namespace

// Whether this machine lets a child trace a thread of its parent (a sandbox may forbid
// ptrace altogether): 0, or the errno of the refusal. Asked of a thread that never traps,
// before any host thread is started, so a refusal cannot leave one trapping untraced.
int TracingRefusal() {
    const pid_t parent = getpid();
    const pid_t probe = fork();
    if (probe < 0) return errno;
    if (probe == 0) {
        const int seized = ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0 ? 0 : errno;
        if (seized == 0) ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
        _exit(seized);
    }
    int status = 0;
    if (waitpid(probe, &status, 0) != probe || !WIFEXITED(status)) return ECHILD;
    return WEXITSTATUS(status);
}

InstructionHolder* StartInstructionHolder(std::int64_t (*call)(), std::string& failure) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    if (const int refusal = TracingRefusal(); refusal != 0) {
        failure = std::string(kTracingRefused) + ": " + std::strerror(refusal);
        return nullptr;
    }
    auto* holder = new InstructionHolder;
    holder->call = call;
    holder->host = std::thread(HostCallerLoop, holder);
    while (holder->tid.load() == 0) SleepMs(1);

    int commands[2];
    int reports[2];
    if (pipe(commands) != 0 || pipe(reports) != 0) std::abort();
    holder->tracer = fork();
    if (holder->tracer < 0) std::abort();
    if (holder->tracer == 0) RunTracer(holder->tid.load(), commands[0], reports[1]);
    close(commands[0]);
    close(reports[1]);
    holder->commands = commands[1];
    holder->reports = reports[0];
    TracerReport attached{};
    if (!ReadAll(holder->reports, &attached, sizeof attached) ||
        attached.reply != TracerReply::Attached) {
        failure = "the tracer could not attach to the host thread (ptrace refused?)";
    }
    return holder;
}

HeldCall HoldCall(InstructionHolder& holder, const void* target, int steps) {
    HeldCall held;
    const TracerCommand command{steps, reinterpret_cast<std::uint64_t>(target)};
    if (!WriteAll(holder.commands, &command, sizeof command)) {
        held.failure = "the tracer stopped";
        return held;
    }
    holder.round = steps + 1;
    TracerReport report{};
    if (!ReadAll(holder.reports, &report, sizeof report)) {
        held.failure = "the tracer stopped";
        return held;
    }
    held.rip = report.rip;
    if (report.reply != TracerReply::Held && report.reply != TracerReply::Finished) {
        held.failure = "fault " + std::to_string(report.signal) + " at " + Hex(report.rip);
    }
    held.returned = report.reply == TracerReply::Finished;
    return held;
}

namespace {

std::string TracerMessage(const TracerReport& report) {
    switch (report.reply) {
        case TracerReply::NotAsked:
            return "the commit ended without asking the held thread to stop";
        case TracerReply::NotParked:
            return "the held thread took the commit's stop signal but did not stop";
        case TracerReply::Fault:
            return "the released thread faulted (signal " + std::to_string(report.signal) +
                   ") at " + Hex(report.rip);
        default:
            return "the tracer failed (reply " + std::to_string(static_cast<int>(report.reply)) +
                   ")";
    }
}

// The released thread finishes its call, or the tracer says why not.
FinishedCall AwaitFinishedCall(InstructionHolder& holder) {
    FinishedCall finished;
    while (holder.done.load() != holder.round.load()) {
        pollfd fault{holder.reports, POLLIN, 0};
        if (poll(&fault, 1, 1) > 0) {
            TracerReport report{};
            if (!ReadAll(holder.reports, &report, sizeof report)) {
                finished.failure = "the tracer stopped";
            } else {
                finished.failure = TracerMessage(report);
            }
            return finished;
        }
    }
    finished.result = holder.result.load();
    return finished;
}

}  // namespace

FinishedCall ReleaseCall(InstructionHolder& holder) {
    const TracerCommand release{0, 0};
    if (!WriteAll(holder.commands, &release, sizeof release)) return {"the tracer stopped", 0};
    return AwaitFinishedCall(holder);
}

FinishedCall ReleaseCallIntoCommit(InstructionHolder& holder, void (*commit)()) {
    std::atomic<pid_t> committer{0};
    std::atomic<bool> go{false};
    std::thread thread([&] {
        committer = static_cast<pid_t>(syscall(SYS_gettid));
        while (!go.load()) sched_yield();
        commit();
    });
    while (committer.load() == 0) sched_yield();
    const TracerCommand release{kReleaseIntoCommit, static_cast<std::uint64_t>(committer.load())};
    TracerReport watching{};
    FinishedCall finished;
    if (!WriteAll(holder.commands, &release, sizeof release) ||
        !ReadAll(holder.reports, &watching, sizeof watching)) {
        finished.failure = "the tracer stopped";
    } else if (watching.reply != TracerReply::Watching) {
        finished.failure = TracerMessage(watching);
    }
    // The commit runs in any case, so that the thread can be joined; where the tracer does
    // not watch it, the held thread stays held and the commit cannot stop it.
    go = true;
    if (finished.failure.empty()) finished = AwaitFinishedCall(holder);
    thread.join();
    return finished;
}

std::string StopInstructionHolder(InstructionHolder* holder) {
    const TracerCommand quit{-1, 0};
    WriteAll(holder->commands, &quit, sizeof quit);
    holder->round = -1;
    int status = 0;
    waitpid(holder->tracer, &status, 0);
    holder->host.join();
    close(holder->commands);
    close(holder->reports);
    delete holder;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "tracer status " + std::to_string(status);
}

}  // namespace kestrune::testing
