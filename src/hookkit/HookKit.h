#pragma once
// An inline-hooking kit for x86-64, shaped like the transaction calls the host hooks use:
//
//   DetourTransactionBegin();
//   DetourUpdateThread(platform::CurrentThreadHandle());
//   DetourAttachWork(&slot, work);  // slot holds the target; after commit, the trampoline
//   DetourTransactionCommit();
//
// A commit writes a 5-byte `jmp rel32` at the target to a block near it, and points the
// slot at a trampoline in that block that runs the whole instructions the jump displaced
// and then jumps back (rel32) to the first byte after them. Instruction decoding comes
// from Capstone. Anything the kit cannot do safely fails the queued operation; the commit
// then aborts the whole transaction, leaving every target's bytes and every slot as they
// were.
//
// Two kinds of hook:
//   DetourAttach      the patch jumps to `detour` (through a relay in the block when the
//                     detour is beyond a rel32's reach), which runs in the target's place and
//                     reaches the original through the slot (a hook of the kit's own kind).
//   DetourAttachWork  the block holds an entry that counts the thread in, calls `work`
//                     (Windows x64 convention, the target's arguments, result ignored)
//                     while the hook's present flag is up, counts the thread out, and runs
//                     the trampoline with every argument register and the stack as they
//                     came: the target's caller gets the target's own result, and no frame
//                     of the work is on the stack while the target runs. On Windows a
//                     thread that an exception takes out of the work (handled above the
//                     target) is counted out by the entry's unwind handler, which lies in
//                     the block with it.
//
// Blocks that went live are kept for the process's life (a few KiB a hook), since a
// thread stopped anywhere in one, or about to jump to a trampoline from a slot it read,
// may go on at any time. A detach restores the target's bytes and puts the target back in
// the slot; for a work hook it then lowers the present flag and waits, without a bound,
// for the count to reach zero, so when the commit returns no thread is inside the work or
// will enter it, and the work's code may go. That wait is sound only if the work never
// needs a lock the detaching thread holds: a module that detaches while it is unloaded
// must keep its work off the loader's locks (no lazy binding, no thread_local, no
// exceptions, no library loading or module lookup).
//
// Threads: each thread has at most one open transaction. DetourUpdateThread records the
// thread it is given; the commit itself stops every other thread of the process while it
// writes (ThreadStops.h): it lists them into a buffer of its own, stops each (Linux: a
// real-time signal whose handler parks the thread; Windows: SuspendThread, then
// GetThreadContext, which is what says it has stopped), lists again until no new thread
// appears, moves a thread whose next instruction lies inside the bytes an attach replaces
// (after their first instruction) to the same instruction in the trampoline, writes, and
// lets them all go. So no thread runs a half-written patch or the middle of the new jump,
// at any alignment. Nothing is allocated while threads are stopped (one may hold the
// heap's lock): blocks and decoding are done before. A thread that cannot be stopped (on
// Linux one that blocks the signal) is left running only when every write is one aligned
// 8-byte store; otherwise the commit fails with ThreadNotStopped and writes nothing, as it
// does when a thread has not stopped within a few seconds. The waits for works' counts
// come after the threads are let go.
//
// Before an attach, the kit follows the target's code from its start along every path
// (within 4 KiB) and refuses a branch anywhere in it that lands strictly inside the
// displaced bytes (BranchIntoPatch, naming the branch). Jump tables are not followed.
//
// Only an attach allocates (Capstone's decoder state, the block near the target); the
// kit's own bookkeeping is fixed-size. A hooked call runs the block, nothing of the kit.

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
    BranchIntoPatch,     // a branch in the function lands inside the displaced bytes (past their
                         // start)
    TooShort,            // the function ends (or its readable bytes do) before 5 bytes
    NoMemoryNearTarget,  // no trampoline memory within +-2 GiB of the target
    ProtectFailed,       // the target's or the block's pages could not be written
    TargetChanged,       // between attach and commit the target's bytes changed under us
    NotAttached,         // a detach of a hook this kit did not install, or of another detour
    ThreadNotStopped,    // a thread could not be stopped for the writes (`address`: its id)
};

// What went wrong and where: the target, and when one instruction is the cause, its
// address, its offset in the displaced bytes and Capstone's text of it.
struct HookStatus {
    HookError error = HookError::None;
    std::uint64_t target = 0;
    std::uint64_t address = 0;  // the offending instruction, or the target
    std::uint8_t offset = 0;    // the instruction's offset from the target (0xFF: further)
    char instruction[64] = {};  // "jrcxz 0x4011f2"; empty when no instruction is the cause

    explicit operator bool() const { return error == HookError::None; }
};

HookStatus DetourTransactionBegin();
HookStatus DetourUpdateThread(void* thread);
HookStatus DetourAttach(void** slot, void* detour);
HookStatus DetourAttachWork(void** slot, void* work);
// Either kind; `detour` is the detour or the work it was attached with.
HookStatus DetourDetach(void** slot, void* detour);
// Applies the queued operations, all or none. After a failed operation or a failed write
// it restores what it had changed and returns the first failure's status. Either way the
// transaction is closed.
HookStatus DetourTransactionCommit();
// Drops the queued operations unapplied and closes the transaction.
HookStatus DetourTransactionAbort();

// Lowers the present flag of every work hook this kit still has installed (those whose
// detach failed, or was never asked for) and waits for their counts, as a detach does: on
// return no thread is inside any work or will enter one. The patches stay and run the
// original through the trampoline.
void DetourRetireWork();

const char* HookErrorName(HookError error);

// Whether a status with this error names the place of an instruction in the displaced
// bytes: its offset, and its text when Capstone decoded it.
bool HookErrorNamesAnInstruction(HookError error);

}  // namespace kestrune::hookkit
