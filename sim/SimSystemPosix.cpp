/*
 * Implements the host's system calls with the dynamic loader, the program headers and the file
 * system. Image segments are collected by a loader callback, then sorted and merged; library
 * failures carry the loader's own message, fetched right after the call that failed.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "SimSystem.h"

namespace sim::os {
namespace {

int CollectMain(dl_phdr_info* info, std::size_t, void* context) {
    auto* out = static_cast<std::vector<Segment>*>(context);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The first object reported is the executable itself. Its segments are mapped in whole
    // pages, and a reader of the image sees those pages: a page's slack holds bytes of the
    // file around the segment, which could repeat a pattern.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0 || ph.p_memsz == 0) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Rounds the start down and the end up. With 4096-byte pages, 0x100 bytes at 0x1234 become
        // 0x1000 to 0x2000.
        out->push_back({start & ~(page - 1), (start + ph.p_memsz + page - 1) & ~(page - 1)});
    }
    // A nonzero result ends dl_iterate_phdr, so later objects are never visited.
    return 1;
}

}  // namespace

std::vector<Segment> MainImageSegments() {
    std::vector<Segment> out;
    dl_iterate_phdr(&CollectMain, &out);
    std::sort(out.begin(), out.end(),
              [](const Segment& a, const Segment& b) { return a.begin < b.begin; });
    std::vector<Segment> merged;
    for (const Segment& s : out) {
        // Rounding can make neighbours touch or share a page; merging them keeps a reader from
        // seeing the same bytes twice.
        if (!merged.empty() && s.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

namespace {
std::string LastError() {
    // dlerror also clears the message, so it can be fetched only once per failure.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}
}  // namespace

kestrune::Expected<void*> OpenLibrary(const std::string& path, bool global) {
    // RTLD_NOW makes an unresolved function fail here and not at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (library == nullptr) return kestrune::Failed(LastError(), path);
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

// Gives back one reference; the object stays loaded while others remain, which IsLoaded can tell.
kestrune::Expected<void> CloseLibrary(void* library) {
    if (dlclose(library) == 0) return {};
    return kestrune::Failed(LastError());
}

bool IsLoaded(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    // RTLD_NOLOAD loads nothing, but a hit still adds a reference, which would keep the object
    // loaded if not returned.
    dlclose(library);
    return true;
}

void SetEnvironment(const char* name, const char* value) {
    // The 1 replaces a value that is already set.
    setenv(name, value, 1);
}

kestrune::Expected<void> ProvideFolder(const std::string& target, const std::string& place) {
    std::error_code ec;
    // Deletes whatever stands at `place`; an old link goes without its target being touched. A
    // failure here shows in the next call, which cannot create a link over something that remains.
    std::filesystem::remove_all(place, ec);
    // A relative `target` is resolved from the folder that holds the link, not from the working
    // directory.
    std::filesystem::create_directory_symlink(target, place, ec);
    if (ec)
        return kestrune::Failed("cannot link " + place + " to " + target + ": " + ec.message(),
                                place);
    return {};
}

}  // namespace sim::os
