#pragma once
// The four host functions the module hooks, their slots and the hooks themselves.
//
// A slot holds the host function's address from load (0 when its signature was not
// found); installation hands it to the hooking kit, which then leaves in it the address
// of the trampoline through which the host's own function is reached. The slots and the
// tail-transfer hooks have C names because the assembly stubs refer to them.

#include <cstdint>

#include "host/HostAbi.h"
#include "host/HostLayout.h"

namespace kestrune::host {

extern "C" {
extern void* hostChangeBGM;
extern void* hostLoadAudioSettings;
extern void* hostOnResume;
extern void* hostOnSilence;

// Tail-transfer hooks (HookStubs.S): each keeps rcx, rdx, r8, r9, xmm0-xmm3 and the stack
// as they came, does its store, and jumps through its slot, so the host's caller gets the
// host function's own result. Declared without parameters: they take whatever the host
// function takes.
void LoadAudioSettingsHook();
void OnResumeHook();
void OnSilenceHook();

// The work the stubs call, in the host's convention on both systems, so the stub keeps only
// the argument registers and the work itself keeps the rest. Each is a store or two and
// calls nothing, so it has nothing else to keep.
KESTRUNE_HOST_ABI void LoadAudioSettingsWork(const HostAudioSettingsHolder* holder);
KESTRUNE_HOST_ABI void OnResumeWork();
KESTRUNE_HOST_ABI void OnSilenceWork();
}

// ChangeBGM(first, second, request): the cue name goes to track switching, then the host's
// function runs with the same three arguments. Its result is not passed on. No exception
// leaves it into the host's frames.
KESTRUNE_HOST_ABI void ChangeBGMHook(void* first, std::int32_t second,
                                     const HostBgmRequest* request) noexcept;
using ChangeBGMFn = void(KESTRUNE_HOST_ABI*)(void* first, std::int32_t second,
                                             const HostBgmRequest* request);

// One hooking transaction per hook, in the order ChangeBGM, LoadAudioSettings, OnResume,
// OnSilence. A failed one leaves its host function unhooked and the others go on; nothing
// is reported.
void InstallHooks();

// For unload while the host goes on: detaches every hook that InstallHooks installed, then
// waits a bounded time for ChangeBGMHook calls still running to return. Does nothing while
// the process exits: the code stays mapped to the end then, and nothing may block.
void RemoveHooks();

// After RemoveHooks: whether a hook could not be detached or a ChangeBGMHook call was still
// running when the wait ended. Then the module's code must stay mapped.
bool HooksStillInUse();

}  // namespace kestrune::host
