// Unloading the module from a host that goes on, on both systems (dlclose, FreeLibrary):
// the module is loaded into this process, whose own image holds the host's four functions
// (the simulated host's machine code, with the bytes the signatures look for), resolves
// them while the system loads it, hooks them in Init, and is unloaded while host threads
// keep calling all four. Nothing may crash, every host call must still run the host's own
// function, the functions must be unhooked afterwards (their first bytes as before), the
// module's code must be gone, and loading it again must work. What the systems do
// differently at unload (the device, the SDL libraries) is a column of kUnloadFacts.
//
// This program imports no SDL library itself: a library that is still loaded after the
// unload is loaded because the module pinned it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hookkit/Relocator.h"
#include "support/ModuleLoader.h"
#include "support/ScopedFolder.h"
#include "support/host/SimulatedHostCode.h"

namespace {

namespace fs = std::filesystem;
namespace kt = kestrune::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using kt::CueRecord;
using kt::SettingsHolder;
using kt::SettingsRecord;

std::atomic<long> changeBgmBodies{0};
std::atomic<long> loadSettingsBodies{0};

}  // namespace

// The bodies the host's machine code calls, in the Windows x64 convention on both systems.
extern "C" {
KESTRUNE_HOST_ABI void SimChangeBGMBody(void*, std::int64_t, const CueRecord*) {
    changeBgmBodies.fetch_add(1, std::memory_order_relaxed);
}
KESTRUNE_HOST_ABI std::int32_t SimLoadAudioSettingsBody(SettingsHolder*, std::int32_t) {
    return static_cast<std::int32_t>(1000 +
                                     loadSettingsBodies.fetch_add(1, std::memory_order_relaxed));
}
}

namespace {

constexpr std::int32_t kResumeToken = 0x70A72BA5;
constexpr std::size_t kPrologueBytes = 16;
constexpr int kExitLimitMs = 60000;
constexpr const char* kExitChildFlag = "--exit-with-a-thread-inside-the-work";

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
std::string HexAddress(std::uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// SDL_mixer as the module left it, reached through the loaded library only.
struct Mixer {
    bool DeviceOpen() const {
        auto query = reinterpret_cast<int (*)(int*, std::uint16_t*, int*)>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.mixerLibrary, "Mix_QuerySpec"));
        return query != nullptr && query(nullptr, nullptr, nullptr) != 0;
    }
    // Nothing plays on a closed device (SDL_mixer has no channels to ask then).
    int ChannelsPlaying() const {
        if (!DeviceOpen()) return 0;
        auto playing = reinterpret_cast<int (*)(int)>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.mixerLibrary, "Mix_Playing"));
        return playing != nullptr ? playing(-1) : 0;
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

// A fresh working folder holding Resources/Stage1.wav, for the fixture's life.
struct SongFolder {
    SongFolder() {
        fs::create_directories("Resources");
        WriteWav(fs::path("Resources") / "Stage1.wav", 4410);
    }
    kt::ScopedFolder folder;
};

// The module as the mod loader drives it: loaded, Init once, OnFrame per frame.
struct LoadedModule {
    kt::ModuleHandle handle;
    void (*init)() = nullptr;
    void (*onFrame)() = nullptr;

    bool Load() {
        handle = kt::OpenModule();
        if (handle.system == nullptr) return false;
        init = reinterpret_cast<void (*)()>(kt::ModuleExport(handle, "Init"));
        onFrame = reinterpret_cast<void (*)()>(kt::ModuleExport(handle, "OnFrame"));
        return init != nullptr && onFrame != nullptr;
    }
    bool Unload() {
        const bool closed = kt::CloseModule(handle);
        handle = {};
        return closed;
    }
};

