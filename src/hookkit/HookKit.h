#pragma once
// An inline-hooking kit for x86-64, shaped like the transaction calls the host hooks use:
//
//   DetourTransactionBegin();
//   DetourUpdateThread(platform::CurrentThreadHandle());
//   DetourAttach(&slot, hook);     // slot holds the target; after commit, the trampoline
//   DetourTransactionCommit();
//
// A commit writes a 5-byte `jmp rel32` at the target to a relay near it (which jumps on
// to the hook), and points the slot at a trampoline that runs the whole instructions the
// jump displaced and then jumps back to the first byte after them. Instruction decoding
// comes from Capstone. Anything the kit cannot do safely fails the queued operation; the
// commit then aborts the whole transaction, leaving every target's bytes and every slot
// as they were. Detach (queued the same way) restores the target's bytes, puts the target
// back in the slot and frees the trampoline and relay.
//
// Threads: each thread has at most one open transaction. DetourUpdateThread records the
// thread it is given and suspends nothing; other threads go on running while a target is
// patched. That is acceptable here because the patch is one 8-byte store when its 5 bytes
// lie in one aligned 8-byte word (as at a 16-byte aligned function start), so a thread
// entering the function sees the old bytes or the new, never a mix; the only thread it
// can break is one paused inside those first bytes at that instant, and the targets are
// event handlers called now and then, not loops a thread sits in. Suspending threads
// instead would mean enumerating them and could stop one that holds a lock (the heap's)
// the kit then needs. A detach has the same window, and one more: a thread still inside
// the hook or the trampoline when the block is freed would crash, so whoever detaches
// must know that no call is in flight.
//
// Only an attach allocates (Capstone's decoder state, the block near the target), and
// only a commit or an abort frees; the kit's own bookkeeping is fixed-size. A hooked call
// runs the relay and the trampoline, nothing of the kit.

#include <cstdint>

namespace kestrune::hookkit {

enum class HookError : std::uint8_t {
    None = 0,
    NoTransaction,       // an attach, detach, update or commit without a begin on this thread
    TransactionOpen,     // a begin while this thread's transaction is still open
    TooManyOperations,   // the transaction's queue, its thread list or the hook table is full
    NullSlot,            // the slot's own address is null
    NullDetour,          // the hook function is null
    NullTarget,          // the slot holds null
    AlreadyHooked,       // the target's patch would overlap one this kit installed or queued
    Undecodable,         // Capstone could not decode an instruction in the displaced bytes
    Unrelocatable,       // an instruction in the displaced bytes cannot be moved
    BranchIntoPatch,     // a branch in the displaced bytes lands inside them (past their start)
    TooShort,            // the function ends (or its readable bytes do) before 5 bytes
    NoMemoryNearTarget,  // no trampoline memory within +-2 GiB of the target
    ProtectFailed,       // the target's or the block's pages could not be written
    TargetChanged,       // between attach and commit the target's bytes changed under us
    NotAttached,         // a detach of a hook this kit did not install, or of another detour
};

// What went wrong and where: the target, and when one instruction is the cause, its
// address, its offset in the displaced bytes and Capstone's text of it.
struct HookStatus {
    HookError error = HookError::None;
    std::uint64_t target = 0;
    std::uint64_t address = 0;  // the offending instruction, or the target
    std::uint8_t offset = 0;    // the instruction's offset from the target
    char instruction[64] = {};  // "jrcxz 0x4011f2"; empty when no instruction is the cause

    explicit operator bool() const { return error == HookError::None; }
};

HookStatus DetourTransactionBegin();
HookStatus DetourUpdateThread(void* thread);
HookStatus DetourAttach(void** slot, void* detour);
HookStatus DetourDetach(void** slot, void* detour);
// Applies the queued operations, all or none. After a failed operation or a failed write
// it restores what it had changed and returns the first failure's status. Either way the
// transaction is closed.
HookStatus DetourTransactionCommit();
// Drops the queued operations unapplied and closes the transaction.
HookStatus DetourTransactionAbort();

const char* HookErrorName(HookError error);

}  // namespace kestrune::hookkit
