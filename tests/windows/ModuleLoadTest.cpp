// Kestrune.dll in a Windows process, loaded and unloaded the way the mod loader does it.
// This program's own image holds the host's four functions (the simulated host's machine
// code, with the bytes the signatures look for), so the module's load-time resolution
// finds them and Init hooks them for real.
//
// What Windows changes against the Linux unload: the detach runs under the loader lock,
// so the audio device is left open and silent, SDL2.dll and SDL2_mixer.dll stay loaded
// (pinned) for the audio thread, and FreeLibrary must still return. This program imports
// no SDL library itself: a library that is still loaded after FreeLibrary is loaded
// because the module pinned it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hookkit/Relocator.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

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

// The host's machine code (sim/HostFunctions.S) and the bodies it calls. The Windows x64
// convention is this compiler's own.
extern "C" {
void HostChangeBGM(void* soundManager, std::int32_t sequence, const CueRecord* cue);
std::int32_t HostLoadAudioSettings(SettingsHolder* holder);
std::int32_t HostOnResume();
std::int32_t HostOnSilence();

void SimChangeBGMBody(void*, std::int64_t, const CueRecord*) {
    changeBgmBodies.fetch_add(1, std::memory_order_relaxed);
}
std::int32_t SimLoadAudioSettingsBody(SettingsHolder*, std::int32_t) {
    return static_cast<std::int32_t>(1000 +
                                     loadSettingsBodies.fetch_add(1, std::memory_order_relaxed));
}
}

namespace {

constexpr std::int32_t kResumeToken = 0x70A72BA5;
constexpr std::size_t kPrologueBytes = 16;
constexpr DWORD kFreeLibraryLimitMs = 20000;
constexpr DWORD kExitLimitMs = 30000;
constexpr const char* kExitChildMode = "--exit-with-module-loaded";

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

// 0x and lower-case hexadecimal, as the module prints an address.
std::string HexAddress(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

fs::path OwnFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path();
}

// The module as the build left it, found from this program's folder.
fs::path ModulePath() {
    return (OwnFolder() / fs::path(KESTRUNE_MODULE_FROM_TEST)).lexically_normal();
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// SDL_mixer as the module left it, reached through the loaded DLL only.
struct Mixer {
    HMODULE dll = GetModuleHandleW(L"SDL2_mixer.dll");

    bool DeviceOpen() const {
        auto query = Export<int (*)(int*, std::uint16_t*, int*)>(dll, "Mix_QuerySpec");
        return query != nullptr && query(nullptr, nullptr, nullptr) != 0;
    }
    int ChannelsPlaying() const {
        auto playing = Export<int (*)(int)>(dll, "Mix_Playing");
        return playing != nullptr ? playing(-1) : -1;
    }
};

// A mono 16-bit 44.1 kHz WAV of a quiet tone.
void WriteWav(const fs::path& path, std::uint32_t frames) {
    auto put32 = [](std::ofstream& out, std::uint32_t v) {
        out.write(reinterpret_cast<const char*>(&v), 4);
    };
    auto put16 = [](std::ofstream& out, std::uint16_t v) {
        out.write(reinterpret_cast<const char*>(&v), 2);
    };
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t dataBytes = frames * 2;
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, 44100);
    put32(out, 44100 * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        put16(out, static_cast<std::uint16_t>((i / 50) % 2 == 0 ? 800 : -800));
    }
}

// A fresh working folder holding Resources\Stage1.wav, for the fixture's life.
class SongFolder {
public:
    SongFolder() : previous_(fs::current_path()) {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("kestrune-module-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_ / "Resources");
        WriteWav(path_ / "Resources" / "Stage1.wav", 44100);
        fs::current_path(path_);
    }
    ~SongFolder() {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    SongFolder(const SongFolder&) = delete;
    SongFolder& operator=(const SongFolder&) = delete;

private:
    fs::path previous_;
    fs::path path_;
};

// The module as the mod loader drives it: loaded from its own folder, Init once, OnFrame
// per frame.
struct LoadedModule {
    HMODULE handle = nullptr;
    void (*init)() = nullptr;
    void (*onFrame)() = nullptr;

    bool Load() {
        // Its imports (SDL2.dll, SDL2_mixer.dll) are found beside it, as in a mod folder.
        handle = LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (handle == nullptr) return false;
        init = Export<void (*)()>(handle, "Init");
        onFrame = Export<void (*)()>(handle, "OnFrame");
        return init != nullptr && onFrame != nullptr;
    }
};

// FreeLibrary on a thread of its own, waited for a bounded time: an unload that blocks
// fails the test instead of hanging it. A blocked loader lock would also block this
// process's exit, so it is ended at once then.
BOOL FreeLibraryOrEnd(HMODULE module) {
    struct Call {
        HMODULE module;
        BOOL result;
    } call{module, FALSE};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* c = static_cast<Call*>(context);
            c->result = FreeLibrary(c->module);
            return 0;
        },
        &call, 0, nullptr);
    if (thread == nullptr) return FALSE;
    if (WaitForSingleObject(thread, kFreeLibraryLimitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "FreeLibrary(Kestrune.dll) did not return within %lu ms\n",
                     static_cast<unsigned long>(kFreeLibraryLimitMs));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
    return call.result;
}

class ModuleLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableW(L"SDL_AUDIODRIVER", L"dummy");
        ASSERT_TRUE(fs::exists(ModulePath())) << ModulePath();
        ASSERT_EQ(GetModuleHandleW(L"Kestrune.dll"), nullptr);
        original_ = Prologues();
    }

