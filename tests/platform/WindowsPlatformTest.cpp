// What only the Windows side of the seam does, run for real (under Wine on the build
// machine), and its column of PlatformFacts; PlatformTest.cpp holds what both sides do. It
// checks what the system reports (protections, module headers) with the system's own
// calls, so it includes windows.h, as the seam's implementation does.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "hookkit/CodeMemory.h"
#include "platform/HostProcess.h"
#include "platform/System.h"
#include "support/platform/PlatformFacts.h"

namespace kestrune::testing {

// The shared tests in PlatformTest.cpp compare the seam's answers with these values. Windows takes
// either slash as a separator, so a folder can end in both spellings and each one is listed there.
const PlatformFacts kPlatformFacts{
    .pathSeparator = '\\',
    .trailingSeparatorSpellings = {"Resources\\", "Resources/"},
    .audioDeviceMayCloseAtUnload = false,
};

}  // namespace kestrune::testing

namespace kestrune::platform {

namespace {

// The kit's code memory, on the primitives this file's side of the seam provides.
using hookkit::AllocateCodeNear;
using hookkit::FreeCode;
using hookkit::kCodeNearReach;
using hookkit::ReadableCodeBytes;
using hookkit::WriteCode;

// Gives the protection of the page that holds the address. 0 stands for a failed query or memory
// that is not committed; no PAGE_ constant is 0, so it cannot be mistaken for a real protection.
DWORD ProtectionAt(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) != sizeof region) return 0;
    return region.State == MEM_COMMIT ? region.Protect : 0;
}

// MEM_FREE means the address range itself was given back; memory that is only decommitted still
// reports MEM_RESERVE and fails this check.
bool IsFree(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    return VirtualQuery(address, &region, sizeof region) == sizeof region &&
           region.State == MEM_FREE;
}

// Distances between separate allocations are worked out on integers, since subtracting pointers
// into different objects is undefined in C++.
std::uint64_t Address(const void* pointer) {
    return reinterpret_cast<std::uint64_t>(pointer);
}

// ---------------------------------------------------------------------------------------
// Listing: what only this side promises (the shared cases are in PlatformTest.cpp)
// ---------------------------------------------------------------------------------------

TEST(ListDirectoryTest, ANullFolderIsNotListable) {
    // The lambda captures nothing, so it converts to the plain function pointer the listing takes;
    // the count travels through the context pointer instead.
    int entries = 0;
    const DirectoryEntryFn count = [](void* context, const char*) {
        ++*static_cast<int*>(context);
    };
    EXPECT_EQ(ListDirectory(nullptr, count, &entries), ListingResult::NotListable);
    EXPECT_EQ(entries, 0);
}

// ---------------------------------------------------------------------------------------
// Host process
// ---------------------------------------------------------------------------------------

TEST(MainModuleImageTest, IsTheWholeExecutableAsOneSegment) {
    const Expected<MainModuleImage> queried = QueryMainModuleImage();
    ASSERT_TRUE(queried) << queried.error().cause;
    const MainModuleImage& image = *queried;
    ASSERT_NE(image.size, 0u);
    // A null name asks Windows for the module of the running executable, whose handle is the
    // address it is mapped at.
    EXPECT_EQ(image.base, Address(GetModuleHandleW(nullptr)));

    // The size is the one the image's own headers give.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // The DOS header lies at the image base and its e_lfanew is the offset of the NT headers, so
    // its signature is checked before that offset is followed.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(image.size, nt->OptionalHeader.SizeOfImage);

    ASSERT_EQ(image.segmentCount, 1u);
    // The segment's end is exclusive: it is base plus size, one past the last byte, which is why
    // the check on the function's address below uses less-than for the end.
    EXPECT_EQ(image.segments[0].begin, image.base);
    EXPECT_EQ(image.segments[0].end, image.base + image.size);
    // The count stops at the first unreadable page, so getting the full size back shows that the
    // image has no unreadable gap.
    EXPECT_EQ(ReadableCodeBytes(image.base, image.size), image.size);

    const std::uint64_t ownCode = Address(reinterpret_cast<const void*>(&QueryMainModuleImage));
    EXPECT_GE(ownCode, image.segments[0].begin);
    EXPECT_LT(ownCode, image.segments[0].end);
}

struct ExportCase {
    std::string name;
    std::string module;
    std::string exportName;
    bool found;
    friend void PrintTo(const ExportCase& row, std::ostream* out) { *out << row.name; }
};

class FindLoadedModuleExportTest : public ::testing::TestWithParam<ExportCase> {};

