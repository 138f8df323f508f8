// Unloading the module from a host that goes on: Kestrune.so is loaded into this process,
// whose own image holds the host's four functions (the simulated host's machine code, with
// the bytes the signatures look for), hooks them in Init, and is unloaded while host
// threads keep calling all four. Nothing may crash, every host call must still run the
// host's own function, the functions must be unhooked afterwards (their first bytes as
// before), the module's code must be gone, and loading it again must work.

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hookkit/Relocator.h"
#include "support/TestAudio.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

#define HOST_ABI __attribute__((ms_abi))

// The host's records, as the simulated host lays them out.
struct CueRecord {
    const char* cueName;
};
struct SettingsRecord {
    std::int8_t masterLevel;
    std::int8_t pad;
    std::int8_t musicLevel;
    std::int8_t flags;
};
struct SettingsHolder {
    void* vtable;
    SettingsRecord* record;
};

std::atomic<long> changeBgmBodies{0};
std::atomic<long> loadSettingsBodies{0};

}  // namespace

// The host's machine code (sim/HostFunctions.S) and the bodies it calls.
extern "C" {
HOST_ABI void HostChangeBGM(void* soundManager, std::int32_t sequence, const CueRecord* cue);
HOST_ABI std::int32_t HostLoadAudioSettings(SettingsHolder* holder);
HOST_ABI std::int32_t HostOnResume();
HOST_ABI std::int32_t HostOnSilence();
extern std::uint8_t gAppliedMasterLevel;

HOST_ABI void SimChangeBGMBody(void*, std::int64_t, const CueRecord*) {
    changeBgmBodies.fetch_add(1, std::memory_order_relaxed);
}
HOST_ABI std::int32_t SimLoadAudioSettingsBody(SettingsHolder*, std::int32_t) {
    return static_cast<std::int32_t>(1000 +
                                     loadSettingsBodies.fetch_add(1, std::memory_order_relaxed));
}
}

namespace {

constexpr std::int32_t kResumeToken = 0x70A72BA5;
constexpr std::size_t kPrologueBytes = 16;

struct HostFunction {
    const char* name;
    const void* address;
};

std::vector<HostFunction> HostFunctions() {
    return {{"ChangeBGM", reinterpret_cast<const void*>(&HostChangeBGM)},
            {"LoadAudioSettings", reinterpret_cast<const void*>(&HostLoadAudioSettings)},
            {"OnResume", reinterpret_cast<const void*>(&HostOnResume)},
            {"OnSilence", reinterpret_cast<const void*>(&HostOnSilence)}};
}

std::vector<std::string> Prologues() {
    std::vector<std::string> bytes;
    for (const HostFunction& function : HostFunctions()) {
        bytes.emplace_back(static_cast<const char*>(function.address), kPrologueBytes);
    }
    return bytes;
}

bool ModuleMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("Kestrune.so") != std::string::npos) return true;
    }
    return false;
}

// The module as the mod loader drives it.
struct LoadedModule {
    void* handle = nullptr;
    void (*init)() = nullptr;
    void (*onFrame)() = nullptr;

    bool Load() {
        handle = SDL_LoadObject(KESTRUNE_MODULE_PATH);
        if (handle == nullptr) return false;
        init = reinterpret_cast<void (*)()>(SDL_LoadFunction(handle, "Init"));
        onFrame = reinterpret_cast<void (*)()>(SDL_LoadFunction(handle, "OnFrame"));
        return init != nullptr && onFrame != nullptr;
    }
    void Unload() {
        SDL_UnloadObject(handle);
        handle = nullptr;
    }
};

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_FALSE(ModuleMapped());
        fs::create_directory("Resources");
        kestrune::testing::WriteWav("Resources/Stage1.wav", 4410);
        original_ = Prologues();
    }

    void ExpectUnhooked() {
        EXPECT_FALSE(ModuleMapped()) << "the module's code is still mapped";
        const std::vector<std::string> now = Prologues();
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i], original_[i]) << HostFunctions()[i].name << " is still patched";
        }
        // The host's functions run as they are, with no module to print.
        CaptureStdout();
        const long before = changeBgmBodies.load();
        CueRecord cue{"Stage1"};
        HostChangeBGM(nullptr, 1, &cue);
        SettingsRecord record{};
        SettingsHolder holder{nullptr, &record};
        EXPECT_GE(HostLoadAudioSettings(&holder), 1000);
        EXPECT_EQ(HostOnResume(), kResumeToken);
        HostOnSilence();
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(changeBgmBodies.load(), before + 1);
    }

    kestrune::testing::ScopedWorkingFolder folder_;
    std::vector<std::string> original_;
};

