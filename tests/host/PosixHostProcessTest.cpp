// The Linux host-process group of the platform seam, on this test executable itself and on
// a loader stand-in that it links under the name "d3d9.dll".

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "host/HostAbi.h"
#include "host/SignatureScanner.h"
#include "platform/Platform.h"
#include "support/CaseName.h"

extern "C" KESTRUNE_HOST_ABI const void* CommonLoader_GetAPIPointer();
extern "C" int StandInPrepareCalls();
extern "C" int StandInScanCalls();

// Bytes in this executable's code, found only there: the test builds the pattern at run
// time, so no copy of it lies in the image's data.
asm(R"(
    .pushsection .text
    .globl kestruneTextMarker
    .p2align 4
kestruneTextMarker:
    .byte 0x4B, 0x65, 0x73, 0x74, 0x00, 0x72, 0x75, 0x6E, 0x65, 0xC3, 0x00, 0x9E
    .popsection
)");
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

TEST(PosixMainModuleImage, SpansThisExecutablesLoadedSegmentsInOrder) {
    const MainModuleImage image = QueryMainModuleImage();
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
    // A function of the loader stand-in lies in another object, not in the main image.
    EXPECT_FALSE(Inside(image, reinterpret_cast<std::uintptr_t>(&StandInScanCalls)));
}

// One byte of every cache line of a segment. Under AddressSanitizer the image holds the
// poisoned gaps between globals; reading them is the point here, not a fault.
__attribute__((no_sanitize("address"))) std::uint64_t TouchSegment(const ImageSegment& segment) {
    const auto* bytes = reinterpret_cast<const volatile std::uint8_t*>(segment.begin);
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < segment.end - segment.begin; at += 64) sum += bytes[at];
    return sum;
}

TEST(PosixMainModuleImage, EverySegmentCanBeReadWhole) {
    const MainModuleImage image = QueryMainModuleImage();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < image.segmentCount; ++i) sum += TouchSegment(image.segments[i]);
    EXPECT_NE(sum, 0U);  // and no fault on the way
}

TEST(PosixMainModuleImage, TheScanFindsBytesPlacedInThisExecutablesCode) {
    std::uint8_t pattern[sizeof kHiddenMarker];
    for (std::size_t i = 0; i < sizeof pattern; ++i) {
        pattern[i] = static_cast<std::uint8_t>(kHiddenMarker[i] ^ kMarkerKey);
    }
    host::ResetScannerState();
    EXPECT_EQ(host::ScanMainModule(pattern, "xxxxxxxxxxxx"),
              reinterpret_cast<std::uintptr_t>(kestruneTextMarker));
    pattern[11] = 0x9F;
    EXPECT_EQ(host::ScanMainModule(pattern, "xxxxxxxxxxxx"), 0U);
    host::ResetScannerState();
}

TEST(PosixLoadedModuleExport, FindsTheExportOfAModuleLoadedUnderThatName) {
    EXPECT_EQ(FindLoadedModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer"),
              reinterpret_cast<void*>(&CommonLoader_GetAPIPointer));
    EXPECT_EQ(FindLoadedModuleExport("d3d9.dll", "StandInScanCalls"),
              reinterpret_cast<void*>(&StandInScanCalls));
}

struct MissCase {
    const char* name;
    const char* module;
    const char* exportName;
};

class PosixLoadedModuleMiss : public ::testing::TestWithParam<MissCase> {};

TEST_P(PosixLoadedModuleMiss, FindsNothingAndLoadsNothing) {
    EXPECT_EQ(FindLoadedModuleExport(GetParam().module, GetParam().exportName), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixLoadedModuleMiss,
    ::testing::Values(MissCase{"ModuleNotLoaded", "d3d11.dll", "CommonLoader_GetAPIPointer"},
                      MissCase{"NoSuchExport", "d3d9.dll", "CommonLoader_Other"},
                      MissCase{"NameIsWholeFileName", "d3d9", "CommonLoader_GetAPIPointer"},
                      MissCase{"CaseMatters", "D3D9.dll", "CommonLoader_GetAPIPointer"}),
    testing::CaseName{});

TEST(PosixLoadedModuleExport, TheLoaderStandInsTableResolvesNamedSignatures) {
    static constexpr std::uint8_t pattern[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    host::Signature signature = host::NamedSignature("sig_OnResume", pattern, "xxxxx");
    host::ResetScannerState();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(host::ResolveNamedSignature(signature), 0x140ABC000U);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Signature] sig_OnResume received: 0x140abc000\n");
    EXPECT_EQ(StandInPrepareCalls(), 1);
    EXPECT_EQ(StandInScanCalls(), 1);
    host::ResetScannerState();
}

}  // namespace
}  // namespace kestrune::platform
