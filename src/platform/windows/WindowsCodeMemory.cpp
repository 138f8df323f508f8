// The code-memory primitives on Windows: VirtualQuery, VirtualAlloc, VirtualFree,
// VirtualProtect, FlushInstructionCache, and the unwind records of the kit's code.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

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

bool DescribeCodeFrame(std::uint64_t base, std::uint8_t* record, std::uint64_t begin,
                       std::uint64_t end, std::uint32_t prologueLength,
                       std::uint32_t stackAllocation) {
    // One RUNTIME_FUNCTION and its UNWIND_INFO, addressed relative to `base`:
    //   record +  0   RUNTIME_FUNCTION { begin, end, unwind info } as offsets from base
    //   record + 16   UNWIND_INFO: version 1, no flags; the prologue's length; two slots
    //   record + 20   UNWIND_CODE { at the prologue's end, UWOP_ALLOC_LARGE, info 0 }
    //   record + 22   the allocation in 8-byte units (UWOP_ALLOC_LARGE's second slot)
    constexpr std::uint8_t kAllocLarge = 1;
    if (begin < base || end <= begin || end - base > 0xFFFFFFFFu || prologueLength > 0xFF ||
        stackAllocation % 8 != 0 || stackAllocation / 8 > 0xFFFF) {
        return false;
    }
    const auto infoOffset = static_cast<DWORD>(reinterpret_cast<std::uint64_t>(record) + 16 - base);
    RUNTIME_FUNCTION function{};
    function.BeginAddress = static_cast<DWORD>(begin - base);
    function.EndAddress = static_cast<DWORD>(end - base);
    function.UnwindData = infoOffset;
    std::memcpy(record, &function, sizeof function);
    const std::uint8_t info[8] = {
        1,  // version 1, flags 0
        static_cast<std::uint8_t>(prologueLength),
        2,  // slots
        0,  // no frame register
        static_cast<std::uint8_t>(prologueLength),
        kAllocLarge,  // operation in the low nibble, info 0 in the high one
        static_cast<std::uint8_t>((stackAllocation / 8) & 0xFF),
        static_cast<std::uint8_t>((stackAllocation / 8) >> 8),
    };
    std::memcpy(record + 16, info, sizeof info);
    return RtlAddFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(record), 1, base) != FALSE;
}

}  // namespace kestrune::platform
