#include "host/HostHooks.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "hookkit/HarnessExpectations.h"
#include "hookkit/HookFixtures.h"
#include "host/MainModuleHolding.h"
#include "host/SignatureScanner.h"
#include "host/SignatureTable.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"

namespace kestrune::host {
namespace {

using hookkit::testing::ExpectPreserved;
using hookkit::testing::HookReceived;
using hookkit::testing::HookRegisters;
using hookkit::testing::Xmm;

void* Code(std::uint8_t* fixture) {
    return fixture;
}

// Every register the Windows convention names, each with its own value; the upper half of
// rdx differs from what edx sign-extends to, as a caller may leave it.
HookRegisters DistinctRegisters() {
    HookRegisters in;
    in.rbx = 0x0B0B0B0B0B0B0B0B;
    in.rbp = 0x0B0B0B0B0B0B0BBB;
    in.rdi = 0x0D0D0D0D0D0D0D0D;
    in.rsi = 0x05050505050505AA;
    in.r12 = 0x1212121212121212;
    in.r13 = 0x1313131313131313;
    in.r14 = 0x1414141414141414;
    in.r15 = 0x1515151515151515;
    in.rcx = 0x0C0C0C0C0C0C0C0C;
    in.rdx = 0x12345678FFFFFFF9;  // edx = -7
    in.r8 = 0x0808080808080808;
    in.r9 = 0x0909090909090909;
    for (std::uint64_t i = 0; i < 4; ++i) in.stack[i] = 0x5757000000000000 + i;
    for (std::uint64_t i = 0; i < 4; ++i) in.home[i] = 0x4848000000000000 + i;
    in.guard = 0x6A6A6A6A6A6A6A6A;
    for (std::uint64_t i = 0; i < 16; ++i) {
        in.xmm[i] = Xmm{0x3F80000000000000 + i, 0xA5A5A5A500000000 + (i << 8)};
    }
    return in;
}

HookReceived ArgumentsOf(const HookRegisters& in) {
    HookReceived expected;
    expected.rcx = in.rcx;
    expected.rdx = in.rdx;
    expected.r8 = in.r8;
    expected.r9 = in.r9;
    std::memcpy(expected.stack, in.stack, sizeof expected.stack);
    for (int i = 0; i < 4; ++i) expected.xmm[i] = in.xmm[i];
    return expected;
}

void PutSlots(void* changeBGM, void* loadAudioSettings, void* onResume, void* onSilence) {
    hostChangeBGM = changeBGM;
    hostLoadAudioSettings = loadAudioSettings;
    hostOnResume = onResume;
    hostOnSilence = onSilence;
}

// The settings holder LoadAudioSettings gets: its +8 points at the audio settings record.
struct SettingsHolder {
    std::uint64_t pad = 0xDEADBEEF;
    const std::uint8_t* record = nullptr;
};
constexpr std::uint8_t kSettingsRecord[4] = {80, 0, 90, 0x6B};

class HostHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetMusicState();
        PutSlots(Code(FixtureChangeBGM), Code(FixtureLoadAudioSettings), Code(FixtureOnResume),
                 Code(FixtureOnSilence));
    }
    void TearDown() override {
        RemoveHooks();
        PutSlots(nullptr, nullptr, nullptr, nullptr);
        testing::ResetMusicState();
    }

    static HookRegisters Call(std::uint8_t* function, const HookRegisters& in) {
        HookRegisters out;
        HookHarnessCall(function, &in, &out);
        return out;
    }
};

// ---------------------------------------------------------------------------------------
// ChangeBGMHook as a plain function of its arguments: the work only; the host's function
// is run by the kit's entry after it
// ---------------------------------------------------------------------------------------

struct CueCase {
    const char* name;
    bool hasRequest;
    const char* cue;
    const char* expectedOutput;
};

class ChangeBGMHookCall : public HostHooksTest, public ::testing::WithParamInterface<CueCase> {};

