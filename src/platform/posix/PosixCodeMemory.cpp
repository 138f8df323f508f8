// The code-memory primitives on Linux. Regions and protections are read from
// /proc/self/maps, the only place Linux tells them; the reads use a fixed buffer, no heap.
// The list is read and the protections changed through raw system calls: a commit does
// both while every other thread is stopped, perhaps inside a sanitizer's interceptor of
// open or read holding its runtime's lock, or inside the C library's own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CodeMemory.h"
#include "platform/posix/PosixRawSyscall.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace kestrune::platform {
namespace {

// The lowest address a mapping is placed at (the kernel refuses the first pages anyway)
// and the end of the user half of a 47-bit address space; mappings above it ([vsyscall])
// are not places a mapping can go.
constexpr std::uint64_t kLowestMapAddress = 0x10000;
constexpr std::uint64_t kUserSpaceEnd = 0x7FFFFFFFF000;

struct Mapping {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    int protection = PROT_NONE;
};

std::uint64_t PageSize() {
    static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

bool ParseHex(const char*& text, std::uint64_t& value) {
    value = 0;
    const char* start = text;
    for (;; ++text) {
        const char c = *text;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return text != start;
}

// One line of /proc/self/maps begins "7f1c2a000000-7f1c2a021000 r-xp ...": only its head
// up to the permissions is read.
bool ParseMapping(const char* head, Mapping& mapping) {
    const char* text = head;
    if (!ParseHex(text, mapping.begin) || *text++ != '-') return false;
    if (!ParseHex(text, mapping.end) || *text++ != ' ') return false;
    if (text[0] == '\0' || text[1] == '\0' || text[2] == '\0') return false;
    mapping.protection = PROT_NONE;
    if (text[0] == 'r') mapping.protection |= PROT_READ;
    if (text[1] == 'w') mapping.protection |= PROT_WRITE;
    if (text[2] == 'x') mapping.protection |= PROT_EXEC;
    return mapping.begin < mapping.end;
}

// Calls `visit(const Mapping&)` for each mapping in increasing order until it returns
// false. False when the list could not be read.
template <typename Visit>
bool ForEachMapping(Visit&& visit) {
    const long file = RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"),
                                 O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char buffer[4096];
    char head[64];
    std::size_t headLength = 0;
    bool keepGoing = true;
    bool readFailed = false;
    while (keepGoing) {
        const long got = RawSyscall(SYS_read, file, reinterpret_cast<long>(buffer), sizeof buffer);
        if (got == -EINTR) continue;
        if (got < 0) {
            readFailed = true;
            break;
        }
        if (got == 0) break;
        for (long i = 0; i < got && keepGoing; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (headLength + 1 < sizeof head) head[headLength++] = c;
                continue;
            }
            head[headLength] = '\0';
            headLength = 0;
            Mapping mapping;
            if (ParseMapping(head, mapping)) keepGoing = visit(mapping);
        }
    }
    RawSyscall(SYS_close, file);
    return !readFailed;
}

PageProtection FromSystem(int protection) {
    return {(protection & PROT_READ) != 0, (protection & PROT_WRITE) != 0,
            (protection & PROT_EXEC) != 0};
}

int ToSystem(PageProtection protection) {
    return (protection.readable ? PROT_READ : 0) | (protection.writable ? PROT_WRITE : 0) |
           (protection.executable ? PROT_EXEC : 0);
}

}  // namespace

AddressSpace QueryAddressSpace() {
    return {PageSize(), PageSize(), kLowestMapAddress, kUserSpaceEnd};
}

bool QueryRegions(std::uint64_t from, std::uint64_t to, RegionFn onRegion, void* context) {
    // Offers one region; false once the caller has what it wants or the list has passed
    // `to` or the end of the user half (nothing past it can be mapped).
    const auto offer = [&](const MemoryRegion& region) {
        if (region.base >= to || region.base >= kUserSpaceEnd) return false;
        if (region.base + region.size <= from) return true;
        return onRegion(context, region);
    };
    // The free stretch between two mappings is a region too.
    const auto gap = [](std::uint64_t begin, std::uint64_t end) {
        MemoryRegion region;
        region.base = begin;
        region.size = (end < kUserSpaceEnd ? end : kUserSpaceEnd) - begin;
        return region;
    };
    std::uint64_t previousEnd = 0;
    bool stopped = false;
    const bool listed = ForEachMapping([&](const Mapping& mapping) {
        if (mapping.begin > previousEnd && previousEnd < kUserSpaceEnd &&
            !offer(gap(previousEnd, mapping.begin))) {
            stopped = true;
            return false;
        }
        MemoryRegion region;
        region.base = mapping.begin;
        region.size = mapping.end - mapping.begin;
        // A mapping without access is how Linux reserves address space.
        region.state =
            mapping.protection == PROT_NONE ? RegionState::Reserved : RegionState::Committed;
        region.protection = FromSystem(mapping.protection);
        if (!offer(region)) {
            stopped = true;
            return false;
        }
        if (mapping.end > previousEnd) previousEnd = mapping.end;
        return true;
    });
    if (!listed) return false;
    if (!stopped && previousEnd < kUserSpaceEnd) offer(gap(previousEnd, kUserSpaceEnd));
    return true;
}

bool MapAt(std::uint64_t address, std::uint64_t size, PageProtection protection) {
    if (address == 0 || size == 0) return false;
    void* wanted = reinterpret_cast<void*>(address);
    void* got = mmap(wanted, size, ToSystem(protection),
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return false;
    // A kernel older than the flag takes the address as a mere hint.
    if (got != wanted) {
        munmap(got, size);
        return false;
    }
    return true;
}

bool Unmap(std::uint64_t address, std::uint64_t size) {
    if (address == 0 || size == 0) return false;
    return munmap(reinterpret_cast<void*>(address), AlignUp(size, PageSize())) == 0;
}

std::optional<PageProtection> Protect(std::uint64_t address, std::uint64_t size,
                                      PageProtection protection) {
    if (address == 0 || size == 0) return std::nullopt;
    // mprotect does not say what was there: the list of mappings does.
    MemoryRegion first;
    const RegionFn keepFirst = [](void* context, const MemoryRegion& region) {
        *static_cast<MemoryRegion*>(context) = region;
        return false;
    };
    if (!QueryRegions(address, address + 1, keepFirst, &first) ||
        first.state == RegionState::Free) {
        return std::nullopt;
    }
    if (RawSyscall(SYS_mprotect, static_cast<long>(address),
                   static_cast<long>(AlignUp(size, PageSize())), ToSystem(protection)) != 0) {
        return std::nullopt;
    }
    return first.protection;
}

void FlushCode(std::uint64_t address, std::uint64_t size) {
    char* start = reinterpret_cast<char*>(address);
    __builtin___clear_cache(start, start + size);
}

bool DescribeCodeFrame(std::uint64_t, std::uint8_t*, const CodeFrame&) {
    // Nothing on Linux unwinds through the kit's code: no exception crosses a hook, and a
    // debugger finds its way by the frame it stops in.
    return true;
}

}  // namespace kestrune::platform
