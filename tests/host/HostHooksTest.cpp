#include "host/HostHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/SignatureScanner.h"
#include "host/SignatureTable.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/MusicStateReset.h"
#include "support/hookkit/HarnessExpectations.h"
#include "support/hookkit/HookFixtures.h"
#include "support/host/MainModuleHolding.h"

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

// The settings holder LoadAudioSettings gets: its +8 points at the audio settings record.
struct SettingsHolder {
    std::uint64_t pad = 0xDEADBEEF;
    const std::uint8_t* record = nullptr;
};
constexpr std::uint8_t kSettingsRecord[4] = {80, 0, 90, 0x6B};

HookRegisters Call(std::uint8_t* function, const HookRegisters& in) {
    HookRegisters out;
    HookHarnessCall(function, &in, &out);
    return out;
}

// Calls a host function once from a known start and tells what a hook's work did there:
// "" when nothing ran.
std::string CueSwitched(std::uint8_t* function) {
    const HostBgmRequest request{"Stage1"};
    HookRegisters in = DistinctRegisters();
    in.r8 = reinterpret_cast<std::uintptr_t>(&request);
    ::testing::internal::CaptureStdout();
    Call(function, in);
    return ::testing::internal::GetCapturedStdout();
}

std::string SettingsCaptured(std::uint8_t* function) {
    SettingsHolder holder{0, kSettingsRecord};
    HookRegisters in = DistinctRegisters();
    in.rcx = reinterpret_cast<std::uintptr_t>(&holder);
    musicState.audioSettings.store(0);
    Call(function, in);
    return musicState.audioSettings.load() == reinterpret_cast<std::uintptr_t>(kSettingsRecord)
               ? "settings captured"
               : "";
}

std::string LayerVolumeSet(std::uint8_t* function) {
    musicState.lastNonZeroTarget.store(42.0F);
    musicState.layerVolume.store(55.0F);
    Call(function, DistinctRegisters());
    const float now = musicState.layerVolume.load();
    return now == 55.0F ? "" : "layer volume " + std::to_string(static_cast<int>(now));
}

// The host function each hook row stands for, here a fixture whose prologue the kit can
// patch, and what the hook's work leaves behind.
struct HostFunction {
    const char* name;  // the hook row's
    std::uint8_t* code;
    std::string (*observe)(std::uint8_t* function);
    const char* whenHooked;
};

const HostFunction kHostFunctions[] = {
    {"ChangeBGM", FixtureChangeBGM, CueSwitched, "STOP DYNAMIC MUSIC - Stage1\n"},
    {"LoadAudioSettings", FixtureLoadAudioSettings, SettingsCaptured, "settings captured"},
    {"OnResume", FixtureOnResume, LayerVolumeSet, "layer volume 42"},
    {"OnSilence", FixtureOnSilence, LayerVolumeSet, "layer volume 0"},
};

const HostFunction* FunctionFor(const char* name) {
    for (const HostFunction& function : kHostFunctions) {
        if (std::strcmp(function.name, name) == 0) return &function;
    }
    return nullptr;
}

bool InSet(const char* set, const char* name) {
    const std::string padded = std::string(" ") + set + " ";
    return padded.find(std::string(" ") + name + " ") != std::string::npos;
}

// Every slot holds its fixture, but for the hooks named in `missing` (their signature was
// not found: the slot holds nothing) and the one named `replaced`, whose slot gets `code`.
void PutSlots(const char* missing = "", const char* replaced = "", void* code = nullptr) {
    for (const HookRow& row : HookRows()) {
        const HostFunction* function = FunctionFor(row.name);
        if (InSet(missing, row.name) || function == nullptr) {
            *row.slot = nullptr;
        } else {
            *row.slot = std::strcmp(replaced, row.name) == 0 ? code : Code(function->code);
        }
    }
}

void ClearSlots() {
    for (const HookRow& row : HookRows()) *row.slot = nullptr;
}

class HostHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetMusicState();
        PutSlots();
    }
    void TearDown() override {
        RemoveHooks();
        ClearSlots();
        testing::ResetMusicState();
    }
};

TEST(HostHookRows, EachHasAHostFunctionInTheseTests) {
    for (const HookRow& row : HookRows()) {
        EXPECT_NE(FunctionFor(row.name), nullptr) << row.name << ": add it to kHostFunctions";
    }
    EXPECT_EQ(HookRows().size(), std::size(kHostFunctions));
}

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
    const char* missing;   // the hooks whose slots hold nothing
    const char* replaced;  // the hook whose slot holds `unpatchable` instead of its function
    std::uint8_t* unpatchable;
    const char* expectedLines;
};