TEST_P(FindLoadedModuleExportTest, FindsOnlyExportsOfLoadedModules) {
    const ExportCase& row = GetParam();
    // Taken before the lookup, so that a module loaded by the lookup itself would show as a
    // difference at the end. GetModuleHandleA neither loads a module nor adds a reference.
    const bool loadedBefore = GetModuleHandleA(row.module.c_str()) != nullptr;
    void* found = FindLoadedModuleExport(row.module.c_str(), row.exportName.c_str());
    if (row.found) {
        HMODULE module = GetModuleHandleA(row.module.c_str());
        ASSERT_NE(module, nullptr);
        // The loader's own answer is the reference. The function pointer passes through an integer
        // to become the void pointer that the seam returns.
        EXPECT_EQ(found, reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(
                             GetProcAddress(module, row.exportName.c_str()))));
        // Equality alone would also hold if both lookups had failed and returned null.
        EXPECT_NE(found, nullptr);
    } else {
        EXPECT_EQ(found, nullptr);
    }
    // Looking never loads anything.
    EXPECT_EQ(GetModuleHandleA(row.module.c_str()) != nullptr, loadedBefore);
}

// Windows ignores case in module names but not in export names, so only the module is spelled
// differently in the second row. Direct3DCreate9 is a real export of d3d9.dll: a lookup that
// loaded the library would find it and fail that row.
INSTANTIATE_TEST_SUITE_P(
    Exports, FindLoadedModuleExportTest,
    ::testing::Values(ExportCase{"KernelExport", "kernel32.dll", "GetTickCount", true},
                      ExportCase{"NameCaseIgnored", "KERNEL32.DLL", "GetTickCount", true},
                      ExportCase{"NoSuchExport", "kernel32.dll", "NoSuchExport", false},
                      ExportCase{"ModuleNotLoaded", "d3d9.dll", "Direct3DCreate9", false},
                      ExportCase{"NoSuchModule", "kestrune-none.dll", "Init", false}),
    [](const ::testing::TestParamInfo<ExportCase>& row) { return row.param.name; });

