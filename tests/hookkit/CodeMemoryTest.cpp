// The kit's code memory on this system's own primitives: blocks near a target, writes that
// leave no page writable, how far code can be read; and the primitives themselves.
#include <gtest/gtest.h>

#include <cstring>

#include "hookkit/CodeMemory.h"
#include "platform/CodeMemory.h"
#include "support/hookkit/CodeProtection.h"
#include "support/hookkit/HookFixtures.h"

namespace kestrune::hookkit {
namespace {

using testing::Protection;

// Subtracts the smaller address from the larger, so the unsigned difference cannot wrap.
std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

// Used for its address alone: a target in the program's data, beside the one in its code.
int gStatic = 0;

TEST(CodeMemoryTest, BlocksLieNearTheirTargetReadOnlyAndExecutable) {
    const std::uint64_t targets[] = {reinterpret_cast<std::uint64_t>(FixtureChangeBGM),
                                     reinterpret_cast<std::uint64_t>(&gStatic)};
    for (const std::uint64_t target : targets) {
        constexpr std::size_t kSize = 200;
        void* block = AllocateCodeNear(target, kSize);
        ASSERT_NE(block, nullptr);
        const auto begin = reinterpret_cast<std::uint64_t>(block);
        EXPECT_LE(Distance(begin, target), kCodeNearReach);
        // Both ends are measured because the block may lie on either side of the target: above it
        // the end is the farther one, below it the beginning.
        EXPECT_LE(Distance(begin + kSize, target), kCodeNearReach);
        EXPECT_EQ(Protection(block), "r-x");
        EXPECT_EQ(ReadableCodeBytes(begin, kSize), kSize);
        ASSERT_TRUE(FreeCode(block, kSize));
        // The address that answered 200 before must answer 0 once its block is freed.
        EXPECT_EQ(ReadableCodeBytes(begin, kSize), 0u);
    }
}

TEST(CodeMemoryTest, WriteCodeGivesEveryPageItsProtectionBack) {
    // Two pages; the write straddles the boundary between them.
    constexpr std::size_t kSize = 8192;
    auto* block = static_cast<std::uint8_t*>(
        AllocateCodeNear(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), kSize));
    ASSERT_NE(block, nullptr);
    std::uint8_t bytes[16];
    for (std::uint8_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Offset 4088 puts 8 of the 16 bytes at the end of the first 4096-byte page and 8 at the start
    // of the second, so the protection of both is checked below.
    ASSERT_TRUE(WriteCode(block + 4096 - 8, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(block + 4096 - 8, bytes, sizeof bytes), 0);
    EXPECT_EQ(Protection(block), "r-x");
    EXPECT_EQ(Protection(block + 4096), "r-x");

    // Five bytes inside one aligned word: the single-store path.
    ASSERT_TRUE(WriteCode(block + 16 + 1, bytes, 5));
    // The write covers offsets 17 to 21. Offsets 16 and 22 share the aligned 8-byte word from 16
    // to 23 and must keep their 0, so a store of the whole word has to carry the old neighbouring
    // bytes along.
    EXPECT_EQ(std::memcmp(block + 17, bytes, 5), 0);
    EXPECT_EQ(block[16], 0);
    EXPECT_EQ(block[22], 0);
    EXPECT_EQ(Protection(block), "r-x");
    ASSERT_TRUE(FreeCode(block, kSize));
}

TEST(CodeMemoryTest, WriteCodeIntoTheProgramsCodeKeepsItReadOnly) {
    std::uint8_t same[8];
    // The fixture's own bytes are written back, so its code stays the same for whatever calls it
    // later.
    std::memcpy(same, FixtureNearJcc, sizeof same);
    ASSERT_EQ(Protection(FixtureNearJcc), "r-x");
    ASSERT_TRUE(WriteCode(FixtureNearJcc, same, sizeof same));
    EXPECT_EQ(Protection(FixtureNearJcc), "r-x");
    EXPECT_EQ(std::memcmp(FixtureNearJcc, same, sizeof same), 0);
}

TEST(CodeMemoryTest, WriteCodeRefusesUnmappedMemory) {
    void* block = AllocateCodeNear(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), 64);
    ASSERT_NE(block, nullptr);
    // Allocating and freeing gives an address that was mapped a moment ago and no longer is. The
    // refusal below relies on nothing else being mapped there in between.
    ASSERT_TRUE(FreeCode(block, 64));
    const std::uint8_t byte = 0x90;
    EXPECT_FALSE(WriteCode(block, &byte, 1));
    EXPECT_FALSE(FreeCode(nullptr, 64));
}

TEST(CodeMemoryTest, ReadableCodeBytes) {
    EXPECT_EQ(ReadableCodeBytes(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), 32), 32u);
    EXPECT_EQ(ReadableCodeBytes(0, 32), 0u);
    // A low address other than null must also be answered with 0, not with a fault.
    EXPECT_EQ(ReadableCodeBytes(8, 32), 0u);
}

// The primitives, as the policy relies on them.

std::optional<platform::MemoryRegion> RegionAt(std::uint64_t address) {
    std::optional<platform::MemoryRegion> found;
    // The lambda captures nothing, so the result travels through the context pointer, which is
    // `found`.
    const platform::RegionFn keep = [](void* context, const platform::MemoryRegion& region) {
        *static_cast<std::optional<platform::MemoryRegion>*>(context) = region;
        return false;
    };
    // The range is one byte long, so the region kept is the one that holds `address`. A failed
    // query and a query that hands over no region both end as nullopt.
    if (!platform::QueryRegions(address, address + 1, keep, &found)) return std::nullopt;
    return found;
}

// Finds a free address by allocating a block there and freeing it again; 0 means that either step
// failed. Nothing reserves the place afterwards, so the callers map it before doing anything else
// that could take it.
std::uint64_t FreePlaceNear(std::uint64_t target, std::uint64_t size) {
    void* block = AllocateCodeNear(target, size);
    if (block == nullptr) return 0;
    const auto address = reinterpret_cast<std::uint64_t>(block);
    return FreeCode(block, size) ? address : 0;
}

TEST(CodeMemoryPrimitivesTest, AMappingIsOneCommittedRegionUntilUnmapped) {
    const platform::AddressSpace space = platform::QueryAddressSpace();
    // Two granules, so a mapping reported granule by granule would fail the size check.
    const std::uint64_t size = 2 * space.granularity;
    const std::uint64_t address =
        FreePlaceNear(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), size);
    ASSERT_NE(address, 0u);
    ASSERT_EQ(address % space.granularity, 0u);

