// Code memory on Windows: blocks reserved near a target by walking the address space's
// free regions outward, and writes into mapped code that give every page back the
// protection it had.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>

#include "platform/Platform.h"

namespace kestrune::platform {
namespace {

struct AddressSpace {
    std::uint64_t page = 0x1000;
    std::uint64_t granularity = 0x10000;  // where VirtualAlloc can place a reservation
    std::uint64_t lowest = 0x10000;
    std::uint64_t highest = 0x7FFFFFFEFFFF;  // last byte user code can map
};

const AddressSpace& Space() {
    static const AddressSpace space = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        AddressSpace s;
        if (info.dwPageSize != 0) s.page = info.dwPageSize;
        if (info.dwAllocationGranularity != 0) s.granularity = info.dwAllocationGranularity;
        s.lowest = reinterpret_cast<std::uint64_t>(info.lpMinimumApplicationAddress);
        s.highest = reinterpret_cast<std::uint64_t>(info.lpMaximumApplicationAddress);
        return s;
    }();
    return space;
}

std::uint64_t AlignDown(std::uint64_t value, std::uint64_t alignment) {
    return value & ~(alignment - 1);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return AlignDown(value + alignment - 1, alignment);
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

bool Query(std::uint64_t address, MEMORY_BASIC_INFORMATION& region) {
    return VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) ==
           sizeof region;
}

std::uint64_t RegionBase(const MEMORY_BASIC_INFORMATION& region) {
    return reinterpret_cast<std::uint64_t>(region.BaseAddress);
}

std::uint64_t RegionEnd(const MEMORY_BASIC_INFORMATION& region) {
    return RegionBase(region) + region.RegionSize;
}

bool Readable(const MEMORY_BASIC_INFORMATION& region) {
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // A guard page raises an exception on the first touch.
    return region.State == MEM_COMMIT && (region.Protect & kReadable) != 0 &&
           (region.Protect & PAGE_GUARD) == 0;
}

bool Writable(DWORD protection) {
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return (protection & kWritable) != 0;
}

// Where a block of `length` bytes may lie: every byte in [low, high).
struct Window {
    std::uint64_t target = 0;
    std::uint64_t length = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// From `cursor` down: the highest granularity-aligned start of a free stretch that holds
// the block and lies at or below `cursor`; 0 when the window has none.
std::uint64_t FreePlaceBelow(const Window& window, std::uint64_t cursor) {
    const std::uint64_t granularity = Space().granularity;
    MEMORY_BASIC_INFORMATION region{};
    while (cursor >= window.low && Query(cursor, region)) {
        if (region.State == MEM_FREE) {
            const std::uint64_t end =
                RegionEnd(region) < window.high ? RegionEnd(region) : window.high;
            if (end >= window.length) {
                std::uint64_t start = AlignDown(end - window.length, granularity);
                if (start > cursor) start = cursor;
                if (start >= RegionBase(region) && start >= window.low) return start;
            }
        }
        // The next region down begins below this one's allocation (a free region has no
        // allocation base).
        const std::uint64_t base = region.State == MEM_FREE
                                       ? RegionBase(region)
                                       : reinterpret_cast<std::uint64_t>(region.AllocationBase);
        if (base < granularity) break;
        cursor = AlignDown(base - 1, granularity);
    }
    return 0;
}

// From `cursor` up: the lowest granularity-aligned start of a free stretch that holds the
// block and lies at or above `cursor`; 0 when the window has none.
std::uint64_t FreePlaceAbove(const Window& window, std::uint64_t cursor) {
    const std::uint64_t granularity = Space().granularity;
    MEMORY_BASIC_INFORMATION region{};
    while (cursor < window.high && cursor + window.length <= window.high && Query(cursor, region)) {
        if (region.State == MEM_FREE) {
            const std::uint64_t start =
                AlignUp(RegionBase(region) > cursor ? RegionBase(region) : cursor, granularity);
            const std::uint64_t end =
                RegionEnd(region) < window.high ? RegionEnd(region) : window.high;
            if (start + window.length <= end) return start;
        }
        const std::uint64_t next = AlignUp(RegionEnd(region), granularity);
        if (next <= cursor) break;
        cursor = next;
    }
    return 0;
}

void* TryReserveAt(std::uint64_t address, std::uint64_t length) {
    // Committed pages come zero-filled. The block is never writable outside WriteCode.
    void* block = VirtualAlloc(reinterpret_cast<void*>(address), length, MEM_COMMIT | MEM_RESERVE,
                               PAGE_EXECUTE_READ);
    if (block != nullptr && reinterpret_cast<std::uint64_t>(block) != address) {
        VirtualFree(block, 0, MEM_RELEASE);
        return nullptr;
    }
    return block;
}

}  // namespace

void* AllocateCodeNear(std::uint64_t target, std::size_t size) {
    const AddressSpace& space = Space();
    if (size == 0 || target == 0 || target > space.highest) return nullptr;
    Window window;
    window.target = target;
    window.length = AlignUp(size, space.page);
    if (window.length > kCodeNearReach) return nullptr;
    const std::uint64_t lowest = AlignUp(space.lowest, space.granularity);
    window.low = target > lowest + kCodeNearReach ? target - kCodeNearReach : lowest;
    window.high =
        space.highest - target > kCodeNearReach ? target + kCodeNearReach : space.highest + 1;

    // Both walks start beside the target and move outward; each round tries the nearer of
    // the two places found. Another thread may take a place between the query and the
    // reservation: that walk then goes on past it.
    std::uint64_t below = AlignDown(target, space.granularity);
    std::uint64_t above = below + space.granularity;
    bool belowDone = false;
    bool aboveDone = false;
    std::uint64_t belowPlace = 0;
    std::uint64_t abovePlace = 0;
    constexpr int kMaxTries = 64;
    for (int tries = 0; tries < kMaxTries && !(belowDone && aboveDone); ++tries) {
        if (!belowDone && belowPlace == 0) {
            belowPlace = FreePlaceBelow(window, below);
            belowDone = belowPlace == 0;
        }
        if (!aboveDone && abovePlace == 0) {
            abovePlace = FreePlaceAbove(window, above);
            aboveDone = abovePlace == 0;
        }
        const bool takeBelow =
            belowPlace != 0 &&
            (abovePlace == 0 || Distance(belowPlace, target) <= Distance(abovePlace, target));
        const std::uint64_t place = takeBelow ? belowPlace : abovePlace;
        if (place == 0) break;
        if (void* block = TryReserveAt(place, window.length)) return block;
        if (takeBelow) {
            belowPlace = 0;
            if (place < window.low + space.granularity) {
                belowDone = true;
            } else {
                below = place - space.granularity;
            }
        } else {
            abovePlace = 0;
            above = place + space.granularity;
        }
    }
    return nullptr;
}

std::size_t CodePageSize() {
    return static_cast<std::size_t>(Space().page);
}

bool ProtectReadWrite(void* address, std::size_t size) {
    if (address == nullptr || size == 0) return false;
    DWORD old = 0;
    return VirtualProtect(address, AlignUp(size, Space().page), PAGE_READWRITE, &old) != 0;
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

bool FreeCode(void* block, std::size_t size) {
    if (block == nullptr || size == 0) return false;
    // A reservation is released whole, with size 0.
    return VirtualFree(block, 0, MEM_RELEASE) != 0;
}

bool WriteCode(void* address, const void* bytes, std::size_t size) {
    if (size == 0) return true;
    if (address == nullptr || bytes == nullptr) return false;
    constexpr std::size_t kMaxWritePages = 16;
    const std::uint64_t page = Space().page;
    const std::uint64_t begin = reinterpret_cast<std::uint64_t>(address);
    const std::uint64_t firstPage = AlignDown(begin, page);
    const std::uint64_t pageCount = (AlignDown(begin + size - 1, page) - firstPage) / page + 1;
    if (pageCount > kMaxWritePages) return false;

    // VirtualProtect over a range answers the old protection of its first page only, so
    // each page is opened and given back on its own.
    DWORD protections[kMaxWritePages] = {};
    bool allWritable = true;
    for (std::uint64_t i = 0; i < pageCount; ++i) {
        MEMORY_BASIC_INFORMATION region{};
        if (!Query(firstPage + i * page, region) || !Readable(region)) return false;
        protections[i] = region.Protect;
        if (!Writable(region.Protect)) allWritable = false;
    }

    // Pages stay executable while they are open: the code doing the write, or another
    // thread, may be running on them.
    std::uint64_t opened = 0;
    if (!allWritable) {
        for (; opened < pageCount; ++opened) {
            DWORD old = 0;
            if (!VirtualProtect(reinterpret_cast<void*>(firstPage + opened * page), page,
                                PAGE_EXECUTE_READWRITE, &old)) {
                break;
            }
        }
        if (opened < pageCount) {
            for (std::uint64_t i = 0; i < opened; ++i) {
                DWORD old = 0;
                VirtualProtect(reinterpret_cast<void*>(firstPage + i * page), page, protections[i],
                               &old);
            }
            return false;
        }
    }

    const std::uint64_t word = AlignDown(begin, 8);
    if (begin + size <= word + 8) {
        std::uint64_t merged = 0;
        std::memcpy(&merged, reinterpret_cast<const void*>(word), 8);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&merged) + (begin - word), bytes, size);
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(word), merged, __ATOMIC_SEQ_CST);
    } else {
        std::memcpy(address, bytes, size);
    }

    bool restored = true;
    if (!allWritable) {
        for (std::uint64_t i = 0; i < pageCount; ++i) {
            DWORD old = 0;
            if (!VirtualProtect(reinterpret_cast<void*>(firstPage + i * page), page, protections[i],
                                &old)) {
                restored = false;
            }
        }
    }
    FlushInstructionCache(GetCurrentProcess(), address, size);
    return restored;
}

std::size_t ReadableCodeBytes(std::uint64_t address, std::size_t size) {
    if (address == 0 || size == 0) return 0;
    std::uint64_t readableEnd = address;
    MEMORY_BASIC_INFORMATION region{};
    // Regions follow one another without gaps; the run ends at the first that cannot be
    // read.
    while (readableEnd - address < size && Query(readableEnd, region) && Readable(region)) {
        readableEnd = RegionEnd(region);
    }
    const std::uint64_t readable = readableEnd - address;
    return readable < size ? static_cast<std::size_t>(readable) : size;
}

}  // namespace kestrune::platform
