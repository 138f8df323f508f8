// Transactions, attach, detach: the bookkeeping around the relocator, and the writes.
#include "hookkit/HookKit.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "hookkit/CodeMemory.h"
#include "hookkit/Relocator.h"
#include "hookkit/ThreadStops.h"
#include "platform/CodeMemory.h"
#include "platform/HouseLock.h"
#include "platform/ThreadControl.h"
#include "platform/UnloadWait.h"

namespace kestrune::hookkit {
namespace {

using detail::kMaxDisplacedLength;
using detail::kPatchLength;

constexpr std::size_t kMaxOpenTransactions = 4;
constexpr std::size_t kMaxOperations = 16;
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kMaxInstalledHooks = 64;

// One block near each target holds the relay (used when the detour lies beyond the
// patch's reach) and, 16 bytes on, the trampoline; the rest is int3.
constexpr std::size_t kTrampolineOffset = 16;
constexpr std::size_t kBlockSize = kTrampolineOffset + detail::kMaxTrampolineLength;

// Blocks that went live are never freed (see the header): a thread may be inside one, or
// about to jump into it from a slot it read, for as long as it likes.
struct InstalledHook {
    bool used = false;
    bool work = false;  // a work hook: the block's data page holds its count and flag
    std::uint64_t target = 0;
    void* detour = nullptr;
    std::uint8_t* block = nullptr;
    std::uint8_t* trampoline = nullptr;
    std::uint8_t displacedLength = 0;
    std::uint8_t original[kPatchLength] = {};
    std::uint8_t patch[kPatchLength] = {};
};

enum class OperationKind : std::uint8_t { Attach, Detach };

struct Operation {
    OperationKind kind = OperationKind::Attach;
    bool work = false;
    void** slot = nullptr;
    void* detour = nullptr;
    std::uint64_t target = 0;
    std::uint8_t displacedLength = 0;
    // Attach: the block built for it (kept, not freed, once the system knows of its code),
    // the bytes it decoded and the patch it will write.
    std::uint8_t* block = nullptr;
    std::size_t blockSize = 0;
    bool keepBlock = false;
    std::uint8_t* trampoline = nullptr;
    std::uint8_t displaced[kMaxDisplacedLength] = {};
    std::uint8_t patch[kPatchLength] = {};
    // Where each displaced instruction lies in the target and where its copy lies in the
    // trampoline: a thread stopped at one during the commit goes on from the other.
    std::uint8_t instructionCount = 0;
    std::uint8_t instructionOffsets[detail::kMaxDisplacedInstructions] = {};
    std::uint8_t trampolineStarts[detail::kMaxDisplacedInstructions] = {};
    // Detach: the hook it removes.
    std::size_t hook = 0;
};

struct Transaction {
    platform::ThreadId owner = 0;  // 0: the record is free
    std::size_t threadCount = 0;
    void* threads[kMaxThreads] = {};
    std::size_t count = 0;
    Operation operations[kMaxOperations];
    HookStatus firstFailure;
};

// Every call takes this lock for its whole length: attaches and commits of different
// threads never interleave, so the checks a commit makes still hold when it writes. The
// house lock: a release step (RemoveHooks) takes it, so it must not be torn down first.
constinit platform::HouseLock kitLock;
constinit Transaction transactions[kMaxOpenTransactions];
constinit InstalledHook installedHooks[kMaxInstalledHooks];

HookStatus Failure(HookError error, std::uint64_t target = 0) {
    HookStatus status;
    status.error = error;
    status.target = target;
    status.address = target;
    return status;
}

Transaction* OwnTransaction() {
    const platform::ThreadId self = platform::CurrentThreadId();
    for (Transaction& transaction : transactions) {
        if (transaction.owner == self) return &transaction;
    }
    return nullptr;
}

HookStatus Record(Transaction& transaction, const HookStatus& status) {
    if (!status && transaction.firstFailure) transaction.firstFailure = status;
    return status;
}

bool Overlaps(std::uint64_t a, std::size_t aLength, std::uint64_t b, std::size_t bLength) {
    return a < b + bLength && b < a + aLength;
}

// True when [target, target + length) meets a hook this kit installed, or one that any
// open transaction has queued.
bool TargetTaken(std::uint64_t target, std::size_t length) {
    for (const InstalledHook& hook : installedHooks) {
        if (hook.used && Overlaps(target, length, hook.target, hook.displacedLength)) {
            return true;
        }
    }
    for (const Transaction& transaction : transactions) {
        for (std::size_t i = 0; i < transaction.count; ++i) {
            const Operation& operation = transaction.operations[i];
            if (operation.kind == OperationKind::Attach &&
                Overlaps(target, length, operation.target, operation.displacedLength)) {
                return true;
            }
        }
    }
    return false;
}

bool DetachQueued(std::size_t hook) {
    for (const Transaction& transaction : transactions) {
        for (std::size_t i = 0; i < transaction.count; ++i) {
            const Operation& operation = transaction.operations[i];
            if (operation.kind == OperationKind::Detach && operation.hook == hook) return true;
        }
    }
    return false;
}

void FreeBlock(std::uint8_t* block, std::size_t size) {
    if (block != nullptr) FreeCode(block, size);
}

std::uint64_t* InFlight(std::uint8_t* data) {
    return reinterpret_cast<std::uint64_t*>(data + detail::kWorkInFlightOffset);
}

// Lowers the work hook's present flag, then waits for its count to fall to zero: a thread
// counted in after the exchange reads the flag down and goes straight to the trampoline,
// so once the count has been seen at zero no thread is in the work or will enter it. Both
// sides are sequentially consistent (the entry's locked add, this exchange), which is what
// keeps a thread from reading the old flag after the count was read.
void RetireWork(std::uint8_t* data) {
    __atomic_exchange_n(data + detail::kWorkPresentOffset, std::uint8_t{0}, __ATOMIC_SEQ_CST);
    // Without a bound: the work never takes a lock that an unloading thread holds (see
    // DetourDetach), so every thread in it comes out.
    if (__atomic_load_n(InFlight(data), __ATOMIC_SEQ_CST) == 0) return;
    platform::BeginUnloadWait();
    while (__atomic_load_n(InFlight(data), __ATOMIC_SEQ_CST) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The process began to exit during the wait and ends on the exiting thread: this
    // thread never returns into the unload, which would unmap code a thread may still run.
    while (!platform::EndUnloadWait()) std::this_thread::sleep_for(std::chrono::hours(1));
}

void StoreSlot(void** slot, void* value) {
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
}

// The plain hook's block: the relay to the detour, then the trampoline.
HookStatus BuildPlainBlock(const detail::Prologue& prologue, void* detour, Operation& operation) {
    const std::uint64_t target = prologue.address;
    auto* block = static_cast<std::uint8_t*>(AllocateCodeNear(target, kBlockSize));
    if (block == nullptr) return Failure(HookError::NoMemoryNearTarget, target);
    operation.block = block;
    operation.blockSize = kBlockSize;
    operation.trampoline = block + kTrampolineOffset;

    std::uint8_t image[kBlockSize];
    std::memset(image, 0xCC, sizeof image);  // CC: int3, wherever nothing is written
    const auto blockAddress = reinterpret_cast<std::uint64_t>(block);
    const auto detourAddress = reinterpret_cast<std::uint64_t>(detour);
    detail::EmitRelay(blockAddress, detourAddress, image);
    std::size_t trampolineLength = 0;
    HookStatus status = detail::EmitTrampoline(
        prologue, reinterpret_cast<std::uint64_t>(operation.trampoline), image + kTrampolineOffset,
        trampolineLength, operation.trampolineStarts);
    // The patch jumps straight to the detour when its rel32 reaches it: one jump fewer on
    // every call, the same path as a hand-written patch. Else it jumps to the relay.
    if (status && !detail::EmitPatchJump(target, detourAddress, operation.patch) &&
        !detail::EmitPatchJump(target, blockAddress, operation.patch)) {
        status = Failure(HookError::NoMemoryNearTarget, target);
    }
    if (status && !WriteCode(block, image, sizeof image)) {
        status = Failure(HookError::ProtectFailed, reinterpret_cast<std::uint64_t>(block));
        status.target = target;
    }
    return status;
}

struct KeptSearch {
    std::uint64_t target = 0;
    const detail::Prologue* prologue = nullptr;
    std::uint64_t page = 0;
    platform::MemoryRegion previous;
    std::uint8_t* found = nullptr;
};

// The page a candidate block's data would be on may be anyone's (a program's last data
// page right before a mapping of code): its bytes are read with plain loads that no
// sanitizer checks and no library call, since they may lie in another object's red zone.
__attribute__((no_sanitize("address", "thread"))) bool SameBytes(const std::uint8_t* at,
                                                                 const void* bytes,
                                                                 std::size_t size) {
    const auto* wanted = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<const volatile std::uint8_t*>(at)[i] != wanted[i]) return false;
    }
    return true;
}

// Whether the block whose data page is at `data` was kept for this target and these
// displaced bytes, and is not in use (its flag is down: its hook was detached).
bool IsKeptBlockFor(const std::uint8_t* data, const KeptSearch& search) {
    if (!SameBytes(data + detail::kWorkMagicOffset, detail::kWorkMagic,
                   sizeof detail::kWorkMagic)) {
        return false;
    }
    // The magic is the kit's: the page is a kept block's data, mapped by the kit.
    std::uint64_t target = 0;
    std::memcpy(&target, data + detail::kWorkTargetOffset, sizeof target);
    const std::uint8_t length = data[detail::kWorkDisplacedOffset];
    return target == search.target && length == search.prologue->length &&
           SameBytes(data + detail::kWorkDisplacedOffset + 1, search.prologue->bytes, length) &&
           __atomic_load_n(data + detail::kWorkPresentOffset, __ATOMIC_SEQ_CST) == 0;
}

// A module loaded again remembers nothing, but the blocks its earlier load kept for a
// target are still there, within reach of it: a work block is a readable, writable data
// page right before a readable, executable code page, the data page marked with the
// magic, the target and the displaced bytes. Only the first page of an executable region
// can be such a code page (its data page, writable, is the region before).
std::uint8_t* FindKeptWorkBlock(const detail::Prologue& prologue) {
    KeptSearch search;
    search.target = prologue.address;
    search.prologue = &prologue;
    search.page = CodePageSize();
    const std::uint64_t low = search.target > kCodeNearReach ? search.target - kCodeNearReach : 0;
    const platform::RegionFn consider = [](void* context, const platform::MemoryRegion& region) {
        auto& s = *static_cast<KeptSearch*>(context);
        const platform::MemoryRegion before = s.previous;
        s.previous = region;
        if (region.state != platform::RegionState::Committed ||
            region.protection != platform::kPageReadExecute ||
            before.state != platform::RegionState::Committed ||
            before.protection != platform::kPageReadWrite ||
            before.base + before.size != region.base || region.base < s.page) {
            return true;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(region.base - s.page);
        if (!IsKeptBlockFor(data, s)) return true;
        s.found = const_cast<std::uint8_t*>(data);
        return false;
    };
    platform::QueryRegions(low, search.target + kCodeNearReach, consider, &search);
    return search.found;
}

// Points a kept block at a new work: only its data slots change, since a thread may still
// be inside its code. The work's address goes first; the flag is raised by the caller's
// commit path as for a new block.
void ReuseWorkBlock(std::uint8_t* block, void* work, Operation& operation) {
    const std::size_t page = CodePageSize();
    operation.block = block;
    operation.blockSize = 2 * page;
    operation.trampoline = block + page + detail::kWorkEntryLength;
    operation.keepBlock = true;
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(block + detail::kWorkAddressOffset),
                     reinterpret_cast<std::uint64_t>(work), __ATOMIC_SEQ_CST);
    __atomic_store_n(block + detail::kWorkPresentOffset, std::uint8_t{1}, __ATOMIC_SEQ_CST);
}

// The work hook's block: a data page with its count, flag and work address, then a code
// page with the entry and, right after it, the trampoline.
HookStatus BuildWorkBlock(const detail::Prologue& prologue, void* work, Operation& operation) {
    const std::uint64_t target = prologue.address;
    const std::size_t page = CodePageSize();
    const std::size_t size = 2 * page;
    if (std::uint8_t* kept = FindKeptWorkBlock(prologue)) {
        // The trampoline is the one written for these same displaced bytes: where each of
        // their instructions lies in it is found again the same way.
        std::uint8_t image[detail::kMaxTrampolineLength];
        std::size_t length = 0;
        const HookStatus status = detail::EmitTrampoline(
            prologue, reinterpret_cast<std::uint64_t>(kept + page + detail::kWorkEntryLength),
            image, length, operation.trampolineStarts);
        if (!status) return status;
        if (!detail::EmitPatchJump(target, reinterpret_cast<std::uint64_t>(kept + page),
                                   operation.patch)) {
            return Failure(HookError::NoMemoryNearTarget, target);
        }
        ReuseWorkBlock(kept, work, operation);
        return status;
    }
    auto* block = static_cast<std::uint8_t*>(AllocateCodeNear(target, size));
    if (block == nullptr) return Failure(HookError::NoMemoryNearTarget, target);
    operation.block = block;
    operation.blockSize = size;
    std::uint8_t* data = block;
    std::uint8_t* code = block + page;
    operation.trampoline = code + detail::kWorkEntryLength;
    const auto blockAddress = reinterpret_cast<std::uint64_t>(block);
    const auto codeAddress = reinterpret_cast<std::uint64_t>(code);

    if (!ProtectReadWrite(data, page)) {
        HookStatus status = Failure(HookError::ProtectFailed, blockAddress);
        status.target = target;
        return status;
    }
    const auto workAddress = reinterpret_cast<std::uint64_t>(work);
    std::memcpy(data + detail::kWorkAddressOffset, &workAddress, sizeof workAddress);
    data[detail::kWorkPresentOffset] = 1;
    std::memcpy(data + detail::kWorkMagicOffset, detail::kWorkMagic, sizeof detail::kWorkMagic);
    std::memcpy(data + detail::kWorkTargetOffset, &target, sizeof target);
    data[detail::kWorkDisplacedOffset] = prologue.length;
    std::memcpy(data + detail::kWorkDisplacedOffset + 1, prologue.bytes, prologue.length);

    std::uint8_t image[detail::kWorkHandlerOffset + detail::kWorkHandlerLength];
    std::memset(image, 0xCC, sizeof image);
    std::size_t trampolineLength = 0;
    const std::uint64_t handlerAddress = codeAddress + detail::kWorkHandlerOffset;
    HookStatus status = detail::EmitWorkEntry(codeAddress, blockAddress, image) &&
                                detail::EmitWorkUnwindHandler(handlerAddress, blockAddress,
                                                              image + detail::kWorkHandlerOffset)
                            ? HookStatus{}
                            : Failure(HookError::NoMemoryNearTarget, target);
    if (status) {
        status = detail::EmitTrampoline(
            prologue, reinterpret_cast<std::uint64_t>(operation.trampoline),
            image + detail::kWorkEntryLength, trampolineLength, operation.trampolineStarts);
    }
    if (status && !detail::EmitPatchJump(target, codeAddress, operation.patch)) {
        status = Failure(HookError::NoMemoryNearTarget, target);
    }
    if (status && !WriteCode(code, image, sizeof image)) {
        status = Failure(HookError::ProtectFailed, codeAddress);
        status.target = target;
    }
    // From here the system may hold on to the block's unwind record: it stays. It is made
    // once, with the block: a kit loaded again that reuses the block finds the record, and
    // the handler, which addresses the block's own count, still right for it. The handler
    // counts out a thread whose work an exception left (a throw, or a fault, caught by the
    // host's caller); the unwinder calls it only for the stretch where the thread is
    // counted in.
    platform::CodeFrame frame;
    frame.begin = codeAddress;
    frame.end = codeAddress + detail::kWorkFrameEnd;
    frame.prologueLength = detail::kWorkPrologueLength;
    frame.stackAllocation = detail::kWorkStackBytes;
    frame.unwindHandler = handlerAddress;
    static_assert(detail::kWorkCountedBegin <= detail::kWorkPrologueLength &&
                  detail::kWorkFrameEnd <= detail::kWorkCountedEnd);
    if (status &&
        !platform::DescribeCodeFrame(blockAddress, data + detail::kWorkFrameRecordOffset, frame)) {
        status = Failure(HookError::ProtectFailed, codeAddress);
        status.target = target;
    }
    if (status) operation.keepBlock = true;
    return status;
}

HookStatus PrepareAttach(void** slot, void* detour, bool work, Operation& operation) {
    if (slot == nullptr) return Failure(HookError::NullSlot);
    if (detour == nullptr) return Failure(HookError::NullDetour);
    const std::uint64_t target = reinterpret_cast<std::uint64_t>(*slot);
    if (target == 0) return Failure(HookError::NullTarget);
    // Inside a patch already there, the bytes are our jump's, not the function's.
    if (TargetTaken(target, 1)) return Failure(HookError::AlreadyHooked, target);

    // The decoder is handed a fixed window; only the bytes that can be read are copied, so
    // a function at the very end of a mapping is reported, not read past.
    // The branch check follows the function further, through the same copy.
    std::uint8_t code[detail::kFlowWindow] = {};
    const std::size_t readable = ReadableCodeBytes(target, sizeof code);
    std::memcpy(code, reinterpret_cast<const void*>(target), readable);
    detail::Prologue prologue;
    HookStatus status = detail::DecodePrologue(code, readable, target, prologue);
    if (!status) return status;
    status = detail::CheckBranchesIntoPatch(code, readable, target, prologue.length);
    if (!status) return status;
    if (TargetTaken(target, prologue.length)) return Failure(HookError::AlreadyHooked, target);

    status = work ? BuildWorkBlock(prologue, detour, operation)
                  : BuildPlainBlock(prologue, detour, operation);
    if (!status) {
        if (!operation.keepBlock) FreeBlock(operation.block, operation.blockSize);
        return status;
    }

    operation.kind = OperationKind::Attach;
    operation.work = work;
    operation.slot = slot;
    operation.detour = detour;
    operation.target = target;
    operation.displacedLength = prologue.length;
    std::memcpy(operation.displaced, prologue.bytes, prologue.length);
    operation.instructionCount = prologue.count;
    for (std::uint8_t i = 0; i < prologue.count; ++i) {
        operation.instructionOffsets[i] = prologue.instructions[i].offset;
    }
    return {};
}

HookStatus PrepareDetach(void** slot, void* detour, Operation& operation) {
    if (slot == nullptr) return Failure(HookError::NullSlot);
    if (detour == nullptr) return Failure(HookError::NullDetour);
    void* trampoline = *slot;
    for (std::size_t i = 0; i < kMaxInstalledHooks; ++i) {
        const InstalledHook& hook = installedHooks[i];
        if (!hook.used || hook.trampoline != trampoline) continue;
        if (hook.detour != detour || DetachQueued(i)) break;
        operation.kind = OperationKind::Detach;
        operation.work = hook.work;
        operation.slot = slot;
        operation.detour = detour;
        operation.target = hook.target;
        operation.displacedLength = hook.displacedLength;
        operation.hook = i;
        return {};
    }
    HookStatus status = Failure(HookError::NotAttached);
    status.address = reinterpret_cast<std::uint64_t>(trampoline);
    return status;
}

void CloseTransaction(Transaction& transaction) {
    for (std::size_t i = 0; i < transaction.count; ++i) {
        Operation& operation = transaction.operations[i];
        if (operation.kind == OperationKind::Attach && !operation.keepBlock) {
            FreeBlock(operation.block, operation.blockSize);
        }
    }
    transaction = Transaction{};
}

// Attaches [from, count) never went live: the flag of a kept block they raised goes down
// again, so the block is free for a later attach of its target.
void RetireUnapplied(Transaction& transaction, std::size_t from) {
    for (std::size_t i = from; i < transaction.count; ++i) {
        Operation& operation = transaction.operations[i];
        if (operation.kind == OperationKind::Attach && operation.work && operation.keepBlock) {
            RetireWork(operation.block);
        }
    }
}

bool WriteTarget(std::uint64_t target, const std::uint8_t* bytes) {
    return WriteCode(reinterpret_cast<void*>(target), bytes, kPatchLength);
}

// Undoes the writes of operations [0, applied) in reverse order, with the other threads
// still stopped.
void RollBack(Transaction& transaction, std::size_t applied) {
    while (applied > 0) {
        Operation& operation = transaction.operations[--applied];
        if (operation.kind == OperationKind::Attach) {
            WriteTarget(operation.target, operation.displaced);
            StoreSlot(operation.slot, reinterpret_cast<void*>(operation.target));
        } else {
            WriteTarget(operation.target, installedHooks[operation.hook].patch);
        }
    }
}

// After a roll-back, with the threads going again: a patch that was live may have let a
// thread into its block, so the block stays, and a work hook's work is retired like a
// detached one's.
void RetireRolledBack(Transaction& transaction, std::size_t applied) {
    for (std::size_t i = 0; i < applied; ++i) {
        Operation& operation = transaction.operations[i];
        if (operation.kind == OperationKind::Attach && operation.work) {
            RetireWork(operation.block);
        }
    }
}

// The bytes each operation rewrites, and for an attach where a thread stopped inside them
// goes on: at the same instruction's copy in the trampoline. A detach writes the original
// bytes over the one `jmp`, inside which no thread can stand.
std::size_t DescribeRewrites(const Transaction& transaction, detail::Rewrite* rewrites) {
    for (std::size_t i = 0; i < transaction.count; ++i) {
        const Operation& operation = transaction.operations[i];
        detail::Rewrite& rewrite = rewrites[i];
        rewrite = detail::Rewrite{};
        rewrite.begin = operation.target;
        rewrite.writeEnd = operation.target + kPatchLength;
        if (operation.kind == OperationKind::Detach) {
            rewrite.end = operation.target + kPatchLength;
            continue;
        }
        rewrite.end = operation.target + operation.displacedLength;
        const auto trampoline = reinterpret_cast<std::uint64_t>(operation.trampoline);
        for (std::uint8_t m = 1; m < operation.instructionCount; ++m) {
            rewrite.from[rewrite.moveCount] = operation.target + operation.instructionOffsets[m];
            rewrite.to[rewrite.moveCount] = trampoline + operation.trampolineStarts[m];
            ++rewrite.moveCount;
        }
    }
    return transaction.count;
}

HookStatus Verify(const Transaction& transaction) {
    std::size_t freeHooks = 0;
    for (const InstalledHook& hook : installedHooks) freeHooks += hook.used ? 0 : 1;
    std::size_t attaches = 0;
    for (std::size_t i = 0; i < transaction.count; ++i) {
        const Operation& operation = transaction.operations[i];
        const void* live = reinterpret_cast<const void*>(operation.target);
        if (ReadableCodeBytes(operation.target, operation.displacedLength) <
            operation.displacedLength) {
            return Failure(HookError::TargetChanged, operation.target);  // unmapped since
        }
        if (operation.kind == OperationKind::Attach) {
            ++attaches;
            if (std::memcmp(live, operation.displaced, operation.displacedLength) != 0) {
                return Failure(HookError::TargetChanged, operation.target);
            }
        } else {
            const InstalledHook& hook = installedHooks[operation.hook];
            if (!hook.used) return Failure(HookError::NotAttached, operation.target);
            if (std::memcmp(live, hook.patch, kPatchLength) != 0) {
                // Someone patched over our jump: restoring our bytes would undo theirs.
                return Failure(HookError::TargetChanged, operation.target);
            }
        }
    }
    if (attaches > freeHooks) return Failure(HookError::TooManyOperations);
    return {};
}

}  // namespace

