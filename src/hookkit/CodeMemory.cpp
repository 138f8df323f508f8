// Where a block goes, how code is written and how far it can be read: the policy, once,
// over the platform's primitives. The system decides nothing here but what it is asked.
#include "hookkit/CodeMemory.h"

#include "platform/CodeMemory.h"

namespace kestrune::hookkit {
namespace {

using platform::MemoryRegion;
using platform::PageProtection;
using platform::RegionState;

std::uint64_t AlignDown(std::uint64_t value, std::uint64_t alignment) {
    return value & ~(alignment - 1);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return AlignDown(value + alignment - 1, alignment);
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

std::uint64_t RegionEnd(const MemoryRegion& region) {
    return region.base + region.size;
}

constexpr int kMaxPlacementTries = 16;

// Where a block of `length` bytes may lie: every byte in [low, high), starting on a
// multiple of `granularity`; and the places already tried.
struct Placement {
    std::uint64_t target = 0;
    std::uint64_t length = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t granularity = 0;
    std::uint64_t tried[kMaxPlacementTries] = {};
    int triedCount = 0;
    std::uint64_t best = 0;  // the nearest untried place seen so far, or 0
};

bool AlreadyTried(const Placement& placement, std::uint64_t address) {
    for (int i = 0; i < placement.triedCount; ++i) {
        if (placement.tried[i] == address) return true;
    }
    return false;
}

// The start nearest the target at which the block fits in the free `region`, or 0.
std::uint64_t NearestInRegion(const Placement& placement, const MemoryRegion& region) {
    if (region.state != RegionState::Free) return 0;
    const std::uint64_t begin =
        AlignUp(region.base > placement.low ? region.base : placement.low, placement.granularity);
    const std::uint64_t end =
        RegionEnd(region) < placement.high ? RegionEnd(region) : placement.high;
    if (end <= begin || end - begin < placement.length) return 0;
    const std::uint64_t last = AlignDown(end - placement.length, placement.granularity);
    if (last < begin) return 0;
    if (last <= placement.target) return last;
    if (begin >= placement.target) return begin;
    return AlignDown(placement.target, placement.granularity);
}

// The untried free place nearest the target, in one pass over the regions of the window;
// 0 when there is none. `listed` is false when the system could not list them.
std::uint64_t NearestFreePlace(Placement& placement, bool& listed) {
    placement.best = 0;
    const platform::RegionFn consider = [](void* context, const MemoryRegion& region) {
        auto& p = *static_cast<Placement*>(context);
        const std::uint64_t candidate = NearestInRegion(p, region);
        if (candidate != 0 && !AlreadyTried(p, candidate) &&
            (p.best == 0 || Distance(candidate, p.target) < Distance(p.best, p.target))) {
            p.best = candidate;
        }
        return true;
    };
    listed = platform::QueryRegions(placement.low, placement.high, consider, &placement);
    return listed ? placement.best : 0;
}

void* MapBlockAt(std::uint64_t address, std::uint64_t length) {
    // Never writable outside WriteCode.
    if (!platform::MapAt(address, length, platform::kPageReadExecute)) return nullptr;
    return reinterpret_cast<void*>(address);
}

// Where the system cannot list its regions: exact places stepping outward from the
// target, below and above it in turn.
void* ScanOutward(const Placement& placement) {
    constexpr std::uint64_t kStep = 0x1000000;  // 16 MiB, a multiple of any granularity
    const std::uint64_t start = AlignDown(placement.target, placement.granularity);
    for (std::uint64_t distance = kStep; distance < kCodeNearReach; distance += kStep) {
        if (start >= placement.low + distance) {
            if (void* block = MapBlockAt(start - distance, placement.length)) return block;
        }
        if (start + distance + placement.length <= placement.high) {
            if (void* block = MapBlockAt(start + distance, placement.length)) return block;
        }
    }
    return nullptr;
}

// The copy into opened code pages. A write inside one aligned 8-byte word is a single
// store of the merged word. Not instrumented: ThreadSanitizer's store into the shadow of a
// page of the program's code faults.
__attribute__((no_sanitize("thread", "address"))) void CopyIntoCode(std::uint8_t* to,
                                                                    const std::uint8_t* from,
                                                                    std::size_t size) {
    const std::uint64_t begin = reinterpret_cast<std::uint64_t>(to);
    const std::uint64_t word = AlignDown(begin, 8);
    if (begin + size <= word + 8) {
        auto* target = reinterpret_cast<std::uint64_t*>(word);
        std::uint64_t merged = __atomic_load_n(target, __ATOMIC_RELAXED);
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned shift = static_cast<unsigned>(begin - word + i) * 8;
            merged = (merged & ~(std::uint64_t{0xFF} << shift)) | (std::uint64_t{from[i]} << shift);
        }
        __atomic_store_n(target, merged, __ATOMIC_SEQ_CST);
        return;
    }
    volatile std::uint8_t* out = to;
    for (std::size_t i = 0; i < size; ++i) out[i] = from[i];
}

}  // namespace

void* AllocateCodeNear(std::uint64_t target, std::size_t size) {
    const platform::AddressSpace space = platform::QueryAddressSpace();
    if (size == 0 || target == 0 || target >= space.end) return nullptr;
    Placement placement;
    placement.target = target;
    placement.length = AlignUp(size, space.pageSize);
    placement.granularity = space.granularity;
    if (placement.length > kCodeNearReach) return nullptr;
    const std::uint64_t lowest = AlignUp(space.lowest, space.granularity);
    placement.low = target > lowest + kCodeNearReach ? target - kCodeNearReach : lowest;
    placement.high = space.end - target > kCodeNearReach ? target + kCodeNearReach : space.end;

    // Another thread may map the chosen place between the listing and the map: the next
    // listing shows it taken, and the next nearest place is tried. A free stretch whose
    // nearest place the system refused is passed over.
    while (placement.triedCount < kMaxPlacementTries) {
        bool listed = true;
        const std::uint64_t address = NearestFreePlace(placement, listed);
        if (!listed) return ScanOutward(placement);
        if (address == 0) break;
        if (void* block = MapBlockAt(address, placement.length)) return block;
        placement.tried[placement.triedCount++] = address;
    }
    return nullptr;
}

std::size_t CodePageSize() {
    return static_cast<std::size_t>(platform::QueryAddressSpace().pageSize);
}

bool ProtectReadWrite(void* address, std::size_t size) {
    if (address == nullptr || size == 0) return false;
    const std::uint64_t length = AlignUp(size, platform::QueryAddressSpace().pageSize);
    return platform::Protect(reinterpret_cast<std::uint64_t>(address), length,
                             platform::kPageReadWrite)
        .has_value();
}

bool FreeCode(void* block, std::size_t size) {
    if (block == nullptr || size == 0) return false;
    const std::uint64_t length = AlignUp(size, platform::QueryAddressSpace().pageSize);
    return platform::Unmap(reinterpret_cast<std::uint64_t>(block), length);
}

bool WriteCode(void* address, const void* bytes, std::size_t size) {
    if (size == 0) return true;
    if (address == nullptr || bytes == nullptr) return false;
    constexpr std::size_t kMaxWritePages = 16;
    const std::uint64_t page = platform::QueryAddressSpace().pageSize;
    const std::uint64_t begin = reinterpret_cast<std::uint64_t>(address);
    const std::uint64_t firstPage = AlignDown(begin, page);
    const std::uint64_t pageCount = (AlignDown(begin + size - 1, page) - firstPage) / page + 1;
    if (pageCount > kMaxWritePages) return false;

    // Each page is opened and given back on its own: a protection call over a range
    // answers the old protection of its first page only. One listing tells them all.
    struct Pages {
        std::uint64_t first = 0;
        std::uint64_t size = 0;
        std::uint64_t count = 0;
        std::uint64_t known = 0;  // pages found committed and readable, from the first on
        PageProtection protections[kMaxWritePages];
    } pages{firstPage, page, pageCount, 0, {}};
    const platform::RegionFn note = [](void* context, const MemoryRegion& region) {
        auto& p = *static_cast<Pages*>(context);
        while (p.known < p.count) {
            const std::uint64_t at = p.first + p.known * p.size;
            if (at < region.base || at >= RegionEnd(region)) return true;
            if (region.state != RegionState::Committed || !region.protection.readable) {
                return false;
            }
            p.protections[p.known++] = region.protection;
        }
        return false;
    };
    if (!platform::QueryRegions(firstPage, firstPage + pageCount * page, note, &pages) ||
        pages.known < pageCount) {
        return false;
    }
    PageProtection* protections = pages.protections;
    bool allWritable = true;
    for (std::uint64_t i = 0; i < pageCount; ++i) {
        if (!protections[i].writable) allWritable = false;
    }

    // Executable pages stay executable while they are open: the code doing the write, or
    // another thread, may be running on them.
    if (!allWritable) {
        std::uint64_t opened = 0;
        for (; opened < pageCount; ++opened) {
            PageProtection open = protections[opened];
            open.writable = true;
            const std::optional<PageProtection> old =
                platform::Protect(firstPage + opened * page, page, open);
            if (!old) break;
            protections[opened] = *old;
        }
        if (opened < pageCount) {
            for (std::uint64_t i = 0; i < opened; ++i) {
                platform::Protect(firstPage + i * page, page, protections[i]);
            }
            return false;
        }
    }

    CopyIntoCode(static_cast<std::uint8_t*>(address), static_cast<const std::uint8_t*>(bytes),
                 size);

    bool restored = true;
    if (!allWritable) {
        for (std::uint64_t i = 0; i < pageCount; ++i) {
            if (!platform::Protect(firstPage + i * page, page, protections[i])) restored = false;
        }
    }
    platform::FlushCode(begin, size);
    return restored;
}

std::size_t ReadableCodeBytes(std::uint64_t address, std::size_t size) {
    if (address == 0 || size == 0) return 0;
    // Regions follow one another without gaps; the run ends at the first that cannot be
    // read.
    struct Run {
        std::uint64_t end = 0;  // end of the readable run that holds the address
    } run{address};
    const platform::RegionFn extend = [](void* context, const MemoryRegion& region) {
        auto& r = *static_cast<Run*>(context);
        if (region.base > r.end || RegionEnd(region) <= r.end) return false;
        if (region.state != RegionState::Committed || !region.protection.readable) return false;
        r.end = RegionEnd(region);
        return true;
    };
    platform::QueryRegions(address, address + size, extend, &run);
    const std::uint64_t readable = run.end - address;
    return readable < size ? static_cast<std::size_t>(readable) : size;
}

}  // namespace kestrune::hookkit
