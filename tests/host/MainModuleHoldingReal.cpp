// With the real host process, the program's image is what it is: the range must lie in it.
#include <cstdint>

#include "platform/HostProcess.h"
#include "support/host/MainModuleHolding.h"

namespace kestrune::testing {

bool MainModuleHolding(const void* begin, const void* end) {
    const Expected<platform::MainModuleImage> queried = platform::QueryMainModuleImage();
    if (!queried) return false;
    const platform::MainModuleImage& image = *queried;
    const auto first = reinterpret_cast<std::uint64_t>(begin);
    const auto last = reinterpret_cast<std::uint64_t>(end);
    for (std::size_t i = 0; i < image.segmentCount; ++i) {
        if (first >= image.segments[i].begin && last <= image.segments[i].end) return true;
    }
    return false;
}

}  // namespace kestrune::testing
