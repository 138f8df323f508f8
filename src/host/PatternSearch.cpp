#include "host/PatternSearch.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "host/PatternSearchByteFrequency.h"
#include "host/PatternSearchLevels.h"
#include "host/PatternSearchParts.h"

// Candidates are found with SSE2, AVX2 or AVX-512BW (PatternSearchAvx512.cpp) and then checked one
// by one exactly as the plain loop checks them. A plain loop over x86 code stops at nearly every
// 12th byte (48 begins a candidate of most prologues); looking first for the pattern's two rarest
// bytes, 32 positions at a time, leaves so few candidates that the search runs at the speed at
// which the image can be read.
//
// Reads stay inside [begin, begin + size): a vector block covers the candidates
// [p, p + width) and loads the bytes at p + anchor .. p + anchor + width - 1 for an anchor
// position below n. With p + width - 1 <= size - n (the block's last candidate exists) the
// highest byte read is at most size - n + anchor <= size - 1. Candidates after the last
// whole block are tried by the plain loop, which reads only what the match test reads.
#if !defined(__x86_64__)
#error "The pattern search is written for x86-64"
#endif

namespace kestrune::host {

namespace {

using detail::PlainFrom;
using detail::PrefetchAhead;
using detail::Prepare;
using detail::Prepared;
using detail::VerifyHits;

std::uint64_t SearchPlain(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                          const char* mask, std::size_t n) {
    if (n > size) return kNoMatch;
    return PlainFrom(begin, 0, size - n + 1, pattern, mask, n);
}

// Which of the vector's candidates have both anchor bytes: bit i for candidate i.
std::uint32_t BothAnchors(const __m128i& first, const __m128i& second, const __m128i& wantFirst,
                          const __m128i& wantSecond) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(first, wantFirst), _mm_cmpeq_epi8(second, wantSecond))));
}

__attribute__((target("avx2"))) std::uint32_t BothAnchors(const __m256i& first,
                                                          const __m256i& second,
                                                          const __m256i& wantFirst,
                                                          const __m256i& wantSecond) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(first, wantFirst), _mm256_cmpeq_epi8(second, wantSecond))));
}

// Every lane of `want` set to `byte`.
void Splat(char byte, __m128i& want) {
    want = _mm_set1_epi8(byte);
}

__attribute__((target("avx2"))) void Splat(char byte, __m256i& want) {
    want = _mm256_set1_epi8(byte);
}

// The levels' vectors, named through a struct: a vector type itself as a template argument
// would lose its may-alias attribute.
struct Sse2Vector {
    using Type = __m128i;
};
struct Avx2Vector {
    using Type = __m256i;
};

// One level's look at kWidth candidates; built in its caller, which has the level's target.
template <typename Level>
struct Lanes {
    using Vector = typename Level::Type;
    static constexpr std::size_t kWidth = sizeof(Vector);

    std::uint32_t HitsAt(std::size_t p) const {
        Vector a;
        Vector b;
        std::memcpy(&a, first + p, sizeof a);  // unaligned loads
        std::memcpy(&b, second + p, sizeof b);
        return BothAnchors(a, b, wantFirst, wantSecond);
    }

    const std::uint8_t* first;
    const std::uint8_t* second;
    Vector wantFirst;
    Vector wantSecond;
};

// The search SSE2 and AVX2 share; `Lanes<Level>` says how many candidates one look covers
// and which of them have both anchor bytes (HitsAt: bit i for candidate p + i). It passes no
// vector by value, so it builds for either level, and the two entries below, with their
// level's target and `flatten`, take it and the lanes in whole.
template <typename Level>
std::uint64_t SearchWith(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                         const char* mask, std::size_t n) {
    static_assert(64 % Lanes<Level>::kWidth == 0);
    const Prepared prepared = Prepare(begin, size, pattern, mask, n);
    if (!prepared.ready) return prepared.answer;
    Lanes<Level> lanes{prepared.first, prepared.second, {}, {}};
    Splat(prepared.firstByte, lanes.wantFirst);
    Splat(prepared.secondByte, lanes.wantSecond);
    const std::size_t count = prepared.candidateCount;
    std::size_t p = 0;
    // 64 candidates a round: one rarely taken branch for 64 / kWidth vector compares.
    for (; count - p >= 64; p += 64) {
        PrefetchAhead(prepared.first, p, count);
        std::uint64_t hits = 0;
        for (std::size_t k = 0; k < 64; k += Lanes<Level>::kWidth) {
            hits |= static_cast<std::uint64_t>(lanes.HitsAt(p + k)) << k;
        }
        if (hits != 0) {
            const std::uint64_t found = VerifyHits(hits, p, begin, pattern, mask, n);
            if (found != kNoMatch) return found;
        }
    }
    for (; count - p >= Lanes<Level>::kWidth; p += Lanes<Level>::kWidth) {
        const std::uint64_t found = VerifyHits(lanes.HitsAt(p), p, begin, pattern, mask, n);
        if (found != kNoMatch) return found;
    }
    return PlainFrom(begin, p, count, pattern, mask, n);
}