TEST(FindLoadedModuleExportTest, NullNamesFindNothing) {
    EXPECT_EQ(FindLoadedModuleExport(nullptr, "GetTickCount"), nullptr);
    EXPECT_EQ(FindLoadedModuleExport("kernel32.dll", nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Code memory
// ---------------------------------------------------------------------------------------

extern "C" __attribute__((noinline)) int PatchTarget(int value) {
    asm volatile("");  // keeps a body of its own that the test can rewrite
    return value + 1;
}

using ReturnsInt = int (*)();

// B8 imm32   mov eax, imm32
// C3         ret
std::vector<unsigned char> ReturnConstant(std::uint32_t value) {
    // The constant is stored lowest byte first, as x86 reads it. For 95 the bytes are B8 5F 00 00
    // 00 C3, six in all, which fit well inside a 64-byte block.
    return {0xB8,
            static_cast<unsigned char>(value),
            static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 24),
            0xC3};
}

struct NearCase {
    std::string name;
    // A function rather than a value, so the address is looked up when the test runs and not when
    // the table is built.
    std::uint64_t (*target)();
    friend void PrintTo(const NearCase& row, std::ostream* out) { *out << row.name; }
};

class AllocateCodeNearTest : public ::testing::TestWithParam<NearCase> {};

TEST_P(AllocateCodeNearTest, BlocksLieWithinReachAndRunWhatIsWritten) {
    const std::uint64_t target = GetParam().target();
    // A failed export lookup would give 0, which AllocateCodeNear refuses, so it is caught here
    // with a clearer cause.
    ASSERT_NE(target, 0u);
    constexpr std::size_t kSize = 64;
    // Enough blocks that the walk has to go past the nearest free regions.
    std::vector<void*> blocks;
    // All blocks are held until the end, so each call has to find a new place. Each is a
    // reservation of its own, as the IsFree checks below require, and Windows starts reservations
    // on 64 KiB boundaries: 96 blocks use up at least 96 such slots, or 6 MiB.
    for (int i = 0; i < 96; ++i) {
        void* block = AllocateCodeNear(target, kSize);
        ASSERT_NE(block, nullptr) << "block " << i;
        blocks.push_back(block);
        const std::uint64_t first = Address(block);
        const std::uint64_t last = first + kSize - 1;
        // The smaller address is subtracted from the larger, as an unsigned difference would wrap
        // round otherwise. Both the first and the last byte are measured because the block may lie
        // on either side of the target.
        EXPECT_LE(first < target ? target - first : first - target, kCodeNearReach);
        EXPECT_LE(last < target ? target - last : last - target, kCodeNearReach);
    }

    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto* bytes = static_cast<const unsigned char*>(blocks[i]);
        // The block is executable but not writable even before its first write, so WriteCode has
        // to open the page and then put this protection back.
        EXPECT_EQ(ProtectionAt(bytes), static_cast<DWORD>(PAGE_EXECUTE_READ));
        // The earlier blocks already hold code at this point, so a block handed out twice would
        // start with B8 instead of 0.
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[kSize - 1], 0);
        const std::vector<unsigned char> code = ReturnConstant(static_cast<std::uint32_t>(i));
        ASSERT_TRUE(WriteCode(blocks[i], code.data(), code.size()));
        EXPECT_EQ(ProtectionAt(bytes), static_cast<DWORD>(PAGE_EXECUTE_READ));
        // Each block returns its own index, so a right answer shows that the bytes just written
        // are the ones that run.
        EXPECT_EQ(reinterpret_cast<ReturnsInt>(blocks[i])(), static_cast<int>(i));
    }
    for (void* block : blocks) {
        EXPECT_TRUE(FreeCode(block, kSize));
        // Checked right after each release, while later blocks are still held, so freeing one
        // block must not depend on the others.
        EXPECT_TRUE(IsFree(block));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AllocateCodeNearTest,
    ::testing::Values(NearCase{"TheProgramsCode",
                               [] { return Address(reinterpret_cast<void*>(&PatchTarget)); }},
                      NearCase{"ASystemDllsCode",
                               [] {
                                   return Address(reinterpret_cast<void*>(GetProcAddress(
                                       GetModuleHandleA("kernel32.dll"), "GetTickCount")));
                               }}),
    [](const ::testing::TestParamInfo<NearCase>& row) { return row.param.name; });

TEST(AllocateCodeNearTest, RefusesWhatCannotBeServed) {
    const std::uint64_t target = Address(reinterpret_cast<void*>(&PatchTarget));
    // A size of zero, a target of zero and a size one byte past the reach all give null, so a
    // caller needs a single check for every refusal.
    EXPECT_EQ(AllocateCodeNear(target, 0), nullptr);
    EXPECT_EQ(AllocateCodeNear(0, 64), nullptr);
    EXPECT_EQ(AllocateCodeNear(target, kCodeNearReach + 1), nullptr);
}

TEST(FreeCodeTest, RefusesANullBlock) {
    EXPECT_FALSE(FreeCode(nullptr, 64));
}

TEST(WriteCodeTest, PatchesTheProgramsOwnCodeAndKeepsItsProtection) {
    void* code = reinterpret_cast<void*>(&PatchTarget);
    ASSERT_EQ(PatchTarget(5), 6);
    // The protection found here is compared after the write, rather than a fixed value, since the
    // test does not choose how the program's code is mapped.
    const DWORD before = ProtectionAt(code);
    ASSERT_NE(before, 0u);
    // Four bytes, the length of the patch below. They are put back at the end because PatchTarget
    // belongs to the whole process and a repeated run expects 6 again.
    unsigned char original[4];
    std::memcpy(original, code, sizeof original);

    // The Windows x64 convention passes the first integer argument in ecx and returns the result
    // in eax, so the patched function gives 5 + 2 = 7 where the compiled one gives 6.
    const unsigned char patch[] = {0x8D, 0x41, 0x02, 0xC3};  // lea eax, [rcx+2]; ret
    ASSERT_TRUE(WriteCode(code, patch, sizeof patch));
    EXPECT_EQ(ProtectionAt(code), before);
    EXPECT_EQ(PatchTarget(5), 7);

    ASSERT_TRUE(WriteCode(code, original, sizeof original));
    EXPECT_EQ(PatchTarget(5), 6);
}

// Two committed pages; the fixture sets each one's protection.
class TwoPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One reservation holds both pages, so they are adjacent and a write can run across the
        // border. Fresh pages are zero-filled, which the tests for refused writes rely on.
        pages_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READ));
        ASSERT_NE(pages_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, hence the null check. MEM_RELEASE takes the
        // base address and a size of 0 and gives back both pages at once.
        if (pages_ != nullptr) VirtualFree(pages_, 0, MEM_RELEASE);
    }
    void Protect(std::size_t page, DWORD protection) {
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(pages_ + page * kPage, kPage, protection, &old));
    }

    // The page size of x64 Windows. Protection applies to whole pages, so a smaller step would
    // make Protect change a neighbour as well.
    static constexpr std::size_t kPage = 0x1000;
    unsigned char* pages_ = nullptr;
};

