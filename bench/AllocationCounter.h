#pragma once
// Counts every allocation the process makes (operator new in all its forms, and malloc,
// calloc, realloc and aligned allocations underneath SDL and the C library), so a
// benchmark can show that a path allocates nothing. Link AllocationCounter.cpp into the
// benchmark executable; the replacements take effect for the whole process.

#include <cstdint>

namespace kestrune::bench {

// Allocations since the process started, on every thread.
std::uint64_t AllocationCount();

}  // namespace kestrune::bench