TEST_F(UnloadTest, UnloadWhileHostThreadsCallTheHookedFunctions) {
    LoadedModule module;
    ASSERT_TRUE(module.Load()) << SDL_GetError();
    CaptureStdout();
    module.init();
    CueRecord stage1{"Stage1"};
    HostChangeBGM(nullptr, 1, &stage1);
    const std::string startUp = GetCapturedStdout();
    ASSERT_NE(startUp.find("PLAYING DYNAMIC MUSIC - Stage1\n"), std::string::npos) << startUp;
    ASSERT_NE(Prologues(), original_) << "Init hooked nothing";

    std::atomic<bool> stop{false};
    std::atomic<long> changeBgmCalls{0};
    std::atomic<long> wrongResults{0};
    const long bodiesBefore = changeBgmBodies.load();
    std::vector<std::thread> host;
    host.emplace_back([&] {
        const char* const cues[] = {"Stage1", "Nothing", "stage_jingle"};
        for (long i = 0; !stop.load(); ++i) {
            CueRecord cue{cues[i % 3]};
            HostChangeBGM(nullptr, static_cast<std::int32_t>(i), &cue);
            changeBgmCalls.fetch_add(1);
        }
    });
    host.emplace_back([&] {
        SettingsRecord record{100, 0, 100, 0};
        SettingsHolder holder{nullptr, &record};
        while (!stop.load()) {
            if (HostLoadAudioSettings(&holder) < 1000) wrongResults.fetch_add(1);
        }
    });
    host.emplace_back([&] {
        while (!stop.load()) {
            if (HostOnResume() != kResumeToken) wrongResults.fetch_add(1);
        }
    });
    host.emplace_back([&] {
        std::int32_t previous = 0;
        while (!stop.load()) {
            const std::int32_t count = HostOnSilence();
            if (count <= previous) wrongResults.fetch_add(1);
            previous = count;
        }
    });

    CaptureStdout();
    for (int frame = 0; frame < 20; ++frame) {
        module.onFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    module.Unload();
    // The host goes on calling after the module is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& thread : host) thread.join();
    GetCapturedStdout();

    EXPECT_EQ(wrongResults.load(), 0) << "a host caller got another result than its function's";
    EXPECT_EQ(changeBgmBodies.load() - bodiesBefore, changeBgmCalls.load())
        << "every ChangeBGM call ran the host's own function";
    EXPECT_GT(changeBgmCalls.load(), 0);
    ExpectUnhooked();
}

TEST_F(UnloadTest, LoadingAgainHooksAndPlaysAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LoadedModule module;
        ASSERT_TRUE(module.Load()) << SDL_GetError();
        CaptureStdout();
        module.init();
        CueRecord stage1{"Stage1"};
        HostChangeBGM(nullptr, 1, &stage1);
        module.onFrame();
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("DYNAMIC MUSIC SONG LOADED - Stage1.wav\n"), std::string::npos) << out;
        EXPECT_NE(out.find("PLAYING DYNAMIC MUSIC - Stage1\n"), std::string::npos) << out;
        module.Unload();
        ExpectUnhooked();
    }
}

// ---------------------------------------------------------------------------------------
// Threads inside the hooks' work: the in-flight count of a hook's kept entry, read from its
// data page (the patch at the host function jumps to the entry; the data lies a page below)
// ---------------------------------------------------------------------------------------

struct KeptEntry {
    const std::uint8_t* entry = nullptr;
    const std::uint64_t* inFlight = nullptr;
    const std::uint8_t* present = nullptr;

    std::uint64_t Count() const { return __atomic_load_n(inFlight, __ATOMIC_SEQ_CST); }
    bool Present() const { return __atomic_load_n(present, __ATOMIC_SEQ_CST) != 0; }
};

