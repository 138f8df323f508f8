#pragma once
// The hooking kit's primitives on the address space: its shape, its regions, mappings,
// protections, the instruction cache and the unwinder's records. Implemented in
// posix/PosixCodeMemory.cpp and windows/WindowsCodeMemory.cpp (kestrune_platform_system).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrune::platform {

// The system's own operations on the address space, and nothing more: where to place a
// block, how to write into code and how far code can be read are decided once, above
// them, in src/hookkit/CodeMemory.cpp. None of them allocates: the kit calls them while it
// holds its lock and from paths that must not touch the heap.

// What a page allows. A page that raises on the first touch (a guard page) allows nothing.
struct PageProtection {
    bool readable = false;
    bool writable = false;
    bool executable = false;
    friend bool operator==(const PageProtection&, const PageProtection&) = default;
};

inline constexpr PageProtection kPageNoAccess{};
inline constexpr PageProtection kPageReadExecute{true, false, true};
inline constexpr PageProtection kPageReadWrite{true, true, false};

enum class RegionState : std::uint8_t {
    Free,       // nothing there: a mapping may be placed
    Reserved,   // taken, but nothing can be done with it (no access)
    Committed,  // mapped; `protection` says what it allows
};

// A stretch [base, base + size) of the address space whose pages share state and
// protection, as the system reports it. Neighbouring regions may have the same state.
struct MemoryRegion {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    RegionState state = RegionState::Free;
    PageProtection protection;  // kPageNoAccess unless committed
};

// The shape of the address space: the granularity of protections (`pageSize`), where a
// mapping may begin (multiples of `granularity`), and the stretch [lowest, end) that the
// process's own mappings may take.
struct AddressSpace {
    std::uint64_t pageSize = 0x1000;
    std::uint64_t granularity = 0x1000;
    std::uint64_t lowest = 0;
    std::uint64_t end = 0;
};

AddressSpace QueryAddressSpace();

// Hands the regions that cover [from, to) to `onRegion`, in increasing order and without
// gaps (the first may begin below `from`, the last end past `to`), until it returns false;
// nothing past the end of the address space. False when the system could not list them
// (the ones handed over stand). One call is one pass over the system's list: on Linux a
// single region costs a read of the whole list, so callers ask for a stretch at once.
using RegionFn = bool (*)(void* context, const MemoryRegion& region);
bool QueryRegions(std::uint64_t from, std::uint64_t to, RegionFn onRegion, void* context);

// Maps `size` bytes (whole pages), zero-filled, exactly at `address` (a multiple of the
// granularity) with `protection`. False when any of it is taken, or the system refused;
// then nothing was mapped.
bool MapAt(std::uint64_t address, std::uint64_t size, PageProtection protection);

// Unmaps a whole mapping made by MapAt, with the address and size it was made with. False
// when the system refused (the mapping then stays).
bool Unmap(std::uint64_t address, std::uint64_t size);

// Gives the `size` bytes (whole pages) from `address` on the protection `protection`; the
// protection the first of them had before, or nothing when the system refused (then the
// pages may be partly changed: protect one page at a time to know which).
std::optional<PageProtection> Protect(std::uint64_t address, std::uint64_t size,
                                      PageProtection protection);

// Makes the processor run the bytes now in [address, address + size).
void FlushCode(std::uint64_t address, std::uint64_t size);

// Bytes that DescribeCodeFrame needs for its record.
inline constexpr std::size_t kCodeFrameRecordSize = 32;

// A stretch of code the kit wrote, as the stack unwinder needs to know it: from
// `prologueLength` bytes after `begin` up to `end`, it has moved the stack pointer down by
// `stackAllocation` bytes and saved nothing else; outside that stretch (and before the
// prologue's end) the return address is at the stack pointer. `unwindHandler`, when not 0,
// is code the unwinder calls each time it unwinds the frame from the framed stretch (an
// exception leaving a call made there), with the system's handler convention below.
struct CodeFrame {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t prologueLength = 0;
    std::uint32_t stackAllocation = 0;
    std::uint64_t unwindHandler = 0;
};

// Tells the system's stack unwinder, where it needs to be told (Windows x64), about
// `frame`. `record` is kCodeFrameRecordSize bytes of writable memory that stays for the
// process's life, at most 4 GiB above `base`, as are the code and the handler (which must
// stay as long: the system keeps the record). Where the system needs nothing, this writes
// nothing and succeeds. False when the system refused.
bool DescribeCodeFrame(std::uint64_t base, std::uint8_t* record, const CodeFrame& frame);

// The unwind handler's convention on Windows x64, for the kit's machine code:
//   int handler(const ExceptionRecord* rcx, void* frame rdx, void* context r8,
//               void* dispatcher r9)
// The system calls a frame's unwind handler each time an unwind takes the frame off the
// stack (the record's flags have a kUnwindingFlags bit), the frame the unwind ends in
// included (kTargetUnwindFlag too: that frame goes on running); it would call it while it
// searches for a handler (no kUnwindingFlags bit) only for a frame that asked for that,
// which the kit's never do. The handler returns kUnwindContinueSearch.
inline constexpr std::uint8_t kUnwindRecordFlagsOffset = 4;  // the record's 4-byte flags
inline constexpr std::uint8_t kUnwindingFlags = 0x06;        // unwinding, or an exit unwind
inline constexpr std::uint8_t kTargetUnwindFlag = 0x20;      // the unwind ends in this frame
inline constexpr std::uint32_t kUnwindContinueSearch = 1;

}  // namespace kestrune::platform
