// The host-process group of the seam on Linux: the main executable's loaded segments as the
// main module's image, and exports of already loaded shared objects found by file name or
// soname (a loader stand-in named "d3d9.dll").

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/HostProcess.h"

namespace kestrune::platform {

namespace {

std::uint64_t PageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

struct ImageQuery {
    MainModuleImage image;
    std::uint64_t lowest = UINT64_MAX;
    std::uint64_t highest = 0;
};

// dl_iterate_phdr reports the executable first; only that object is looked at.
int CollectMainImage(dl_phdr_info* info, std::size_t, void* context) {
    auto& query = *static_cast<ImageQuery*>(context);
    const std::uint64_t page = PageSize();
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || header.p_memsz == 0) continue;
        // The mapping covers whole pages: from the page holding the first byte to the end of
        // the page holding the last.
        const std::uint64_t start = info->dlpi_addr + header.p_vaddr;
        const std::uint64_t begin = start & ~(page - 1);
        const std::uint64_t end = (start + header.p_memsz + page - 1) & ~(page - 1);
        if (begin < query.lowest) query.lowest = begin;
        if (end > query.highest) query.highest = end;
        if ((header.p_flags & PF_R) == 0) continue;

        // Segments come in increasing order; one that shares a page with the one before
        // extends it.
        MainModuleImage& image = query.image;
        if (image.segmentCount > 0 && begin <= image.segments[image.segmentCount - 1].end) {
            ImageSegment& last = image.segments[image.segmentCount - 1];
            if (end > last.end) last.end = end;
        } else if (image.segmentCount < kMaxImageSegments) {
            image.segments[image.segmentCount++] = ImageSegment{begin, end};
        }
    }
    return 1;  // stop after the executable
}

struct ModuleSearch {
    const char* moduleName = nullptr;
    char path[4096] = {};
    bool found = false;
};

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The object's DT_SONAME, or nullptr. The dynamic loader has relocated the string table's
// address in place on this system; a value below the load address is taken as unrelocated.
const char* SoName(const dl_phdr_info* info) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_DYNAMIC) continue;
        const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
        std::uint64_t strtab = 0;
        std::uint64_t soname = UINT64_MAX;
        for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB) strtab = entry->d_un.d_ptr;
            if (entry->d_tag == DT_SONAME) soname = entry->d_un.d_val;
        }
        if (strtab == 0 || soname == UINT64_MAX) return nullptr;
        if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
        return reinterpret_cast<const char*>(strtab + soname);
    }
    return nullptr;
}

int FindModule(dl_phdr_info* info, std::size_t, void* context) {
    auto& search = *static_cast<ModuleSearch*>(context);
    const char* path = info->dlpi_name;
    if (path == nullptr || path[0] == '\0') return 0;  // the executable or the vDSO
    const char* soname = SoName(info);
    const bool named = std::strcmp(BaseName(path), search.moduleName) == 0 ||
                       (soname != nullptr && std::strcmp(soname, search.moduleName) == 0);
    if (!named || std::strlen(path) >= sizeof search.path) return 0;
    std::memcpy(search.path, path, std::strlen(path) + 1);
    search.found = true;
    return 1;
}

}  // namespace

Expected<MainModuleImage> QueryMainModuleImage() {
    ImageQuery query;
    dl_iterate_phdr(CollectMainImage, &query);
    if (query.highest <= query.lowest || query.highest - query.lowest > UINT32_MAX) {
        return Unexpected(
            Error{"the loader listed no segments of it, or more than 4 GiB", "the main program"});
    }
    query.image.base = query.lowest;
    query.image.size = static_cast<std::uint32_t>(query.highest - query.lowest);
    return query.image;
}

void* FindLoadedModuleExport(const char* moduleName, const char* exportName) {
    // The search only notes the path: dlopen is not called while dl_iterate_phdr holds the
    // loader's lock.
    ModuleSearch search;
    search.moduleName = moduleName;
    dl_iterate_phdr(FindModule, &search);
    if (!search.found) return nullptr;

    void* handle = dlopen(search.path, RTLD_NOLOAD | RTLD_NOW);
    if (handle == nullptr) return nullptr;
    void* symbol = dlsym(handle, exportName);
    dlclose(handle);  // only drops the reference NOLOAD added; the object stays loaded
    return symbol;
}

}  // namespace kestrune::platform
