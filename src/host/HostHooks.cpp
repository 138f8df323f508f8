#include "host/HostHooks.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "hookkit/HookKit.h"
#include "lifecycle/MusicState.h"
#include "music/LayerVolume.h"
#include "music/TrackSwitch.h"
#include "platform/Platform.h"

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

// ChangeBGMHook calls that have not returned yet: the host's function may run for a while
// inside one, and the module's code must not go while it does.
constinit std::atomic<int> changeBgmInFlight{0};

constexpr auto kInFlightWaitLimit = std::chrono::seconds(2);
constexpr auto kInFlightPoll = std::chrono::milliseconds(1);

}  // namespace

KESTRUNE_HOST_ABI void ChangeBGMHook(void* first, std::int32_t second,
                                     const HostBgmRequest* request) noexcept {
    changeBgmInFlight.fetch_add(1, std::memory_order_acq_rel);
    if (request != nullptr && request->cueName != nullptr) music::SwitchTrack(request->cueName);
    // The unloader may put the original address back into the slot while this runs.
    void* host = std::atomic_ref<void*>(hostChangeBGM).load(std::memory_order_acquire);
    if (host != nullptr) reinterpret_cast<ChangeBGMFn>(host)(first, second, request);
    changeBgmInFlight.fetch_sub(1, std::memory_order_acq_rel);
}

extern "C" KESTRUNE_HOST_ABI void LoadAudioSettingsWork(const HostAudioSettingsHolder* holder) {
    // The host's function would fault on a null holder itself; the hook does not fault first.
    if (holder == nullptr) return;
    musicState.audioSettings.store(reinterpret_cast<std::uintptr_t>(holder->audioSettings),
                                   std::memory_order_relaxed);
}

extern "C" KESTRUNE_HOST_ABI void OnResumeWork() {
    music::ResumeEvent();
}

extern "C" KESTRUNE_HOST_ABI void OnSilenceWork() {
    music::SilenceEvent();
}

void InstallHooks() {
    for (HookRow& row : hookRows) {
        // A null slot fails the attach and the commit aborts the transaction; only the
        // outcome is kept, so that unload knows what to take out again.
        hookkit::DetourTransactionBegin();
        hookkit::DetourUpdateThread(platform::CurrentThreadHandle());
        const bool attached = static_cast<bool>(hookkit::DetourAttach(row.slot, row.hook));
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
        const bool detached = static_cast<bool>(hookkit::DetourDetach(row.slot, row.hook));
        const bool committed = static_cast<bool>(hookkit::DetourTransactionCommit());
        row.installed = !(detached && committed);
    }

    // With the patches gone no new call enters a hook; calls already inside ChangeBGMHook
    // are counted. The wait is bounded, because the thread that unloads may hold a lock
    // that such a call needs. The tail stubs cannot be counted: a thread between the patch
    // and the stub's jump through its slot runs a few dozen instructions that never block,
    // and the same holds for the instructions of ChangeBGMHook around its count; the time
    // the detaching and this wait take is what covers them.
    const auto deadline = std::chrono::steady_clock::now() + kInFlightWaitLimit;
    while (changeBgmInFlight.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kInFlightPoll);
    }
}

bool HooksStillInUse() {
    if (changeBgmInFlight.load(std::memory_order_acquire) != 0) return true;
    for (const HookRow& row : hookRows) {
        if (row.installed) return true;
    }
    return false;
}

}  // namespace kestrune::host
