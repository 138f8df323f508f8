// The host-process group of the seam on Windows: the main module's image as the loader
// mapped it, and exports of modules that are already loaded.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: psapi.h relies on its types.
#include <psapi.h>

#include <cstdint>

#include "platform/HostProcess.h"

namespace kestrune::platform {

Expected<MainModuleImage> QueryMainModuleImage() {
    MainModuleImage image;
    HMODULE mainModule = GetModuleHandleW(nullptr);
    if (mainModule == nullptr) {
        return Unexpected(Error{"the system names no main module", "the main program"});
    }
    MODULEINFO info{};
    if (!K32GetModuleInformation(GetCurrentProcess(), mainModule, &info, sizeof info) ||
        info.lpBaseOfDll == nullptr || info.SizeOfImage == 0) {
        return Unexpected(Error{"the system told nothing of its image", "the main program"});
    }
    // The loader maps the whole image, headers and sections, as one readable view.
    image.base = reinterpret_cast<std::uint64_t>(info.lpBaseOfDll);
    image.size = info.SizeOfImage;
    image.segmentCount = 1;
    image.segments[0] = ImageSegment{image.base, image.base + info.SizeOfImage};
    return image;
}

void* FindLoadedModuleExport(const char* moduleName, const char* exportName) {
    // A null module name would make GetModuleHandleA answer with the main module.
    if (moduleName == nullptr || exportName == nullptr) return nullptr;
    HMODULE module = GetModuleHandleA(moduleName);  // takes no reference, loads nothing
    if (module == nullptr) return nullptr;
    const FARPROC address = GetProcAddress(module, exportName);
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace kestrune::platform
