#include "host/HostHooks.h"

#include "hookkit/HookKit.h"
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
    void** slot;
    void* hook;
    bool installed;
};

HookRow hookRows[] = {
    {&hostChangeBGM, reinterpret_cast<void*>(&ChangeBGMHook), false},
    {&hostLoadAudioSettings, reinterpret_cast<void*>(&LoadAudioSettingsHook), false},
    {&hostOnResume, reinterpret_cast<void*>(&OnResumeHook), false},
    {&hostOnSilence, reinterpret_cast<void*>(&OnSilenceHook), false},
};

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
        // A null slot fails the attach and the commit aborts the transaction; only the
        // outcome is kept, so that unload knows what to take out again.
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        const bool attached = static_cast<bool>(hookkit::DetourAttachWork(row.slot, row.hook));
        const bool committed = static_cast<bool>(hookkit::DetourTransactionCommit());
        row.installed = attached && committed;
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
