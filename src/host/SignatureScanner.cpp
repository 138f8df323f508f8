#include "host/SignatureScanner.h"

#include <cstdio>
#include <cstring>

#include "console/ConsoleLine.h"
#include "host/PatternSearch.h"
#include "platform/HostProcess.h"

namespace kestrune::host {

namespace {

// The main module as the scans see it: base and size as the system reports them, and the
// readable parts as disjoint runs in increasing order, each clipped to the image. Touching
// segments are joined, so a match may run from one into the next; a hole separates runs.
struct ModuleInfo {
    std::uint64_t base = 0;
    std::uint32_t size = 0;  // 0: not obtained yet (or the query failed)
    std::size_t runCount = 0;
    platform::ImageSegment runs[platform::kMaxImageSegments] = {};
};

constinit ModuleInfo moduleInfo;
constinit const LoaderApiTable* loaderTable = nullptr;

ModuleInfo ReadableRuns(const platform::MainModuleImage& image) {
    ModuleInfo info;
    info.base = image.base;
    info.size = image.size;
    const std::uint64_t imageEnd = image.base + image.size;
    const std::size_t count = image.segmentCount < platform::kMaxImageSegments
                                  ? image.segmentCount
                                  : platform::kMaxImageSegments;

    platform::ImageSegment sorted[platform::kMaxImageSegments] = {};
    std::size_t sortedCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        platform::ImageSegment segment = image.segments[i];
        if (segment.begin < image.base) segment.begin = image.base;
        if (segment.end > imageEnd) segment.end = imageEnd;
        if (segment.begin >= segment.end) continue;
        std::size_t at = sortedCount++;
        while (at > 0 && sorted[at - 1].begin > segment.begin) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = segment;
    }

