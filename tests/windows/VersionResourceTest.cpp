// The version resources of Kestrune.dll and kestrune-check.exe read back the way Windows'
// file properties read them: GetFileVersionInfoW on the file, VerQueryValueW for the
// fixed part and the strings.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A null module handle means the running program itself, so the result does not depend on the
// directory the tests are started from.
fs::path OwnFolder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return fs::path(path).parent_path();
}

// A file the archive ships, found from this program's folder as the build left it.
struct ShippedFile {
    // Also the text the resource must carry as its OriginalFilename, compared exactly, case
    // included.
    const char* name;
    const char* fromTest;  // its path relative to this program's folder
    DWORD fileType;
};

// One row per shipped file; every TEST_P below runs once for each row. The file type is both an
// expected value and what the test's name is made from, so a second row of the same type would
// give two tests one name, which GoogleTest refuses.
const ShippedFile kShippedFiles[] = {
    {"Kestrune.dll", KESTRUNE_MODULE_FROM_TEST, VFT_DLL},
    {"kestrune-check.exe", KESTRUNE_CHECK_FROM_TEST, VFT_APP},
};

// Widens char by char without decoding, so the text has to be plain ASCII, as versions and these
// file names are.
std::wstring Wide(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

class VersionResourceTest : public ::testing::TestWithParam<ShippedFile> {
protected:
    // Reads the whole version resource into info_ before each test. A fatal failure here keeps the
    // test body from running, so the bodies can count on a filled buffer.
    void SetUp() override {
        const fs::path module = (OwnFolder() / fs::path(GetParam().fromTest)).lexically_normal();
        ASSERT_TRUE(fs::exists(module)) << module;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(module.c_str(), &ignored);
        ASSERT_NE(size, 0U) << "no version resource in " << module << " (error " << GetLastError()
                            << ")";
        info_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(module.c_str(), 0, size, info_.data()));
    }

    // A string of the U.S. English, Unicode block; empty when it is missing.
    std::wstring String(const wchar_t* name) {
        // 0409 is the language and 04B0 the code page, 1200 in hex. For FileVersion the key is
        // \StringFileInfo\040904B0\FileVersion.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(info_.data(), key.c_str(), &value, &length) || length == 0) return {};
        return std::wstring(static_cast<const wchar_t*>(value));
    }

    // VerQueryValueW hands back pointers into this buffer, so it must not be resized while one is
    // in use.
    std::vector<unsigned char> info_;
};

TEST_P(VersionResourceTest, FileVersionIsTheProjectsVersion) {
    EXPECT_EQ(String(L"FileVersion"), Wide(KESTRUNE_EXPECTED_VERSION));
    EXPECT_EQ(String(L"ProductVersion"), Wide(KESTRUNE_EXPECTED_VERSION));
    EXPECT_EQ(String(L"ProductName"), L"Kestrune");
    EXPECT_EQ(String(L"OriginalFilename"), Wide(GetParam().name));
}

TEST_P(VersionResourceTest, TheFixedPartHoldsTheSameNumbers) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info_.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // The signature is the constant Windows defines for this structure.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
    // Each DWORD packs two 16-bit numbers, high word first: 1.4.2 is 0x00010004 in MS and
    // 0x00020000 in LS.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), KESTRUNE_EXPECTED_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), KESTRUNE_EXPECTED_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), KESTRUNE_EXPECTED_PATCH);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
    // The file version was checked number by number above, so equality is enough for the product
    // version.
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, GetParam().fileType);
}

INSTANTIATE_TEST_SUITE_P(Shipped, VersionResourceTest, ::testing::ValuesIn(kShippedFiles),
                         [](const ::testing::TestParamInfo<ShippedFile>& row) {
                             return row.param.fileType == VFT_DLL ? std::string("Module")
                                                                  : std::string("Checker");
                         });

}  // namespace