__attribute__((flatten)) std::uint64_t SearchSse2(const std::uint8_t* begin, std::size_t size,
                                                  const std::uint8_t* pattern, const char* mask,
                                                  std::size_t n) {
    return SearchWith<Sse2Vector>(begin, size, pattern, mask, n);
}

// Its 256-bit values must stay in registers: mingw-w64's GCC keeps the stack 16-byte
// aligned on Windows yet spills 256-bit values with 32-byte aligned stores, which fault.
// The loop needs four vector registers, so nothing is spilled (checked in the Windows
// object code); keep it that small.
__attribute__((target("avx2"), flatten)) std::uint64_t SearchAvx2(const std::uint8_t* begin,
                                                                  std::size_t size,
                                                                  const std::uint8_t* pattern,
                                                                  const char* mask, std::size_t n) {
    return SearchWith<Avx2Vector>(begin, size, pattern, mask, n);
}

// AVX-512BW needs the CPU's word and the system's: cpuid says the instructions exist, and
// XCR0 (xgetbv 0) says the system saves the state they use at a switch. XCR0 bits: 1 SSE,
// 2 AVX (upper YMM), 5 opmask, 6 upper ZMM0-15, 7 ZMM16-31.
bool CpuRunsAvx512Bw() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kOsXsave = 1U << 27;  // leaf 1, ecx: xgetbv may be used
    if ((ecx & kOsXsave) == 0) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAvx512F = 1U << 16;   // leaf 7.0, ebx
    constexpr unsigned kAvx512Bw = 1U << 30;  // leaf 7.0, ebx
    if ((ebx & (kAvx512F | kAvx512Bw)) != (kAvx512F | kAvx512Bw)) return false;
    unsigned low = 0, high = 0;
    // 0F 01 D0   xgetbv   ; ecx = 0: edx:eax = XCR0 (no -mxsave needed for the bytes)
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned kZmmState = 0xE6;  // bits 1, 2, 5, 6, 7
    return (low & kZmmState) == kZmmState;
}

SearchLevel WidestBelowAvx512() {
    return SearchLevelSupported(SearchLevel::Avx2) ? SearchLevel::Avx2 : SearchLevel::Sse2;
}

// The window's passes search for the two bytes rarest in code, cut short before the first
// place they stand together, so that every pass reads the whole window.
struct TimingWindow {
    const std::uint8_t* begin;
    std::size_t size;
    std::uint8_t probe[2];
};

std::uint64_t TimePass(SearchLevel level, void* context) {
    const auto& window = *static_cast<const TimingWindow*>(context);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t found =
        FindFirstMatchAt(level, window.begin, window.size, window.probe, "xx", sizeof window.probe);
    const auto end = std::chrono::steady_clock::now();
    // Keeps the pass from being dropped as unused.
    __asm__ volatile("" : : "r"(found) : "memory");
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

SearchLevel TimeLevelsOver(const std::uint8_t* begin) {
    TimingWindow window{begin, kLevelTimingBytes, {0, 0}};
    std::uint32_t rarest = UINT32_MAX, second = UINT32_MAX;
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::uint32_t frequency = kX86ByteFrequencyPpm[byte];
        if (frequency < rarest) {
            second = rarest;
            window.probe[1] = window.probe[0];
            rarest = frequency;
            window.probe[0] = static_cast<std::uint8_t>(byte);
        } else if (frequency < second) {
            second = frequency;
            window.probe[1] = static_cast<std::uint8_t>(byte);
        }
    }
    // This first pass also reads the window in, before anything is timed.
    const std::uint64_t first = FindFirstMatchAt(SearchLevel::Avx2, window.begin, window.size,
                                                 window.probe, "xx", sizeof window.probe);
    if (first != kNoMatch) window.size = first + 1;
    if (window.size < kLevelTimingBytes / 2) return SearchLevel::Avx2;  // too little to time
    return ChooseSearchLevel(true, true, LevelTimer{TimePass, &window});
}

// -1 until decided; then a SearchLevel. Two threads that decide at once both store a
// supported level.
std::atomic<int> chosenLevel{-1};

