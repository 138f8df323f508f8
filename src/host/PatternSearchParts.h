#pragma once
// Inside the pattern search: the parts every level shares. Each translation unit gets its
// own copies (internal linkage), so the AVX-512 unit, compiled for AVX-512, never lends
// its code to a caller on a CPU without it.

#include <cstddef>
#include <cstdint>

#include "host/PatternSearch.h"
#include "host/PatternSearchLevels.h"

namespace kestrune::host::detail {
namespace {

// The match test: mask order, rejected at the first unequal byte.
inline bool MatchesAt(const std::uint8_t* candidate, const std::uint8_t* pattern, const char* mask,
                      std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] != '?' && candidate[i] != pattern[i]) return false;
    }
    return true;
}

// Candidates [from, candidateCount) in turn.
inline std::uint64_t PlainFrom(const std::uint8_t* begin, std::size_t from,
                               std::size_t candidateCount, const std::uint8_t* pattern,
                               const char* mask, std::size_t n) {
    for (std::size_t offset = from; offset < candidateCount; ++offset) {
        if (MatchesAt(begin + offset, pattern, mask, n)) return offset;
    }
    return kNoMatch;
}

// Tries the candidates p + bit for each set bit of `hits`, lowest first.
inline std::uint64_t VerifyHits(std::uint64_t hits, std::size_t p, const std::uint8_t* begin,
                                const std::uint8_t* pattern, const char* mask, std::size_t n) {
    while (hits != 0) {
        const std::size_t offset = p + static_cast<std::size_t>(__builtin_ctzll(hits));
        if (MatchesAt(begin + offset, pattern, mask, n)) return offset;
        hits &= hits - 1;
    }
    return kNoMatch;
}

// The hardware prefetcher stops at each 4 KiB page boundary and starts again only after
// misses in the next page; asking for the line one page ahead keeps the memory busy.
// Measured over 256 MiB of code: about a quarter faster than without, on one core.
// A prefetch is a hint that never faults, and it is only issued inside the candidates'
// bytes anyway.
inline constexpr std::size_t kPrefetchDistance = 4096;

inline void PrefetchAhead(const std::uint8_t* stream, std::size_t p, std::size_t count) {
    if (count - p > kPrefetchDistance) __builtin_prefetch(stream + p + kPrefetchDistance, 0, 3);
}

// The search set-up every SIMD level shares: candidate p's anchor bytes are first[p] and
// second[p], which must equal firstByte and secondByte. `ready` is false when the answer is
// known without a search (`answer` then holds it).
struct Prepared {
    bool ready = false;
    std::uint64_t answer = kNoMatch;
    std::size_t candidateCount = 0;
    const std::uint8_t* first = nullptr;
    const std::uint8_t* second = nullptr;
    char firstByte = 0;
    char secondByte = 0;
};

inline Prepared Prepare(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                        const char* mask, std::size_t n) {
    Prepared prepared;
    if (n > size) return prepared;  // no candidate at all
    const SearchAnchors anchors = ChooseSearchAnchors(pattern, mask, n);
    if (!anchors.exact) {
        prepared.answer = 0;  // nothing is compared: the first candidate matches
        return prepared;
    }
    prepared.candidateCount = size - n + 1;
    prepared.first = begin + anchors.first;
    prepared.second = begin + anchors.second;
    prepared.firstByte = static_cast<char>(pattern[anchors.first]);
    prepared.secondByte = static_cast<char>(pattern[anchors.second]);
    prepared.ready = true;
    return prepared;
}

}  // namespace

// The AVX-512BW level (PatternSearchAvx512.cpp, the one unit built with -mavx512bw). Call
// it only where SearchLevelSupported(SearchLevel::Avx512) holds.
std::uint64_t SearchAvx512(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                           const char* mask, std::size_t n);

}  // namespace kestrune::host::detail
