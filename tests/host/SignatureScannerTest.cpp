/*
 * Exercises byte-pattern scanning from the innermost range search up to named resolution. The
 * fixtures fill guarded pages with repeatable noise, plant copies and near-misses of a pattern,
 * and register the pages as the fake process's main module. The scans then report an address
 * inside those pages or a miss. The scanner keeps module information and the loader table between
 * calls, so the fixtures reset it before and after every test, and the fake's counters show what
 * was asked again. Named resolution tries a loader export first and searches the image only when
 * no loader table is obtained.
 */
#include "host/SignatureScanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/PatternSearch.h"
#include "support/CaseName.h"
#include "support/FakeHostProcess.h"

namespace kestrune::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A page of bytes that look like code: a fixed pseudo-random fill, never all zeros.
void FillBackground(std::uint8_t* bytes, std::size_t size, std::uint32_t seed) {
    // Unsigned arithmetic wraps at 32 bits, so a given seed yields the same bytes on every run and
    // a failing case can be repeated. The top byte is taken because the low bits of such a
    // generator follow short cycles.
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525U + 1013904223U;
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
}

void Put(std::uint8_t* at, const Bytes& bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
}

// The pattern with its last compared byte changed: a near-miss that fails only at the end.
Bytes NearMiss(const Bytes& pattern, const std::string& mask) {
    // The mask must not be longer than the pattern, since its indices are used on the copy. A mask
    // made only of '?' leaves the copy unchanged, which would then be a full match.
    Bytes miss = pattern;
    for (std::size_t i = mask.size(); i-- > 0;) {
        if (mask[i] != '?') {
            miss[i] = static_cast<std::uint8_t>(miss[i] ^ 0x5A);
            break;
        }
    }
    return miss;
}

std::string Line(const char* name, std::uint64_t address) {
    // The fixed text, sixteen hex digits and the newline take 42 characters, so names of up to 53
    // characters fit beside the terminator. A longer name would be cut, newline included, and the
    // comparison with the real output would fail.
    char line[96];
    std::snprintf(line, sizeof line, "[Signature] %s received: 0x%llx\n", name,
                  static_cast<unsigned long long>(address));
    return line;
}

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ResetHostProcess();
        // Module information remembered from an earlier test would still describe that test's
        // pages, so it has to be dropped before this image is scanned.
        ResetScannerState();
        // A fatal failure here leaves SetUp and keeps the test body from running, so nothing
        // writes through a null page.
        ASSERT_NE(pages_.Page(0), nullptr);
        FillBackground(Image(), Size(), 0xC0FFEE);
        fake::SetMainModuleImage(Image(), Size());
    }
    // Runs while pages_ still exists, so the scanner does not carry addresses of released pages
    // into the next test.
    void TearDown() override { ResetScannerState(); }

    // One accessible page; reading a byte before or after it faults.
    std::uint8_t* Image() const { return pages_.Page(0); }
    std::size_t Size() const { return pages_.PageSize(); }
    std::uint64_t Base() const { return reinterpret_cast<std::uintptr_t>(Image()); }

    fake::GuardedPages pages_{1};
};

// ---------------------------------------------------------------------------------------
// The byte search over one range
// ---------------------------------------------------------------------------------------

constexpr std::int64_t kNone = INT64_MIN;

struct SearchCase {
    const char* name;
    Bytes pattern;
    std::string mask;
    std::vector<std::int64_t> nearMisses;  // offsets; negative ones count from the end
    std::vector<std::int64_t> matches;     // copies of the pattern, cut off at the image end
    std::int64_t expected;                 // offset, or kNone
};

class WholeModuleScan : public ScannerTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    std::size_t At(std::int64_t offset) const {
        // Counting from the end keeps the cases independent of the page size: with a 4096-byte
        // page, -5 becomes 4091, the last start at which five bytes fit.
        return static_cast<std::size_t>(offset < 0 ? static_cast<std::int64_t>(Size()) + offset
                                                   : offset);
    }
};