    // Loads the module, runs Init and switches to Stage1, which then plays.
    void LoadAndPlay(LoadedModule& module) {
        CaptureStdout();
        const bool loaded = module.Load();
        const std::string atLoad = GetCapturedStdout();
        ASSERT_TRUE(loaded) << "LoadLibrary failed with error " << GetLastError();
        // The static initialisers ran while the system attached the module: they resolved
        // the hook targets in this program's image. Only Init patches them.
        EXPECT_NE(atLoad.find("[Signature] sig_ChangeBGM received: " +
                              HexAddress(reinterpret_cast<const void*>(&HostChangeBGM)) + "\n"),
                  std::string::npos)
            << atLoad;
        EXPECT_EQ(Prologues(), original_) << "the module hooked at load, before Init";
        CaptureStdout();
        module.init();
        CueRecord stage1{"Stage1"};
        const long bodiesBefore = changeBgmBodies.load();
        HostChangeBGM(nullptr, 1, &stage1);
        module.onFrame();
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("DYNAMIC MUSIC SONG LOADED - Stage1.wav\n"), std::string::npos) << out;
        EXPECT_NE(out.find("PLAYING DYNAMIC MUSIC - Stage1\n"), std::string::npos) << out;
        EXPECT_EQ(changeBgmBodies.load(), bodiesBefore + 1) << "the host's own ChangeBGM ran";
        const std::vector<std::string> hooked = Prologues();
        for (std::size_t i = 0; i < hooked.size(); ++i) {
            EXPECT_NE(hooked[i], original_[i]) << HostFunctions()[i].name << " was not hooked";
        }
        EXPECT_TRUE(Mixer{}.DeviceOpen());
        EXPECT_EQ(Mixer{}.ChannelsPlaying(), 1);
    }

    // After FreeLibrary: the code is gone, the host functions are as they were and run
    // alone, and the audio device is open, silent and still mapped.
    void ExpectUnloaded() {
        EXPECT_EQ(GetModuleHandleW(L"Kestrune.dll"), nullptr) << "the module is still loaded";
        const std::vector<std::string> now = Prologues();
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i], original_[i]) << HostFunctions()[i].name << " is still patched";
        }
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

        EXPECT_NE(GetModuleHandleW(L"SDL2.dll"), nullptr) << "SDL2.dll was not kept loaded";
        ASSERT_NE(GetModuleHandleW(L"SDL2_mixer.dll"), nullptr)
            << "SDL2_mixer.dll was not kept loaded";
        EXPECT_TRUE(Mixer{}.DeviceOpen()) << "the device was closed under the loader lock";
        EXPECT_EQ(Mixer{}.ChannelsPlaying(), 0) << "the layer still plays after unload";
    }

    SongFolder folder_;
    std::vector<std::string> original_;
};

