// The code-memory primitives on Windows: VirtualQuery, VirtualAlloc, VirtualFree,
// VirtualProtect, FlushInstructionCache, and the unwind records of the kit's code.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/CodeMemory.h"

namespace kestrune::platform {
namespace {

PageProtection FromSystem(DWORD protection) {
    // A guard page raises an exception on the first touch; caching modifiers change
    // nothing about what can be done with the page.
    if ((protection & PAGE_GUARD) != 0) return kPageNoAccess;
    switch (protection & 0xFFu) {
        case PAGE_READONLY:
            return {true, false, false};
        case PAGE_READWRITE:
        case PAGE_WRITECOPY:
            return {true, true, false};
        case PAGE_EXECUTE:
            return {false, false, true};
        case PAGE_EXECUTE_READ:
            return {true, false, true};
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY:
            return {true, true, true};
        default:
            return kPageNoAccess;
    }
}

// Windows has no page that can be written but not read: writable means read-write.
DWORD ToSystem(PageProtection protection) {
    if (protection.executable) {
        if (protection.writable) return PAGE_EXECUTE_READWRITE;
        return protection.readable ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    }
    if (protection.writable) return PAGE_READWRITE;
    return protection.readable ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace

AddressSpace QueryAddressSpace() {
    static const AddressSpace space = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        AddressSpace s;
        s.pageSize = info.dwPageSize != 0 ? info.dwPageSize : 0x1000;
        // A reservation begins on the allocation granularity.
        s.granularity = info.dwAllocationGranularity != 0 ? info.dwAllocationGranularity : 0x10000;
        s.lowest = reinterpret_cast<std::uint64_t>(info.lpMinimumApplicationAddress);
        // The last byte user code can map, so the end is one past it.
        s.end = reinterpret_cast<std::uint64_t>(info.lpMaximumApplicationAddress) + 1;
        return s;
    }();
    return space;
}

bool QueryRegions(std::uint64_t from, std::uint64_t to, RegionFn onRegion, void* context) {
    const std::uint64_t spaceEnd = QueryAddressSpace().end;
    std::uint64_t address = from;
    while (address < to && address < spaceEnd) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) !=
            sizeof info) {
            return false;
        }
        MemoryRegion region;
        region.base = reinterpret_cast<std::uint64_t>(info.BaseAddress);
        region.size = info.RegionSize;
        if (info.State == MEM_COMMIT) {
            region.state = RegionState::Committed;
            region.protection = FromSystem(info.Protect);
        } else if (info.State == MEM_RESERVE) {
            region.state = RegionState::Reserved;
        }
        if (!onRegion(context, region)) return true;
        const std::uint64_t next = region.base + region.size;
        if (next <= address) return false;
        address = next;
    }
    return true;
}

bool MapAt(std::uint64_t address, std::uint64_t size, PageProtection protection) {
    if (address == 0 || size == 0) return false;
    // Committed pages come zero-filled. VirtualAlloc never replaces what is there, and
    // moves an unaligned address down to the granularity: that is not the place asked for.
    void* block = VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_COMMIT | MEM_RESERVE,
                               ToSystem(protection));
    if (block == nullptr) return false;
    if (reinterpret_cast<std::uint64_t>(block) != address) {
        VirtualFree(block, 0, MEM_RELEASE);
        return false;
    }
    return true;
}

bool Unmap(std::uint64_t address, std::uint64_t size) {
    if (address == 0 || size == 0) return false;
    // A reservation is released whole, with size 0.
    return VirtualFree(reinterpret_cast<void*>(address), 0, MEM_RELEASE) != 0;
}

std::optional<PageProtection> Protect(std::uint64_t address, std::uint64_t size,
                                      PageProtection protection) {
    if (address == 0 || size == 0) return std::nullopt;
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(address), size, ToSystem(protection), &old)) {
        return std::nullopt;
    }
    return FromSystem(old);
}

void FlushCode(std::uint64_t address, std::uint64_t size) {
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<const void*>(address), size);
}