// Near-misses are written before the matches, so a full copy wins where the two overlap. Each
// near-miss differs only in its last compared byte, which catches a scan that accepts a candidate
// too early.
TEST_P(WholeModuleScan, FindsTheLowestFullMatchInsideTheImage) {
    const SearchCase& c = GetParam();
    for (std::int64_t offset : c.nearMisses) Put(Image() + At(offset), NearMiss(c.pattern, c.mask));
    for (std::int64_t offset : c.matches) {
        const std::size_t at = At(offset);
        // The copy is cut at the image end because the byte after it faults. With offset -3 and
        // five pattern bytes, only the first three are written, leaving a prefix that the scan
        // must not follow over the edge.
        std::memcpy(Image() + at, c.pattern.data(), std::min(c.pattern.size(), Size() - at));
    }
    // A miss is compared as 0 on both sides, which cannot be confused with a match at offset 0,
    // because that one yields the nonzero base.
    const std::uint64_t expected = c.expected == kNone ? 0 : Base() + At(c.expected);
    EXPECT_EQ(ScanMainModule(c.pattern.data(), c.mask.c_str()).value_or(0), expected);
}

const Bytes kFive = {0x48, 0x8B, 0x05, 0x90, 0xC3};
const Bytes kEndsInZeros = {0xE8, 0x11, 0x00, 0x00};
const Bytes kWildMiddle = {0x48, 0x89, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x8D};

// The zero-byte cases guard against treating the pattern as a C string: the near-miss E8 11 00 5A
// would pass if comparison stopped at the first 00. In the last-candidate case the near-miss at
// -10 ends directly before the match at -5, which itself ends on the image's final byte. A pattern
// of nothing but wildcards accepts the first candidate, so the answer is offset 0. The 5000-byte
// pattern exceeds a 4096-byte page and has no candidate at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeModuleScan,
    ::testing::Values(
        SearchCase{"LowestOfSeveral", kFive, "xxxxx", {7, 90}, {300, 120, 2000}, 120},
        SearchCase{"AtTheFirstByte", kFive, "xxxxx", {40}, {0, 600}, 0},
        SearchCase{"AtTheLastCandidate", kFive, "xxxxx", {10, -10}, {-5}, -5},
        SearchCase{"ZeroBytesAtTheEndAreCompared", kEndsInZeros, "xxxx", {50}, {700}, 700},
        SearchCase{"ZeroBytesAtTheEndMustBeThere", kEndsInZeros, "xxxx", {50, 300, -4}, {}, kNone},
        SearchCase{"NearMissesOnly", kWildMiddle, "xxx????x", {33, 99, -8}, {}, kNone},
        SearchCase{"AllWildcardsMatchTheFirstByte", {0x01, 0x02, 0x03}, "???", {}, {}, 0},
        SearchCase{"RunningPastTheEndIsNoMatch", kFive, "xxxxx", {100}, {-3}, kNone},
        SearchCase{"LongerThanTheImage", Bytes(5000, 0x90), std::string(5000, 'x'), {}, {}, kNone}),
    testing::CaseName{});

// The four bytes under '?' hold 10 00 00 00 while the pattern stores CC, so comparing them would
// lose the match. The lower copy at 100 shows that comparison resumes after the wildcards: its 8E
// differs from 8D.
TEST_F(ScannerTest, WildcardPositionsMatchWhateverTheImageHolds) {
    const Bytes pattern = {0x48, 0x89, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x8D};
    Put(Image() + 200, {0x48, 0x89, 0x2D, 0x10, 0x00, 0x00, 0x00, 0x8D});
    Put(Image() + 100, {0x48, 0x89, 0x2D, 0x10, 0x00, 0x00, 0x00, 0x8E});  // last byte off
    EXPECT_EQ(ScanMainModule(pattern.data(), "xxx????x"), Base() + 200);
}