TEST_F(ModuleLoadTest, FreeLibraryDetachesTheHooksAndLeavesTheDeviceOpenAndSilent) {
    LoadedModule module;
    LoadAndPlay(module);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(FreeLibraryOrEnd(module.handle));
    ExpectUnloaded();
}

TEST_F(ModuleLoadTest, LoadingAgainHooksAndPlaysAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LoadedModule module;
        LoadAndPlay(module);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(FreeLibraryOrEnd(module.handle));
        ExpectUnloaded();
    }
}

TEST_F(ModuleLoadTest, FreeLibraryWhileHostThreadsCallTheHookedFunctions) {
    LoadedModule module;
    LoadAndPlay(module);
    ASSERT_FALSE(HasFatalFailure());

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

    CaptureStdout();
    for (int frame = 0; frame < 20; ++frame) {
        module.onFrame();
        Sleep(2);
    }
    EXPECT_TRUE(FreeLibraryOrEnd(module.handle));
    // The host goes on calling after the module is gone.
    Sleep(50);
    stop = true;
    for (std::thread& thread : host) thread.join();
    GetCapturedStdout();

    EXPECT_EQ(wrongResults.load(), 0) << "a host caller got another result than its function's";
    EXPECT_EQ(changeBgmBodies.load() - bodiesBefore, changeBgmCalls.load())
        << "every ChangeBGM call ran the host's own function";
    EXPECT_GT(changeBgmCalls.load(), 0);
    ExpectUnloaded();
}

// The child's side: the module is loaded, has hooked, and plays on SDL's audio thread when
// the program returns from main. Nothing of it may hold the exit up.
int RunExitChild() {
    SongFolder folder;
    LoadedModule module;
    if (!module.Load()) return 10;
    module.init();
    CueRecord stage1{"Stage1"};
    HostChangeBGM(nullptr, 1, &stage1);
    module.onFrame();
    std::fflush(stdout);
    return Mixer{}.ChannelsPlaying() == 1 ? 0 : 11;
}

TEST(ModuleProcessExitTest, TheProcessExitsPromptlyWithTheModuleLoadedAndPlaying) {
    wchar_t self[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --exit-with-module-loaded";

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION child{};
    SetEnvironmentVariableW(L"SDL_AUDIODRIVER", L"dummy");
    ASSERT_TRUE(CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &child));
    CloseHandle(writeEnd);

    std::string out;
    char buffer[4096];
    DWORD got = 0;
    // The pipe ends when the child has gone (or at the limit below, when its handle is
    // closed by TerminateProcess).
    std::thread reader([&] {
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            out.append(buffer, got);
        }
    });
    const DWORD waited = WaitForSingleObject(child.hProcess, kExitLimitMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 99);
    reader.join();
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(readEnd);
    // The child's console output went through a pipe in text mode: "\r\n" line ends.
    std::erase(out, '\r');

    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the process did not exit within " << kExitLimitMs
                                     << " ms with the module loaded; output:\n"
                                     << out;
    EXPECT_EQ(exitCode, 0u) << out;
    EXPECT_NE(out.find("PLAYING DYNAMIC MUSIC - Stage1\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------
// FreeLibrary at every instruction of every hook's path: the host thread runs with the
// trap flag, and a vectored handler holds it at each instruction in turn, from the host
// function's first byte until it returns, while another thread frees the module
// ---------------------------------------------------------------------------------------

// The in-flight count and present flag of a hook's kept entry: the patch at the host
// function jumps to the entry, whose data lies a page below it.
struct KeptEntry {
    const std::uint64_t* inFlight = nullptr;
    const std::uint8_t* present = nullptr;

    std::uint64_t Count() const { return __atomic_load_n(inFlight, __ATOMIC_SEQ_CST); }
    bool Present() const { return __atomic_load_n(present, __ATOMIC_SEQ_CST) != 0; }
};

KeptEntry EntryOf(const void* hostFunction) {
    const auto* code = static_cast<const std::uint8_t*>(hostFunction);
    KeptEntry kept;
    if (code[0] != 0xE9) return kept;
    std::int32_t relative = 0;
    std::memcpy(&relative, code + 1, sizeof relative);
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uint8_t* data = code + 5 + relative - system.dwPageSize;
    kept.inFlight = reinterpret_cast<const std::uint64_t*>(
        data + kestrune::hookkit::detail::kWorkInFlightOffset);
    kept.present = data + kestrune::hookkit::detail::kWorkPresentOffset;
    return kept;
}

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
};
Stepping stepping;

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
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        ++stepping.taken;
    }
    context->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct TracedFunction {
    const char* name;
    const void* address;
    std::int64_t (*call)();
    bool (*resultIsHosts)(std::int64_t result);
};

