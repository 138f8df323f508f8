// The real host-process group of the platform seam on this test program itself: the main
// module's image as the system reports it, and the whole-image scan over it. The same
// tests on Linux (the executable's loaded segments) and on Windows (the image that
// GetModuleHandleW and K32GetModuleInformation report).

#include <gtest/gtest.h>

#include <cstdint>

#include "host/SignatureScanner.h"
#include "platform/HostProcess.h"

// In TextMarker.S.
extern "C" const std::uint8_t kestruneTextMarker[];

namespace kestrune::platform {
namespace {

constexpr std::uint8_t kMarkerKey = 0xA7;
constexpr std::uint8_t kHiddenMarker[] = {0x4B ^ kMarkerKey, 0x65 ^ kMarkerKey, 0x73 ^ kMarkerKey,
                                          0x74 ^ kMarkerKey, 0x00 ^ kMarkerKey, 0x72 ^ kMarkerKey,
                                          0x75 ^ kMarkerKey, 0x6E ^ kMarkerKey, 0x65 ^ kMarkerKey,
                                          0xC3 ^ kMarkerKey, 0x00 ^ kMarkerKey, 0x9E ^ kMarkerKey};

int bssVariable = 0;

bool Inside(const MainModuleImage& image, std::uint64_t address) {
    for (std::size_t i = 0; i < image.segmentCount; ++i) {
        if (address >= image.segments[i].begin && address < image.segments[i].end) return true;
    }
    return false;
}

TEST(MainModuleImageOfThisProgram, SpansItsLoadedSegmentsInOrder) {
    const Expected<MainModuleImage> queried = QueryMainModuleImage();
    ASSERT_TRUE(queried) << queried.error().cause;
    const MainModuleImage& image = *queried;
    ASSERT_GT(image.size, 0U);
    ASSERT_GT(image.segmentCount, 0U);
    EXPECT_EQ(image.base % 4096, 0U);
    EXPECT_EQ(image.segments[0].begin, image.base);
    EXPECT_EQ(image.segments[image.segmentCount - 1].end, image.base + image.size);
    for (std::size_t i = 0; i < image.segmentCount; ++i) {
        EXPECT_LT(image.segments[i].begin, image.segments[i].end);
        if (i > 0) {
            EXPECT_GT(image.segments[i].begin, image.segments[i - 1].end);  // disjoint
        }
    }
    EXPECT_TRUE(Inside(image, reinterpret_cast<std::uintptr_t>(kestruneTextMarker)));
    EXPECT_TRUE(Inside(image, reinterpret_cast<std::uintptr_t>(&bssVariable)));
}

// One byte of every cache line of a segment. Under AddressSanitizer the image holds the
// poisoned gaps between globals; reading them is the point here, not a fault.
__attribute__((no_sanitize("address"))) std::uint64_t TouchSegment(const ImageSegment& segment) {
    const auto* bytes = reinterpret_cast<const volatile std::uint8_t*>(segment.begin);
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < segment.end - segment.begin; at += 64) sum += bytes[at];
    return sum;
}

TEST(MainModuleImageOfThisProgram, EverySegmentCanBeReadWhole) {
    const Expected<MainModuleImage> queried = QueryMainModuleImage();
    ASSERT_TRUE(queried) << queried.error().cause;
    const MainModuleImage& image = *queried;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < image.segmentCount; ++i) sum += TouchSegment(image.segments[i]);
    EXPECT_NE(sum, 0U);  // and no fault on the way
}

TEST(MainModuleImageOfThisProgram, TheScanFindsBytesPlacedInItsCode) {
    std::uint8_t pattern[sizeof kHiddenMarker];
    for (std::size_t i = 0; i < sizeof pattern; ++i) {
        pattern[i] = static_cast<std::uint8_t>(kHiddenMarker[i] ^ kMarkerKey);
    }
    host::ResetScannerState();
    EXPECT_EQ(host::ScanMainModule(pattern, "xxxxxxxxxxxx"),
              reinterpret_cast<std::uintptr_t>(kestruneTextMarker));
    pattern[11] = 0x9F;
    EXPECT_FALSE(host::ScanMainModule(pattern, "xxxxxxxxxxxx"));
    host::ResetScannerState();
}

}  // namespace
}  // namespace kestrune::platform