TEST(PatternSearch, RejectsEveryCandidateThatWouldRunPastTheRange) {
    const std::uint8_t range[] = {0x90, 0xAA, 0xBB};
    const std::uint8_t pattern[] = {0xAA, 0xBB, 0xCC};
    // A wildcard still needs a byte to stand on. AA BB matches at index 1, but the third position
    // would be index 3, outside the range, so the candidate is refused although '?' accepts any
    // value.
    EXPECT_EQ(FindFirstMatch(range, sizeof range, pattern, "xx?", 3), kNoMatch);
    EXPECT_EQ(FindFirstMatch(range, sizeof range, pattern, "xx", 2), 1U);
    // A range of size 0 is shorter than the pattern and offers no start; the size has to be
    // checked before a last start is computed from it.
    EXPECT_EQ(FindFirstMatch(range, 0, pattern, "x", 1), kNoMatch);
}

// ---------------------------------------------------------------------------------------
// The hinted scan
// ---------------------------------------------------------------------------------------

struct HintCase {
    const char* name;
    std::vector<std::int64_t> matches;  // offsets from the base; negative: from the end
    // Read together with hintFromEnd: 6 with the flag set means end - 6, and -100 with the flag
    // set means 100 bytes past the end. Without the flag, -1 is the byte before the base.
    std::int64_t hint;                  // offset from the base (may lie outside)
    bool hintFromEnd;                   // hint = end - hint
    std::int64_t expected;              // offset from the base (negative: from the end), or kNone
};

// Its length sets the window in these tests: six bytes give the six starts hint + 0 to hint + 5.
const Bytes kSix = {0x0F, 0xB6, 0x05, 0x11, 0x22, 0x33};

class HintedScan : public ScannerTest, public ::testing::WithParamInterface<HintCase> {};

// A match inside the window wins even over a lower one elsewhere; otherwise the lowest match in
// the whole image is returned. With the hint at 1000, a copy at 1005 beats the one at 40, but a
// copy at 1006 is one start too far and 40 is returned.
TEST_P(HintedScan, TriesTheWindowThenTheWholeImage) {
    const HintCase& c = GetParam();
    const auto at = [&](std::int64_t offset) {
        return offset < 0 ? static_cast<std::int64_t>(Size()) + offset : offset;
    };
    for (std::int64_t offset : c.matches) Put(Image() + at(offset), kSix);
    // A negative offset converted to unsigned wraps, and adding it to the base then subtracts, so
    // -1 gives the address just below the image.
    const std::uint64_t hint =
        Base() + static_cast<std::uint64_t>(
                     c.hintFromEnd ? static_cast<std::int64_t>(Size()) - c.hint : c.hint);
    const std::uint64_t expected =
        c.expected == kNone ? 0 : Base() + static_cast<std::uint64_t>(at(c.expected));
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", hint).value_or(0), expected);
}

// The cases near the end separate a usable hint from an unusable one: at end - 6 the six bytes
// just fit, while at end - 5 no start in the window does and the scan falls back to the copy at
// 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, HintedScan,
    ::testing::Values(HintCase{"AtTheHint", {40, 1000}, 1000, false, 1000},
                      HintCase{"AtHintPlus3OverALowerMatch", {40, 1003}, 1000, false, 1003},
                      HintCase{"AtTheLastWindowPosition", {40, 1005}, 1000, false, 1005},
                      HintCase{"AtHintPlusNFallsBackToTheLowest", {40, 1006}, 1000, false, 40},
                      HintCase{"AtHintPlusNOnly", {1006}, 1000, false, 1006},
                      HintCase{"NothingAnywhere", {}, 1000, false, kNone},
                      HintCase{"HintBelowTheBase", {0, 500}, -1, false, 0},
                      HintCase{"HintAtTheLastFit", {300, -6}, 6, true, -6},
                      HintCase{"HintTooNearTheEnd", {300}, 5, true, 300},
                      HintCase{"HintPastTheEnd", {300}, -100, true, 300}),
    testing::CaseName{});

// Every address matches, so the result tells which scan answered: the whole-image scan would
// return the base, the window returns the hint itself.
TEST_F(ScannerTest, HintedAllWildcardsMatchAtTheHint) {
    EXPECT_EQ(ScanNearHint(kSix.data(), "??????", Base() + 777), Base() + 777);
}

