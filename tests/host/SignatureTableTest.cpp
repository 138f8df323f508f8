#include "host/SignatureTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "host/HostHooks.h"
#include "host/SignatureScanner.h"
#include "support/CaseName.h"
#include "support/FakeHostProcess.h"

namespace kestrune::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The host's own code as it would lie in its image: the wildcarded displacements hold real
// values, not the CC the table stores.
const Bytes kHostWorldStore = {0x48, 0x89, 0x2D, 0x10, 0x00, 0x00, 0x00, 0x8D, 0x75, 0x20};
const Bytes kChangeBGMCode = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24,
                              0x18, 0x57, 0x48, 0x83, 0xEC, 0x50, 0x48, 0x63, 0xEA};
const Bytes kLoadAudioSettingsCode = {
    0x48, 0x83, 0xEC, 0x18, 0x0F, 0xB6, 0x05, 0x31, 0x7A, 0x02, 0x01, 0x48, 0x89, 0xCA, 0xF3,
    0x0F, 0x10, 0x15, 0x9E, 0x44, 0x51, 0x00, 0x0F, 0x57, 0xC0, 0x0F, 0x29, 0x34, 0x24, 0x66,
    0x0F, 0x6E, 0xF0, 0x0F, 0xB6, 0x05, 0x1B, 0x7A, 0x02, 0x01, 0x0F, 0x5B, 0xF6, 0x66, 0x0F,
    0x6E, 0xE0, 0x0F, 0x5B, 0xE4, 0xF3, 0x0F, 0x5C, 0xE6, 0x0F, 0x28, 0xEC, 0x0F, 0x54, 0x2D,
    0xF0, 0xFE, 0xFF, 0xFF, 0x0F, 0x2F, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x77, 0x05, 0x0F, 0x57,
    0xDB, 0xEB, 0x4C, 0x48, 0x8B, 0x41, 0x08, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x80, 0x3F,
    0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xB6, 0x48, 0x03};
const Bytes kOnResumeCode = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};

constexpr std::size_t kWorldStoreAt = 0x100;
constexpr std::size_t kChangeBGMAt = 0x300;
constexpr std::size_t kLoadAudioSettingsAt = 0x500;
constexpr std::size_t kOnResumeAt = 0x700;

void Put(std::uint8_t* at, const Bytes& bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
}

std::string Line(const char* name, std::uint64_t address) {
    char line[96];
    std::snprintf(line, sizeof line, "[Signature] %s received: 0x%llx\n", name,
                  static_cast<unsigned long long>(address));
    return line;
}

std::uint64_t AddressOf(void* slot) {
    return reinterpret_cast<std::uintptr_t>(slot);
}

// ---------------------------------------------------------------------------------------
// The rows themselves
// ---------------------------------------------------------------------------------------

// Hex text, two digits a byte, blanks between.
Bytes Hex(const char* text) {
    Bytes bytes;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') continue;
        const char digits[3] = {p[0], p[1], '\0'};
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(digits, nullptr, 16)));
        ++p;
    }
    return bytes;
}

// A row as the host build fixes it, written out whole: every mask character and every
// stored byte. A wildcard added anywhere would let a stranger's code match, and a byte at
// a '?' stored as anything but CC changes what the loader's scan is handed; a search test
// sees neither unless its fixture happens to differ just there.
struct RowCase {
    const char* name;
    const Signature* row;
    const char* printedName;  // the console line's text; none for the hinted row
    std::uint64_t hint;
    const char* mask;
    const char* stored;  // hex, as the module keeps it
};

void PrintTo(const RowCase& c, std::ostream* out) {
    *out << c.name;
}

class SignatureRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(SignatureRow, IsTheHostBuildsRowByteForByte) {
    const RowCase& c = GetParam();
    const Signature& row = *c.row;
    const Bytes stored = Hex(c.stored);
    ASSERT_EQ(std::strlen(c.mask), stored.size()) << "the reference row itself is uneven";
    EXPECT_EQ(std::string(row.mask), c.mask);
    ASSERT_EQ(row.n, stored.size());
    EXPECT_EQ(Bytes(row.pattern, row.pattern + row.n), stored);
    EXPECT_STREQ(row.name, c.printedName);
    EXPECT_EQ(row.hint, c.hint);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignatureRow,
    ::testing::Values(
        RowCase{"HostWorld", &sig_HostWorld, nullptr, 0x14FE91CB8, "xxx????xxx",
                "48 89 2D CC CC CC CC 8D 75 20"},
        RowCase{"ChangeBGM", &sig_ChangeBGM, "sig_ChangeBGM", 0, "xxxxxxxxxxxxxxxxxx",
                "48 89 5C 24 10 48 89 6C 24 18 57 48 83 EC 50 48 63 EA"},
        // 16 positions a line; the '?' runs are 7-10, 18-21, 36-39, 60-63 and 67-70.
        RowCase{"LoadAudioSettings", &sig_LoadAudioSettings, "sig_LoadAudioSettings", 0,
                "xxxxxxx????xxxxx"
                "xx????xxxxxxxxxx"
                "xxxx????xxxxxxxx"
                "xxxxxxxxxxxx????"
                "xxx????xxxxxxxxx"
                "xxxxxxxxxxxxxxxx"
                "xxxxxx",
                "48 83 EC 18 0F B6 05 CC CC CC CC 48 89 CA F3 0F "
                "10 15 CC CC CC CC 0F 57 C0 0F 29 34 24 66 0F 6E "
                "F0 0F B6 05 CC CC CC CC 0F 5B F6 66 0F 6E E0 0F "
                "5B E4 F3 0F 5C E6 0F 28 EC 0F 54 2D CC CC CC CC "
                "0F 2F 2D CC CC CC CC 77 05 0F 57 DB EB 4C 48 8B "
                "41 08 C7 44 24 30 00 00 80 3F C7 44 24 20 00 00 "
                "00 00 0F B6 48 03"},
        RowCase{"OnResume", &sig_OnResume, "sig_OnResume", 0, "xxxxx", "B8 A5 2B A7 70"}),
    testing::CaseName{});