HookStatus DetourTransactionBegin() {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    if (OwnTransaction() != nullptr) return Failure(HookError::TransactionOpen);
    for (Transaction& transaction : transactions) {
        if (transaction.owner == 0) {
            transaction = Transaction{};
            transaction.owner = platform::CurrentThreadId();
            return {};
        }
    }
    return Failure(HookError::TooManyOperations);
}

HookStatus DetourUpdateThread(void* thread) {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    Transaction* transaction = OwnTransaction();
    if (transaction == nullptr) return Failure(HookError::NoTransaction);
    // Recorded only: see the header for why no thread is suspended.
    if (transaction->threadCount == kMaxThreads) {
        return Record(*transaction, Failure(HookError::TooManyOperations));
    }
    transaction->threads[transaction->threadCount++] = thread;
    return {};
}

namespace {

// Queues one attach or detach in the calling thread's transaction; a failed preparation
// leaves no operation behind and marks the transaction for abort.
using PrepareFn = HookStatus (*)(void** slot, void* detour, Operation& operation);

HookStatus PreparePlainAttach(void** slot, void* detour, Operation& operation) {
    return PrepareAttach(slot, detour, false, operation);
}

HookStatus PrepareWorkAttach(void** slot, void* work, Operation& operation) {
    return PrepareAttach(slot, work, true, operation);
}
HookStatus Queue(PrepareFn prepare, void** slot, void* detour) {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    Transaction* transaction = OwnTransaction();
    if (transaction == nullptr) return Failure(HookError::NoTransaction);
    if (transaction->count == kMaxOperations) {
        return Record(*transaction, Failure(HookError::TooManyOperations));
    }
    Operation& operation = transaction->operations[transaction->count];
    const HookStatus status = prepare(slot, detour, operation);
    if (!status) {
        operation = Operation{};
        return Record(*transaction, status);
    }
    ++transaction->count;
    return status;
}

}  // namespace

