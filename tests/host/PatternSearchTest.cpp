#include "host/PatternSearch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>  // guard pages: a read past the buffer must crash the test
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/PatternSearchLevels.h"
#include "support/CaseName.h"

namespace kestrune::host {
namespace {

// The search as the scan rules state it, written independently of the one under test.
std::uint64_t ReferenceSearch(const std::uint8_t* begin, std::size_t size,
                              const std::uint8_t* pattern, const std::string& mask) {
    const std::size_t n = mask.size();
    if (n > size) return kNoMatch;
    for (std::size_t offset = 0; offset + n <= size; ++offset) {
        bool all = true;
        for (std::size_t i = 0; i < n && all; ++i) {
            all = mask[i] == '?' || begin[offset + i] == pattern[i];
        }
        if (all) return offset;
    }
    return kNoMatch;
}

// Each level on its own, and the entry point the scanner calls (the best level).
struct Searcher {
    const char* name;
    bool dispatching;
    SearchLevel level;
};

std::uint64_t Search(const Searcher& searcher, const std::uint8_t* begin, std::size_t size,
                     const std::vector<std::uint8_t>& pattern, const std::string& mask) {
    if (searcher.dispatching) {
        return FindFirstMatch(begin, size, pattern.data(), mask.c_str(), mask.size());
    }
    return FindFirstMatchAt(searcher.level, begin, size, pattern.data(), mask.c_str(), mask.size());
}

class PatternSearchTest : public ::testing::TestWithParam<Searcher> {
protected:
    void SetUp() override {
        if (!GetParam().dispatching && !SearchLevelSupported(GetParam().level)) {
            GTEST_SKIP() << "this CPU lacks " << GetParam().name;
        }
    }
};

// ---------------------------------------------------------------------------------------
// Cases with a known answer
// ---------------------------------------------------------------------------------------

struct KnownCase {
    const char* name;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> pattern;
    std::string mask;
    std::uint64_t expected;
};

// A background of 300 bytes of 0x48, the byte that starts most candidates in x86 code.
std::vector<std::uint8_t> Background(std::size_t size = 300) {
    return std::vector<std::uint8_t>(size, 0x48);
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> image, std::size_t at,
                               const std::vector<std::uint8_t>& bytes) {
    std::memcpy(image.data() + at, bytes.data(), bytes.size());
    return image;
}

const std::vector<std::uint8_t> kOnResume = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
const std::vector<std::uint8_t> kWorldStore = {0x48, 0x89, 0x2D, 0xCC, 0xCC,
                                               0xCC, 0xCC, 0x8D, 0x75, 0x20};

std::vector<KnownCase> KnownCases() {
    std::vector<KnownCase> cases;
    cases.push_back({"AllWildcardsMatchAtZero", Background(), {1, 2, 3}, "???", 0});
    cases.push_back({"AllWildcardsAsLongAsImage", Background(3), {1, 2, 3}, "???", 0});
    cases.push_back({"AllWildcardsLongerThanImage", Background(2), {1, 2, 3}, "???", kNoMatch});
    cases.push_back({"PatternLongerThanImage", Background(4), kOnResume, "xxxxx", kNoMatch});
    cases.push_back({"EmptyImage", {}, kOnResume, "xxxxx", kNoMatch});
    cases.push_back({"Absent", Background(), kOnResume, "xxxxx", kNoMatch});
    cases.push_back({"AtZero", With(Background(), 0, kOnResume), kOnResume, "xxxxx", 0});
    cases.push_back({"AtLastOffset", With(Background(), 295, kOnResume), kOnResume, "xxxxx", 295});
    cases.push_back({"ImageIsThePattern", kOnResume, kOnResume, "xxxxx", 0});
    {
        // Only the first four bytes fit: the image ends where the fifth would be.
        std::vector<std::uint8_t> image = With(Background(), 296, {0xB8, 0xA5, 0x2B, 0xA7});
        cases.push_back({"WouldRunPastEnd", image, kOnResume, "xxxxx", kNoMatch});
        cases.push_back({"WildcardTailFitsInside", image, kOnResume, "xxxx?", kNoMatch});
    }
    cases.push_back({"WildcardTailAtLastOffset", With(Background(), 295, {0xB8, 0xA5, 0x2B, 0xA7}),
                     kOnResume, "xxxx?", 295});
    {
        std::vector<std::uint8_t> image = Background();
        image = With(image, 40, kOnResume);
        image = With(image, 200, kOnResume);
        cases.push_back({"LowestOfTwoWins", image, kOnResume, "xxxxx", 40});
    }
    {
        // Near-misses: the rare bytes present, another byte wrong.
        std::vector<std::uint8_t> image = Background();
        image = With(image, 10, {0xB8, 0xA5, 0x2B, 0xA7, 0x71});
        image = With(image, 50, {0xB9, 0xA5, 0x2B, 0xA7, 0x70});
        image = With(image, 90, {0xB8, 0xA5, 0x2C, 0xA7, 0x70});
        image = With(image, 250, kOnResume);
        cases.push_back({"NearMissesBeforeMatch", image, kOnResume, "xxxxx", 250});
        cases.push_back({"NearMissMatchesUnderWildcard", image, kOnResume, "xxxx?", 10});
    }
    {
        // Zero bytes are compared, also at the pattern's end.
        const std::vector<std::uint8_t> zeros = {0xC7, 0x44, 0x24, 0x20, 0x00, 0x00};
        std::vector<std::uint8_t> image = std::vector<std::uint8_t>(300, 0x00);
        image = With(image, 30, {0xC7, 0x44, 0x24, 0x20, 0x00, 0x01});
        image = With(image, 120, zeros);
        cases.push_back({"TrailingZerosCompared", image, zeros, "xxxxxx", 120});
    }
    {
        std::vector<std::uint8_t> image = Background();
        image = With(image, 20, {0x48, 0x89, 0x2D, 1, 2, 3, 4, 0x8D, 0x75, 0x21});
        image = With(image, 177, {0x48, 0x89, 0x2D, 9, 9, 9, 9, 0x8D, 0x75, 0x20});
        cases.push_back({"WildcardedDisplacement", image, kWorldStore, "xxx????xxx", 177});
    }
    {
        // Leading wildcards: a match found by its later bytes starts before them.
        std::vector<std::uint8_t> image = With(Background(), 100, kOnResume);
        std::vector<std::uint8_t> pattern = {0xCC, 0xCC, 0xCC, 0xB8, 0xA5, 0x2B, 0xA7, 0x70};
        cases.push_back({"LeadingWildcards", image, pattern, "???xxxxx", 97});
        cases.push_back({"LeadingWildcardsBeforeImageStart", With(Background(), 1, kOnResume),
                         pattern, "???xxxxx", kNoMatch});
    }
    {
        // A single exact byte, the rest wildcards.
        std::vector<std::uint8_t> image = Background();
        image[260] = 0xA7;
        cases.push_back({"SingleExactByte", image, {0, 0, 0xA7, 0}, "??x?", 258});
    }
    {
        // Any character but '?' demands an equal byte.
        std::vector<std::uint8_t> image = With(Background(), 64, {0xB8, 0xA5, 0x00});
        cases.push_back({"OtherMaskCharactersCompare", image, {0xB8, 0xA5, 0x01}, "xy.", kNoMatch});
    }
    return cases;
}

TEST_P(PatternSearchTest, KnownCases) {
    for (const KnownCase& c : KnownCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.pattern.size(), c.mask.size());
        EXPECT_EQ(Search(GetParam(), c.image.data(), c.image.size(), c.pattern, c.mask),
                  c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Differential: random images, patterns, masks, sizes and offsets against the reference
// ---------------------------------------------------------------------------------------

struct RandomCase {
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> pattern;
    std::string mask;
};

// Small alphabets make partial matches (near-misses) common; the full one makes them rare.
RandomCase MakeRandomCase(std::mt19937_64& rng, std::size_t maxSize) {
    static const std::vector<std::uint8_t> kAlphabets[] = {
        {0x00, 0x48},
        {0x00, 0x48, 0x89, 0xA5},
        {0x48, 0x89, 0x8B, 0x24, 0x00, 0xFF, 0xE8, 0xC3},
    };
    auto below = [&](std::size_t limit) {
        return static_cast<std::size_t>(rng() % (limit == 0 ? 1 : limit));
    };
    const std::size_t alphabet = below(4);  // 3: every byte value
    auto draw = [&]() -> std::uint8_t {
        if (alphabet == 3) return static_cast<std::uint8_t>(rng());
        return kAlphabets[alphabet][below(kAlphabets[alphabet].size())];
    };

    RandomCase c;
    c.image.resize(below(maxSize + 1));
    for (std::uint8_t& b : c.image) b = draw();

    const std::size_t n = 1 + below(below(4) == 0 ? 40 : 12);
    c.pattern.resize(n);
    c.mask.resize(n);
    const unsigned wildcardShare = static_cast<unsigned>(below(4));  // 0 to 3 in 8
    for (std::size_t i = 0; i < n; ++i) {
        c.pattern[i] = draw();
        c.mask[i] = below(8) < wildcardShare ? '?' : 'x';
    }
    if (below(10) == 0) std::fill(c.mask.begin(), c.mask.end(), '?');

    // Plant copies: exact ones, near-misses (one exact byte changed) and often one at the
    // last offset, where a vector block no longer fits.
    if (c.image.size() >= n) {
        const std::size_t plants = below(4);
        for (std::size_t k = 0; k < plants; ++k) {
            const std::size_t at =
                below(4) == 0 ? c.image.size() - n : below(c.image.size() - n + 1);
            std::memcpy(c.image.data() + at, c.pattern.data(), n);
            if (below(2) == 0) {
                const std::size_t i = below(n);
                if (c.mask[i] != '?') c.image[at + i] ^= static_cast<std::uint8_t>(1 + below(255));
            }
        }
    }
    return c;
}

TEST_P(PatternSearchTest, AgreesWithReferenceOnRandomCases) {
    std::mt19937_64 rng(0x6b657374);
    for (int round = 0; round < 40000; ++round) {
        const RandomCase c = MakeRandomCase(rng, round % 10 == 0 ? 5000 : 300);
        const std::uint64_t expected =
            ReferenceSearch(c.image.data(), c.image.size(), c.pattern.data(), c.mask);
        const std::uint64_t actual =
            Search(GetParam(), c.image.data(), c.image.size(), c.pattern, c.mask);
        ASSERT_EQ(actual, expected)
            << "round " << round << ", size " << c.image.size() << ", mask " << c.mask;
    }
}

TEST_P(PatternSearchTest, AgreesWithReferenceAtEveryOffsetAndSize) {
    // One match, slid over every offset of every image size up to a few vector blocks,
    // over a background of near-misses (the pattern with its last byte changed).
    const std::vector<std::uint8_t> pattern = {0x48, 0x89, 0x5C, 0x24, 0x10, 0xA5, 0x57};
    const std::string mask = "xx?xxxx";
    std::vector<std::uint8_t> background(300);
    for (std::size_t i = 0; i < background.size(); ++i) {
        background[i] = i % 7 == 6 ? 0x58 : pattern[i % 7];
    }
    for (std::size_t size = 0; size <= 200; ++size) {
        for (std::size_t at = 0; at + pattern.size() <= size; ++at) {
            std::vector<std::uint8_t> image(background.begin(), background.begin() + size);
            std::memcpy(image.data() + at, pattern.data(), pattern.size());
            ASSERT_EQ(Search(GetParam(), image.data(), size, pattern, mask),
                      ReferenceSearch(image.data(), size, pattern.data(), mask))
                << "size " << size << ", match at " << at;
        }
    }
}

// ---------------------------------------------------------------------------------------
// No byte outside the image is read
// ---------------------------------------------------------------------------------------

// Readable pages between two inaccessible guard pages: any read before the first or after
// the last readable byte faults.
class GuardedRegion {
public:
    explicit GuardedRegion(std::size_t readablePages)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          length_((readablePages + 2) * page_) {
        void* map = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(map);
        if (mprotect(base_ + page_, readablePages * page_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, length_);
            base_ = nullptr;
        }
    }
    ~GuardedRegion() {
        if (base_ != nullptr) munmap(base_, length_);
    }
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;

    bool ok() const { return base_ != nullptr; }
    std::uint8_t* first() const { return base_ + page_; }
    std::uint8_t* end() const { return base_ + length_ - page_; }

private:
    std::size_t page_;
    std::size_t length_;
    std::uint8_t* base_ = nullptr;
};

TEST_P(PatternSearchTest, ReadsNothingPastTheImageEnd) {
    GuardedRegion region(2);
    ASSERT_TRUE(region.ok());
    const std::vector<std::uint8_t> pattern = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48,
                                               0x89, 0x6C, 0x24, 0x18, 0x57, 0x48,
                                               0x83, 0xEC, 0x50, 0x48, 0x63, 0xEA};
    const std::string masks[] = {"xxxxxxxxxxxxxxxxxx", "????????????xxxxxx", "x?????????????????",
                                 "?????????????????x"};
    const std::size_t regionBytes = static_cast<std::size_t>(region.end() - region.first());
    // The image ends exactly at the guard page. Its tail repeats the pattern's first bytes,
    // so the candidates near the end look promising and would tempt a read past it.
    for (std::size_t size = 0; size <= 300; ++size) {
        std::uint8_t* begin = region.end() - size;
        std::memset(region.first(), 0x48, regionBytes);
        for (std::size_t i = 0; i < size; ++i) begin[i] = pattern[(i + 3) % pattern.size()];
        for (std::size_t keep = 1; keep < pattern.size() && keep <= size; keep += 5) {
            std::memcpy(region.end() - keep, pattern.data(), keep);
            for (const std::string& mask : masks) {
                ASSERT_EQ(Search(GetParam(), begin, size, pattern, mask),
                          ReferenceSearch(begin, size, pattern.data(), mask))
                    << "size " << size << ", prefix " << keep << ", mask " << mask;
            }
        }
    }
}

TEST_P(PatternSearchTest, ReadsNothingBeforeTheImageStart) {
    GuardedRegion region(1);
    ASSERT_TRUE(region.ok());
    const std::vector<std::uint8_t> pattern = {0xCC, 0xCC, 0xCC, 0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    const std::string mask = "???xxxxx";
    for (std::size_t size : {0u, 1u, 5u, 8u, 31u, 64u, 100u, 4096u}) {
        std::uint8_t* begin = region.first();
        std::memset(begin, 0xA5, size);
        ASSERT_EQ(Search(GetParam(), begin, size, pattern, mask),
                  ReferenceSearch(begin, size, pattern.data(), mask))
            << "size " << size;
    }
}

TEST_P(PatternSearchTest, FindsMatchInLastBytesBeforeGuardPage) {
    GuardedRegion region(4);
    ASSERT_TRUE(region.ok());
    const std::size_t size = static_cast<std::size_t>(region.end() - region.first());
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < size; ++i) region.first()[i] = static_cast<std::uint8_t>(rng());
    std::memcpy(region.end() - kOnResume.size(), kOnResume.data(), kOnResume.size());
    EXPECT_EQ(Search(GetParam(), region.first(), size, kOnResume, "xxxxx"),
              ReferenceSearch(region.first(), size, kOnResume.data(), "xxxxx"));
    EXPECT_EQ(Search(GetParam(), region.first(), size, kOnResume, "xxxxx"),
              size - kOnResume.size());
}

INSTANTIATE_TEST_SUITE_P(Levels, PatternSearchTest,
                         ::testing::Values(Searcher{"Plain", false, SearchLevel::Plain},
                                           Searcher{"Sse2", false, SearchLevel::Sse2},
                                           Searcher{"Avx2", false, SearchLevel::Avx2},
                                           Searcher{"Avx512", false, SearchLevel::Avx512},
                                           Searcher{"Best", true, SearchLevel::Plain}),
                         testing::CaseName{});

TEST(SearchAnchorsTest, NoExactByteMeansNoAnchor) {
    const std::uint8_t pattern[] = {0x48, 0x89};
    EXPECT_FALSE(ChooseSearchAnchors(pattern, "??", 2).exact);
}

TEST(SearchAnchorsTest, PicksTheBytesRarestInCode) {
    // 48 and 89 are among the commonest bytes of x86-64 code; A5 and A7 among the rarest.
    const std::uint8_t pattern[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70, 0x48};
    const SearchAnchors anchors = ChooseSearchAnchors(pattern, "xxxxxx", 6);
    EXPECT_TRUE(anchors.exact);
    EXPECT_EQ(anchors.first, 1u);
    EXPECT_EQ(anchors.second, 3u);
}

TEST(SearchAnchorsTest, IgnoresWildcardedBytes) {
    const std::uint8_t pattern[] = {0xA5, 0x48, 0xA7, 0x89};
    const SearchAnchors anchors = ChooseSearchAnchors(pattern, "?x?x", 4);
    EXPECT_EQ(anchors.first, 3u);
    EXPECT_EQ(anchors.second, 1u);
}

// ---------------------------------------------------------------------------------------
// Which level the scanner takes: AVX-512 only where its passes are clearly faster, with the
// passes' times given, so that any CPU's case runs here
// ---------------------------------------------------------------------------------------

struct LevelChoiceCase {
    const char* name;
    bool avx2;
    bool avx512;
    std::vector<std::uint64_t> avx2Ns;  // one a pass, in turn; the last one repeats
    std::vector<std::uint64_t> avx512Ns;
    SearchLevel expected;
};

struct FakePasses {
    const LevelChoiceCase* c;
    std::size_t avx2Passes = 0;
    std::size_t avx512Passes = 0;
    std::string order;
};

std::uint64_t FakePass(SearchLevel level, void* context) {
    auto& passes = *static_cast<FakePasses*>(context);
    const bool wide = level == SearchLevel::Avx512;
    const std::vector<std::uint64_t>& times = wide ? passes.c->avx512Ns : passes.c->avx2Ns;
    std::size_t& done = wide ? passes.avx512Passes : passes.avx2Passes;
    passes.order += wide ? '5' : '2';
    return times[std::min(done++, times.size() - 1)];
}

class LevelChoice : public ::testing::TestWithParam<LevelChoiceCase> {};

TEST_P(LevelChoice, TakesAvx512OnlyWhereItWinsClearly) {
    const LevelChoiceCase& c = GetParam();
    FakePasses passes{&c, 0, 0, {}};
    EXPECT_EQ(ChooseSearchLevel(c.avx2, c.avx512, LevelTimer{FakePass, &passes}), c.expected);
    if (c.avx2 && c.avx512) {
        // In turn, each round led by the level that closed the one before.
        EXPECT_EQ(passes.order, std::string("25522552").substr(0, 2 * kLevelTimingRounds));
    } else {
        EXPECT_EQ(passes.order, "");  // nothing to choose between: nothing timed
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelChoice,
    ::testing::Values(
        // A Skylake-SP Xeon in cache: AVX-512 at 0.53 of AVX2's speed.
        LevelChoiceCase{"Avx512SlowerAsOnSkylakeSP", true, true, {1000}, {1887}, SearchLevel::Avx2},
        LevelChoiceCase{"Avx512ClearlyFaster", true, true, {1000}, {600}, SearchLevel::Avx512},
        LevelChoiceCase{"Avx512AtNinetyPercent", true, true, {1000}, {900}, SearchLevel::Avx512},
        LevelChoiceCase{"Avx512JustShortOfAClearWin", true, true, {1000}, {901}, SearchLevel::Avx2},
        LevelChoiceCase{"Draw", true, true, {1000}, {1000}, SearchLevel::Avx2},
        // The first passes pay for page faults and a clock ramp: the fastest pass counts.
        LevelChoiceCase{
            "FastestPassCounts", true, true, {9000, 1000}, {20000, 9000, 700}, SearchLevel::Avx512},
        // An interrupt in the last AVX-512 pass: its earlier passes still count.
        LevelChoiceCase{"ALateSlowPassDoesNotHideAWin",
                        true,
                        true,
                        {1000},
                        {700, 700, 700, 2000},
                        SearchLevel::Avx512},
        LevelChoiceCase{"OneSlowAvx2PassDoesNotDecide",
                        true,
                        true,
                        {1000, 5000, 1000},
                        {950},
                        SearchLevel::Avx2},
        LevelChoiceCase{"NoAvx512", true, false, {1000}, {1}, SearchLevel::Avx2},
        LevelChoiceCase{"NeitherAvx2NorAvx512", false, false, {1000}, {1}, SearchLevel::Sse2}),
    testing::CaseName{});

// On this machine: a search long enough to time the levels leaves a level this CPU runs.
TEST(LevelChoice, TheScannersLevelRunsOnThisCpu) {
    std::vector<std::uint8_t> image(kLevelTimingBytes + 4096);
    std::mt19937 random(7);
    for (std::uint8_t& byte : image) byte = static_cast<std::uint8_t>(random());
    const std::uint8_t pattern[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    std::memcpy(image.data() + image.size() - 5, pattern, 5);
    EXPECT_EQ(FindFirstMatch(image.data(), image.size(), pattern, "xxxxx", 5), image.size() - 5);
    const SearchLevel level = BestSearchLevel();
    EXPECT_TRUE(SearchLevelSupported(level));
    EXPECT_NE(level, SearchLevel::Plain);
    if (!SearchLevelSupported(SearchLevel::Avx512)) {
        EXPECT_EQ(level,
                  SearchLevelSupported(SearchLevel::Avx2) ? SearchLevel::Avx2 : SearchLevel::Sse2);
    }
}

}  // namespace
}  // namespace kestrune::host
