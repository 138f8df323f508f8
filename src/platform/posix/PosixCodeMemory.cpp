// Code memory on Linux: blocks mapped near a target, and writes into mapped code that give
// every page back the protection it had. The protection is read from /proc/self/maps,
// which is the only place Linux tells it; the reads use a fixed buffer, no heap.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/Platform.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace kestrune::platform {
namespace {

// The lowest address a block is placed at (the kernel refuses the first pages anyway) and
// the end of the user half of a 47-bit address space; mappings above it ([vsyscall]) are
// not places a block can go.
constexpr std::uint64_t kLowestBlockAddress = 0x10000;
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

std::uint64_t AlignDown(std::uint64_t value, std::uint64_t alignment) {
    return value & ~(alignment - 1);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return AlignDown(value + alignment - 1, alignment);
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
    const int file = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char buffer[4096];
    char head[64];
    std::size_t headLength = 0;
    bool keepGoing = true;
    bool readFailed = false;
    while (keepGoing) {
        const ssize_t got = read(file, buffer, sizeof buffer);
        if (got < 0) {
            readFailed = true;
            break;
        }
        if (got == 0) break;
        for (ssize_t i = 0; i < got && keepGoing; ++i) {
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
    close(file);
    return !readFailed;
}

// The protection of the page at `page`, or -1 when it is not mapped.
int PageProtection(std::uint64_t page) {
    int protection = -1;
    ForEachMapping([&](const Mapping& mapping) {
        if (mapping.begin > page) return false;
        if (page < mapping.end) {
            protection = mapping.protection;
            return false;
        }
        return true;
    });
    return protection;
}

void* TryMapAt(std::uint64_t address, std::uint64_t length) {
    void* wanted = reinterpret_cast<void*>(address);
    void* got = mmap(wanted, length, PROT_READ | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    // A kernel older than the flag takes the address as a mere hint.
    if (got != wanted) {
        munmap(got, length);
        return nullptr;
    }
    return got;
}

constexpr int kMaxPlacementTries = 16;

struct Placement {
    std::uint64_t target = 0;
    std::uint64_t length = 0;
    std::uint64_t low = 0;   // lowest first byte of the block
    std::uint64_t high = 0;  // highest end of the block
    std::uint64_t tried[kMaxPlacementTries] = {};
    int triedCount = 0;
};

bool AlreadyTried(const Placement& placement, std::uint64_t address) {
    for (int i = 0; i < placement.triedCount; ++i) {
        if (placement.tried[i] == address) return true;
    }
    return false;
}

// The address in the free stretch [gapBegin, gapEnd) nearest the target at which a block
// fits, or 0.
std::uint64_t NearestInGap(const Placement& placement, std::uint64_t gapBegin,
                           std::uint64_t gapEnd) {
    const std::uint64_t page = PageSize();
    gapBegin = AlignUp(gapBegin < placement.low ? placement.low : gapBegin, page);
    gapEnd = AlignDown(gapEnd > placement.high ? placement.high : gapEnd, page);
    if (gapEnd <= gapBegin || gapEnd - gapBegin < placement.length) return 0;
    if (gapEnd <= placement.target) return gapEnd - placement.length;
    if (gapBegin >= placement.target) return gapBegin;
    const std::uint64_t inside = AlignDown(placement.target, page);
    return inside + placement.length <= gapEnd ? inside : gapEnd - placement.length;
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

// The untried free place nearest the target, from the list of mappings; 0 when none.
std::uint64_t NearestFreePlace(const Placement& placement) {
    std::uint64_t best = 0;
    std::uint64_t previousEnd = 0;
    const auto consider = [&](std::uint64_t gapBegin, std::uint64_t gapEnd) {
        const std::uint64_t candidate = NearestInGap(placement, gapBegin, gapEnd);
        if (candidate == 0 || AlreadyTried(placement, candidate)) return;
        if (best == 0 || Distance(candidate, placement.target) < Distance(best, placement.target)) {
            best = candidate;
        }
    };
    const bool listed = ForEachMapping([&](const Mapping& mapping) {
        if (mapping.begin >= kUserSpaceEnd) return false;
        if (mapping.begin > previousEnd) consider(previousEnd, mapping.begin);
        if (mapping.end > previousEnd) previousEnd = mapping.end;
        return previousEnd < placement.high;
    });
    if (!listed) return 0;
    if (previousEnd < placement.high) consider(previousEnd, placement.high);
    return best;
}

// Without the list of mappings: hint addresses stepping outward from the target, below
// and above it in turn.
void* ScanOutward(const Placement& placement) {
    constexpr std::uint64_t kStep = 0x1000000;  // 16 MiB
    const std::uint64_t start = AlignDown(placement.target, PageSize());
    for (std::uint64_t distance = kStep; distance < kCodeNearReach; distance += kStep) {
        if (start >= placement.low + distance) {
            if (void* block = TryMapAt(start - distance, placement.length)) return block;
        }
        if (start + distance + placement.length <= placement.high) {
            if (void* block = TryMapAt(start + distance, placement.length)) return block;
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
    if (size == 0 || target == 0 || target >= kUserSpaceEnd) return nullptr;
    Placement placement;
    placement.target = target;
    placement.length = AlignUp(size, PageSize());
    if (placement.length > kCodeNearReach) return nullptr;
    placement.low = target > kCodeNearReach + kLowestBlockAddress ? target - kCodeNearReach
                                                                  : kLowestBlockAddress;
    placement.high =
        kUserSpaceEnd - target > kCodeNearReach ? target + kCodeNearReach : kUserSpaceEnd;
    // Another thread may map the chosen place between the listing and the mmap: then the
    // next nearest place is tried.
    while (placement.triedCount < kMaxPlacementTries) {
        const std::uint64_t address = NearestFreePlace(placement);
        if (address == 0) break;
        if (void* block = TryMapAt(address, placement.length)) return block;
        placement.tried[placement.triedCount++] = address;
    }
    return ScanOutward(placement);
}

std::size_t CodePageSize() {
    return static_cast<std::size_t>(PageSize());
}

bool ProtectReadWrite(void* address, std::size_t size) {
    if (address == nullptr || size == 0) return false;
    return mprotect(address, AlignUp(size, PageSize()), PROT_READ | PROT_WRITE) == 0;
}

bool DescribeCodeFrame(std::uint64_t, std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t,
                       std::uint32_t) {
    // Nothing on Linux unwinds through the kit's code: no exception crosses a hook, and a
    // debugger finds its way by the frame it stops in.
    return true;
}

bool FreeCode(void* block, std::size_t size) {
    if (block == nullptr || size == 0) return false;
    return munmap(block, AlignUp(size, PageSize())) == 0;
}

bool WriteCode(void* address, const void* bytes, std::size_t size) {
    if (size == 0) return true;
    if (address == nullptr) return false;
    constexpr std::size_t kMaxWritePages = 16;
    const std::uint64_t page = PageSize();
    const std::uint64_t begin = reinterpret_cast<std::uint64_t>(address);
    const std::uint64_t firstPage = AlignDown(begin, page);
    const std::uint64_t pageCount = (AlignDown(begin + size - 1, page) - firstPage) / page + 1;
    if (pageCount > kMaxWritePages) return false;

    int protections[kMaxWritePages];
    bool allWritable = true;
    for (std::uint64_t i = 0; i < pageCount; ++i) {
        protections[i] = PageProtection(firstPage + i * page);
        if (protections[i] < 0 || (protections[i] & PROT_READ) == 0) return false;
        if ((protections[i] & PROT_WRITE) == 0) allWritable = false;
    }

    // Executable pages stay executable while they are open: the code doing the write, or
    // another thread, may be running on them.
    std::uint64_t opened = 0;
    if (!allWritable) {
        for (; opened < pageCount; ++opened) {
            void* pageAddress = reinterpret_cast<void*>(firstPage + opened * page);
            if (mprotect(pageAddress, page, protections[opened] | PROT_WRITE) != 0) break;
        }
        if (opened < pageCount) {
            for (std::uint64_t i = 0; i < opened; ++i) {
                mprotect(reinterpret_cast<void*>(firstPage + i * page), page, protections[i]);
            }
            return false;
        }
    }

    CopyIntoCode(static_cast<std::uint8_t*>(address), static_cast<const std::uint8_t*>(bytes),
                 size);

    bool restored = true;
    if (!allWritable) {
        for (std::uint64_t i = 0; i < pageCount; ++i) {
            if (mprotect(reinterpret_cast<void*>(firstPage + i * page), page, protections[i]) !=
                0) {
                restored = false;
            }
        }
    }
    char* start = static_cast<char*>(address);
    __builtin___clear_cache(start, start + size);
    return restored;
}

std::size_t ReadableCodeBytes(std::uint64_t address, std::size_t size) {
    if (address == 0 || size == 0) return 0;
    std::uint64_t readableEnd = 0;  // end of the readable run that holds `address`
    ForEachMapping([&](const Mapping& mapping) {
        if (readableEnd == 0) {
            if (mapping.end <= address) return true;
            if (mapping.begin > address || (mapping.protection & PROT_READ) == 0) return false;
            readableEnd = mapping.end;
        } else {
            if (mapping.begin != readableEnd || (mapping.protection & PROT_READ) == 0) {
                return false;
            }
            readableEnd = mapping.end;
        }
        return readableEnd - address < size;
    });
    if (readableEnd <= address) return 0;
    const std::uint64_t readable = readableEnd - address;
    return readable < size ? static_cast<std::size_t>(readable) : size;
}

}  // namespace kestrune::platform
