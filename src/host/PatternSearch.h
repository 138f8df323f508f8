#pragma once
// The byte search under every signature scan, over one readable range. Kept apart so that
// its inside can change (a faster candidate search) without touching the scan rules.

#include <cstddef>
#include <cstdint>

namespace kestrune::host {

// A sentinel rather than an Expected: the search loops hand it out of their innermost loop,
// and the scans compare one integer per readable run; no error needs naming there.
inline constexpr std::uint64_t kNoMatch = UINT64_MAX;

// The offset of the first candidate in [0, size - n] at which the pattern matches, or
// kNoMatch. Mask character i == '?' leaves byte i uncompared; any other character requires
// begin[offset + i] == pattern[i]. Candidates are tried in increasing order; each is
// rejected at its first unequal byte, and no byte outside [begin, begin + size) is read.
std::uint64_t FindFirstMatch(const std::uint8_t* begin, std::size_t size,
                             const std::uint8_t* pattern, const char* mask, std::size_t n);

}  // namespace kestrune::host