// ---------------------------------------------------------------------------------------
// Resolving the rows at load
// ---------------------------------------------------------------------------------------

class SignatureTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ResetHostProcess();
        ResetScannerState();
        ForgetResolvedSignatures();
        for (const HookRow& row : HookRows()) *row.slot = nullptr;
        ASSERT_NE(pages_.Page(0), nullptr);
        // Code-like filler with a near-miss of each row: all but the last compared byte.
        for (std::size_t i = 0; i < Size(); ++i)
            Image()[i] = static_cast<std::uint8_t>(i * 37 + 11);
        PutNearMiss(0x040, kChangeBGMCode);
        PutNearMiss(0x080, kOnResumeCode);
        PutNearMiss(0x880, kLoadAudioSettingsCode);
        fake::SetMainModuleImage(Image(), Size());
    }
    void TearDown() override {
        ResetScannerState();
        ForgetResolvedSignatures();
        for (const HookRow& row : HookRows()) *row.slot = nullptr;
    }

    void PutNearMiss(std::size_t at, Bytes bytes) {
        bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);
        Put(Image() + at, bytes);
    }

    std::uint8_t* Image() const { return pages_.Page(0); }
    std::size_t Size() const { return pages_.PageSize(); }
    std::uint64_t Base() const { return reinterpret_cast<std::uintptr_t>(Image()); }

    fake::GuardedPages pages_{1};
};

TEST_F(SignatureTableTest, TheWorldSlotIsTheStoresRipRelativeOperandAndPrintsNothing) {
    Put(Image() + kWorldStoreAt, kHostWorldStore);
    ::testing::internal::CaptureStdout();
    ResolveWorldSlot();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(WorldSlotAddress(), Base() + kWorldStoreAt + 23);
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 0);
}

TEST_F(SignatureTableTest, NoWorldStoreLeavesTheSlotUnknown) {
    Put(Image() + kWorldStoreAt, {0x48, 0x89, 0x2D, 0x10, 0x00, 0x00, 0x00, 0x8D, 0x75, 0x21});
    ResolveWorldSlot();
    EXPECT_EQ(WorldSlotAddress(), 0U);
}

TEST_F(SignatureTableTest, TheLoadAudioSettingsRowComparesItsZeroBytes) {
    Bytes changed = kLoadAudioSettingsCode;
    changed[86] = 0x01;  // one of the 0x00 bytes of the immediate 0x3F800000
    Put(Image() + kLoadAudioSettingsAt, changed);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ResolveNamedSignature(sig_LoadAudioSettings));
    ::testing::internal::GetCapturedStdout();
    Put(Image() + kLoadAudioSettingsAt, kLoadAudioSettingsCode);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(sig_LoadAudioSettings), Base() + kLoadAudioSettingsAt);
    ::testing::internal::GetCapturedStdout();
}

// Where each named row's code lies in the test's image.
struct Placed {
    const Signature* signature;
    const Bytes* code;
    std::size_t at;
};
const Placed kPlaced[] = {{&sig_ChangeBGM, &kChangeBGMCode, kChangeBGMAt},
                          {&sig_LoadAudioSettings, &kLoadAudioSettingsCode, kLoadAudioSettingsAt},
                          {&sig_OnResume, &kOnResumeCode, kOnResumeAt}};

const Placed& PlacedFor(const Signature* signature) {
    for (const Placed& placed : kPlaced) {
        if (placed.signature == signature) return placed;
    }
    ADD_FAILURE() << signature->name << " has no code in this test's image";
    return kPlaced[0];
}

bool InSet(const char* set, const char* name) {
    const std::string padded = std::string(" ") + set + " ";
    return padded.find(std::string(" ") + name + " ") != std::string::npos;
}

// Each hook as the host build places it: found by which row, how far past its match.
struct TargetCase {
    const char* name;
    const Signature* signature;
    std::uint64_t offset;
};