// Adding 5 to this hint passes the largest 64-bit value and comes out at 2. A window end computed
// that way would lie below its start, so the test expects the plain whole-image result.
TEST_F(ScannerTest, HintNearTheTopOfTheAddressSpaceDoesNotWrapIntoTheWindow) {
    Put(Image() + 64, kSix);
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", UINT64_MAX - 2), Base() + 64);
}

// Two copies are planted so that the fallback also has to prove its order: the lower one, at 64,
// is the answer.
TEST_F(ScannerTest, HintFarFromTheImageLeavesItToTheWholeScan) {
    Put(Image() + 64, kSix);
    Put(Image() + 128, kSix);
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", 0x14FE91CB8), Base() + 64);
}

// ---------------------------------------------------------------------------------------
// Segments and holes
// ---------------------------------------------------------------------------------------

class SegmentedImage : public ::testing::Test {
protected:
    // No image is registered here; a test has to report its segments before it scans. The three
    // pages get different seeds, so their filler does not repeat from page to page.
    void SetUp() override {
        fake::ResetHostProcess();
        ResetScannerState();
        ASSERT_NE(pages_.Page(0), nullptr);
        for (std::size_t i = 0; i < 3; ++i)
            FillBackground(pages_.Page(i), Page(), 7 + static_cast<std::uint32_t>(i));
    }
    void TearDown() override { ResetScannerState(); }

    std::size_t Page() const { return pages_.PageSize(); }
    // The pages are adjacent, so At(1) is both the end of page 0 and the start of page 1. Segments
    // are written as start and exclusive end, which is why At(3), just past the last page, serves
    // as an end.
    std::uint64_t At(std::size_t page, std::size_t offset = 0) const {
        return reinterpret_cast<std::uintptr_t>(pages_.Page(page)) + offset;
    }
    // The image spans the three pages; `segments` say which of them are readable.
    void Report(std::initializer_list<platform::ImageSegment> segments) {
        platform::MainModuleImage image;
        image.base = At(0);
        // The size covers all three pages whatever the segments say, so a hole lies inside the
        // image and only the segment list keeps the scan out of it.
        image.size = static_cast<std::uint32_t>(3 * Page());
        for (const platform::ImageSegment& segment : segments)
            image.segments[image.segmentCount++] = segment;
        fake::SetMainModuleImage(image);
    }

    fake::GuardedPages pages_{3};
};

TEST_F(SegmentedImage, AMatchDoesNotSpanAHoleAndTheHoleIsNeverRead) {
    // With access removed, a stray read of the hole faults instead of passing unnoticed.
    pages_.RemoveAccess(1);
    Report({{At(0), At(1)}, {At(2), At(3)}});
    Put(pages_.Page(0) + Page() - 3, {kSix[0], kSix[1], kSix[2]});  // would continue in the hole
    Put(pages_.Page(2) + 100, kSix);
    EXPECT_EQ(ScanMainModule(kSix.data(), "xxxxxx"), At(2, 100));
    EXPECT_EQ(ScanMainModule(kSix.data(), "??????"), At(0));
}

TEST_F(SegmentedImage, AHintInOrBesideAHoleFallsBackToTheReadableSegments) {
    pages_.RemoveAccess(1);
    Report({{At(0), At(1)}, {At(2), At(3)}});
    Put(pages_.Page(2) + 100, kSix);
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", At(1, 50)), At(2, 100));
    // The hint is readable here, but only three bytes remain before the hole, so none of the
    // window's six-byte candidates fits. Even an all-wildcard pattern then falls back, and the
    // lowest start in the image is returned.
    EXPECT_EQ(ScanNearHint(kSix.data(), "??????", At(0, Page() - 3)), At(0));
}

// An unreadable hint must not discard the whole window. If it did, the fallback would return the
// copy at At(0, 8) instead of the one at hint + 5.
TEST_F(SegmentedImage, AHintInAHoleStillTriesTheWindowsReadableCandidates) {
    // The hint is two bytes before the third page; starts hint + 2 .. hint + 5 lie in it.
    pages_.RemoveAccess(1);
    Report({{At(0), At(1)}, {At(2), At(3)}});
    Put(pages_.Page(0) + 8, kSix);  // lower in the image: the whole scan would find this
    Put(pages_.Page(2) + 3, kSix);  // at hint + 5, the last start of the window
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", At(2) - 2), At(2, 3));
}