// The in-flight count and present flag of a hook's kept entry: the patch at the host
// function jumps to the entry, whose data lies a page below it.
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
    const std::uint8_t* data = kept.entry - kt::PageSize();
    kept.inFlight = reinterpret_cast<const std::uint64_t*>(
        data + kestrune::hookkit::detail::kWorkInFlightOffset);
    kept.present = data + kestrune::hookkit::detail::kWorkPresentOffset;
    return kept;
}

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        kt::SetEnvironment("SDL_AUDIODRIVER", "dummy");
        ASSERT_FALSE(kt::ModuleIsLoaded());
        original_ = Prologues();
    }

    // Loads the module, runs Init and switches to Stage1, which then plays.
    void LoadAndPlay(LoadedModule& module) {
        CaptureStdout();
        const bool loaded = module.Load();
        const std::string atLoad = GetCapturedStdout();
        ASSERT_TRUE(loaded) << kt::LoadError();
        // The static initialisers ran while the system loaded the module: they resolved
        // the hook targets in this program's image. Only Init patches them.
        EXPECT_NE(atLoad.find("[Signature] sig_ChangeBGM received: " +
                              HexAddress(reinterpret_cast<std::uintptr_t>(&HostChangeBGM)) + "\n"),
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

    // After the unload: the code is gone, the host functions are as they were and run
    // alone, and the audio device is as the system leaves it, silent.
    void ExpectUnloaded() {
        EXPECT_FALSE(kt::ModuleIsLoaded()) << "the module's code is still mapped";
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

        if (kt::kUnloadFacts.audioLibrariesPinned) {
            EXPECT_TRUE(kt::LibraryIsLoaded(kt::kUnloadFacts.sdlLibrary))
                << kt::kUnloadFacts.sdlLibrary << " was not kept loaded";
            EXPECT_TRUE(kt::LibraryIsLoaded(kt::kUnloadFacts.mixerLibrary))
                << kt::kUnloadFacts.mixerLibrary << " was not kept loaded";
        }
        EXPECT_EQ(Mixer{}.DeviceOpen(), kt::kUnloadFacts.deviceStaysOpen)
            << (kt::kUnloadFacts.deviceStaysOpen ? "the device was closed under the loader lock"
                                                 : "the device is still open");
        EXPECT_EQ(Mixer{}.ChannelsPlaying(), 0) << "the layer still plays after unload";
    }

    SongFolder folder_;
    std::vector<std::string> original_;
};

TEST_F(UnloadTest, UnloadDetachesTheHooksAndLeavesTheDeviceAsTheSystemNeeds) {
    LoadedModule module;
    LoadAndPlay(module);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(module.Unload());
    ExpectUnloaded();
}

TEST_F(UnloadTest, LoadingAgainHooksAndPlaysAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LoadedModule module;
        LoadAndPlay(module);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(module.Unload());
        ExpectUnloaded();
    }
}

#if defined(__linux__)
// What the process holds: its mappings, its address space's size, and the bytes the C
// library's allocator has handed out and not had back.
struct ProcessUse {
    int mappings = 0;
    long sizeKb = 0;
    std::size_t heapBytes = 0;
};
ProcessUse UseNow() {
    ProcessUse use;
    // First, while nothing of this function's own is allocated.
    use.heapBytes = kt::HeapBytesInUse();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) ++use.mappings;
    std::ifstream status("/proc/self/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) use.sizeKb = std::stol(line.substr(7));
    }
    return use;
}
#endif

// SDL_mixer's device, opened by the host through the library the module pinned at its
// first Init. While it is open, the module's own open (the same format and channel count)
// and close only count on it.
struct HostMixerDevice {
    bool Open() const {
        auto open = reinterpret_cast<int (*)(int, std::uint16_t, int, int)>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.mixerLibrary, "Mix_OpenAudio"));
        // The module's request: 44.1 kHz, signed 16-bit little-endian, mono, 2048 frames.
        return open != nullptr && open(44100, 0x8010, 1, 2048) == 0;
    }
    void Close() const {
        auto close = reinterpret_cast<void (*)()>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.mixerLibrary, "Mix_CloseAudio"));
        if (close != nullptr) close();
    }
};

// The loaded module hooks and plays Stage1 for a frame, its console lines out.
void PlayStage1(const LoadedModule& module) {
    module.init();
    CueRecord stage1{"Stage1"};
    HostChangeBGM(nullptr, 1, &stage1);
    module.onFrame();
    std::fflush(stdout);
}

// A module loaded again finds the blocks its earlier load kept (for its hooks, its thread
// stops and its exit watch) and reuses them, and binds to the audio libraries its first
// load pinned: any number of cycles keeps memory bounded. A suite of its own: long, and not
// one of the cases the stress run repeats.
class UnloadCycles : public UnloadTest {};