    for (std::size_t i = 0; i < sortedCount; ++i) {
        platform::ImageSegment& last = info.runs[info.runCount == 0 ? 0 : info.runCount - 1];
        if (info.runCount > 0 && sorted[i].begin <= last.end) {
            if (sorted[i].end > last.end) last.end = sorted[i].end;
        } else {
            info.runs[info.runCount++] = sorted[i];
        }
    }
    return info;
}

// Queried once; after a failed query nothing is known (size 0), and the next scan asks
// again.
const ModuleInfo& ObtainModuleInfo() {
    if (moduleInfo.size == 0) {
        moduleInfo = {};
        if (const auto image = platform::QueryMainModuleImage()) moduleInfo = ReadableRuns(*image);
    }
    return moduleInfo;
}

const std::uint8_t* BytesAt(std::uint64_t address) {
    return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

Expected<std::uint64_t> ScanRuns(const ModuleInfo& info, const std::uint8_t* pattern,
                                 const char* mask, std::size_t n) {
    if (info.size == 0) return Failed("the system told nothing of the main module's image");
    for (std::size_t i = 0; i < info.runCount; ++i) {
        const platform::ImageSegment& run = info.runs[i];
        const std::uint64_t offset =
            FindFirstMatch(BytesAt(run.begin), run.end - run.begin, pattern, mask, n);
        if (offset != kNoMatch) return run.begin + offset;
    }
    return Failed("no match in the main module's image");
}

Expected<std::uint64_t> ScanNearHint(const std::uint8_t* pattern, const char* mask, std::size_t n,
                                     std::uint64_t hint) {
    const ModuleInfo& info = ObtainModuleInfo();
    // hint + n <= base + size, written so that a hint near the top of the address space
    // cannot wrap around into the test.
    const bool fits = n <= info.size && hint >= info.base && hint - info.base <= info.size - n;
    if (fits && n > 0) {
        // The window's n start positions need the 2n - 1 bytes from the hint on. Where a
        // hole or the image's end cuts them, only the candidates whose n bytes all lie in
        // one readable run are tried, run by run in increasing order.
        const std::uint64_t windowEnd = hint + (2 * static_cast<std::uint64_t>(n) - 1);
        for (std::size_t i = 0; i < info.runCount; ++i) {
            const platform::ImageSegment& run = info.runs[i];
            const std::uint64_t from = run.begin > hint ? run.begin : hint;
            const std::uint64_t to = run.end < windowEnd ? run.end : windowEnd;
            if (from >= to) continue;
            const std::uint64_t offset = FindFirstMatch(BytesAt(from), to - from, pattern, mask, n);
            if (offset != kNoMatch) return from + offset;
        }
    }
    return ScanRuns(info, pattern, mask, n);
}

}  // namespace

Expected<std::uint64_t> ScanMainModule(const std::uint8_t* pattern, const char* mask) {
    return ScanRuns(ObtainModuleInfo(), pattern, mask, MaskLength(mask));
}

Expected<std::uint64_t> ScanNearHint(const std::uint8_t* pattern, const char* mask,
                                     std::uint64_t hint) {
    return ScanNearHint(pattern, mask, MaskLength(mask), hint);
}

const LoaderApiTable* GetLoaderApiTable() {
    if (loaderTable != nullptr) return loaderTable;
    for (const char* moduleName : kLoaderModuleNames) {
        void* exported = platform::FindLoadedModuleExport(moduleName, kGetApiPointerExport);
        if (exported == nullptr) continue;
        // The first module that exports the function decides, even when it has no table.
        loaderTable = reinterpret_cast<GetApiPointerFn>(exported)();
        return loaderTable;
    }
    return nullptr;
}

Expected<std::uint64_t> ResolveNamedSignature(Signature& signature) {
    if (signature.resolved != 0) return signature.resolved;

    Expected<std::uint64_t> result = Failed("no scan in the loader's table");
    if (const LoaderApiTable* table = GetLoaderApiTable(); table != nullptr) {
        // A 0 from the loader stands: its scan is the search. A table without the entries
        // is the loader's fault; it yields no match rather than a call through null.
        if (table->prepare != nullptr) table->prepare(0, 1);
        if (table->scan != nullptr) {
            const std::uint64_t match = table->scan(signature.pattern, signature.mask);
            result = match != 0 ? Expected<std::uint64_t>(match)
                                : Failed("no match by the loader's scan");
        }
    } else {
        result = ScanRuns(ObtainModuleInfo(), signature.pattern, signature.mask, signature.n);
    }

    signature.resolved = result.value_or(0);
    char received[32];
    std::snprintf(received, sizeof received, " received: 0x%llx",
                  static_cast<unsigned long long>(signature.resolved));
    console::WriteConsoleLine("[Signature] ", signature.name, received);
    if (!result) return Failed(result.error().cause, signature.name);
    return result;
}

Expected<std::uint64_t> ResolveHintedSignature(Signature& signature) {
    Expected<std::uint64_t> result =
        ScanNearHint(signature.pattern, signature.mask, signature.n, signature.hint);
    signature.resolved = result.value_or(0);
    if (result) return result;
    char hint[48];
    std::snprintf(hint, sizeof hint, "the signature hinted at 0x%llx",
                  static_cast<unsigned long long>(signature.hint));
    return Failed(result.error().cause, hint);
}

std::uint64_t ResolveRipRelative(std::uint64_t match) {
    if (match == 0) return 0;
    constexpr std::uint64_t kDisplacementAt = 3;
    constexpr std::uint64_t kInstructionLength = 7;
    std::int32_t displacement = 0;
    std::memcpy(&displacement, BytesAt(match + kDisplacementAt), sizeof displacement);
    return match + kInstructionLength +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
}

std::uint64_t ApplyFixedOffset(std::uint64_t match, std::uint64_t offset) {
    return match == 0 ? 0 : match + offset;
}

void ResetScannerState() {
    moduleInfo = {};
    loaderTable = nullptr;
}

}  // namespace kestrune::host
