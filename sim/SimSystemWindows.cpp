/*
 * Answers the simulated host's system requests through Win32: the readable address ranges of the
 * running executable, dynamic libraries, environment variables and a folder copy. Library and
 * folder failures come back as an Expected carrying the system's message, while the image walk
 * returns whatever it gathered before a query failed. A handle from OpenLibrary serves FindSymbol
 * until CloseLibrary gives it back.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdlib>
#include <filesystem>

#include "SimSystem.h"

namespace sim::os {
namespace {

// Reads the thread's last error, so call it straight after the failing call, before another system
// call can replace the code.
std::string LastError() {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   GetLastError(), 0, text, sizeof text, nullptr);
    return text[0] != '\0' ? text : "unknown error";
}

bool Readable(DWORD protect) {
    // PAGE_GUARD is a modifier on top of a base protection: PAGE_READWRITE | PAGE_GUARD would pass
    // the test below, yet reading such a page raises an exception.
    if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

}  // namespace

std::vector<Segment> MainImageSegments() {
    std::vector<Segment> out;
    MODULEINFO info{};
    if (K32GetModuleInformation(GetCurrentProcess(), GetModuleHandleW(nullptr), &info,
                                sizeof info) == 0) {
        return out;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    const std::uintptr_t end = base + info.SizeOfImage;
    // The image is one mapping, but a reader must still pass over pages it cannot read.
    for (std::uintptr_t at = base; at < end;) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
        const auto regionEnd = std::min<std::uintptr_t>(
            reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize, end);
        if (region.State == MEM_COMMIT && Readable(region.Protect)) {
            // Regions split wherever the protection changes, so touching ones are joined: readable
            // 0x1000-0x3000 and 0x3000-0x4000 become one segment, 0x1000-0x4000.
            if (!out.empty() && out.back().end == at) {
                out.back().end = regionEnd;
            } else {
                out.push_back({at, regionEnd});
            }
        }
        at = regionEnd;
    }
    return out;
}

// The flag changes nothing here. Each success adds a reference to the library, which one
// CloseLibrary releases.
kestrune::Expected<void*> OpenLibrary(const std::string& path, bool) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) return kestrune::Failed(LastError(), path);
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

kestrune::Expected<void> CloseLibrary(void* library) {
    if (FreeLibrary(static_cast<HMODULE>(library)) != 0) return {};
    return kestrune::Failed(LastError());
}

// GetModuleHandleA neither loads the library nor adds a reference, so no CloseLibrary is owed.
bool IsLoaded(const std::string& path) {
    return GetModuleHandleA(path.c_str()) != nullptr;
}

void SetEnvironment(const char* name, const char* value) {
    // Both the process environment and the C runtime's copy, which SDL reads.
    SetEnvironmentVariableA(name, value);
    _putenv_s(name, value);
}

kestrune::Expected<void> ProvideFolder(const std::string& target, const std::string& place) {
    // Symbolic links need a privilege that a user rarely has here: copy the songs.
    std::error_code ec;
    // Cleared first because a plain recursive copy reports an error for a file that already
    // exists.
    std::filesystem::remove_all(place, ec);
    std::filesystem::copy(target, place, std::filesystem::copy_options::recursive, ec);
    if (ec)
        return kestrune::Failed("cannot copy " + target + " to " + place + ": " + ec.message(),
                                place);
    return {};
}

}  // namespace sim::os
