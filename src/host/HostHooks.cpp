#include "host/HostHooks.h"

#include <cstddef>
#include <cstdio>
#include <iterator>

#include "console/ConsoleLine.h"
#include "hookkit/HookKit.h"
#include "host/SignatureTable.h"
#include "music/LayerVolume.h"
#include "music/TrackSwitch.h"
#include "platform/System.h"
#include "state/MusicState.h"

namespace kestrune::host {

extern "C" {
constinit void* hostChangeBGM = nullptr;
constinit void* hostLoadAudioSettings = nullptr;
constinit void* hostOnResume = nullptr;
constinit void* hostOnSilence = nullptr;
}

namespace {

template <auto function>
void* Hook() {
    return reinterpret_cast<void*>(function);
}

constinit const HookRow kHookRows[] = {
    {"ChangeBGM", &sig_ChangeBGM, 0, &hostChangeBGM, Hook<&ChangeBGMHook>},
    {"LoadAudioSettings", &sig_LoadAudioSettings, 0, &hostLoadAudioSettings,
     Hook<&LoadAudioSettingsHook>},
    {"OnResume", &sig_OnResume, 0, &hostOnResume, Hook<&OnResumeHook>},
    {"OnSilence", &sig_OnResume, kOnSilenceOffset, &hostOnSilence, Hook<&OnSilenceHook>},
};

// What InstallHooks put in, so that unload knows what to take out again.
bool installed[std::size(kHookRows)] = {};

// "ChangeBGM: Unrelocatable at +3: jrcxz 0x4011f2". An empty slot is the signature that
// was not found at load; its "[Signature] ... 0x0" line came first, this one says what it
// costs.
void ReportNotInstalled(const HookRow& row, const hookkit::HookStatus& status) {
    char cause[160];
    if (status.error == hookkit::HookError::NullTarget) {
        std::snprintf(cause, sizeof cause, "%s: signature not found", row.name);
    } else if (!hookkit::HookErrorNamesAnInstruction(status.error)) {
        std::snprintf(cause, sizeof cause, "%s: %s", row.name,
                      hookkit::HookErrorName(status.error));
    } else if (status.instruction[0] == '\0') {
        std::snprintf(cause, sizeof cause, "%s: %s at +%u", row.name,
                      hookkit::HookErrorName(status.error), unsigned{status.offset});
    } else {
        std::snprintf(cause, sizeof cause, "%s: %s at +%u: %.*s", row.name,
                      hookkit::HookErrorName(status.error), unsigned{status.offset},
                      static_cast<int>(sizeof status.instruction), status.instruction);
    }
    console::WriteEventLine("DYNAMIC MUSIC HOOK NOT INSTALLED - ", cause);
}

}  // namespace

KESTRUNE_HOST_ABI void ChangeBGMHook(void* /*first*/, std::int32_t /*second*/,
                                     const HostBgmRequest* request) noexcept {
    if (request != nullptr && request->cueName != nullptr) music::SwitchTrack(request->cueName);
}

KESTRUNE_HOST_ABI void LoadAudioSettingsHook(const HostAudioSettingsHolder* holder) noexcept {
    // The host's function would fault on a null holder itself; the hook does not fault first.
    if (holder == nullptr) return;
    musicState.audioSettings.store(reinterpret_cast<std::uintptr_t>(holder->audioSettings),
                                   std::memory_order_relaxed);
}

KESTRUNE_HOST_ABI void OnResumeHook() noexcept {
    music::ResumeEvent();
}

KESTRUNE_HOST_ABI void OnSilenceHook() noexcept {
    music::SilenceEvent();
}

std::span<const HookRow> HookRows() {
    return kHookRows;
}

void InstallHooks() {
    for (std::size_t i = 0; i < std::size(kHookRows); ++i) {
        const HookRow& row = kHookRows[i];
        // A null slot fails the attach and the commit aborts the transaction, returning the
        // first failure's status. A failure is told once, and the host's function runs
        // unhooked.
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        hookkit::DetourAttachWork(row.slot, row.hook());
        const hookkit::HookStatus committed = hookkit::DetourTransactionCommit();
        installed[i] = static_cast<bool>(committed);
        if (!installed[i]) ReportNotInstalled(row, committed);
    }
}

void RemoveHooks() {
    if (platform::ProcessIsExiting()) return;

    for (std::size_t i = 0; i < std::size(kHookRows); ++i) {
        if (!installed[i]) continue;
        const HookRow& row = kHookRows[i];
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        hookkit::DetourDetach(row.slot, row.hook());
        hookkit::DetourTransactionCommit();
        installed[i] = false;
    }
    // A detach that failed (another patch over ours) left its entry calling the module:
    // turn that off too, and wait for the threads inside.
    hookkit::DetourRetireWork();
}

}  // namespace kestrune::host