SearchLevel LevelFor(const std::uint8_t* begin, std::size_t size) {
    const int chosen = chosenLevel.load(std::memory_order_relaxed);
    if (chosen >= 0) return static_cast<SearchLevel>(chosen);
    SearchLevel level = WidestBelowAvx512();
    if (SearchLevelSupported(SearchLevel::Avx512)) {
        if (size < kLevelTimingBytes) return level;  // decided at a longer search
        level = TimeLevelsOver(begin);
    }
    chosenLevel.store(static_cast<int>(level), std::memory_order_relaxed);
    return level;
}

}  // namespace

SearchAnchors ChooseSearchAnchors(const std::uint8_t* pattern, const char* mask, std::size_t n) {
    SearchAnchors anchors;
    std::uint32_t firstFrequency = UINT32_MAX;
    std::uint32_t secondFrequency = UINT32_MAX;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == '?') continue;
        const std::uint32_t frequency = kX86ByteFrequencyPpm[pattern[i]];
        if (!anchors.exact || frequency < firstFrequency) {
            anchors.second = anchors.first;
            secondFrequency = firstFrequency;
            anchors.first = i;
            firstFrequency = frequency;
            anchors.exact = true;
        } else if (frequency < secondFrequency) {
            anchors.second = i;
            secondFrequency = frequency;
        }
    }
    // One exact byte: the second look repeats the first.
    if (secondFrequency == UINT32_MAX) anchors.second = anchors.first;
    return anchors;
}

bool SearchLevelSupported(SearchLevel level) {
    switch (level) {
        case SearchLevel::Plain:
        case SearchLevel::Sse2:
            return true;
        case SearchLevel::Avx2:
            // Also called from load-time initialisers, which may run before the runtime
            // has filled in the CPU model; the call is cheap and idempotent.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
        case SearchLevel::Avx512: {
            static const bool supported = CpuRunsAvx512Bw();
            return supported;
        }
    }
    return false;
}

SearchLevel BestSearchLevel() {
    const int chosen = chosenLevel.load(std::memory_order_relaxed);
    return chosen >= 0 ? static_cast<SearchLevel>(chosen) : WidestBelowAvx512();
}

SearchLevel ChooseSearchLevel(bool avx2, bool avx512, LevelTimer timer) {
    const SearchLevel floor = avx2 ? SearchLevel::Avx2 : SearchLevel::Sse2;
    if (!avx2 || !avx512) return floor;
    std::uint64_t fastestAvx2 = UINT64_MAX;
    std::uint64_t fastestAvx512 = UINT64_MAX;
    for (int round = 0; round < kLevelTimingRounds; ++round) {
        // AVX2 first in even rounds, AVX-512 first in odd ones: a drift in the clock over
        // the rounds favours neither.
        for (int turn = 0; turn < 2; ++turn) {
            const bool wide = (round + turn) % 2 == 1;
            const std::uint64_t ns =
                timer.passNs(wide ? SearchLevel::Avx512 : SearchLevel::Avx2, timer.context);
            std::uint64_t& fastest = wide ? fastestAvx512 : fastestAvx2;
            fastest = std::min(fastest, ns);
        }
    }
    const bool clearWin = fastestAvx512 <= fastestAvx2 - fastestAvx2 / 10;  // at most 90%
    return clearWin ? SearchLevel::Avx512 : SearchLevel::Avx2;
}

std::uint64_t FindFirstMatchAt(SearchLevel level, const std::uint8_t* begin, std::size_t size,
                               const std::uint8_t* pattern, const char* mask, std::size_t n) {
    switch (level) {
        case SearchLevel::Avx512:
            if (SearchLevelSupported(SearchLevel::Avx512)) {
                return detail::SearchAvx512(begin, size, pattern, mask, n);
            }
            [[fallthrough]];
        case SearchLevel::Avx2:
            if (SearchLevelSupported(SearchLevel::Avx2)) {
                return SearchAvx2(begin, size, pattern, mask, n);
            }
            return SearchSse2(begin, size, pattern, mask, n);
        case SearchLevel::Sse2:
            return SearchSse2(begin, size, pattern, mask, n);
        case SearchLevel::Plain:
            break;
    }
    return SearchPlain(begin, size, pattern, mask, n);
}

std::uint64_t FindFirstMatch(const std::uint8_t* begin, std::size_t size,
                             const std::uint8_t* pattern, const char* mask, std::size_t n) {
    return FindFirstMatchAt(LevelFor(begin, size), begin, size, pattern, mask, n);
}

}  // namespace kestrune::host