TEST_F(UnloadCycles, LoadUnloadCyclesKeepMappingsAndMemoryFlat) {
#if !defined(__linux__)
    GTEST_SKIP() << "counted from /proc/self";
#else
    // Closing SDL's device costs its audio thread a buffer's wait and two buffers' drain
    // (some 140 ms): after the first cycle, which opens and closes the device itself, the
    // host holds the device open, and each cycle's open and close only count on it.
    constexpr int kCycles = 1000;
    constexpr int kSettledAfter = 100;
    const auto cycle = [] {
        LoadedModule module;
        CaptureStdout();
        const bool loaded = module.Load();
        if (loaded) PlayStage1(module);
        const std::string out = GetCapturedStdout();
        return loaded && out.find("PLAYING DYNAMIC MUSIC - Stage1\n") != std::string::npos &&
               module.Unload();
    };
    ASSERT_TRUE(cycle()) << kt::LoadError();
    ASSERT_TRUE(kt::LibraryIsLoaded(kt::kUnloadFacts.mixerLibrary))
        << "the module did not pin the audio libraries";
    const HostMixerDevice device;
    ASSERT_TRUE(device.Open());

    // Host threads call the four functions through every cycle, hooked or not, so that some
    // calls meet the commits and find the kept blocks in use; a pause between calls leaves
    // the machine to the cycles.
    std::atomic<bool> stop{false};
    std::atomic<long> wrongResults{0};
    std::vector<std::thread> host;
    const auto callUntilStopped = [&](auto call) {
        return [&stop, call] {
            while (!stop.load()) {
                call();
                kt::SleepMs(1);
            }
        };
    };
    // No cue record: the work runs and switches nothing.
    host.emplace_back(callUntilStopped([] { HostChangeBGM(nullptr, 0, nullptr); }));
    host.emplace_back(callUntilStopped([&] {
        SettingsRecord record{100, 0, 100, 0};
        SettingsHolder holder{nullptr, &record};
        if (HostLoadAudioSettings(&holder) < 1000) wrongResults.fetch_add(1);
    }));
    host.emplace_back(callUntilStopped([&] {
        if (HostOnResume() != kResumeToken) wrongResults.fetch_add(1);
    }));
    host.emplace_back(callUntilStopped([] { HostOnSilence(); }));

    [[maybe_unused]] ProcessUse settled;
    int done = 1;
    for (; done < kCycles; ++done) {
        if (!cycle() || !Mixer{}.DeviceOpen()) break;
        if (done == kSettledAfter) settled = UseNow();
    }
    [[maybe_unused]] const ProcessUse last = UseNow();
    stop = true;
    for (std::thread& thread : host) thread.join();
    device.Close();
    ASSERT_EQ(done, kCycles)
        << "cycle " << done << " failed, or closed the host's device (a request unlike the host's)";

    EXPECT_EQ(wrongResults.load(), 0) << "a host caller got another result than its function's";
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator maps regions of its own as its quarantine of freed blocks grows: the
    // process's mappings say nothing of the module's then. And its runtime registers an exit
    // handler of its own at each __cxa_atexit (the release steps' and the exit watch's), for
    // the process's life, above the module's: the C library's exit list grows by ten entries
    // a cycle (325 bytes), and the entries of each unload cannot be taken again.
#else
    // The dynamic loader keeps one 64-byte block (80 bytes of heap) at each unload of a
    // module whose libraries stay loaded, in a process that has had a second thread (glibc
    // 2.36: a plug-in without code that links the same libraries does the same). Nothing
    // else may stay: a block of ours kept a cycle, of the smallest size, passes the slack
    // within 40 cycles.
    constexpr std::size_t kLoaderBytesAnUnload = 80;
    constexpr std::size_t kHeapSlackBytes = 1024;
    const std::size_t unloads = kCycles - kSettledAfter;
    EXPECT_LE(last.heapBytes, settled.heapBytes + unloads * kLoaderBytesAnUnload + kHeapSlackBytes)
        << "the heap grew by " << (last.heapBytes - settled.heapBytes) << " bytes over cycles "
        << kSettledAfter << " to " << kCycles;
    // The heap grows in steps of 128 KiB; a hook's kept block made again each cycle would be
    // 8 KiB a cycle, a host thread's stack 8 MiB.
    constexpr long kAddressSpaceSlackKb = 1024;
    EXPECT_LE(last.mappings, settled.mappings)
        << "mappings grew over cycles " << kSettledAfter << " to " << kCycles;
    EXPECT_LE(last.sizeKb, settled.sizeKb + kAddressSpaceSlackKb)
        << "the address space grew over cycles " << kSettledAfter << " to " << kCycles;
#endif
    ExpectUnloaded();
#endif
}