KeptEntry EntryOf(const void* hostFunction) {
    const auto* code = static_cast<const std::uint8_t*>(hostFunction);
    KeptEntry kept;
    if (code[0] != 0xE9) return kept;  // not patched
    std::int32_t relative = 0;
    std::memcpy(&relative, code + 1, sizeof relative);
    kept.entry = code + 5 + relative;
    const std::uint8_t* data = kept.entry - sysconf(_SC_PAGESIZE);
    kept.inFlight = reinterpret_cast<const std::uint64_t*>(
        data + kestrune::hookkit::detail::kWorkInFlightOffset);
    kept.present = data + kestrune::hookkit::detail::kWorkPresentOffset;
    return kept;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The gate for process exit: the audio device's lock, held by the test for ever. A
// ChangeBGM with a cue that has a song starts it on the device, so the host thread stops
// inside the module's work there. SDL_mixer does not say which device it opened: every id
// it may have is locked (an id that names no device is passed over).
constexpr SDL_AudioDeviceID kMaxDeviceId = 32;
void LockAudioDevices() {
    for (SDL_AudioDeviceID id = 1; id <= kMaxDeviceId; ++id) SDL_LockAudioDevice(id);
}
// A gate inside the work that the unload itself never needs: standard output into a pipe
// that is already full, so the console line a ChangeBGM writes waits in write() until the
// test drains the pipe.
class StdoutGate {
public:
    void Close() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        ASSERT_EQ(pipe(pipe_), 0);
        const int flags = fcntl(pipe_[1], F_GETFL);
        fcntl(pipe_[1], F_SETFL, flags | O_NONBLOCK);
        const char block[4096] = {};
        while (write(pipe_[1], block, sizeof block) > 0) {
        }
        fcntl(pipe_[1], F_SETFL, flags);
        dup2(pipe_[1], STDOUT_FILENO);
    }
    void Open() {
        std::thread drain([this] {
            char buffer[4096];
            while (read(pipe_[0], buffer, sizeof buffer) > 0) {
            }
        });
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[1]);
        drain.join();
        close(pipe_[0]);
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

TEST_F(UnloadTest, UnloadWaitsForAThreadParkedInsideTheWorkAndEndsWhenItLeaves) {
    LoadedModule module;
    ASSERT_TRUE(module.Load()) << SDL_GetError();
    CaptureStdout();
    module.init();
    GetCapturedStdout();
    const KeptEntry changeBgm = EntryOf(reinterpret_cast<const void*>(&HostChangeBGM));
    ASSERT_NE(changeBgm.entry, nullptr) << "Init hooked nothing";
    const long bodiesBefore = changeBgmBodies.load();

    StdoutGate gate;
    gate.Close();
    std::thread host([] {
        CueRecord cue{"Stage1"};
        HostChangeBGM(nullptr, 1, &cue);
    });
    while (changeBgm.Count() == 0) SleepMs(1);

    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        module.Unload();
        unloaded = true;
    });
    // The flag is down: the unload is in its wait now, or (were it wrong) going on to free
    // the songs, close the device and unmap the module, which takes it well under a second.
    while (changeBgm.Present()) SleepMs(1);
    SleepMs(1000);
    const bool unloadedWhileParked = unloaded.load();
    const std::uint64_t countWhileParked = changeBgm.Count();

    gate.Open();
    host.join();
    unloader.join();
    EXPECT_FALSE(unloadedWhileParked) << "the unload returned while a thread was inside the work";
    EXPECT_EQ(countWhileParked, 1u);
    EXPECT_TRUE(unloaded.load());
    EXPECT_EQ(changeBgm.Count(), 0u);
    EXPECT_EQ(changeBgmBodies.load(), bodiesBefore + 1) << "the host's own ChangeBGM ran";
    ExpectUnhooked();
}

