// The signature scanner over a random image (pages that can be read, holes that cannot,
// segments reported in any order and overlapping), random patterns, masks and hints, and a
// loader that may or may not offer its table and answers whatever it likes. Each result is
// checked against a naive search that only tries candidates whose bytes all lie in one
// readable stretch; a read outside the image or into a hole faults on a guard page.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/PatternSearch.h"
#include "host/PatternSearchLevels.h"
#include "host/Signature.h"
#include "host/SignatureScanner.h"
#include "platform/HostProcess.h"
#include "support/FakeHostProcess.h"

namespace {

namespace host = kestrune::host;
namespace fake = kestrune::fake;
namespace platform = kestrune::platform;

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::size_t kPages = 4;

struct Image {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::vector<platform::ImageSegment> runs;  // readable stretches, disjoint, increasing
};

bool MatchesAt(const std::uint8_t* at, const std::uint8_t* pattern, const char* mask,
               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] != '?' && at[i] != pattern[i]) return false;
    }
    return true;
}

// A candidate whose n bytes lie in one readable stretch.
bool Readable(const Image& image, std::uint64_t candidate, std::size_t n) {
    for (const platform::ImageSegment& run : image.runs) {
        if (candidate >= run.begin && candidate <= run.end && run.end - candidate >= n) {
            return true;
        }
    }
    return false;
}

std::uint64_t WholeScan(const Image& image, const std::uint8_t* pattern, const char* mask,
                        std::size_t n) {
    if (n > image.size) return 0;
    for (std::uint64_t c = image.base; c + n <= image.base + image.size; ++c) {
        if (Readable(image, c, n) &&
            MatchesAt(reinterpret_cast<const std::uint8_t*>(c), pattern, mask, n)) {
            return c;
        }
    }
    return 0;
}

