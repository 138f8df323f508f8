// The code-memory side of the platform seam as the kit uses it: blocks near a target,
// writes that leave no page writable, and how far code can be read.
#include <gtest/gtest.h>

#include <cstring>

#include "hookkit/CodeProtection.h"
#include "hookkit/HookFixtures.h"
#include "platform/Platform.h"

namespace kestrune::platform {
namespace {

using hookkit::testing::Protection;

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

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
        EXPECT_LE(Distance(begin + kSize, target), kCodeNearReach);
        EXPECT_EQ(Protection(block), "r-x");
        EXPECT_EQ(ReadableCodeBytes(begin, kSize), kSize);
        ASSERT_TRUE(FreeCode(block, kSize));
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
    ASSERT_TRUE(WriteCode(block + 4096 - 8, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(block + 4096 - 8, bytes, sizeof bytes), 0);
    EXPECT_EQ(Protection(block), "r-x");
    EXPECT_EQ(Protection(block + 4096), "r-x");

    // Five bytes inside one aligned word: the single-store path.
    ASSERT_TRUE(WriteCode(block + 16 + 1, bytes, 5));
    EXPECT_EQ(std::memcmp(block + 17, bytes, 5), 0);
    EXPECT_EQ(block[16], 0);
    EXPECT_EQ(block[22], 0);
    EXPECT_EQ(Protection(block), "r-x");
    ASSERT_TRUE(FreeCode(block, kSize));
}

TEST(CodeMemoryTest, WriteCodeIntoTheProgramsCodeKeepsItReadOnly) {
    std::uint8_t same[8];
    std::memcpy(same, FixtureNearJcc, sizeof same);
    ASSERT_EQ(Protection(FixtureNearJcc), "r-x");
    ASSERT_TRUE(WriteCode(FixtureNearJcc, same, sizeof same));
    EXPECT_EQ(Protection(FixtureNearJcc), "r-x");
    EXPECT_EQ(std::memcmp(FixtureNearJcc, same, sizeof same), 0);
}

TEST(CodeMemoryTest, WriteCodeRefusesUnmappedMemory) {
    void* block = AllocateCodeNear(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), 64);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(FreeCode(block, 64));
    const std::uint8_t byte = 0x90;
    EXPECT_FALSE(WriteCode(block, &byte, 1));
    EXPECT_FALSE(FreeCode(nullptr, 64));
}

TEST(CodeMemoryTest, ReadableCodeBytes) {
    EXPECT_EQ(ReadableCodeBytes(reinterpret_cast<std::uint64_t>(FixtureChangeBGM), 32), 32u);
    EXPECT_EQ(ReadableCodeBytes(0, 32), 0u);
    EXPECT_EQ(ReadableCodeBytes(8, 32), 0u);
}

}  // namespace
}  // namespace kestrune::platform
