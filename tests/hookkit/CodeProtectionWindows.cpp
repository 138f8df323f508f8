// The protections from VirtualQuery.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "support/hookkit/CodeProtection.h"

namespace kestrune::hookkit::testing {

std::string Protection(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) != sizeof region) return {};
    if (region.State != MEM_COMMIT) return {};
    // Guard and cache modifiers do not change what can be done with the page.
    switch (region.Protect & 0xFFu) {
        case PAGE_NOACCESS:
            return "---";
        case PAGE_READONLY:
            return "r--";
        case PAGE_READWRITE:
            return "rw-";
        case PAGE_WRITECOPY:
            return "rw-";
        case PAGE_EXECUTE:
            return "--x";
        case PAGE_EXECUTE_READ:
            return "r-x";
        case PAGE_EXECUTE_READWRITE:
            return "rwx";
        case PAGE_EXECUTE_WRITECOPY:
            return "rwx";
        default:
            return "?";
    }
}

}  // namespace kestrune::hookkit::testing