std::uint64_t HintScan(const Image& image, const std::uint8_t* pattern, const char* mask,
                       std::size_t n, std::uint64_t hint) {
    const bool fits = n <= image.size && hint >= image.base && hint - image.base <= image.size - n;
    // Every start of the window whose n bytes can be read is a candidate, also when the
    // hint itself lies in a hole.
    if (fits) {
        for (std::uint64_t c = hint; c < hint + n && c + n <= image.base + image.size; ++c) {
            if (Readable(image, c, n) &&
                MatchesAt(reinterpret_cast<const std::uint8_t*>(c), pattern, mask, n)) {
                return c;
            }
        }
    }
    return WholeScan(image, pattern, mask, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    fake::GuardedPages pages(kPages);
    const std::size_t pageSize = pages.PageSize();
    const std::uint8_t alphabet = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);

    // The image: a stretch of the pages, often ending exactly at the last page's end.
    Image image;
    const std::size_t startOffset = input.ConsumeIntegralInRange<std::size_t>(0, 2 * pageSize);
    const std::size_t maxSize = kPages * pageSize - startOffset;
    image.size =
        input.ConsumeBool() ? maxSize : input.ConsumeIntegralInRange<std::size_t>(0, maxSize);
    image.base = reinterpret_cast<std::uintptr_t>(pages.Page(0)) + startOffset;
    const std::uint8_t holeMask = input.ConsumeIntegral<std::uint8_t>();

    platform::MainModuleImage reported;
    reported.base = image.base;
    reported.size = static_cast<std::uint32_t>(image.size);
    const std::uint64_t imageEnd = image.base + image.size;
    for (std::size_t p = 0; p < kPages; ++p) {
        const std::uint64_t pageBegin = reinterpret_cast<std::uintptr_t>(pages.Page(p));
        const std::uint64_t pageEnd = pageBegin + pageSize;
        if ((holeMask >> p) & 1U) {
            pages.RemoveAccess(p);
            continue;
        }
        const std::uint64_t begin = pageBegin < image.base ? image.base : pageBegin;
        const std::uint64_t end = pageEnd > imageEnd ? imageEnd : pageEnd;
        if (begin >= end) continue;
        if (!image.runs.empty() && image.runs.back().end == begin) {
            image.runs.back().end = end;
        } else {
            image.runs.push_back({begin, end});
        }
        // Reported per page, sometimes twice, sometimes reaching past the image.
        platform::ImageSegment segment{begin, end};
        if (input.ConsumeBool()) segment = {pageBegin < image.base ? pageBegin : begin, end};
        reported.segments[reported.segmentCount++] = segment;
        if (input.ConsumeBool()) reported.segments[reported.segmentCount++] = segment;
    }
    // In any order.
    for (std::size_t i = reported.segmentCount; i > 1; --i) {
        const std::size_t j = input.ConsumeIntegralInRange<std::size_t>(0, i - 1);
        std::swap(reported.segments[i - 1], reported.segments[j]);
    }

    // The pattern and its mask.
    const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, 24);
    std::vector<std::uint8_t> pattern(n);
    std::string mask(n, 'x');
    for (std::size_t i = 0; i < n; ++i) {
        pattern[i] = static_cast<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>() % alphabet);
        const int kind = input.ConsumeIntegralInRange(0, 3);
        mask[i] = kind == 0 ? '?' : (kind == 1 ? 'y' : 'x');
    }

    std::uint64_t hint = 0;
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            hint = input.ConsumeIntegral<std::uint64_t>();
            break;
        case 1:
            hint = image.base - input.ConsumeIntegralInRange<std::uint64_t>(0, 64);
            break;
        default:
            hint = image.base + input.ConsumeIntegralInRange<std::uint64_t>(0, image.size + 64);
            break;
    }

    // The loader: its export in one of the two modules, or none; a table or none; any answer.
    fake::ResetHostProcess();
    host::ResetScannerState();
    fake::SetMainModuleImage(reported);
    const int loaderKind = input.ConsumeIntegralInRange(0, 3);
    if (loaderKind == 1)
        fake::AddModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    if (loaderKind == 2)
        fake::AddModuleExport("d3d11.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    if (loaderKind == 3) fake::AddModuleExport("d3d9.dll", "SomethingElse", fake::LoaderExport());
    fake::Loader().offersTable = input.ConsumeBool();
    fake::Loader().scanAnswer = input.ConsumeIntegral<std::uint64_t>();
    const bool loaderScans = (loaderKind == 1 || loaderKind == 2) && fake::Loader().offersTable;

    // The bytes: the rest of the input, from a small alphabet so that matches are common.
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    for (const platform::ImageSegment& run : image.runs) {
        auto* at = reinterpret_cast<std::uint8_t*>(run.begin);
        for (std::uint64_t i = 0; i < run.end - run.begin; ++i) {
            const std::uint64_t from = run.begin - image.base + i;
            at[i] = from < bytes.size() ? static_cast<std::uint8_t>(bytes[from] % alphabet) : 0;
        }
    }

    // The byte search itself over one exact heap copy: ASan sees any read past it.
    if (!image.runs.empty()) {
        const platform::ImageSegment& run = image.runs.front();
        std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(run.begin),
                                       reinterpret_cast<const std::uint8_t*>(run.end));
        const std::uint64_t found =
            host::FindFirstMatch(copy.data(), copy.size(), pattern.data(), mask.c_str(), n);
        std::uint64_t expected = host::kNoMatch;
        for (std::size_t c = 0; n <= copy.size() && c + n <= copy.size(); ++c) {
            if (MatchesAt(copy.data() + c, pattern.data(), mask.c_str(), n)) {
                expected = c;
                break;
            }
        }
        Check(found == expected);
        // Every level the CPU runs gives the same answer, each reading only the copy.
        for (const host::SearchLevel level : {host::SearchLevel::Plain, host::SearchLevel::Sse2,
                                              host::SearchLevel::Avx2, host::SearchLevel::Avx512}) {
            if (!host::SearchLevelSupported(level)) continue;
            Check(host::FindFirstMatchAt(level, copy.data(), copy.size(), pattern.data(),
                                         mask.c_str(), n) == expected);
        }
    }

    const std::uint64_t whole = WholeScan(image, pattern.data(), mask.c_str(), n);
    Check(host::ScanMainModule(pattern.data(), mask.c_str()).value_or(0) == whole);
    Check(host::ScanNearHint(pattern.data(), mask.c_str(), hint).value_or(0) ==
          HintScan(image, pattern.data(), mask.c_str(), n, hint));

    host::Signature signature{pattern.data(), mask.c_str(), n, "sig_Fuzz", 0, 0};
    const std::uint64_t named = host::ResolveNamedSignature(signature).value_or(0);
    Check(named == (loaderScans ? fake::Loader().scanAnswer : whole));
    Check(signature.resolved == named);
    const std::string callsAfterFirst = fake::Loader().calls;
    (void)host::ResolveNamedSignature(signature);
    // A found signature is never searched again; one not found is, every time (seen here
    // as the loader being asked again).
    if (loaderKind == 1 || loaderKind == 2) {
        Check((named != 0) == (fake::Loader().calls == callsAfterFirst));
    }

    if (whole != 0 && Readable(image, whole, 7)) {
        std::int32_t displacement = 0;
        std::memcpy(&displacement, reinterpret_cast<const void*>(whole + 3), 4);
        Check(host::ResolveRipRelative(whole) ==
              whole + 7 + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement)));
    }
    Check(host::ResolveRipRelative(0) == 0);
    Check(host::ApplyFixedOffset(0, 16) == 0);
    return 0;
}
