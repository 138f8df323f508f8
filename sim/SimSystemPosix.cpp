#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>

#include "SimSystem.h"

namespace sim::os {
namespace {

int CollectMain(dl_phdr_info* info, std::size_t, void* context) {
    auto* out = static_cast<std::vector<Segment>*>(context);
    // The first object reported is the executable itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        out->push_back({begin, begin + ph.p_memsz});
    }
    return 1;
}

}  // namespace

std::vector<Segment> MainImageSegments() {
    std::vector<Segment> out;
    dl_iterate_phdr(&CollectMain, &out);
    std::sort(out.begin(), out.end(),
              [](const Segment& a, const Segment& b) { return a.begin < b.begin; });
    return out;
}

void* OpenLibrary(const std::string& path, bool global, std::string* error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (library == nullptr && error != nullptr) {
        const char* text = dlerror();
        *error = text != nullptr ? text : "unknown error";
    }
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

bool CloseLibrary(void* library, std::string* error) {
    if (dlclose(library) == 0) return true;
    if (error != nullptr) {
        const char* text = dlerror();
        *error = text != nullptr ? text : "unknown error";
    }
    return false;
}

bool IsLoaded(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    dlclose(library);
    return true;
}

void SetEnvironment(const char* name, const char* value) {
    setenv(name, value, 1);
}

}  // namespace sim::os