class PartialInstall : public HostHooksTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(PartialInstall, EachHookStandsOrFallsByItselfAndAFailedOneSaysWhy) {
    const InstallCase& c = GetParam();
    PutSlots(c.missing, c.replaced, c.unpatchable);
    ::testing::internal::CaptureStdout();
    InstallHooks();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expectedLines);

    for (const HostFunction& function : kHostFunctions) {
        const bool hooked =
            !InSet(c.missing, function.name) && std::strcmp(c.replaced, function.name) != 0;
        EXPECT_EQ(function.observe(function.code), hooked ? function.whenHooked : "")
            << function.name;
    }
}

#define NOT_INSTALLED "DYNAMIC MUSIC HOOK NOT INSTALLED - "

const InstallCase kInstallCases[] = {
    {"All", "", "", nullptr, ""},
    // OnResume and OnSilence go together: the second is found from the first.
    {"OnResumeMissing", "OnResume OnSilence", "", nullptr,
     NOT_INSTALLED "OnResume: signature not found\n" NOT_INSTALLED
                   "OnSilence: signature not found\n"},
    {"ChangeBGMMissing", "ChangeBGM", "", nullptr,
     NOT_INSTALLED "ChangeBGM: signature not found\n"},
    {"LoadAudioSettingsMissing", "LoadAudioSettings", "", nullptr,
     NOT_INSTALLED "LoadAudioSettings: signature not found\n"},
    // A return two bytes in: the cause, its offset and Capstone's text of the instruction.
    {"LoadAudioSettingsTooShort", "", "LoadAudioSettings", FixtureTooShortRet,
     NOT_INSTALLED "LoadAudioSettings: TooShort at +2: ret\n"},
    {"LoadAudioSettingsReadsItsOwnBytes", "", "LoadAudioSettings", FixtureReadsOwnCode,
     NOT_INSTALLED "LoadAudioSettings: Unrelocatable at +0: mov eax, dword ptr [rip - 6]\n"},
    // A byte that decodes to nothing has a place but no text.
    {"LoadAudioSettingsUndecodable", "", "LoadAudioSettings", FixtureUndecodable,
     NOT_INSTALLED "LoadAudioSettings: Undecodable at +1\n"},
    {"NoneFound", "ChangeBGM LoadAudioSettings OnResume OnSilence", "", nullptr,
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
    PutSlots("", "ChangeBGM", Code(FixtureXbegin));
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
    std::uint8_t before[std::size(kHostFunctions)][16];
    for (std::size_t i = 0; i < std::size(kHostFunctions); ++i)
        std::memcpy(before[i], kHostFunctions[i].code, 16);
    InstallHooks();
    for (std::size_t i = 0; i < std::size(kHostFunctions); ++i)
        EXPECT_NE(std::memcmp(before[i], kHostFunctions[i].code, 5), 0) << i;  // patched
    RemoveHooks();
    for (std::size_t i = 0; i < std::size(kHostFunctions); ++i)
        EXPECT_EQ(std::memcmp(before[i], kHostFunctions[i].code, 16), 0) << i;
    for (const HookRow& row : HookRows()) EXPECT_EQ(*row.slot, Code(FunctionFor(row.name)->code));
    RemoveHooks();  // nothing left to remove
}

// ---------------------------------------------------------------------------------------
// From the load to the host's calls: the table finds the fixtures' prologues in the main
// module (an image made of them with the fake host process, this program's own image with
// the real one), and the hooks go where it found them
// ---------------------------------------------------------------------------------------

TEST_F(HostHooksTest, TheTableFindsTheHostFunctionsAndTheHooksInterceptThem) {
    ClearSlots();
    std::uint8_t* low = kHostFunctions[0].code;
    std::uint8_t* high = kHostFunctions[0].code;
    for (const HostFunction& function : kHostFunctions) {
        low = std::min(low, function.code);
        high = std::max(high, function.code);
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
    // Each signature once, at the first hook it finds.
    std::string expected;
    const Signature* printed[std::size(kHostFunctions)] = {};
    std::size_t printedCount = 0;
    for (const HookRow& row : HookRows()) {
        if (std::find(printed, printed + printedCount, row.signature) != printed + printedCount)
            continue;
        printed[printedCount++] = row.signature;
        expected += line(row.signature->name, FunctionFor(row.name)->code - row.offset);
    }
    EXPECT_EQ(lines, expected);
    for (const HookRow& row : HookRows())
        EXPECT_EQ(*row.slot, Code(FunctionFor(row.name)->code)) << row.name << "\n" << lines;

    InstallHooks();
    for (const HostFunction& function : kHostFunctions)
        EXPECT_EQ(function.observe(function.code), function.whenHooked) << function.name;
    SettingsHolder holder{0, kSettingsRecord};
    HookRegisters in = DistinctRegisters();
    in.rcx = reinterpret_cast<std::uintptr_t>(&holder);
    EXPECT_EQ(Call(FixtureLoadAudioSettings, in).rax >> 32, kSettingsRecord[3]);

    ResetScannerState();
    ForgetResolvedSignatures();
}

}  // namespace
}  // namespace kestrune::host
