#pragma once
// What the two sides of the platform seam answer differently, one column per fact; each
// system's test file (PosixUserAndSystemTest.cpp, WindowsPlatformTest.cpp) fills it in,
// and PlatformTest.cpp checks the seam against it on both.

#include <vector>

namespace kestrune::testing {

struct PlatformFacts {
    char pathSeparator;
    // Spellings of "Resources" with a trailing separator that name the folder itself: both
    // separators on Windows, only '/' on Linux (where '\' is part of a name).
    std::vector<const char*> trailingSeparatorSpellings;
    // Linux closes the device at dlclose; Windows cannot under the loader lock, and keeps
    // the audio libraries loaded instead.
    bool audioDeviceMayCloseAtUnload;
};

extern const PlatformFacts kPlatformFacts;

}  // namespace kestrune::testing
