#pragma once
// A stand-in for the code-memory primitives of the platform seam, so that the kit's policy
// above them (placement, writes, the readable walk) takes paths the real system cannot be
// made to take. It is a small address space of 512-byte pages over a writable, executable
// area of this program (FakeCodeMemoryFixtures.S): sixteen free pages, then three
// committed read-execute pages that hold the fixtures. Each page has a state and a
// protection; the controls below make maps and protection changes fail on demand.

#include <cstddef>
#include <cstdint>

#include "platform/CodeMemory.h"

namespace kestrune::hookkit::testing {

inline constexpr std::size_t kFakePageSize = 512;

struct FakeCodeMemory {
    bool mapFails = false;           // every MapAt fails: the system has nothing to give
    int placesTaken = 0;             // the next n MapAt calls find their place just taken
    int failingProtect = 0;          // the n-th Protect from now fails (1-based); 0: none
    std::uint64_t refusingPage = 0;  // Protect fails on the fake page holding this address
    // What the kit did.
    int mapCalls = 0;
    int maps = 0;
    int unmaps = 0;
    int protects = 0;
    int flushes = 0;
    std::uint64_t lastTaken = 0;  // the place the last "other thread" took
    std::uint64_t flushedAddress = 0;
    std::uint64_t flushedSize = 0;
};

// Resets the controls, the counters and the address space (every page of the area free,
// the fixture pages committed read-execute).
void ResetFakeCodeMemory();
FakeCodeMemory& FakeCodeMemoryControls();

// The first and the end of the area where blocks can be mapped.
std::uint64_t FakeAreaBegin();
std::uint64_t FakeAreaEnd();

// Sets the state and protection of the fake pages that hold [address, address + size),
// as another part of the program would; each becomes a mapping of its own.
void SetFakePages(std::uint64_t address, std::size_t size, platform::RegionState state,
                  platform::PageProtection protection);

// The protection the fake reports for the page that holds `address`.
platform::PageProtection FakeProtection(std::uint64_t address);
platform::RegionState FakeState(std::uint64_t address);

}  // namespace kestrune::hookkit::testing

extern "C" {
// Fixtures in the writable, executable area (Windows x64 convention).
extern std::uint8_t FakeFixtureAdd[];       // lea eax, [rcx+rdx]; add eax, 1; ret
extern std::uint8_t FakeFixtureConstant[];  // mov eax, 0x12345678; ret
}
