#pragma once
// The stand-in loader's view of the process: the main executable's readable memory.

#include <cstdint>

namespace loader {

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Fills at most `capacity` ranges in address order; returns how many.
int MainImageRanges(Range* out, int capacity);

}  // namespace loader
