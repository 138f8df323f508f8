#pragma once
// The host process as the module reads it: the main module's image and the exports of the
// modules already loaded in it. Implemented in posix/PosixHostProcess.cpp and
// windows/WindowsHostProcess.cpp (kestrune_platform_host), an object library that only the
// final programs link, so a test links a fake in its place (tests/support/FakeHostProcess).

#include <cstddef>
#include <cstdint>

#include "base/Expected.h"

namespace kestrune::platform {

// A readable stretch [begin, end) of the main module's image.
struct ImageSegment {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

inline constexpr std::size_t kMaxImageSegments = 32;

// The main module (the process's executable) as it lies in memory. `base` and `size` span
// the whole image; `segments` are the parts that can be read, in increasing order. On
// Windows the image is one segment; on Linux each loaded segment is one, and the holes
// between them must never be read.
struct MainModuleImage {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::size_t segmentCount = 0;
    ImageSegment segments[kMaxImageSegments] = {};
};

// One query of the main module's image, or why the system gave none; no caching here.
Expected<MainModuleImage> QueryMainModuleImage();

// The address of `exportName` in a module that is already loaded under `moduleName`
// ("d3d9.dll"), or nullptr. Never loads anything.
void* FindLoadedModuleExport(const char* moduleName, const char* exportName);

}  // namespace kestrune::platform