    ASSERT_TRUE(platform::MapAt(address, size, platform::kPageReadExecute));
    // Asked 8 bytes into the mapping, so `base` has to be the region's start and not the queried
    // address handed back.
    const std::optional<platform::MemoryRegion> region = RegionAt(address + 8);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->base, address);
    EXPECT_EQ(region->size, size);
    EXPECT_EQ(region->state, platform::RegionState::Committed);
    EXPECT_EQ(region->protection, platform::kPageReadExecute);
    // Exact placement never replaces what is there.
    EXPECT_FALSE(platform::MapAt(address, size, platform::kPageReadWrite));
    // Still read and execute, not the read and write just asked for: the refused call left the
    // first mapping's protection alone.
    EXPECT_EQ(RegionAt(address)->protection, platform::kPageReadExecute);

    ASSERT_TRUE(platform::Unmap(address, size));
    const std::optional<platform::MemoryRegion> after = RegionAt(address);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, platform::RegionState::Free);
    // The freed range may have merged with free space on either side, so the region must cover it
    // but need not match it exactly.
    EXPECT_LE(after->base, address);
    EXPECT_GE(after->base + after->size, address + size);
}

TEST(CodeMemoryPrimitivesTest, ProtectAnswersTheProtectionThePageHad) {
    const platform::AddressSpace space = platform::QueryAddressSpace();
    const std::uint64_t address =
        FreePlaceNear(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), space.granularity);
    ASSERT_NE(address, 0u);
    ASSERT_TRUE(platform::MapAt(address, space.granularity, platform::kPageReadWrite));
    // Changes one page, which can be less than the granule mapped above: on Windows a granule is
    // 64 KiB and an x64 page 4 KiB.
    const std::optional<platform::PageProtection> old =
        platform::Protect(address, space.pageSize, platform::kPageReadExecute);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(*old, platform::kPageReadWrite);
    EXPECT_EQ(Protection(reinterpret_cast<void*>(address)), "r-x");
    EXPECT_EQ(RegionAt(address)->protection, platform::kPageReadExecute);
    // The answer must be what the previous Protect call set, not the read and write that MapAt
    // began with.
    EXPECT_EQ(platform::Protect(address, space.pageSize, platform::kPageNoAccess),
              platform::kPageReadExecute);
    EXPECT_EQ(RegionAt(address)->protection, platform::kPageNoAccess);
    ASSERT_TRUE(platform::Unmap(address, space.granularity));
    // With the page unmapped there is no old protection to answer, so the result is empty.
    EXPECT_FALSE(platform::Protect(address, space.pageSize, platform::kPageReadWrite).has_value());
}

