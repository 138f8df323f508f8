// A host in which one hook target is missing (no LoadAudioSettings matches its signature)
// and one cannot be hooked (OnSilence opens with an instruction no trampoline can carry):
// those two hooks alone are missing, each told by one line, the host's functions all run, and the
// other two hooks work.

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestAudio.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

#define HOST_ABI __attribute__((ms_abi))

struct CueRecord {
    const char* cueName;
};

std::atomic<int> changeBgmBodies{0};

}  // namespace

extern "C" {
HOST_ABI void PartialChangeBGM(void* soundManager, std::int32_t sequence, const CueRecord* cue);
HOST_ABI std::int32_t PartialOnResume();
HOST_ABI std::int32_t PartialOnSilence();
extern std::int32_t gPartialResumeCalls;
extern std::int32_t gPartialSilenceCalls;

HOST_ABI void PartialChangeBGMBody(void*, std::int64_t, const CueRecord*) {
    ++changeBgmBodies;
}
}

namespace {

constexpr std::int32_t kResumeToken = 0x70A72BA5;
constexpr std::int32_t kSilenceResult = 0x51E;

std::string FirstBytes(const void* function) {
    return std::string(static_cast<const char*>(function), 8);
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(MissingHookTest, OnlyTheHooksThatCannotBeInstalledAreMissing) {
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    kestrune::testing::ScopedWorkingFolder folder;
    fs::create_directory("Resources");
    kestrune::testing::WriteWav("Resources/Stage1.wav", 4410);

    const std::string changeBgmBefore =
        FirstBytes(reinterpret_cast<const void*>(&PartialChangeBGM));
    const std::string onResumeBefore = FirstBytes(reinterpret_cast<const void*>(&PartialOnResume));
    const std::string onSilenceBefore =
        FirstBytes(reinterpret_cast<const void*>(&PartialOnSilence));

    CaptureStdout();
    void* module = SDL_LoadObject(KESTRUNE_MODULE_PATH);
    ASSERT_NE(module, nullptr) << SDL_GetError();
    auto* init = reinterpret_cast<void (*)()>(SDL_LoadFunction(module, "Init"));
    ASSERT_NE(init, nullptr);
    init();
    const std::string startUp = GetCapturedStdout();

    // The missing signature: its line at the named search and again for the hook target.
    EXPECT_EQ(Count(startUp, "[Signature] sig_LoadAudioSettings received: 0x0\n"), 2U) << startUp;
    EXPECT_EQ(Count(startUp, "[Signature] sig_ChangeBGM received: 0x"), 1U) << startUp;
    EXPECT_EQ(Count(startUp, "[Signature] sig_OnResume received: 0x"), 1U) << startUp;
    EXPECT_EQ(Count(startUp, "received: 0x0\n"), 2U) << startUp;
    // Each hook that did not go in says so once, with the cause; the songs load as usual.
    EXPECT_EQ(Count(startUp, "DYNAMIC MUSIC HOOK NOT INSTALLED - "), 2U) << startUp;
    EXPECT_EQ(Count(startUp,
                    "DYNAMIC MUSIC HOOK NOT INSTALLED - LoadAudioSettings: signature "
                    "not found\n"),
              1U)
        << startUp;
    EXPECT_EQ(Count(startUp,
                    "DYNAMIC MUSIC HOOK NOT INSTALLED - OnSilence: Unrelocatable at +0: "
                    "lea eax, [eip]\n"),
              1U)
        << startUp;
    EXPECT_NE(startUp.find("DYNAMIC MUSIC SONG LOADED - Stage1.wav\n"), std::string::npos);

    EXPECT_NE(FirstBytes(reinterpret_cast<const void*>(&PartialChangeBGM)), changeBgmBefore);
    EXPECT_NE(FirstBytes(reinterpret_cast<const void*>(&PartialOnResume)), onResumeBefore);
    EXPECT_EQ(FirstBytes(reinterpret_cast<const void*>(&PartialOnSilence)), onSilenceBefore)
        << "OnSilence was patched although its first instruction cannot be relocated";

    // The two hooks that are in work, and the host's functions all run.
    const int bodies = changeBgmBodies.load();
    CaptureStdout();
    CueRecord stage1{"Stage1"};
    PartialChangeBGM(nullptr, 3, &stage1);
    const std::string switched = GetCapturedStdout();
    EXPECT_EQ(switched, "PLAYING DYNAMIC MUSIC - Stage1\n");
    EXPECT_EQ(changeBgmBodies.load(), bodies + 1);
    const std::int32_t resumes = gPartialResumeCalls;
    EXPECT_EQ(PartialOnResume(), kResumeToken);
    EXPECT_EQ(gPartialResumeCalls, resumes + 1);
    const std::int32_t silences = gPartialSilenceCalls;
    EXPECT_EQ(PartialOnSilence(), kSilenceResult);
    EXPECT_EQ(gPartialSilenceCalls, silences + 1);

    CaptureStdout();
    SDL_UnloadObject(module);
    GetCapturedStdout();
    EXPECT_EQ(FirstBytes(reinterpret_cast<const void*>(&PartialChangeBGM)), changeBgmBefore);
    EXPECT_EQ(FirstBytes(reinterpret_cast<const void*>(&PartialOnResume)), onResumeBefore);
    EXPECT_EQ(FirstBytes(reinterpret_cast<const void*>(&PartialOnSilence)), onSilenceBefore);
}

}  // namespace