TEST_P(ChangeBGMHookCall, SwitchesTheTrackForTheCueItWasGiven) {
    const CueCase& c = GetParam();
    const HostBgmRequest request{c.cue};
    int owner = 0;
    ::testing::internal::CaptureStdout();
    ChangeBGMHook(&owner, INT32_MIN + 3, c.hasRequest ? &request : nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expectedOutput);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeBGMHookCall,
                         ::testing::Values(CueCase{"CueWithoutSong", true, "Stage1",
                                                   "STOP DYNAMIC MUSIC - Stage1\n"},
                                           CueCase{"Jingle", true, "Stage1_jingle",
                                                   "NO DYNAMIC MUSIC CHANGE - Stage1_jingle\n"},
                                           CueCase{"NullRequest", false, nullptr, ""},
                                           CueCase{"NullCueName", true, nullptr, ""}),
                         testing::CaseName{});

// ---------------------------------------------------------------------------------------
// Installed hooks, called the way the host calls its functions
// ---------------------------------------------------------------------------------------

TEST_F(HostHooksTest, ChangeBGMIsInterceptedAndTheHostGetsItsThreeArguments) {
    const HostBgmRequest request{"Stage1"};
    HookRegisters in = DistinctRegisters();
    in.r8 = reinterpret_cast<std::uintptr_t>(&request);

    InstallHooks();
    ::testing::internal::CaptureStdout();
    const HookRegisters out = Call(FixtureChangeBGM, in);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "STOP DYNAMIC MUSIC - Stage1\n");
    EXPECT_EQ(hookFixtureReceived.rcx, in.rcx);
    EXPECT_EQ(static_cast<std::int32_t>(hookFixtureReceived.rdx), -7);
    EXPECT_EQ(hookFixtureReceived.r8, in.r8);
    ExpectPreserved(in, out);
    // The host's function runs last, by the kit's entry: its result reaches the caller.
    const HookRegisters plainOut = [&] {
        RemoveHooks();
        ::testing::internal::CaptureStdout();
        const HookRegisters plain = Call(FixtureChangeBGM, in);
        ::testing::internal::GetCapturedStdout();
        InstallHooks();
        return plain;
    }();
    EXPECT_EQ(out.rax, plainOut.rax);

    RemoveHooks();
    ::testing::internal::CaptureStdout();
    Call(FixtureChangeBGM, in);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // unhooked again
    EXPECT_EQ(hookFixtureReceived, ArgumentsOf(in));
}

struct InstalledCase {
    const char* name;
    std::uint8_t* (*function)();
};

std::uint8_t* LoadAudioSettingsFixture() {
    return FixtureLoadAudioSettings;
}
std::uint8_t* OnResumeFixture() {
    return FixtureOnResume;
}
std::uint8_t* OnSilenceFixture() {
    return FixtureOnSilence;
}

class InstalledHook : public HostHooksTest, public ::testing::WithParamInterface<InstalledCase> {
protected:
    // What each hook's work leaves in MusicState after one call, from a known start.
    struct Effect {
        std::uint64_t audioSettings;
        float layerVolume;
        bool operator==(const Effect&) const = default;
    };
    static void Prime() {
        musicState.audioSettings.store(0x1111);
        musicState.layerVolume.store(55.0F);
        musicState.lastNonZeroTarget.store(42.0F);
    }
    static Effect Now() { return {musicState.audioSettings.load(), musicState.layerVolume.load()}; }
    Effect Expected() const {
        const std::string name = GetParam().name;
        if (name == "LoadAudioSettings")
            return {reinterpret_cast<std::uintptr_t>(kSettingsRecord), 55.0F};
        if (name == "OnResume") return {0x1111, 42.0F};
        return {0x1111, 0.0F};
    }

    SettingsHolder holder_{0xDEADBEEF, kSettingsRecord};
};

