#pragma once
// A stand-in for the code-memory group of the platform seam, for the failure paths the
// real one cannot be made to take: blocks come from a fixed writable, executable area of
// this program (FakeCodeMemoryFixtures.S), and allocation, writes and readable bytes obey
// the controls below.

#include <cstddef>
#include <cstdint>

namespace kestrune::hookkit::testing {

struct FakeCodeMemory {
    bool allocationFails = false;
    int failingWrite = 0;           // the n-th WriteCode from now fails (1-based); 0: none
    std::size_t readableLimit = 0;  // ReadableCodeBytes reports at most this many; 0: no cut
    int writes = 0;
    int allocations = 0;
    int frees = 0;
};

// Resets the controls and the counters.
void ResetFakeCodeMemory();
FakeCodeMemory& FakeCodeMemoryControls();

}  // namespace kestrune::hookkit::testing

extern "C" {
// Fixtures in the writable, executable area (Windows x64 convention).
extern std::uint8_t FakeFixtureAdd[];       // lea eax, [rcx+rdx]; add eax, 1; ret
extern std::uint8_t FakeFixtureConstant[];  // mov eax, 0x12345678; ret
}
