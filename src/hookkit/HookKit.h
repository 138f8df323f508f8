#pragma once
// An inline-hooking kit for x86-64, shaped like the transaction calls the host hooks use:
//
//   DetourTransactionBegin();
//   DetourUpdateThread(platform::CurrentThreadHandle());
//   DetourAttach(&slot, hook);     // slot holds the target; after commit, the trampoline
//   DetourTransactionCommit();
//
// A commit writes a 5-byte `jmp rel32` at the target to a relay near it, and points the
// slot at a trampoline that runs the instructions the jump displaced and then jumps back.
// Instruction decoding comes from Capstone. Anything the kit cannot do safely fails the
// queued operation, and the commit then aborts the whole transaction, leaving the target's
// bytes as they were.
//
// (Interface sketch: the kit's owner fills in the error type's details.)

#include <cstdint>

namespace kestrune::hookkit {

enum class HookError : std::uint8_t {
    None = 0,
    NoTransaction,         // an attach, detach or commit without a begin on this thread
    TransactionOpen,       // a begin while one is already open
    NullTarget,            // the slot holds null
    Undecodable,           // Capstone could not decode the displaced instructions
    Unrelocatable,         // an instruction in the displaced bytes cannot be moved
    BranchIntoPatch,       // a branch in the displaced bytes lands inside them
    TooShort,              // the function ends before 5 bytes can be displaced
    NoMemoryNearTarget,    // no trampoline memory within +-2 GiB of the target
    ProtectFailed,         // the target's pages could not be made writable
    NotAttached,           // a detach of a hook this kit did not install
};

// What went wrong and where: the instruction's address and its offset in the displaced
// bytes, when an instruction is the cause.
struct HookStatus {
    HookError error = HookError::None;
    std::uint64_t address = 0;
    char instruction[64] = {};  // Capstone's text of the offending instruction, if any

    explicit operator bool() const { return error == HookError::None; }
};

HookStatus DetourTransactionBegin();
HookStatus DetourUpdateThread(void* thread);
HookStatus DetourAttach(void** slot, void* detour);
HookStatus DetourDetach(void** slot, void* detour);
HookStatus DetourTransactionCommit();

const char* HookErrorName(HookError error);

}  // namespace kestrune::hookkit