HookStatus DetourAttach(void** slot, void* detour) {
    return Queue(PreparePlainAttach, slot, detour);
}

HookStatus DetourAttachWork(void** slot, void* work) {
    return Queue(PrepareWorkAttach, slot, work);
}

HookStatus DetourDetach(void** slot, void* detour) {
    return Queue(PrepareDetach, slot, detour);
}

HookStatus DetourTransactionCommit() {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    Transaction* transaction = OwnTransaction();
    if (transaction == nullptr) return Failure(HookError::NoTransaction);

    HookStatus status = transaction->firstFailure;
    if (status) status = Verify(*transaction);
    if (!status) {
        RetireUnapplied(*transaction, 0);
        CloseTransaction(*transaction);
        return status;
    }

    // Every other thread is stopped while the bytes change, and one inside the bytes an
    // attach replaces goes on from the same instruction in the trampoline: no thread runs
    // a half-written patch or the middle of the new jump, whatever the alignment.
    detail::Rewrite rewrites[kMaxOperations];
    const std::size_t rewriteCount = DescribeRewrites(*transaction, rewrites);
    bool moved = false;
    status = detail::StopOtherThreads(rewrites, rewriteCount, moved);
    if (moved) {
        // A thread now stands in a trampoline: its block stays whatever happens next.
        for (std::size_t i = 0; i < transaction->count; ++i) {
            transaction->operations[i].keepBlock = true;
        }
    }
    if (!status) {
        RetireUnapplied(*transaction, 0);
        CloseTransaction(*transaction);
        return status;
    }

    // An attach publishes the trampoline in its slot before the patch goes live, so a
    // hook that runs at once already finds its way on. A detach puts the original bytes
    // back first and the target in the slot after.
    for (std::size_t i = 0; i < transaction->count; ++i) {
        const Operation& operation = transaction->operations[i];
        bool written = false;
        if (operation.kind == OperationKind::Attach) {
            StoreSlot(operation.slot, operation.trampoline);
            written = WriteTarget(operation.target, operation.patch);
            if (written) {
                transaction->operations[i].keepBlock = true;
            } else {
                StoreSlot(operation.slot, reinterpret_cast<void*>(operation.target));
            }
        } else {
            written = WriteTarget(operation.target, installedHooks[operation.hook].original);
        }
        if (!written) {
            const HookStatus failure = Failure(HookError::ProtectFailed, operation.target);
            RollBack(*transaction, i);
            detail::ResumeOtherThreads();
            RetireRolledBack(*transaction, i);
            RetireUnapplied(*transaction, i);
            CloseTransaction(*transaction);
            return failure;
        }
    }

    // The works of detached hooks are waited for with every thread going again: a thread
    // inside one must be able to leave it.
    detail::ResumeOtherThreads();

    for (std::size_t i = 0; i < transaction->count; ++i) {
        Operation& operation = transaction->operations[i];
        if (operation.kind == OperationKind::Attach) {
            for (InstalledHook& hook : installedHooks) {
                if (hook.used) continue;
                hook.used = true;
                hook.work = operation.work;
                hook.target = operation.target;
                hook.detour = operation.detour;
                hook.block = operation.block;
                hook.trampoline = operation.trampoline;
                hook.displacedLength = operation.displacedLength;
                std::memcpy(hook.original, operation.displaced, kPatchLength);
                std::memcpy(hook.patch, operation.patch, kPatchLength);
                break;
            }
            operation.keepBlock = true;  // live now: kept for the process's life
        } else {
            InstalledHook& hook = installedHooks[operation.hook];
            StoreSlot(operation.slot, reinterpret_cast<void*>(hook.target));
            // The block stays: a thread may still run the trampoline, or be about to
            // jump to it from the slot it read before this store.
            if (hook.work) RetireWork(hook.block);
            hook = InstalledHook{};
        }
    }
    CloseTransaction(*transaction);
    return {};
}

