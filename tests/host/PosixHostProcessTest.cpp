// The Linux host-process group of the platform seam on a loader stand-in that this test
// executable links under the name "d3d9.dll" (the image tests that hold on every system
// are in HostProcessTest.cpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "host/HostAbi.h"
#include "host/SignatureScanner.h"
#include "platform/HostProcess.h"
#include "support/CaseName.h"

extern "C" KESTRUNE_HOST_ABI const void* CommonLoader_GetAPIPointer();
extern "C" int StandInPrepareCalls();
extern "C" int StandInScanCalls();

namespace kestrune::platform {
namespace {

TEST(PosixMainModuleImage, LeavesOutTheSharedObjectsLoadedBesideIt) {
    const Expected<MainModuleImage> queried = QueryMainModuleImage();
    ASSERT_TRUE(queried) << queried.error().cause;
    const MainModuleImage& image = *queried;
    ASSERT_GT(image.size, 0U);
    // A function of the loader stand-in lies in another object, not in the main image.
    const auto standIn = reinterpret_cast<std::uintptr_t>(&StandInScanCalls);
    for (std::size_t i = 0; i < image.segmentCount; ++i) {
        EXPECT_FALSE(standIn >= image.segments[i].begin && standIn < image.segments[i].end) << i;
    }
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
    // The stand-in counts for the life of the process, which a repeated run shares.
    const int prepareCalls = StandInPrepareCalls();
    const int scanCalls = StandInScanCalls();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(host::ResolveNamedSignature(signature), 0x140ABC000U);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Signature] sig_OnResume received: 0x140abc000\n");
    EXPECT_EQ(StandInPrepareCalls(), prepareCalls + 1);
    EXPECT_EQ(StandInScanCalls(), scanCalls + 1);
    host::ResetScannerState();
}

}  // namespace
}  // namespace kestrune::platform