TEST(CodeMemoryPrimitivesTest, RegionsFollowOneAnotherWithoutGaps) {
    const auto code = reinterpret_cast<std::uint64_t>(FixtureChangeBGM);
    // Filled in by the visitor through the context pointer. The first region must contain `from`,
    // and each later one must begin where the one before it ended: a region ending at 0x5000
    // followed by one based at 0x6000 clears `joined`, and no later region sets it again.
    struct Walk {
        std::uint64_t from = 0;
        std::uint64_t end = 0;  // where the last region handed over ends
        int count = 0;
        bool joined = true;
    } walk{code - 0x100000, 0, 0, true};
    const platform::RegionFn visit = [](void* context, const platform::MemoryRegion& region) {
        auto& w = *static_cast<Walk*>(context);
        if (w.count == 0) {
            w.joined = region.base <= w.from && region.base + region.size > w.from;
        } else if (region.base != w.end) {
            w.joined = false;
        }
        w.end = region.base + region.size;
        ++w.count;
        return true;
    };
    // Walks 1 MiB to each side of the fixture's code.
    ASSERT_TRUE(platform::QueryRegions(walk.from, code + 0x100000, visit, &walk));
    EXPECT_TRUE(walk.joined);
    // With a single region the comparison against `end` would not have run, and `joined` would say
    // nothing about gaps.
    EXPECT_GE(walk.count, 2);
    // The last region may reach past the range asked for, so its end is a lower bound and not an
    // equality.
    EXPECT_GE(walk.end, code + 0x100000);
}

TEST(CodeMemoryPrimitivesTest, TheProgramsCodeIsCommittedReadableAndExecutable) {
    const auto code = reinterpret_cast<std::uint64_t>(FixtureChangeBGM);
    const std::optional<platform::MemoryRegion> region = RegionAt(code);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->base, code);
    EXPECT_GT(region->base + region->size, code);
    EXPECT_EQ(region->state, platform::RegionState::Committed);
    EXPECT_EQ(region->protection, platform::kPageReadExecute);
    const platform::AddressSpace space = platform::QueryAddressSpace();
    EXPECT_GT(code, space.lowest);
    EXPECT_LT(code, space.end);
    // A granule is a whole number of pages, so an address aligned to the granularity is aligned to
    // a page as well.
    EXPECT_EQ(space.granularity % space.pageSize, 0u);
}

}  // namespace
}  // namespace kestrune::hookkit
