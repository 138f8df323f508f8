#pragma once
// Checks the host image against the module's signatures: each must stand exactly once in
// the executable's readable segments, at the function it is meant to find (the world
// store twice where the image holds a decoy below it).

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SignatureCheck {
    std::string name;
    std::vector<std::uint8_t> pattern;  // built at run time: a copy in the image would match
    std::string mask;
    const void* expected = nullptr;
    // A copy placed lower in the image on purpose, which the module must pass over; null
    // where there is none.
    const void* decoy = nullptr;
    std::vector<std::uintptr_t> matches;
};

std::vector<SignatureCheck> ScanHostImage();

// Prints one line per signature; false when one is missing, doubled or misplaced.
bool ReportImageCheck(const std::vector<SignatureCheck>& checks);

// Whether the host function still begins with its signature's bytes (false once patched).
bool EntryIsOriginal(const SignatureCheck& check, const void* entry);

}  // namespace sim