void DetourRetireWork() {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    for (InstalledHook& hook : installedHooks) {
        if (hook.used && hook.work) RetireWork(hook.block);
    }
}

HookStatus DetourTransactionAbort() {
    const std::lock_guard<platform::HouseLock> guard(kitLock);
    Transaction* transaction = OwnTransaction();
    if (transaction == nullptr) return Failure(HookError::NoTransaction);
    RetireUnapplied(*transaction, 0);
    CloseTransaction(*transaction);
    return {};
}

bool HookErrorNamesAnInstruction(HookError error) {
    switch (error) {
        case HookError::Undecodable:
        case HookError::Unrelocatable:
        case HookError::BranchIntoPatch:
        case HookError::TooShort:
            return true;
        default:
            return false;
    }
}

const char* HookErrorName(HookError error) {
    switch (error) {
        case HookError::None:
            return "None";
        case HookError::NoTransaction:
            return "NoTransaction";
        case HookError::TransactionOpen:
            return "TransactionOpen";
        case HookError::TooManyOperations:
            return "TooManyOperations";
        case HookError::NullSlot:
            return "NullSlot";
        case HookError::NullDetour:
            return "NullDetour";
        case HookError::NullTarget:
            return "NullTarget";
        case HookError::AlreadyHooked:
            return "AlreadyHooked";
        case HookError::Undecodable:
            return "Undecodable";
        case HookError::Unrelocatable:
            return "Unrelocatable";
        case HookError::BranchIntoPatch:
            return "BranchIntoPatch";
        case HookError::TooShort:
            return "TooShort";
        case HookError::NoMemoryNearTarget:
            return "NoMemoryNearTarget";
        case HookError::ProtectFailed:
            return "ProtectFailed";
        case HookError::TargetChanged:
            return "TargetChanged";
        case HookError::NotAttached:
            return "NotAttached";
        case HookError::ThreadNotStopped:
            return "ThreadNotStopped";
    }
    return "Unknown";
}

}  // namespace kestrune::hookkit