// The match has three bytes in each segment, so scanning the two separately would find it in
// neither.
TEST_F(SegmentedImage, TouchingSegmentsAreScannedAsOneRange) {
    Report({{At(0), At(1)}, {At(1), At(2)}});
    Put(pages_.Page(0) + Page() - 3, kSix);  // the last three bytes run into the next segment
    EXPECT_EQ(ScanMainModule(kSix.data(), "xxxxxx"), At(0, Page() - 3));
}

// The planted copy lies in page 1, which is accessible and inside the claimed segment but beyond
// the image size. Nothing would fault on it, so only the clipping can make this scan miss.
TEST_F(SegmentedImage, SegmentsAreClippedToTheImage) {
    platform::MainModuleImage image;
    image.base = At(0);
    image.size = static_cast<std::uint32_t>(Page());
    image.segmentCount = 1;
    image.segments[0] = {At(0), At(3)};  // claims more than the image
    fake::SetMainModuleImage(image);
    Put(pages_.Page(1) + 10, kSix);
    EXPECT_FALSE(ScanMainModule(kSix.data(), "xxxxxx"));
}

// ---------------------------------------------------------------------------------------
// Module information
// ---------------------------------------------------------------------------------------

TEST_F(ScannerTest, ModuleInformationIsQueriedOnce) {
    Put(Image() + 64, kSix);
    EXPECT_EQ(ScanMainModule(kSix.data(), "xxxxxx"), Base() + 64);
    EXPECT_EQ(ScanNearHint(kSix.data(), "xxxxxx", Base() + 64), Base() + 64);
    EXPECT_EQ(fake::MainModuleQueries(), 1);
}

TEST_F(ScannerTest, AFailedQueryFindsNothingAndIsRepeatedByTheNextScan) {
    Put(Image() + 64, kSix);
    // An image without base, size or segments plays the failed query. The pattern is already in
    // the page, so the miss comes from the query alone, and the repeated query finds it once the
    // image is reported.
    fake::SetMainModuleImage(platform::MainModuleImage{});
    EXPECT_FALSE(ScanNearHint(kSix.data(), "xxxxxx", Base() + 64));
    EXPECT_EQ(fake::MainModuleQueries(), 1);
    fake::SetMainModuleImage(Image(), Size());
    EXPECT_EQ(ScanMainModule(kSix.data(), "xxxxxx"), Base() + 64);
    EXPECT_EQ(fake::MainModuleQueries(), 2);
}

// ---------------------------------------------------------------------------------------
// Post-processing
// ---------------------------------------------------------------------------------------

struct RipCase {
    const char* name;
    // Four little-endian bytes that follow three opcode bytes, so the instruction ends 7 bytes
    // after the match. FC FF FF FF is -4 and gives 7 - 4 = 3.
    Bytes displacement;
    std::int64_t expectedFromMatch;
};

class RipRelative : public ScannerTest, public ::testing::WithParamInterface<RipCase> {};

// The target is only computed, not read, so the extreme cases may point about 2 GiB outside the
// page. They also require the displacement to be sign-extended to 64 bits before the addition.
TEST_P(RipRelative, AddsTheSignedDisplacementToTheInstructionEnd) {
    Put(Image() + 100, {0x48, 0x89, 0x2D});
    Put(Image() + 103, GetParam().displacement);
    const std::uint64_t match = Base() + 100;
    EXPECT_EQ(ResolveRipRelative(match),
              match + static_cast<std::uint64_t>(GetParam().expectedFromMatch));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RipRelative,
    ::testing::Values(RipCase{"Forward16", {0x10, 0x00, 0x00, 0x00}, 23},
                      RipCase{"BackFour", {0xFC, 0xFF, 0xFF, 0xFF}, 3},
                      RipCase{"Zero", {0x00, 0x00, 0x00, 0x00}, 7},
                      RipCase{"MostNegative", {0x00, 0x00, 0x00, 0x80}, 7 - 2147483648LL},
                      RipCase{"MostPositive", {0xFF, 0xFF, 0xFF, 0x7F}, 7 + 2147483647LL}),
    testing::CaseName{});

