#include "host/HostHooks.h"

#include <cstdio>

#include "hookkit/HookKit.h"
#include "music/EventLine.h"
#include "music/LayerVolume.h"
#include "music/TrackSwitch.h"
#include "platform/Platform.h"
#include "state/MusicState.h"

namespace kestrune::host {

extern "C" {
constinit void* hostChangeBGM = nullptr;
constinit void* hostLoadAudioSettings = nullptr;
constinit void* hostOnResume = nullptr;
constinit void* hostOnSilence = nullptr;
}

namespace {

struct HookRow {
    const char* name;
    void** slot;
    void* hook;
    bool installed;
};

HookRow hookRows[] = {
    {"ChangeBGM", &hostChangeBGM, reinterpret_cast<void*>(&ChangeBGMHook), false},
    {"LoadAudioSettings", &hostLoadAudioSettings, reinterpret_cast<void*>(&LoadAudioSettingsHook),
     false},
    {"OnResume", &hostOnResume, reinterpret_cast<void*>(&OnResumeHook), false},
    {"OnSilence", &hostOnSilence, reinterpret_cast<void*>(&OnSilenceHook), false},
};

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
    music::WriteEventLine("DYNAMIC MUSIC HOOK NOT INSTALLED - ", cause);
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

void InstallHooks() {
    for (HookRow& row : hookRows) {
        // A null slot fails the attach and the commit aborts the transaction, returning the
        // first failure's status. The outcome is kept, so that unload knows what to take out
        // again; a failure is told once, and the host's function runs unhooked.
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        hookkit::DetourAttachWork(row.slot, row.hook);
        const hookkit::HookStatus committed = hookkit::DetourTransactionCommit();
        row.installed = static_cast<bool>(committed);
        if (!row.installed) ReportNotInstalled(row, committed);
    }
}

void RemoveHooks() {
    if (platform::ProcessIsExiting()) return;

    for (HookRow& row : hookRows) {
        if (!row.installed) continue;
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        hookkit::DetourDetach(row.slot, row.hook);
        hookkit::DetourTransactionCommit();
        row.installed = false;
    }
    // A detach that failed (another patch over ours) left its entry calling the module:
    // turn that off too, and wait for the threads inside.
    hookkit::DetourRetireWork();
}

}  // namespace kestrune::host