TEST_P(InstalledHook, KeepsEveryArgumentAndTheStackAndReturnsTheHostsResult) {
    std::uint8_t* function = GetParam().function();
    HookRegisters in = DistinctRegisters();
    in.rcx = reinterpret_cast<std::uintptr_t>(&holder_);  // LoadAudioSettings reads it

    Prime();
    const HookRegisters unhooked = Call(function, in);
    // LoadAudioSettings records at its end, after its own body changed some registers;
    // what every fixture's body sees unhooked is what it must see hooked.
    const HookReceived unhookedReceived = hookFixtureReceived;
    ASSERT_EQ(std::memcmp(unhookedReceived.stack, in.stack, sizeof in.stack), 0);
    EXPECT_EQ(Now(), (Effect{0x1111, 55.0F}));

    InstallHooks();
    Prime();
    const HookRegisters hooked = Call(function, in);
    EXPECT_EQ(hookFixtureReceived, unhookedReceived);
    EXPECT_EQ(hooked.rax, unhooked.rax);
    EXPECT_EQ(hooked.xmm[0], unhooked.xmm[0]);
    ExpectPreserved(in, hooked);
    // The stub hands over with the caller's frame as it came: the host function's own
    // stores relative to rsp land where they do unhooked, and nothing else is written.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(hooked.home[i], unhooked.home[i]) << "home " << i;
        EXPECT_EQ(hooked.stack[i], unhooked.stack[i]) << "stack " << i;
    }
    EXPECT_EQ(hooked.guard, unhooked.guard);
    EXPECT_EQ(Now(), Expected());

    RemoveHooks();
    Prime();
    EXPECT_EQ(Call(function, in).rax, unhooked.rax);
    EXPECT_EQ(Now(), (Effect{0x1111, 55.0F}));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledHook,
                         ::testing::Values(InstalledCase{"LoadAudioSettings",
                                                         LoadAudioSettingsFixture},
                                           InstalledCase{"OnResume", OnResumeFixture},
                                           InstalledCase{"OnSilence", OnSilenceFixture}),
                         testing::CaseName{});

TEST_F(HostHooksTest, ALaterSettingsHolderReplacesTheCapturedRecord) {
    InstallHooks();
    const std::uint8_t otherRecord[4] = {1, 2, 3, 4};
    SettingsHolder first{0, kSettingsRecord};
    SettingsHolder second{0, otherRecord};
    HookRegisters in = DistinctRegisters();
    in.rcx = reinterpret_cast<std::uintptr_t>(&first);
    Call(FixtureLoadAudioSettings, in);
    in.rcx = reinterpret_cast<std::uintptr_t>(&second);
    const HookRegisters out = Call(FixtureLoadAudioSettings, in);
    EXPECT_EQ(musicState.audioSettings.load(), reinterpret_cast<std::uintptr_t>(otherRecord));
    EXPECT_EQ(out.rax >> 32, 4U);  // the host function read byte 3 of the record it was given
}

// Which slots hold nothing (signature not found) or a function the kit refuses to patch,
// and the lines Init's hook step writes for the hooks that did not go in.
struct InstallCase {
    const char* name;
    bool changeBGM;
    bool loadAudioSettings;
    bool onResume;  // OnResume and OnSilence go together: the second is found from the first
    std::uint8_t* unpatchableLoadAudioSettings;  // in its slot instead of the real one
    const char* expectedLines;
};

