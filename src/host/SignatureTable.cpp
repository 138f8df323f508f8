#include "host/SignatureTable.h"

#include <cstddef>
#include <span>

#include "host/HostHooks.h"
#include "host/SignatureScanner.h"

namespace kestrune::host {

namespace {

// 48 89 2D ?? ?? ?? ??   mov [rip + disp32], rbp    ; the store into the world slot
// 8D 75 20               lea esi, [rbp + 0x20]
constexpr std::uint8_t kHostWorldPattern[] = {0x48, 0x89, 0x2D, 0xCC, 0xCC,
                                              0xCC, 0xCC, 0x8D, 0x75, 0x20};
constexpr char kHostWorldMask[] = "xxx????xxx";

// 48 89 5C 24 10         mov [rsp + 0x10], rbx
// 48 89 6C 24 18         mov [rsp + 0x18], rbp
// 57                     push rdi
// 48 83 EC 50            sub rsp, 0x50
// 48 63 EA               movsxd rbp, edx
constexpr std::uint8_t kChangeBGMPattern[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24,
                                              0x18, 0x57, 0x48, 0x83, 0xEC, 0x50, 0x48, 0x63, 0xEA};
constexpr char kChangeBGMMask[] = "xxxxxxxxxxxxxxxxxx";

// The wildcards are the disp32 of the five RIP-relative reads (positions 7-10, 18-21,
// 36-39, 60-63, 67-70); 0x00 bytes stand at 86-87 and 94-97, so the length is the mask's.
constexpr std::uint8_t kLoadAudioSettingsPattern[] = {
    0x48, 0x83, 0xEC, 0x18, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x89, 0xCA, 0xF3,
    0x0F, 0x10, 0x15, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x57, 0xC0, 0x0F, 0x29, 0x34, 0x24, 0x66,
    0x0F, 0x6E, 0xF0, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x5B, 0xF6, 0x66, 0x0F,
    0x6E, 0xE0, 0x0F, 0x5B, 0xE4, 0xF3, 0x0F, 0x5C, 0xE6, 0x0F, 0x28, 0xEC, 0x0F, 0x54, 0x2D,
    0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x2F, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x77, 0x05, 0x0F, 0x57,
    0xDB, 0xEB, 0x4C, 0x48, 0x8B, 0x41, 0x08, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x80, 0x3F,
    0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xB6, 0x48, 0x03};
constexpr char kLoadAudioSettingsMask[] =
    "xxxxxxx????xxxxxxx????xxxxxxxxxxxxxx????xxxxxxxxxxxxxxxxxxxx????xxx????xxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxx";

// B8 A5 2B A7 70         mov eax, 0x70A72BA5
constexpr std::uint8_t kOnResumePattern[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
constexpr char kOnResumeMask[] = "xxxxx";

static_assert(sizeof kLoadAudioSettingsPattern == 102);
static_assert(MaskLength(kLoadAudioSettingsMask) == 102);

constinit std::uint64_t worldSlotAddress = 0;

void* AsSlotValue(std::uint64_t address) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

bool FirstWithItsSignature(std::span<const HookRow> rows, std::size_t i) {
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
        if (rows[earlier].signature == rows[i].signature) return false;
    }
    return true;
}

}  // namespace

// Constant-initialised, so they hold their rows before any load-time code runs, whichever
// translation unit's initialisers come first.
constinit Signature sig_HostWorld =
    HintedSignature(kHostWorldHint, kHostWorldPattern, kHostWorldMask);
constinit Signature sig_ChangeBGM =
    NamedSignature("sig_ChangeBGM", kChangeBGMPattern, kChangeBGMMask);
constinit Signature sig_LoadAudioSettings =
    NamedSignature("sig_LoadAudioSettings", kLoadAudioSettingsPattern, kLoadAudioSettingsMask);
constinit Signature sig_OnResume = NamedSignature("sig_OnResume", kOnResumePattern, kOnResumeMask);

void ResolveWorldSlot() {
    // Not found, the slot stays 0, and the frame stays unbound (Scene.cpp).
    const Expected<std::uint64_t> store = ResolveHintedSignature(sig_HostWorld);
    worldSlotAddress = store ? ResolveRipRelative(*store) : 0;
}

void ResolveHookTargets() {
    const std::span<const HookRow> rows = HookRows();
    // Each signature once, in the order its first hook comes ...
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!FirstWithItsSignature(rows, i)) continue;
        ResolveNamedSignature(*rows[i].signature);
    }
    // ... then every slot asks again: a signature that was not found searches and prints
    // once more for each hook it leaves without a target.
    // A row left without a target keeps an empty slot, which InstallHooks reports.
    for (const HookRow& row : rows) {
        const Expected<std::uint64_t> match = ResolveNamedSignature(*row.signature);
        *row.slot = AsSlotValue(match ? ApplyFixedOffset(*match, row.offset) : 0);
    }
}

std::uint64_t WorldSlotAddress() {
    return worldSlotAddress;
}

void ForgetResolvedSignatures() {
    sig_HostWorld.resolved = 0;
    for (const HookRow& row : HookRows()) row.signature->resolved = 0;
    worldSlotAddress = 0;
}

}  // namespace kestrune::host
