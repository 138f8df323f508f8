// The mod loader's stand-in: a shared object named d3d9.dll whose CommonLoader_GetAPIPointer
// offers an API table. Its scan entry (byte offset 8) searches the main executable's
// readable segments; its preparatory entry (byte offset 0x58) only records its call. Every
// entry follows the Windows x64 calling convention, as the loader's do.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "LoaderImage.h"

#if defined(_WIN32)
#define KESTRUNE_LOADER_EXPORT __declspec(dllexport)
#else
#define KESTRUNE_LOADER_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using ScanFn = __attribute__((ms_abi)) void* (*)(const char* pattern, const char* mask);
using PrepareFn = __attribute__((ms_abi)) void (*)(int, int);
using UnusedFn = __attribute__((ms_abi)) void* (*)();

int gPrepareCalls = 0;
int gScanCalls = 0;

// Reads the whole image, the gaps between globals that an address-sanitized build poisons
// included.
__attribute__((ms_abi, no_sanitize_address)) void* Scan(const char* pattern, const char* mask) {
    ++gScanCalls;
    const std::size_t n = std::strlen(mask);
    loader::Range ranges[32];
    const int count = loader::MainImageRanges(ranges, 32);
    std::uintptr_t found = 0;
    for (int s = 0; s < count && found == 0; ++s) {
        const loader::Range seg = ranges[s];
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

extern "C" KESTRUNE_LOADER_EXPORT __attribute__((ms_abi)) void* CommonLoader_GetAPIPointer() {
    for (void*& entry : gApiTable) entry = reinterpret_cast<void*>(static_cast<UnusedFn>(&Unused));
    gApiTable[0x08 / 8] = reinterpret_cast<void*>(static_cast<ScanFn>(&Scan));
    gApiTable[0x58 / 8] = reinterpret_cast<void*>(static_cast<PrepareFn>(&Prepare));
    std::printf("[loader] CommonLoader_GetAPIPointer -> table 0x%" PRIxPTR "\n",
                reinterpret_cast<std::uintptr_t>(gApiTable));
    std::fflush(stdout);
    return gApiTable;
}