TEST_F(UnloadTest, UnloadWhileHostThreadsCallTheHookedFunctions) {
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
        kt::SleepMs(2);
    }
    EXPECT_TRUE(module.Unload());
    // The host goes on calling after the module is gone.
    kt::SleepMs(50);
    stop = true;
    for (std::thread& thread : host) thread.join();
    GetCapturedStdout();

    EXPECT_EQ(wrongResults.load(), 0) << "a host caller got another result than its function's";
    EXPECT_EQ(changeBgmBodies.load() - bodiesBefore, changeBgmCalls.load())
        << "every ChangeBGM call ran the host's own function";
    EXPECT_GT(changeBgmCalls.load(), 0);
    ExpectUnloaded();
}

TEST_F(UnloadTest, UnloadWaitsForAThreadParkedInsideTheWorkAndEndsWhenItLeaves) {
    LoadedModule module;
    LoadAndPlay(module);
    ASSERT_FALSE(HasFatalFailure());
    const KeptEntry changeBgm = EntryOf(reinterpret_cast<const void*>(&HostChangeBGM));
    ASSERT_NE(changeBgm.entry, nullptr) << "Init hooked nothing";
    const long bodiesBefore = changeBgmBodies.load();

    kt::CloseParkingGate();
    std::thread host([] {
        CueRecord cue{"Stage1"};
        HostChangeBGM(nullptr, 1, &cue);
    });
    while (changeBgm.Count() == 0) kt::SleepMs(1);

    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        module.Unload();
        unloaded = true;
    });
    // The flag is down: the unload is in its wait now, or (were it wrong) going on to free
    // the songs, close the device and unmap the module, which takes it well under a second.
    while (changeBgm.Present()) kt::SleepMs(1);
    kt::SleepMs(1000);
    const bool unloadedWhileParked = unloaded.load();
    const std::uint64_t countWhileParked = changeBgm.Count();

    kt::OpenParkingGate();
    host.join();
    unloader.join();
    EXPECT_FALSE(unloadedWhileParked) << "the unload returned while a thread was inside the work";
    EXPECT_EQ(countWhileParked, 1u);
    EXPECT_TRUE(unloaded.load());
    EXPECT_EQ(changeBgm.Count(), 0u);
    EXPECT_EQ(changeBgmBodies.load(), bodiesBefore + 1) << "the host's own ChangeBGM ran";
    ExpectUnloaded();
}

// The child's side: the module is loaded, has hooked and plays on SDL's audio thread, and a
// host thread is blocked for ever inside the work (on the audio device's lock, which is
// never given back) when the child exits. Nothing of it may hold the exit up.
int ExitWithAThreadBlockedInsideTheWork() {
    kt::SetEnvironment("SDL_AUDIODRIVER", "dummy");
    SongFolder folder;
    LoadedModule module;
    if (!module.Load()) return 10;
    PlayStage1(module);
    if (Mixer{}.ChannelsPlaying() != 1) return 11;
    const KeptEntry changeBgm = EntryOf(reinterpret_cast<const void*>(&HostChangeBGM));
    if (changeBgm.entry == nullptr) return 12;
    auto lock = reinterpret_cast<void (*)(std::uint32_t)>(
        kt::LoadedLibraryExport(kt::kUnloadFacts.sdlLibrary, "SDL_LockAudioDevice"));
    if (lock == nullptr) return 13;
    // SDL_mixer does not say which device it opened: every id it may have is locked (an id
    // that names no device is passed over).
    for (std::uint32_t id = 1; id <= 32; ++id) lock(id);
    std::thread([] {
        CueRecord cue{"Stage1"};
        HostChangeBGM(nullptr, 1, &cue);
    }).detach();
    while (changeBgm.Count() == 0) kt::SleepMs(1);
    return 0;
}