// At process exit nothing waits: not for a thread inside the work (blocked there for ever
// here), nor for the device it holds. The process is a child, so a hang shows as a kill.
TEST_F(UnloadTest, ExitWithAThreadBlockedForEverInsideTheWorkStillEnds) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LoadedModule module;
        if (!module.Load()) _exit(3);
        module.init();
        const KeptEntry changeBgm = EntryOf(reinterpret_cast<const void*>(&HostChangeBGM));
        if (changeBgm.entry == nullptr) _exit(4);
        LockAudioDevices();  // never given back
        std::thread([] {
            CueRecord cue{"Stage1"};
            HostChangeBGM(nullptr, 1, &cue);
        }).detach();
        while (changeBgm.Count() == 0) SleepMs(1);
        std::exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 60000 && ended == 0; waited += 10) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) SleepMs(10);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "exit() did not end the process in a minute: a release step waited";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------
// Unload at every instruction of every hook's path: a forked tracer holds a host thread
// at each instruction in turn, from the host function's first byte until it returns, and
// the test unloads the module while it is held there
// ---------------------------------------------------------------------------------------

// What the host thread calls, and what its caller must get back.
struct TracedFunction {
    const char* name;
    const void* address;
    std::int64_t (*call)();
    bool (*resultIsHosts)(std::int64_t result);
};

std::int64_t CallChangeBGM() {
    // A cue without a song, and short: each instruction of the path is a round of its own.
    static CueRecord cue{"Q"};
    HostChangeBGM(nullptr, 7, &cue);
    return 0;
}
std::int64_t CallLoadAudioSettings() {
    static SettingsRecord record{100, 0, 100, 0};
    static SettingsHolder holder{nullptr, &record};
    return HostLoadAudioSettings(&holder);
}
std::int64_t CallOnResume() {
    return HostOnResume();
}
std::int64_t CallOnSilence() {
    return HostOnSilence();
}

const TracedFunction kTracedFunctions[] = {
    {"ChangeBGM", reinterpret_cast<const void*>(&HostChangeBGM), CallChangeBGM,
     [](std::int64_t) { return true; }},
    {"LoadAudioSettings", reinterpret_cast<const void*>(&HostLoadAudioSettings),
     CallLoadAudioSettings, [](std::int64_t r) { return r >= 1000; }},
    {"OnResume", reinterpret_cast<const void*>(&HostOnResume), CallOnResume,
     [](std::int64_t r) { return r == kResumeToken; }},
    {"OnSilence", reinterpret_cast<const void*>(&HostOnSilence), CallOnSilence,
     [](std::int64_t r) { return r > 0; }},
};

// The host thread: waits for a round, traps (so the tracer takes it from there), makes the
// call, and reports its result.
struct HostCaller {
    std::atomic<pid_t> tid{0};
    std::atomic<int> round{0};  // the round to run; -1 ends the thread
    std::atomic<int> done{0};   // the last round finished
    std::atomic<std::int64_t> result{0};
    std::int64_t (*call)() = nullptr;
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

void HostCallerLoop(HostCaller* caller) {
    PinToFirstAllowedCpu();
    caller->tid = static_cast<pid_t>(syscall(SYS_gettid));
    int seen = 0;
    for (;;) {
        int next = caller->round.load();
        while (next == seen) {
            sched_yield();
            next = caller->round.load();
        }
        seen = next;
        __asm__ volatile("int3");  // also for the last round, where the tracer lets go
        if (next < 0) return;
        caller->result = caller->call();
        caller->done = seen;
    }
}

// Tracer <-> test messages: one fixed-size record each way.
enum class TracerReply : std::int32_t { Attached, Held, Finished, Fault, Failed };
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
        // Released: the test answers once it has unloaded (or started to).
        TracerCommand release{};
        if (!ReadAll(commands, &release, sizeof release)) _exit(14);
        ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    }
}

class UnloadAtEveryInstruction : public UnloadTest,
                                 public ::testing::WithParamInterface<TracedFunction> {};