class PartialInstall : public HostHooksTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(PartialInstall, EachHookStandsOrFallsByItselfAndAFailedOneSaysWhy) {
    const InstallCase& c = GetParam();
    void* loadAudioSettings = c.unpatchableLoadAudioSettings != nullptr
                                  ? Code(c.unpatchableLoadAudioSettings)
                                  : Code(FixtureLoadAudioSettings);
    PutSlots(c.changeBGM ? Code(FixtureChangeBGM) : nullptr,
             c.loadAudioSettings ? loadAudioSettings : nullptr,
             c.onResume ? Code(FixtureOnResume) : nullptr,
             c.onResume ? Code(FixtureOnSilence) : nullptr);
    ::testing::internal::CaptureStdout();
    InstallHooks();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expectedLines);

    const HostBgmRequest request{"Stage1"};
    SettingsHolder holder{0, kSettingsRecord};
    HookRegisters in = DistinctRegisters();

    in.r8 = reinterpret_cast<std::uintptr_t>(&request);
    ::testing::internal::CaptureStdout();
    Call(FixtureChangeBGM, in);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              c.changeBGM ? "STOP DYNAMIC MUSIC - Stage1\n" : "");

    in.rcx = reinterpret_cast<std::uintptr_t>(&holder);
    Call(FixtureLoadAudioSettings, in);
    const bool settingsHooked = c.loadAudioSettings && c.unpatchableLoadAudioSettings == nullptr;
    EXPECT_EQ(musicState.audioSettings.load(),
              settingsHooked ? reinterpret_cast<std::uintptr_t>(kSettingsRecord) : 0U);

    musicState.lastNonZeroTarget.store(42.0F);
    musicState.layerVolume.store(55.0F);
    Call(FixtureOnResume, in);
    EXPECT_EQ(musicState.layerVolume.load(), c.onResume ? 42.0F : 55.0F);
    Call(FixtureOnSilence, in);
    EXPECT_EQ(musicState.layerVolume.load(), c.onResume ? 0.0F : 55.0F);
}

#define NOT_INSTALLED "DYNAMIC MUSIC HOOK NOT INSTALLED - "

const InstallCase kInstallCases[] = {
    {"All", true, true, true, nullptr, ""},
    {"OnResumeMissing", true, true, false, nullptr,
     NOT_INSTALLED "OnResume: signature not found\n" NOT_INSTALLED
                   "OnSilence: signature not found\n"},
    {"ChangeBGMMissing", false, true, true, nullptr,
     NOT_INSTALLED "ChangeBGM: signature not found\n"},
    {"LoadAudioSettingsMissing", true, false, true, nullptr,
     NOT_INSTALLED "LoadAudioSettings: signature not found\n"},
    // A return two bytes in: the cause, its offset and Capstone's text of the instruction.
    {"LoadAudioSettingsTooShort", true, true, true, FixtureTooShortRet,
     NOT_INSTALLED "LoadAudioSettings: TooShort at +2: ret\n"},
    {"LoadAudioSettingsReadsItsOwnBytes", true, true, true, FixtureReadsOwnCode,
     NOT_INSTALLED "LoadAudioSettings: Unrelocatable at +0: mov eax, dword ptr [rip - 6]\n"},
    // A byte that decodes to nothing has a place but no text.
    {"LoadAudioSettingsUndecodable", true, true, true, FixtureUndecodable,
     NOT_INSTALLED "LoadAudioSettings: Undecodable at +1\n"},
    {"NoneFound", false, false, false, nullptr,
     NOT_INSTALLED "ChangeBGM: signature not found\n" NOT_INSTALLED
                   "LoadAudioSettings: signature not found\n" NOT_INSTALLED
                   "OnResume: signature not found\n" NOT_INSTALLED
                   "OnSilence: signature not found\n"},
};

#undef NOT_INSTALLED

INSTANTIATE_TEST_SUITE_P(Cases, PartialInstall, ::testing::ValuesIn(kInstallCases),
                         testing::CaseName{});

// A branch with no absolute form: Capstone's text names its destination, three bytes of
// xend after the six of the xbegin.
TEST_F(HostHooksTest, AnUnrelocatableBranchIsNamedWithItsDestination) {
    PutSlots(Code(FixtureXbegin), Code(FixtureLoadAudioSettings), Code(FixtureOnResume),
             Code(FixtureOnSilence));
    char destination[17] = {};
    std::to_chars(destination, destination + 16,
                  reinterpret_cast<std::uintptr_t>(FixtureXbegin) + 9, 16);
    ::testing::internal::CaptureStdout();
    InstallHooks();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("DYNAMIC MUSIC HOOK NOT INSTALLED - ChangeBGM: Unrelocatable at +0: "
                          "xbegin 0x") +
                  destination + "\n");
}