TEST(PostProcessing, AMissStaysAMissAndIsNeverRead) {
    EXPECT_EQ(ResolveRipRelative(0), 0U);  // reading at 3 would fault
    // Adding the offset to a miss would give 16, a nonzero value that callers would take for a
    // found address.
    EXPECT_EQ(ApplyFixedOffset(0, 16), 0U);
    EXPECT_EQ(ApplyFixedOffset(0x140001000, 16), 0x140001010U);
}

// ---------------------------------------------------------------------------------------
// Named resolution and the loader
// ---------------------------------------------------------------------------------------

class NamedResolution : public ScannerTest {
protected:
    void SetUp() override {
        // The base fixture has to run first, because its background fill would overwrite the
        // copies planted below.
        ScannerTest::SetUp();
        // The near-miss at 64 and the second full copy at 200 surround the expected answer at 96,
        // so both a premature match and a wrong scan order show up as a different address.
        Put(Image() + 64, NearMiss(kSix, "xxxxxx"));
        Put(Image() + 96, kSix);
        Put(Image() + 200, kSix);
    }
    // Resolution stores its result in the signature, so these are members created anew for each
    // test; a shared object would arrive already resolved.
    Signature found_ = NamedSignature("sig_Found", kSixArray, "xxxxxx");
    Signature missing_ = NamedSignature("sig_Missing", kMissingArray, "xxx?x");

    // Static storage keeps the bytes alive for as long as a signature points at them.
    static constexpr std::uint8_t kSixArray[] = {0x0F, 0xB6, 0x05, 0x11, 0x22, 0x33};
    static constexpr std::uint8_t kMissingArray[] = {0xAB, 0xCD, 0xEF, 0x00, 0x00};
};

// The second call answers from the stored address: it prints nothing and does not look for a
// loader again, so each module's lookup count stays at 1.
TEST_F(NamedResolution, FoundTwiceIsOneSearchAndOneLine) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(found_), Base() + 96);
    EXPECT_EQ(ResolveNamedSignature(found_), Base() + 96);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Line("sig_Found", Base() + 96));
    EXPECT_EQ(found_.resolved, Base() + 96);
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 1);
    EXPECT_EQ(fake::ExportLookups("d3d11.dll"), 1);
}

// A miss leaves the stored address at 0, which also means unresolved, so the next call repeats
// everything, including the loader lookup and the printed line. The error names the signature that
// was not found.
TEST_F(NamedResolution, NotFoundTwiceIsTwoSearchesAndTwoLines) {
    ::testing::internal::CaptureStdout();
    const Expected<std::uint64_t> first = ResolveNamedSignature(missing_);
    EXPECT_FALSE(ResolveNamedSignature(missing_));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Signature] sig_Missing received: 0x0\n[Signature] sig_Missing received: 0x0\n");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().place, "sig_Missing");
    EXPECT_EQ(missing_.resolved, 0U);
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 2);
    EXPECT_EQ(fake::ExportLookups("d3d11.dll"), 2);
}

TEST_F(NamedResolution, TheLoaderScansWithThePreparatoryEntryCalledFirstEachTime) {
    fake::AddModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::Loader().scanAnswer = 0x140123450;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(found_), 0x140123450U);
    EXPECT_EQ(ResolveNamedSignature(found_), 0x140123450U);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Line("sig_Found", 0x140123450));
    // The letters record the loader's calls in order: G obtains the table, P is the preparatory
    // entry and S the scan. The second resolution adds none, as the first result was stored.
    EXPECT_EQ(fake::Loader().calls, "GPS");
    EXPECT_EQ(fake::Loader().lastPrepareFirst, 0U);
    EXPECT_EQ(fake::Loader().lastPrepareSecond, 1U);
    // The pattern and mask go over as stored.
    EXPECT_EQ(fake::Loader().lastPattern, found_.pattern);
    EXPECT_EQ(fake::Loader().lastMask, found_.mask);
    EXPECT_EQ(fake::MainModuleQueries(), 0);
}