TEST(HookRows, EachHookIsFoundByItsRowAndOffset) {
    const TargetCase expected[] = {{"ChangeBGM", &sig_ChangeBGM, 0},
                                   {"LoadAudioSettings", &sig_LoadAudioSettings, 0},
                                   {"OnResume", &sig_OnResume, 0},
                                   {"OnSilence", &sig_OnResume, 16}};
    ASSERT_EQ(HookRows().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_STREQ(HookRows()[i].name, expected[i].name);
        EXPECT_EQ(HookRows()[i].signature, expected[i].signature) << expected[i].name;
        EXPECT_EQ(HookRows()[i].offset, expected[i].offset) << expected[i].name;
    }
}

// Which named rows the host image lacks, by their printed names.
struct LoadCase {
    const char* name;
    const char* missing;
};

class LoadOrder : public SignatureTableTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOrder, PrintsOneLinePerSearchAndFillsEverySlot) {
    const LoadCase& c = GetParam();
    const auto found = [&](const Signature* signature) {
        return !InSet(c.missing, signature->name);
    };
    const auto address = [&](const Signature* signature) -> std::uint64_t {
        return found(signature) ? Base() + PlacedFor(signature).at : 0;
    };
    for (const Placed& placed : kPlaced) {
        if (found(placed.signature)) Put(Image() + placed.at, *placed.code);
    }

    ::testing::internal::CaptureStdout();
    ResolveHookTargets();
    const std::string output = ::testing::internal::GetCapturedStdout();

    std::string expected;
    for (const Placed& placed : kPlaced) {
        expected += Line(placed.signature->name, address(placed.signature));
    }
    // Each hook target asks again; only a miss searches and prints again.
    for (const HookRow& row : HookRows()) {
        if (!found(row.signature)) expected += Line(row.signature->name, 0);
    }
    EXPECT_EQ(output, expected);

    for (const HookRow& row : HookRows()) {
        const std::uint64_t match = address(row.signature);
        EXPECT_EQ(AddressOf(*row.slot), match == 0 ? 0 : match + row.offset) << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadOrder,
    ::testing::Values(LoadCase{"AllFound", ""}, LoadCase{"ChangeBGMMissing", "sig_ChangeBGM"},
                      LoadCase{"LoadAudioSettingsMissing", "sig_LoadAudioSettings"},
                      LoadCase{"OnResumeMissing", "sig_OnResume"},
                      LoadCase{"AllMissing", "sig_ChangeBGM sig_LoadAudioSettings sig_OnResume"}),
    testing::CaseName{});

TEST_F(SignatureTableTest, WithALoaderTheNamedRowsGoThroughItAndTheWorldSlotDoesNot) {
    Put(Image() + kWorldStoreAt, kHostWorldStore);
    fake::AddModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::Loader().scanAnswer = 0x140200000;
    ResolveWorldSlot();
    EXPECT_EQ(fake::Loader().calls, "");
    ::testing::internal::CaptureStdout();
    ResolveHookTargets();
    std::string lines;
    std::string calls = "G";  // the table's address once, then a preparation and a scan a row
    for (const Placed& placed : kPlaced) {
        lines += Line(placed.signature->name, 0x140200000);
        calls += "PS";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines);
    EXPECT_EQ(fake::Loader().calls, calls);
    EXPECT_EQ(AddressOf(hostOnSilence), 0x140200010U);
    EXPECT_EQ(WorldSlotAddress(), Base() + kWorldStoreAt + 23);
}

// The host build's image lies at 0x140000000 and its world store at 0x14FE91CB8, written
// out here rather than taken from the module. A decoy copy of the store lower in the image,
// which a whole-image scan would meet first, shows that the hint's window found the store:
// with a wrong hint the fallback scan would hand over the decoy's slot.
TEST(SignatureTableAtTheHostBase, TheRealHintResolvesThroughItsWindow) {
    constexpr std::uint64_t kBase = 0x140000000;
    constexpr std::uint64_t kStoreAt = 0x14FE91CB8;
    constexpr std::size_t kSize = 256u << 20;
    fake::FixedMapping image(kBase, kSize);
    if (!image.Mapped()) GTEST_SKIP() << "0x140000000 is taken in this process";

    fake::ResetHostProcess();
    ResetScannerState();
    ForgetResolvedSignatures();
    fake::SetMainModuleImage(image.At(kBase), kSize);
    Put(image.At(0x140001000), kHostWorldStore);  // the decoy: its slot is 0x140001017
    Put(image.At(kStoreAt), {0x48, 0x89, 0x2D, 0xFC, 0xFF, 0xFF, 0xFF, 0x8D, 0x75, 0x20});

    ResolveWorldSlot();
    EXPECT_EQ(sig_HostWorld.resolved, kStoreAt);
    EXPECT_EQ(WorldSlotAddress(), kStoreAt + 3);

    ResetScannerState();
    ForgetResolvedSignatures();
}

}  // namespace
}  // namespace kestrune::host
