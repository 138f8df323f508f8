#pragma once
// The instruction-set levels behind FindFirstMatch. FindFirstMatch takes the best one the
// CPU offers; tests and benchmarks name a level to check or time each of them. Every level
// returns exactly what the plain one returns.

#include <cstddef>
#include <cstdint>

namespace kestrune::host {

enum class SearchLevel {
    Plain,   // byte by byte, every candidate in turn
    Sse2,    // 16 candidates at a time (the floor of every x86-64 CPU)
    Avx2,    // 32 candidates at a time
    Avx512,  // 64 candidates at a time (AVX-512BW, with the system keeping ZMM state)
};

// Whether this CPU (and operating system) can run the level.
bool SearchLevelSupported(SearchLevel level);

// The fastest supported level; decided once.
SearchLevel BestSearchLevel();

// FindFirstMatch at the given level, which must be supported.
std::uint64_t FindFirstMatchAt(SearchLevel level, const std::uint8_t* begin, std::size_t size,
                               const std::uint8_t* pattern, const char* mask, std::size_t n);

// The pattern positions whose bytes the SIMD levels look for first: the two exact positions
// whose bytes are rarest in x86-64 code (first the rarest). Both are the same position when
// only one byte is exact; `exact` is false when none is.
struct SearchAnchors {
    bool exact = false;
    std::size_t first = 0;
    std::size_t second = 0;
};
SearchAnchors ChooseSearchAnchors(const std::uint8_t* pattern, const char* mask, std::size_t n);

}  // namespace kestrune::host
