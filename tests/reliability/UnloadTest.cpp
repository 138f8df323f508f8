// Unloading the module from a host that goes on: Kestrune.so is loaded into this process,
// whose own image holds the host's four functions (the simulated host's machine code, with
// the bytes the signatures look for), hooks them in Init, and is unloaded while host
// threads keep calling all four. Nothing may crash, every host call must still run the
// host's own function, the functions must be unhooked afterwards (their first bytes as
// before), the module's code must be gone, and loading it again must work.

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