TEST_F(NamedResolution, AZeroFromTheLoaderIsTheResultWithoutALocalSearch) {
    fake::AddModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::Loader().scanAnswer = 0;
    ::testing::internal::CaptureStdout();
    // The image holds it, but the loader decides.
    const Expected<std::uint64_t> first = ResolveNamedSignature(found_);
    EXPECT_FALSE(ResolveNamedSignature(found_));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().place, "sig_Found");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Signature] sig_Found received: 0x0\n[Signature] sig_Found received: 0x0\n");
    // The table is kept after the first G, while each unresolved attempt prepares and scans again.
    EXPECT_EQ(fake::Loader().calls, "GPSPS");
    EXPECT_EQ(fake::MainModuleQueries(), 0);
}

TEST_F(NamedResolution, ALoaderInD3d11IsUsedWhenD3d9IsNotLoaded) {
    fake::AddModuleExport("d3d11.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::Loader().scanAnswer = 0x7000;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(found_), 0x7000U);
    ::testing::internal::GetCapturedStdout();
    // The order of lookup is d3d9 first, then d3d11, and each is asked once because the table
    // found is kept.
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 1);
    EXPECT_EQ(fake::ExportLookups("d3d11.dll"), 1);
    EXPECT_EQ(GetLoaderApiTable(), GetLoaderApiTable());
    EXPECT_EQ(fake::Loader().calls, "GPS");  // the table is obtained once
}

// Finding the export settles which module is asked, even if it then gives no table: d3d11 is not
// tried, although its export would be there. The failure is not remembered, so two resolutions
// produce "GG" and two d3d9 lookups, and both search the image themselves.
TEST_F(NamedResolution, AD3d9ExportWithoutATableStopsTheLookupAndIsAskedAgainNextTime) {
    fake::AddModuleExport("d3d9.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::AddModuleExport("d3d11.dll", "CommonLoader_GetAPIPointer", fake::LoaderExport());
    fake::Loader().offersTable = false;
    fake::Loader().scanAnswer = 0x7000;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(found_), Base() + 96);  // searched locally
    EXPECT_FALSE(ResolveNamedSignature(missing_));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              Line("sig_Found", Base() + 96) + Line("sig_Missing", 0));
    EXPECT_EQ(fake::Loader().calls, "GG");
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 2);
    EXPECT_EQ(fake::ExportLookups("d3d11.dll"), 0);
}

// Unlike an export that yields no table, an absent export lets the lookup go on to d3d11. With
// none there either, the image is searched.
TEST_F(NamedResolution, AModuleWithoutTheExportIsPassedOver) {
    fake::AddModuleExport("d3d9.dll", "SomethingElse", fake::LoaderExport());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveNamedSignature(found_), Base() + 96);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake::Loader().calls, "");
    EXPECT_EQ(fake::ExportLookups("d3d11.dll"), 1);
}

TEST_F(ScannerTest, HintedResolutionStoresItsResultAndPrintsNothing) {
    static constexpr std::uint8_t pattern[] = {0x0F, 0xB6, 0x05, 0x11, 0x22, 0x33};
    Signature hinted = HintedSignature(Base() + 500, pattern, "xxxxxx");
    // This lower copy is what a whole-image scan would return; getting 502 instead shows that the
    // window of starts 500 to 505 was tried first.
    Put(Image() + 100, kSix);
    Put(Image() + 502, kSix);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResolveHintedSignature(hinted), Base() + 502);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(hinted.resolved, Base() + 502);
    // Hinted resolution does not consult the loader at all, so not even the first module is asked
    // for the export.
    EXPECT_EQ(fake::ExportLookups("d3d9.dll"), 0);
}

}  // namespace
}  // namespace kestrune::host