// At process exit nothing waits: not for a thread inside the work, nor for the device it
// holds. The process is a child, so a hang shows as a kill.
TEST_F(UnloadTest, ExitWithAThreadBlockedForEverInsideTheWorkStillEnds) {
    const kt::ChildOutcome child =
        kt::RunChild(ExitWithAThreadBlockedInsideTheWork, kExitChildFlag, kExitLimitMs);
    ASSERT_TRUE(child.ended) << "the process did not exit within " << kExitLimitMs
                             << " ms: a release step waited; output:\n"
                             << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("PLAYING DYNAMIC MUSIC - Stage1\n"), std::string::npos)
        << child.output;
}

#if defined(__linux__)
constexpr const char* kLockChainChildFlag = "--lock-chain-while-an-unload-waits";
constexpr const char* kExitDuringUnloadChildFlag = "--exit-while-an-unload-waits";
constexpr int kExitStatusThroughTheWatch = 7;

// Locks, or unlocks, every audio device id SDL_mixer may have opened (an id that names no
// device is passed over): a ChangeBGM with a song then waits inside the work, in its
// Mix_PlayChannel, before it writes its console line. Both are looked up at the lock: a
// look-up takes the loader's lock, which the waiting unload holds by the unlock.
bool SetAudioDevicesLocked(bool locked) {
    using DeviceCall = void (*)(std::uint32_t);
    static DeviceCall unlock = nullptr;
    DeviceCall call = unlock;
    if (locked) {
        call = reinterpret_cast<DeviceCall>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.sdlLibrary, "SDL_LockAudioDevice"));
        unlock = reinterpret_cast<DeviceCall>(
            kt::LoadedLibraryExport(kt::kUnloadFacts.sdlLibrary, "SDL_UnlockAudioDevice"));
        if (unlock == nullptr) return false;
    }
    if (call == nullptr) return false;
    for (std::uint32_t id = 1; id <= 32; ++id) call(id);
    return true;
}

// The child's start for both: the module loaded, playing, and a host thread inside the
// ChangeBGM work, held there by the audio lock, while another thread unloads the module;
// returns once the unload waits for it (the flag down: dlclose holds the loader's lock).
// 0, or a code that says what went wrong.
// The host thread inside the work and the thread that unloads are handed back, so that a
// child that ends normally joins them before its exit's finalisers run.
int ParkAThreadInsideTheWorkAndStartAnUnload(LoadedModule& module, std::thread& host,
                                             std::thread& unloader) {
    kt::SetEnvironment("SDL_AUDIODRIVER", "dummy");
    if (!module.Load()) return 10;
    PlayStage1(module);
    const KeptEntry changeBgm = EntryOf(reinterpret_cast<const void*>(&HostChangeBGM));
    if (changeBgm.entry == nullptr) return 12;
    if (!SetAudioDevicesLocked(true)) return 13;
    host = std::thread([] {
        CueRecord cue{"Stage1"};
        HostChangeBGM(nullptr, 2, &cue);
    });
    while (changeBgm.Count() == 0) kt::SleepMs(1);
    unloader = std::thread([&module] { module.Unload(); });
    while (changeBgm.Present()) kt::SleepMs(1);
    return 0;
}

// A host thread holds standard output's lock and loads a library (which waits for the
// loader's lock the waiting unload holds) while the work's thread, let go, writes its
// console line: the line must not need that lock, or none of the three ever ends.
int LockChainWhileAnUnloadWaits() {
    SongFolder folder;
    LoadedModule module;
    std::thread host;
    std::thread unloader;
    if (const int failed = ParkAThreadInsideTheWorkAndStartAnUnload(module, host, unloader);
        failed != 0) {
        if (host.joinable()) host.detach();
        return failed;
    }
    std::atomic<bool> holding{false};
    std::thread loader(
        [&] { kt::LoadLibraryHoldingStandardOutput(kt::kUnloadFacts.mixerLibrary, holding); });
    while (!holding.load()) kt::SleepMs(1);
    // On its way into dlopen; were it not there yet, the test would pass without the chain,
    // never fail for a sound module.
    kt::SleepMs(300);
    SetAudioDevicesLocked(false);
    loader.join();  // its dlopen returns once the unload is done
    // Both end now; joined, so that neither still runs while this child's exit unmaps.
    host.join();
    unloader.join();
    std::printf("the unload, the work and the library load all ended\n");
    return 0;
}

