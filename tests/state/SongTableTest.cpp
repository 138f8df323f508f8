/*
 * Checks how a song table is filled, published and released, the byte order of its keys, and how a
 * key is cut from a path. A table takes entries first, answers lookups after Publish and takes
 * nothing more from then on; Release brings it back to empty and open for entries. Each table test
 * builds its own table and releases it at the end, so these tests share no state.
 */
#include "state/SongTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "music/SongLibrary.h"
#include "support/CaseName.h"

namespace kestrune::music {
namespace {

// Distinct chunk handles; these tests never hand them to the mixer.
Mix_Chunk* FakeChunk(std::uintptr_t n) {
    // Small n above zero give distinct, non-null, 16-aligned addresses: FakeChunk(1) is 16 and
    // FakeChunk(2) is 32. Nothing may dereference them.
    return reinterpret_cast<Mix_Chunk*>(n * 16);
}

struct OrderCase {
    const char* name;
    std::string a;
    std::string b;
    bool aFirst;
};

class KeyOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(KeyOrderTest, ComparesUnsignedBytesWithPrefixFirst) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(state::KeyLess{}(c.a, c.b), c.aFirst);
}

// The byte 0x80 is 128 and follows 'z' (122) only when bytes compare unsigned; as a signed char it
// would be -128 and come first. The explicit length 3 keeps the bytes after the NUL, which a plain
// literal would lose.
INSTANTIATE_TEST_SUITE_P(Keys, KeyOrderTest,
                         ::testing::Values(OrderCase{"UpperBeforeLower", "Stage1", "stage1", true},
                                           OrderCase{"LowerAfterUpper", "stage1", "Stage1", false},
                                           OrderCase{"PrefixFirst", "Stage", "Stage1", true},
                                           OrderCase{"LongerAfterPrefix", "Stage1", "Stage", false},
                                           OrderCase{"EmptyFirst", "", "a", true},
                                           OrderCase{"HighByteAfterAscii", "z", "\x80", true},
                                           OrderCase{"EmbeddedNulCounts", std::string("a\0b", 3),
                                                     "a", false},
                                           OrderCase{"EqualIsNotLess", "Theme", "Theme", false}),
                         testing::CaseName{});

TEST(SongTableTest, FirstChunkUnderAKeyKeepsIt) {
    state::SongTable table;
    EXPECT_TRUE(table.TryAdd("Theme", FakeChunk(1)));
    EXPECT_FALSE(table.TryAdd("Theme", FakeChunk(2)));
    table.Publish();
    // ASSERT ends the test on a null result, before the next line dereferences it.
    ASSERT_NE(table.Find("Theme"), nullptr);
    EXPECT_EQ(table.Find("Theme")->second, FakeChunk(1));
    EXPECT_EQ(table.Size(), 1U);
    table.Release();
}

TEST(SongTableTest, FindSeesNothingUntilPublished) {
    state::SongTable table;
    table.TryAdd("Stage1", FakeChunk(1));
    EXPECT_EQ(table.Find("Stage1"), nullptr);
    table.Publish();
    EXPECT_NE(table.Find("Stage1"), nullptr);
    table.Release();
}

TEST(SongTableTest, FindIsExactAndNeverAdds) {
    state::SongTable table;
    table.TryAdd("Stage1", FakeChunk(1));
    table.Publish();
    for (const char* miss : {"stage1", "Stage1.ogg", "Stage", "", "Stage1 "}) {
        EXPECT_EQ(table.Find(miss), nullptr) << miss;
        // The second lookup would succeed if the first had inserted the missing key, as operator[]
        // on a std::map does.
        EXPECT_EQ(table.Find(miss), nullptr) << miss << " (again)";
    }
    EXPECT_EQ(table.Size(), 1U);
    table.Release();
}

TEST(SongTableTest, NothingIsAddedOncePublished) {
    state::SongTable table;
    table.Publish();
    EXPECT_FALSE(table.TryAdd("Late", FakeChunk(1)));
    EXPECT_EQ(table.Find("Late"), nullptr);
    table.Release();
}

TEST(SongTableTest, EntriesStandInKeyOrder) {
    state::SongTable table;
    // The first bytes are 'B' 66, 'a' 97, 'b' 98 and 0xC3 195, which gives the expected order; "b"
    // comes before "ba" as its prefix. ForEach walks the entries here without a Publish.
    for (const char* key : {"b", "\xC3\xA9t\xC3\xA9", "B", "", "ba", "a"}) {
        table.TryAdd(key, FakeChunk(1));
    }
    std::vector<std::string> keys;
    table.ForEach([&](const state::SongEntry& entry) { keys.push_back(entry.first); });
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "b", "ba", "\xC3\xA9t\xC3\xA9"}));
    table.Release();
}

TEST(SongTableTest, ReleaseLeavesAnEmptyUnpublishedTable) {
    state::SongTable table;
    table.TryAdd("Theme", FakeChunk(1));
    table.Publish();
    table.Release();
    EXPECT_EQ(table.Size(), 0U);
    EXPECT_EQ(table.Find("Theme"), nullptr);
    // Succeeds only if Release dropped both the old key and the published state, since either one
    // makes TryAdd return false.
    EXPECT_TRUE(table.TryAdd("Theme", FakeChunk(2)));
    table.Release();
}

struct KeyCase {
    const char* name;
    const char* path;
    const char* fileName;
    const char* key;
};

class SongKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SongKeyTest, KeyIsTheFileNameUpToItsFirstDot) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(FileNameOfPath(c.path), c.fileName);
    // The whole path goes in, so a dot in a folder name must not count: "dir.x/Theme" gives
    // "Theme", not "dir".
    EXPECT_EQ(SongKeyFromFileName(c.path), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SongKeyTest,
    ::testing::Values(KeyCase{"BackslashPath", "Resources\\Stage1.ogg", "Stage1.ogg", "Stage1"},
                      KeyCase{"SlashPath", "Resources/Stage1.ogg", "Stage1.ogg", "Stage1"},
                      KeyCase{"MixedSeparators", "a/b\\c.d", "c.d", "c"},
                      KeyCase{"DotInFolderOnly", "dir.x/Theme", "Theme", "Theme"},
                      KeyCase{"TwoDots", "Boss.loop.wav", "Boss.loop.wav", "Boss"},
                      KeyCase{"NoDot", "Theme", "Theme", "Theme"},
                      KeyCase{"LeadingDot", ".ogg", ".ogg", ""},
                      KeyCase{"TrailingSeparator", "Resources/", "", ""},
                      KeyCase{"Utf8Name", "Resources/\xC3\x89tape.ogg", "\xC3\x89tape.ogg",
                              "\xC3\x89tape"}),
    testing::CaseName{});

}  // namespace
}  // namespace kestrune::music
