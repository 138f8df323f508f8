#pragma once
// The four host functions the module hooks, their slots and the hooks themselves.
//
// A slot holds the host function's address from load (0 when its signature was not
// found); installation hands it to the hooking kit, which then leaves in it the address
// of the trampoline through which the host's own function is reached.

#include <cstdint>
#include <span>

#include "host/HostAbi.h"
#include "host/Signature.h"
#include "layout/HostLayout.h"

namespace kestrune::host {

extern "C" {
extern void* hostChangeBGM;
extern void* hostLoadAudioSettings;
extern void* hostOnResume;
extern void* hostOnSilence;
}

// The hooks: each does its work and returns; the kit's entry, in memory near the host's
// function, calls it with the host's arguments and then runs the host's function with
// every argument as it came, so the host's caller gets that function's own result. They
// run on host threads in the host's convention, never throw, and take none of the
// loader's locks (unload waits for them without a bound).
KESTRUNE_HOST_ABI void ChangeBGMHook(void* first, std::int32_t second,
                                     const HostBgmRequest* request) noexcept;
KESTRUNE_HOST_ABI void LoadAudioSettingsHook(const HostAudioSettingsHolder* holder) noexcept;
KESTRUNE_HOST_ABI void OnResumeHook() noexcept;
KESTRUNE_HOST_ABI void OnSilenceHook() noexcept;

// One row per hooked host function. Resolving, forgetting, installing and removing all walk
// these rows in their order, so a new hook is a new row (with its slot and its hook).
struct HookRow {
    const char* name;      // in the hook's lines: "OnSilence"
    Signature* signature;  // the function is found by this signature's match ...
    std::uint64_t offset;  // ... plus this many bytes
    void** slot;           // the host function's address from load, then the trampoline
    // The hook's address. A function rather than the address itself: the cast from a
    // function pointer is no constant, and the rows must be built before anything runs.
    void* (*hook)();
};

// ChangeBGM, LoadAudioSettings, OnResume, OnSilence.
std::span<const HookRow> HookRows();

// One hooking transaction per hook, in the order ChangeBGM, LoadAudioSettings, OnResume,
// OnSilence. A failed one leaves its host function unhooked and the others go on; it writes
// one event line with the hook's name and the kit's cause, e.g.
// "DYNAMIC MUSIC HOOK NOT INSTALLED - OnSilence: Unrelocatable at +0: xbegin 0x4011f2", or
// "... - ChangeBGM: signature not found" for an empty slot.
void InstallHooks();

// For unload while the host goes on: detaches every hook that InstallHooks installed and
// returns once no host thread is inside a hook or can enter one, however long that takes;
// a hook whose detach failed stays patched but no longer calls into the module. Does
// nothing while the process exits: the code stays mapped to the end then, and nothing may
// wait.
void RemoveHooks();

}  // namespace kestrune::host