TEST_P(UnloadAtEveryInstruction, UnloadsAtOnceOutsideTheWorkAndAfterItInside) {
#if defined(__SANITIZE_ADDRESS__)
    // Each step is a round trip to the tracer, and the instrumented path is a few times
    // longer: the plain build runs this, the sanitizer build the rest.
    GTEST_SKIP() << "not single-stepped in a sanitizer build";
#endif
    const TracedFunction& function = GetParam();
    // Without an audio device the path is the module's own code, and each round is short.
    SDL_setenv("SDL_AUDIODRIVER", "kestrune-none", 1);
    fs::remove("Resources/Stage1.wav");
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

    HostCaller caller;
    caller.call = function.call;
    std::thread host(HostCallerLoop, &caller);
    while (caller.tid.load() == 0) SleepMs(1);

    int commands[2];
    int reports[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(reports), 0);
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) RunTracer(caller.tid.load(), commands[0], reports[1]);
    close(commands[0]);
    close(reports[1]);
    TracerReport attached{};
    ASSERT_TRUE(ReadAll(reports[0], &attached, sizeof attached));
    ASSERT_EQ(attached.reply, TracerReply::Attached)
        << "the tracer could not attach to the host thread (ptrace refused?)";

    int inside = 0;
    int outside = 0;
    bool finished = false;
    for (int steps = 0; !finished && !HasFatalFailure(); ++steps) {
        SCOPED_TRACE(steps);
        LoadedModule module;
        ASSERT_TRUE(module.Load()) << SDL_GetError();
        CaptureStdout();
        module.init();
        const KeptEntry kept = EntryOf(function.address);
        ASSERT_NE(kept.entry, nullptr) << "Init did not hook " << function.name;

        const TracerCommand command{steps, reinterpret_cast<std::uint64_t>(function.address)};
        ASSERT_TRUE(WriteAll(commands[1], &command, sizeof command));
        const int round = steps + 1;
        caller.round = round;
        TracerReport report{};
        ASSERT_TRUE(ReadAll(reports[0], &report, sizeof report)) << "the tracer stopped";
        ASSERT_TRUE(report.reply == TracerReply::Held || report.reply == TracerReply::Finished)
            << "fault " << report.signal << " at 0x" << std::hex << report.rip;
        finished = report.reply == TracerReply::Finished;
        const bool counted = kept.Count() != 0;
        (counted ? inside : outside) += 1;

        std::atomic<bool> unloaded{false};
        std::thread unloader([&] {
            module.Unload();
            unloaded = true;
        });
        if (counted) {
            while (kept.Present()) SleepMs(1);
            SleepMs(2);
            EXPECT_FALSE(unloaded.load())
                << "unloaded while held inside the work at 0x" << std::hex << report.rip;
        } else {
            // Nothing of the module's is running: the unload may not wait for this thread.
            for (int waited = 0; !unloaded.load() && waited < 30000; ++waited) SleepMs(1);
            EXPECT_TRUE(unloaded.load()) << "the unload waited for a thread outside the work, at 0x"
                                         << std::hex << report.rip;
        }
        const TracerCommand release{0, 0};
        ASSERT_TRUE(WriteAll(commands[1], &release, sizeof release));
        // The released thread finishes its call, or faults (the tracer sees it and says so).
        while (caller.done.load() != round) {
            pollfd fault{reports[0], POLLIN, 0};
            if (poll(&fault, 1, 1) > 0) {
                ReadAll(reports[0], &report, sizeof report);
                FAIL() << "the released thread faulted (signal " << report.signal << ") at 0x"
                       << std::hex << report.rip << ", held at step " << std::dec << steps;
            }
        }
        unloader.join();
        GetCapturedStdout();
        EXPECT_TRUE(function.resultIsHosts(caller.result.load()))
            << "the host's caller got " << caller.result.load() << " at step " << steps;
    }

    const TracerCommand quit{-1, 0};
    WriteAll(commands[1], &quit, sizeof quit);
    caller.round = -1;
    int status = 0;
    waitpid(tracer, &status, 0);
    host.join();
    close(commands[1]);
    close(reports[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tracer status " << status;
    EXPECT_GT(inside, 0) << "no instruction was inside the work";
    EXPECT_GT(outside, 0);
    std::printf("%s: %d instructions, %d inside the counted work\n", function.name,
                inside + outside, inside);
}

INSTANTIATE_TEST_SUITE_P(Hooks, UnloadAtEveryInstruction, ::testing::ValuesIn(kTracedFunctions),
                         [](const ::testing::TestParamInfo<TracedFunction>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
