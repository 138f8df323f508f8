#pragma once
// Memory for decoded samples, straight from the system: a block reserves address space for
// the most a song may take, and only the pages written to are backed. Releasing pages (a
// trimmed tail, a refused song) gives them back to the system at once, which a heap would
// keep for its own later use.

#include <cstddef>

namespace kestrune::platform {

// The system's page size, a multiple of which every call below takes.
std::size_t SamplePageBytes();

// Reserves `bytes` of address space, none of it usable yet; nullptr when refused.
void* ReserveSampleMemory(std::size_t bytes);

// Makes [offset, offset + bytes) of a reserved block readable and writable (zeroed).
bool CommitSampleMemory(void* block, std::size_t offset, std::size_t bytes);

// Gives [offset, offset + bytes) back to the system; the range stays reserved.
void DecommitSampleMemory(void* block, std::size_t offset, std::size_t bytes);

// Gives a whole block of `reservedBytes` back.
void ReleaseSampleMemory(void* block, std::size_t reservedBytes);

}  // namespace kestrune::platform
