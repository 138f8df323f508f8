// The mod loader's stand-in: a shared object named d3d9.dll whose CommonLoader_GetAPIPointer
// offers an API table. Its scan entry (byte offset 8) searches the main executable's
// readable segments; its preparatory entry (byte offset 0x58) only records its call. Every
// entry follows the Windows x64 calling convention, as the loader's do.

#include <link.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using ScanFn = __attribute__((ms_abi)) void* (*)(const char* pattern, const char* mask);
using PrepareFn = __attribute__((ms_abi)) void (*)(int, int);
using UnusedFn = __attribute__((ms_abi)) void* (*)();

struct Segment {
    std::uintptr_t begin;
    std::uintptr_t end;
};

struct MainSegments {
    Segment segments[16];
    int count;
};

int CollectMain(dl_phdr_info* info, std::size_t, void* context) {
    auto* out = static_cast<MainSegments*>(context);
    for (int i = 0; i < info->dlpi_phnum && out->count < 16; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        out->segments[out->count++] = {begin, begin + ph.p_memsz};
    }
    return 1;  // the executable comes first; nothing else is searched
}

int gPrepareCalls = 0;
int gScanCalls = 0;

// Reads the whole image, the gaps between globals that an address-sanitized build poisons
// included.
__attribute__((ms_abi, no_sanitize_address)) void* Scan(const char* pattern, const char* mask) {
    ++gScanCalls;
    const std::size_t n = std::strlen(mask);
    MainSegments main{};
    dl_iterate_phdr(&CollectMain, &main);
    std::uintptr_t found = 0;
    for (int s = 0; s < main.count && found == 0; ++s) {
        const Segment seg = main.segments[s];
        if (n == 0 || seg.end - seg.begin < n) continue;
        for (std::uintptr_t a = seg.begin; a + n <= seg.end && found == 0; ++a) {
            const auto* at = reinterpret_cast<const unsigned char*>(a);
            std::size_t i = 0;
            while (i < n && (mask[i] == '?' || at[i] == static_cast<unsigned char>(pattern[i])))
                ++i;
            if (i == n) found = a;
        }
    }
    std::printf("[loader] scan %d: %zu-byte pattern -> 0x%" PRIxPTR "\n", gScanCalls, n, found);
    std::fflush(stdout);
    return reinterpret_cast<void*>(found);
}

__attribute__((ms_abi)) void Prepare(int a, int b) {
    ++gPrepareCalls;
    std::printf("[loader] prepare %d: (%d, %d)\n", gPrepareCalls, a, b);
    std::fflush(stdout);
}

__attribute__((ms_abi)) void* Unused() {
    std::printf("[loader] an entry the module should not use was called\n");
    std::fflush(stdout);
    return nullptr;
}

// Entries by byte offset: 0x08 scan, 0x58 prepare; the others are there but unused.
void* gApiTable[16] = {};

}  // namespace

extern "C" __attribute__((visibility("default"), ms_abi)) void* CommonLoader_GetAPIPointer() {
    for (void*& entry : gApiTable) entry = reinterpret_cast<void*>(static_cast<UnusedFn>(&Unused));
    gApiTable[0x08 / 8] = reinterpret_cast<void*>(static_cast<ScanFn>(&Scan));
    gApiTable[0x58 / 8] = reinterpret_cast<void*>(static_cast<PrepareFn>(&Prepare));
    std::printf("[loader] CommonLoader_GetAPIPointer -> table 0x%" PRIxPTR "\n",
                reinterpret_cast<std::uintptr_t>(gApiTable));
    std::fflush(stdout);
    return gApiTable;
}
