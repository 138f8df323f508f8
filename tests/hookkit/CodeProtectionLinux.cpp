// The protections from /proc/self/maps.
#include <cstdint>
#include <fstream>
#include <sstream>

#include "support/hookkit/CodeProtection.h"

namespace kestrune::hookkit::testing {

// Scans the mappings for the one that holds `address` and returns its first three permission
// letters, such as "r-x", or an empty string when none holds it.
std::string Protection(const void* address) {
    const auto at = reinterpret_cast<std::uint64_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;  // "r-xp": the fourth letter is private or shared
        fields >> range >> permissions;
        const std::size_t dash = range.find('-');
        const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The end is exclusive: with the range 1000-2000, address 0x1fff matches and 0x2000 does
        // not.
        if (at >= begin && at < end) return permissions.substr(0, 3);
    }
    return {};
}

}  // namespace kestrune::hookkit::testing
