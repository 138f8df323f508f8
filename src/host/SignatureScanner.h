#pragma once
// Resolving signatures in the host's main module: hinted (a short window at the expected
// address, then the whole image), named (through the mod loader's scan service when it
// offers one, else the whole image; one console line per search), and the
// post-processing of a match. All of it runs while the module loads, on one thread.

#include <cstddef>
#include <cstdint>

#include "base/Expected.h"
#include "host/HostAbi.h"
#include "host/Signature.h"

namespace kestrune::host {

// The mod loader's API table: 8-byte function pointers, of which two are used. It belongs
// to the loader; the module only calls through it.
using LoaderScanFn = std::uint64_t(KESTRUNE_HOST_ABI*)(const std::uint8_t* pattern,
                                                       const char* mask);
using LoaderPrepareFn = void(KESTRUNE_HOST_ABI*)(std::uint64_t first, std::uint64_t second);

struct LoaderApiTable {
    void* entry0;             // 0x00
    LoaderScanFn scan;        // 0x08  (pattern, mask) -> match address or 0
    void* entries2To10[9];    // 0x10
    LoaderPrepareFn prepare;  // 0x58  called with (0, 1) before every scan
};
static_assert(offsetof(LoaderApiTable, scan) == 0x08);
static_assert(offsetof(LoaderApiTable, prepare) == 0x58);

// The loader's export that hands out the table.
using GetApiPointerFn = const LoaderApiTable*(KESTRUNE_HOST_ABI*)();
inline constexpr const char kGetApiPointerExport[] = "CommonLoader_GetAPIPointer";
inline constexpr const char* kLoaderModuleNames[] = {"d3d9.dll", "d3d11.dll"};

// The lowest address in the main module's image at which the pattern matches; an error when
// none does or the system told nothing of the image. Only the image's readable segments
// are read; a match never spans a hole between them.
Expected<std::uint64_t> ScanMainModule(const std::uint8_t* pattern, const char* mask);

// The first match among the n start positions hint, hint + 1, ..., hint + n - 1 when the
// pattern fits in the image there; otherwise, or when none matches, ScanMainModule.
// Never asks the loader and never prints.
Expected<std::uint64_t> ScanNearHint(const std::uint8_t* pattern, const char* mask,
                                     std::uint64_t hint);

// The loader's table, looked up in "d3d9.dll" and then "d3d11.dll" until one exports the
// function; null when none does or its call returned null (then the next call looks again).
// No loader is no failure: the scans then search the image themselves.
const LoaderApiTable* GetLoaderApiTable();

// The stored address when it is not 0; otherwise one search (loader or whole image), the
// result stored (0 when not found) and one line "[Signature] <name> received: 0x<hex>"
// (0x0 when not found). An error, naming the signature, when it was not found.
Expected<std::uint64_t> ResolveNamedSignature(Signature& signature);

// The hinted scan for a hinted signature; the result is stored (0 when not found). Prints
// nothing. An error, naming the hint, when it was not found.
Expected<std::uint64_t> ResolveHintedSignature(Signature& signature);

// For a match M that begins with a 7-byte instruction with a RIP-relative operand:
//
//   M+0  48 89 2D dd dd dd dd     mov [rip + disp32], rbp
//   M+7  (next instruction)       <- rip; the operand is M + 7 + sign-extended disp32
//
// Returns that operand's address, or 0 for M == 0 (nothing is read then): 0 is what the
// slots in static storage hold for "not found", and these two carry it through.
std::uint64_t ResolveRipRelative(std::uint64_t match);

// M + offset, or 0 for M == 0.
std::uint64_t ApplyFixedOffset(std::uint64_t match, std::uint64_t offset);

// Forgets the module information and the loader table, so the next scan obtains them
// again. For tests that change the process image between cases.
void ResetScannerState();

}  // namespace kestrune::host