// exit() while the unload waits for a thread that never leaves the work (the audio lock
// is never given back): exit's finalisers would wait for the loader's lock for ever; the
// exit watch ends the process with exit's status instead, the module still mapped.
int ExitWhileAnUnloadWaits() {
    SongFolder folder;
    static LoadedModule module;
    // Neither ever ends: the exit watch ends the process while the unload still waits.
    static std::thread host;
    static std::thread unloader;
    const int failed = ParkAThreadInsideTheWorkAndStartAnUnload(module, host, unloader);
    if (host.joinable()) host.detach();
    if (unloader.joinable()) unloader.detach();
    if (failed != 0) return failed;
    std::printf("exiting while the unload waits\n");
    return kExitStatusThroughTheWatch;
}
#endif

// The lock chain of a host thread that holds standard output's lock while it loads a
// library, and exit during a waiting unload: each in a child, so a hang shows as a kill.
TEST_F(UnloadTest, ALockChainThroughTheConsoleWhileAnUnloadWaitsEnds) {
#if !defined(__linux__)
    GTEST_SKIP() << "dlclose's wait under the loader's lock: Linux";
#else
    const kt::ChildOutcome child =
        kt::RunChild(LockChainWhileAnUnloadWaits, kLockChainChildFlag, kExitLimitMs);
    ASSERT_TRUE(child.ended) << "the child did not end within " << kExitLimitMs
                             << " ms: deadlock; output:\n"
                             << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("PLAYING DYNAMIC MUSIC - Stage1\nthe unload, the work"),
              std::string::npos)
        << child.output;
#endif
}

TEST_F(UnloadTest, ExitWhileAnUnloadWaitsForAThreadInsideTheWorkEnds) {
#if !defined(__linux__)
    GTEST_SKIP() << "Windows ends every other thread before it detaches the module";
#else
    const kt::ChildOutcome child =
        kt::RunChild(ExitWhileAnUnloadWaits, kExitDuringUnloadChildFlag, kExitLimitMs);
    ASSERT_TRUE(child.ended) << "the child did not exit within " << kExitLimitMs << " ms; output:\n"
                             << child.output;
    EXPECT_EQ(child.exitCode, kExitStatusThroughTheWatch) << child.output;
    EXPECT_NE(child.output.find("exiting while the unload waits\n"), std::string::npos)
        << child.output;
#endif
}

// ---------------------------------------------------------------------------------------
// Unload at every instruction of every hook's path: the seam holds a host thread at each
// instruction in turn, from the host function's first byte until it returns, and the test
// unloads the module while it is held there
// ---------------------------------------------------------------------------------------

// What the host thread calls, and what its caller must get back.
struct TracedFunction {
    const char* name;
    const void* address;
    std::int64_t (*call)();
    bool (*resultIsHosts)(std::int64_t result);
    // A long path is swept in `parts` cases that run side by side: this one takes the
    // steps that leave `part` over when divided by `parts`. Each step is a round of its
    // own (the module loaded afresh), so the parts together sweep every step once.
    int part = 0;
    int parts = 1;
};

