#pragma once
// The instruction-set levels behind FindFirstMatch. FindFirstMatch takes the widest level
// below AVX-512 that the CPU offers, and AVX-512 only where it is measured faster on this
// machine; tests and benchmarks name a level to check or time each of them. Every level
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

// The level FindFirstMatch uses. Where the CPU runs AVX-512 it is decided once, at the first
// search over a range of at least kLevelTimingBytes (until then, and on every other CPU, it
// is AVX2, or SSE2 without AVX2).
SearchLevel BestSearchLevel();

// AVX-512 is faster than AVX2 on some CPUs and slower on others (a lower clock while it
// runs, a narrower path to the cache): it is timed, never assumed. Both levels search the
// same window of the host's image, one pass each in turn, so the page faults and clock
// changes of the first passes touch both; each level's fastest pass counts.
inline constexpr std::size_t kLevelTimingBytes = std::size_t{256} * 1024;
inline constexpr int kLevelTimingRounds = 4;

// Times one pass of a level over the window, in nanoseconds.
struct LevelTimer {
    std::uint64_t (*passNs)(SearchLevel level, void* context);
    void* context;
};

// AVX-512 when the CPU runs it and its fastest pass takes at most 90% of AVX2's (a clear
// win: on some CPUs AVX-512 lowers the core's clock for a while after it runs, so a draw
// keeps AVX2); else AVX2 when the CPU has it, else SSE2. Passes alternate AVX2, AVX-512, AVX-512,
// AVX2, ... over kLevelTimingRounds rounds; nothing is timed on a CPU without AVX-512.
SearchLevel ChooseSearchLevel(bool avx2, bool avx512, LevelTimer timer);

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
