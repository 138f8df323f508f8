#pragma once
// What the simulated host needs from the operating system, in one place: loading shared
// objects the way a loader does, and the main executable's readable segments.

#include <cstdint>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace sim::os {

struct Segment {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// The readable loaded segments of the process's executable, in address order.
std::vector<Segment> MainImageSegments();

// `global`: the object's symbols serve later loads (a mod loader's d3d9.dll stand-in). An
// error's cause is the system's own text.
kestrune::Expected<void*> OpenLibrary(const std::string& path, bool global);
void* FindSymbol(void* library, const char* name);
kestrune::Expected<void> CloseLibrary(void* library);
// Whether an object of that name (file name or soname) is still loaded.
bool IsLoaded(const std::string& path);

void SetEnvironment(const char* name, const char* value);

// Makes `place` show the folder `target`: a symbolic link where the system has them for
// everyone, else a copy.
kestrune::Expected<void> ProvideFolder(const std::string& target, const std::string& place);

}  // namespace sim::os