std::int64_t CallChangeBGM() {
    // A cue without a song, and short: each instruction of the path is a round of its own.
    // Where a stepped thread cannot pass a system call, no record: the hook's work returns
    // at once, and the path holds no console write.
    static CueRecord cue{"Q"};
    HostChangeBGM(nullptr, 7, kt::kUnloadFacts.stepsThroughSystemCalls ? &cue : nullptr);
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

bool AnyResult(std::int64_t /*result*/) {
    return true;
}

// ChangeBGM's path runs the track switch: several times as many steps as the others.
constexpr int kChangeBgmParts = 8;

// ChangeBGM once per part, then the other hooks whole.
std::vector<TracedFunction> TracedFunctions() {
    std::vector<TracedFunction> functions;
    for (int part = 0; part < kChangeBgmParts; ++part) {
        functions.push_back({"ChangeBGM", reinterpret_cast<const void*>(&HostChangeBGM),
                             CallChangeBGM, AnyResult, part, kChangeBgmParts});
    }
    functions.push_back({"LoadAudioSettings", reinterpret_cast<const void*>(&HostLoadAudioSettings),
                         CallLoadAudioSettings, [](std::int64_t r) { return r >= 1000; }});
    functions.push_back({"OnResume", reinterpret_cast<const void*>(&HostOnResume), CallOnResume,
                         [](std::int64_t r) { return r == kResumeToken; }});
    functions.push_back({"OnSilence", reinterpret_cast<const void*>(&HostOnSilence), CallOnSilence,
                         [](std::int64_t r) { return r > 0; }});
    return functions;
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
    kt::SetEnvironment("SDL_AUDIODRIVER", "kestrune-none");
    fs::remove("Resources/Stage1.wav");

    std::string failure;
    kt::InstructionHolder* holder = kt::StartInstructionHolder(function.call, failure);
    if (failure.rfind(kt::kTracingRefused, 0) == 0) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");

    int inside = 0;
    int outside = 0;
    bool finished = false;
    for (int steps = function.part; !finished && !HasFailure(); steps += function.parts) {
        SCOPED_TRACE(steps);
        LoadedModule module;
        CaptureStdout();
        if (!module.Load()) {
            GetCapturedStdout();
            ADD_FAILURE() << kt::LoadError();
            break;
        }
        module.init();
        const KeptEntry kept = EntryOf(function.address);
        if (kept.entry == nullptr) {
            GetCapturedStdout();
            ADD_FAILURE() << "Init did not hook " << function.name;
            module.Unload();
            break;
        }

        const kt::HeldCall held = kt::HoldCall(*holder, function.address, steps);
        if (!held.failure.empty()) {
            GetCapturedStdout();
            ADD_FAILURE() << held.failure;
            break;
        }
        finished = held.returned;
        const bool counted = kept.Count() != 0;
        (counted ? inside : outside) += 1;

        std::atomic<bool> unloaded{false};
        std::thread unloader([&] {
            module.Unload();
            unloaded = true;
        });
        if (counted) {
            while (kept.Present()) kt::SleepMs(1);
            kt::SleepMs(2);
            EXPECT_FALSE(unloaded.load())
                << "unloaded while held inside the work at " << HexAddress(held.rip);
        } else {
            // Nothing of the module's is running: the unload may not wait for this thread.
            for (int waited = 0; !unloaded.load() && waited < 30000; ++waited) kt::SleepMs(1);
            EXPECT_TRUE(unloaded.load())
                << "the unload waited for a thread outside the work, at " << HexAddress(held.rip);
        }
        const kt::FinishedCall done = kt::ReleaseCall(*holder);
        unloader.join();
        GetCapturedStdout();
        ASSERT_EQ(done.failure, "") << "held at step " << steps;
        EXPECT_TRUE(function.resultIsHosts(done.result))
            << "the host's caller got " << done.result << " at step " << steps;
    }

    EXPECT_EQ(kt::StopInstructionHolder(holder), "");
    EXPECT_GT(inside, 0) << "no instruction was inside the work";
    EXPECT_GT(outside, 0);
    std::printf("%s (part %d of %d): %d instructions, %d inside the counted work\n", function.name,
                function.part + 1, function.parts, inside + outside, inside);
}

INSTANTIATE_TEST_SUITE_P(Hooks, UnloadAtEveryInstruction, ::testing::ValuesIn(TracedFunctions()),
                         [](const ::testing::TestParamInfo<TracedFunction>& row) {
                             std::string name = row.param.name;
                             if (row.param.parts > 1) {
                                 name += "_Part" + std::to_string(row.param.part + 1) + "Of" +
                                         std::to_string(row.param.parts);
                             }
                             return name;
                         });

}  // namespace

// Windows starts this program again as the exit test's child.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kExitChildFlag) == 0) {
        return ExitWithAThreadBlockedInsideTheWork();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