namespace {

// The unwind data of one function (the system's UNWIND_INFO, version 1) as the kit writes
// it: one stack allocation, described by UWOP_ALLOC_LARGE's two slots, and then, when the
// flags name a handler, the handler's address relative to the table's base (the handler
// data that may follow is left empty: the kit's handler knows its block by its own
// address).
struct UnwindInfo {
    std::uint8_t versionAndFlags = 0;  // version in bits 0-2, flags in bits 3-7
    std::uint8_t prologueLength = 0;
    std::uint8_t slotCount = 0;
    std::uint8_t frameRegister = 0;  // none
    std::uint8_t codeOffset = 0;     // slot 0: where in the prologue the allocation ends
    std::uint8_t operation = 0;      // slot 0: the operation (low nibble), its info (high)
    std::uint16_t allocation = 0;    // slot 1: the allocation in 8-byte units
    std::uint32_t handler = 0;       // after the (even) slots, with a handler flag
};
static_assert(sizeof(UnwindInfo) == 12);

constexpr std::uint8_t kUnwindVersion = 1;
constexpr std::uint8_t kAllocLarge = 1;
// The handler is called while a frame is unwound only (not while a handler is searched).
constexpr std::uint8_t kUnwindHandlerFlag = 0x02;
static_assert(kUnwindHandlerFlag == UNW_FLAG_UHANDLER);

// What the kit's handler reads and returns, as the system has it.
static_assert(offsetof(EXCEPTION_RECORD, ExceptionFlags) == kUnwindRecordFlagsOffset);
static_assert((EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND) == kUnwindingFlags);
static_assert(EXCEPTION_TARGET_UNWIND == kTargetUnwindFlag);
static_assert(ExceptionContinueSearch == kUnwindContinueSearch);

}  // namespace

bool DescribeCodeFrame(std::uint64_t base, std::uint8_t* record, const CodeFrame& frame) {
    // record + 0    RUNTIME_FUNCTION { begin, end, unwind info } as offsets from base
    // record + 16   UnwindInfo (4-byte aligned, as the system wants it)
    constexpr std::size_t kInfoOffset = 16;
    static_assert(kInfoOffset + sizeof(UnwindInfo) <= kCodeFrameRecordSize);
    const std::uint64_t infoAddress = reinterpret_cast<std::uint64_t>(record) + kInfoOffset;
    const bool handled = frame.unwindHandler != 0;
    if (frame.begin < base || frame.end <= frame.begin || frame.end - base > 0xFFFFFFFFu ||
        infoAddress - base > 0xFFFFFFFFu || frame.prologueLength > 0xFF ||
        frame.stackAllocation % 8 != 0 || frame.stackAllocation / 8 > 0xFFFF ||
        (handled && (frame.unwindHandler < base || frame.unwindHandler - base > 0xFFFFFFFFu))) {
        return false;
    }
    RUNTIME_FUNCTION function{};
    function.BeginAddress = static_cast<DWORD>(frame.begin - base);
    function.EndAddress = static_cast<DWORD>(frame.end - base);
    function.UnwindData = static_cast<DWORD>(infoAddress - base);
    std::memcpy(record, &function, sizeof function);

    UnwindInfo info;
    info.versionAndFlags = static_cast<std::uint8_t>(
        kUnwindVersion | ((handled ? kUnwindHandlerFlag : std::uint8_t{0}) << 3));
    info.prologueLength = static_cast<std::uint8_t>(frame.prologueLength);
    info.slotCount = 2;
    info.codeOffset = static_cast<std::uint8_t>(frame.prologueLength);
    info.operation = kAllocLarge;
    info.allocation = static_cast<std::uint16_t>(frame.stackAllocation / 8);
    info.handler = handled ? static_cast<std::uint32_t>(frame.unwindHandler - base) : 0;
    std::memcpy(record + kInfoOffset, &info, sizeof info);
    return RtlAddFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(record), 1, base) != FALSE;
}

}  // namespace kestrune::platform