TEST_F(TwoPagesTest, AWriteAcrossTwoPagesGivesEachItsOwnProtection) {
    Protect(1, PAGE_READONLY);
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The write starts 4 bytes before the border, so bytes 1 to 4 land on the first page and 5 to
    // 8 on the second. Restoring one protection for the whole range would leave one of the pages
    // wrong.
    ASSERT_TRUE(WriteCode(pages_ + kPage - 4, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(pages_ + kPage - 4, bytes, sizeof bytes), 0);
    EXPECT_EQ(ProtectionAt(pages_), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionAt(pages_ + kPage), static_cast<DWORD>(PAGE_READONLY));
}

TEST_F(TwoPagesTest, AWriteIntoWritablePagesLeavesThemWritable) {
    Protect(0, PAGE_EXECUTE_READWRITE);
    Protect(1, PAGE_EXECUTE_READWRITE);
    const unsigned char bytes[4] = {9, 8, 7, 6};
    ASSERT_TRUE(WriteCode(pages_ + 10, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(pages_ + 10, bytes, sizeof bytes), 0);
    // What comes back is the protection found before the write; always setting PAGE_EXECUTE_READ
    // would fail here.
    EXPECT_EQ(ProtectionAt(pages_), static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
}

TEST_F(TwoPagesTest, AnUnreadablePageInTheRangeStopsTheWholeWrite) {
    Protect(1, PAGE_NOACCESS);
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Half of the range is writable in principle, so the refusal has to be decided for the whole
    // range before the first byte is copied.
    EXPECT_FALSE(WriteCode(pages_ + kPage - 4, bytes, sizeof bytes));
    EXPECT_EQ(pages_[kPage - 4], 0);  // nothing written on the readable page either
    EXPECT_EQ(ProtectionAt(pages_), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionAt(pages_ + kPage), static_cast<DWORD>(PAGE_NOACCESS));
}

TEST_F(TwoPagesTest, AGuardPageIsNotWrittenThrough) {
    // The first access to a guard page raises an exception and clears its guard flag, so the page
    // has to be recognised from its protection and not by trying it.
    Protect(1, PAGE_EXECUTE_READ | PAGE_GUARD);
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(WriteCode(pages_ + kPage - 4, bytes, sizeof bytes));
    EXPECT_EQ(pages_[kPage - 4], 0);
}

TEST_F(TwoPagesTest, ReadableBytesEndAtTheFirstUnreadablePage) {
    Protect(1, PAGE_NOACCESS);
    // 0x100 bytes are asked for but only 0x10 remain before the unreadable page. The next line
    // shows the other limit: the answer stops at the size asked for, though the page has more. A
    // start on the unreadable page gives 0.
    EXPECT_EQ(ReadableCodeBytes(Address(pages_) + kPage - 0x10, 0x100), 0x10u);
    EXPECT_EQ(ReadableCodeBytes(Address(pages_), 0x20), 0x20u);
    EXPECT_EQ(ReadableCodeBytes(Address(pages_) + kPage, 0x100), 0u);
}

TEST(WriteCodeTest, ReleasedMemoryIsNeitherWrittenNorReadable) {
    void* block = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READ);
    ASSERT_NE(block, nullptr);
    // The pointer keeps its value but nothing is mapped there any more, so both calls below must
    // find that out by asking the system; touching the address would crash the test.
    ASSERT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
    const unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(WriteCode(block, bytes, sizeof bytes));
    EXPECT_EQ(ReadableCodeBytes(Address(block), 4), 0u);
}

TEST(WriteCodeTest, NothingToWriteSucceedsAndANullAddressFails) {
    const unsigned char bytes[1] = {0x90};
    // With a size of 0 there is nothing to change, which counts as success even on code that is
    // not writable; a null address fails once there are bytes to write.
    EXPECT_TRUE(WriteCode(reinterpret_cast<void*>(&PatchTarget), bytes, 0));
    EXPECT_FALSE(WriteCode(nullptr, bytes, sizeof bytes));
}

// ---------------------------------------------------------------------------------------
// Threads, audio libraries
// ---------------------------------------------------------------------------------------

TEST(CurrentThreadHandleTest, IsThePseudoHandleOfTheCallingThread) {
    // The pseudo-handle is a constant that means whichever thread uses it. It needs no closing,
    // and passed to another thread it would name that thread instead.
    EXPECT_EQ(CurrentThreadHandle(), GetCurrentThread());
}

TEST(PinAudioLibrariesTest, KeepsTheAudioLibrariesLoaded) {
    // SDL2.dll must be on the DLL search path (scripts/wine-run.sh puts it there).
    HMODULE sdl = LoadLibraryW(L"SDL2.dll");
    ASSERT_NE(sdl, nullptr) << "SDL2.dll not found";
    EXPECT_FALSE(AudioDeviceMayCloseAtUnload());
    // The pin must come before FreeLibrary: without it, giving up the last reference would unmap
    // the library.
    PinAudioLibraries();
    // The only reference this test took goes; the pin keeps the library mapped.
    FreeLibrary(sdl);
    // GetModuleHandleW adds no reference, so finding the module here shows that it is still mapped
    // without this check keeping it so.
    EXPECT_NE(GetModuleHandleW(L"SDL2.dll"), nullptr);
}

}  // namespace
}  // namespace kestrune::platform