// ChangeBGM without a record: the hook's work returns at once, so the path holds no
// console write (a system call under Wine that single-stepping would walk into).
std::int64_t CallChangeBGM() {
    HostChangeBGM(nullptr, 7, nullptr);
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

// Sets the trap flag, then makes the call: the handler takes it from the next instruction.
__attribute__((noinline)) std::int64_t TrappedCall(std::int64_t (*call)()) {
    __asm__ volatile(
        "pushfq\n\t"
        "orq $0x100, (%%rsp)\n\t"
        "popfq" ::
            : "memory", "cc");
    return call();
}

class FreeLibraryAtEveryInstruction : public ModuleLoadTest,
                                      public ::testing::WithParamInterface<TracedFunction> {};

TEST_P(FreeLibraryAtEveryInstruction, FreesAtOnceOutsideTheWorkAndAfterItInside) {
    const TracedFunction& function = GetParam();
    // Without an audio device the path is the module's own code, and each round is short.
    SetEnvironmentVariableW(L"SDL_AUDIODRIVER", L"kestrune-none");
    stepping.held = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stepping.released = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    void* handler = AddVectoredExceptionHandler(1, HoldAtStep);
    ASSERT_NE(handler, nullptr);

    int inside = 0;
    int outside = 0;
    bool finished = false;
    for (int steps = 0; !finished && !HasFatalFailure(); ++steps) {
        SCOPED_TRACE(steps);
        LoadedModule module;
        CaptureStdout();
        ASSERT_TRUE(module.Load()) << "LoadLibrary failed with error " << GetLastError();
        module.init();
        const KeptEntry kept = EntryOf(function.address);
        ASSERT_NE(kept.inFlight, nullptr) << "Init did not hook " << function.name;

        stepping.target = reinterpret_cast<DWORD64>(function.address);
        stepping.holdAt = steps;
        stepping.started = false;
        stepping.taken = 0;
        std::atomic<std::int64_t> result{0};
        std::thread host([&] {
            stepping.thread = GetCurrentThreadId();
            result = TrappedCall(function.call);
        });
        ASSERT_EQ(WaitForSingleObject(stepping.held, 30000), WAIT_OBJECT_0) << "never held";
        finished = stepping.finished;
        const bool counted = kept.Count() != 0;
        (counted ? inside : outside) += 1;

        std::atomic<bool> freed{false};
        std::thread unloader([&] {
            FreeLibrary(module.handle);
            freed = true;
        });
        if (counted) {
            while (kept.Present()) Sleep(1);
            Sleep(2);
            EXPECT_FALSE(freed.load())
                << "freed while held inside the work at 0x" << std::hex << stepping.heldRip;
        } else {
            for (int waited = 0; !freed.load() && waited < 30000; ++waited) Sleep(1);
            EXPECT_TRUE(freed.load()) << "FreeLibrary waited for a thread outside the work, at 0x"
                                      << std::hex << stepping.heldRip;
        }
        SetEvent(stepping.released);
        host.join();
        unloader.join();
        GetCapturedStdout();
        EXPECT_TRUE(function.resultIsHosts(result.load()))
            << "the host's caller got " << result.load() << " at step " << steps;
    }
    RemoveVectoredExceptionHandler(handler);
    CloseHandle(stepping.held);
    CloseHandle(stepping.released);
    EXPECT_GT(inside, 0) << "no instruction was inside the work";
    EXPECT_GT(outside, 0);
    std::printf("%s: %d instructions, %d inside the counted work\n", function.name,
                inside + outside, inside);
}

INSTANTIATE_TEST_SUITE_P(Hooks, FreeLibraryAtEveryInstruction,
                         ::testing::ValuesIn(kTracedFunctions),
                         [](const ::testing::TestParamInfo<TracedFunction>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kExitChildMode) == 0) return RunExitChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