TEST_F(HostHooksTest, RemovingPutsBackTheHostsBytes) {
    std::uint8_t before[4][16];
    std::uint8_t* functions[] = {FixtureChangeBGM, FixtureLoadAudioSettings, FixtureOnResume,
                                 FixtureOnSilence};
    for (int i = 0; i < 4; ++i) std::memcpy(before[i], functions[i], 16);
    InstallHooks();
    EXPECT_NE(std::memcmp(before[0], FixtureChangeBGM, 5), 0);  // patched
    RemoveHooks();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(before[i], functions[i], 16), 0) << i;
    EXPECT_EQ(hostChangeBGM, Code(FixtureChangeBGM));
    RemoveHooks();  // nothing left to remove
}

// ---------------------------------------------------------------------------------------
// From the load to the host's calls: the table finds the fixtures' prologues in the main
// module (an image made of them with the fake host process, this program's own image with
// the real one), and the hooks go where it found them
// ---------------------------------------------------------------------------------------

TEST_F(HostHooksTest, TheTableFindsTheHostFunctionsAndTheHooksInterceptThem) {
    PutSlots(nullptr, nullptr, nullptr, nullptr);
    std::uint8_t* functions[] = {FixtureChangeBGM, FixtureLoadAudioSettings, FixtureOnResume,
                                 FixtureOnSilence};
    std::uint8_t* low = functions[0];
    std::uint8_t* high = functions[0];
    for (std::uint8_t* f : functions) {
        low = std::min(low, f);
        high = std::max(high, f);
    }
    ResetScannerState();
    ForgetResolvedSignatures();
    ASSERT_TRUE(testing::MainModuleHolding(low, high + 256));

    ::testing::internal::CaptureStdout();
    ResolveHookTargets();
    const std::string lines = ::testing::internal::GetCapturedStdout();
    // One line per named signature, the address in lower-case hex (spelled here without
    // the C library's formatting, which differs between the systems' runtimes).
    const auto line = [](const char* name, const void* address) {
        char hex[17] = {};
        std::to_chars(hex, hex + 16, reinterpret_cast<std::uintptr_t>(address), 16);
        return std::string("[Signature] ") + name + " received: 0x" + hex + "\n";
    };
    EXPECT_EQ(lines, line("sig_ChangeBGM", FixtureChangeBGM) +
                         line("sig_LoadAudioSettings", FixtureLoadAudioSettings) +
                         line("sig_OnResume", FixtureOnResume));
    EXPECT_EQ(hostChangeBGM, Code(FixtureChangeBGM)) << lines;
    EXPECT_EQ(hostLoadAudioSettings, Code(FixtureLoadAudioSettings));
    EXPECT_EQ(hostOnResume, Code(FixtureOnResume));
    EXPECT_EQ(hostOnSilence, Code(FixtureOnSilence));

    InstallHooks();
    const HostBgmRequest request{"Stage1"};
    SettingsHolder holder{0, kSettingsRecord};
    HookRegisters in = DistinctRegisters();
    in.r8 = reinterpret_cast<std::uintptr_t>(&request);
    ::testing::internal::CaptureStdout();
    Call(FixtureChangeBGM, in);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "STOP DYNAMIC MUSIC - Stage1\n");
    in.rcx = reinterpret_cast<std::uintptr_t>(&holder);
    EXPECT_EQ(Call(FixtureLoadAudioSettings, in).rax >> 32, kSettingsRecord[3]);
    EXPECT_EQ(musicState.audioSettings.load(), reinterpret_cast<std::uintptr_t>(kSettingsRecord));

    ResetScannerState();
    ForgetResolvedSignatures();
}

}  // namespace
}  // namespace kestrune::host
