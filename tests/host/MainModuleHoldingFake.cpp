// With the fake host process, the range is the image.
#include <cstdint>

#include "support/FakeHostProcess.h"
#include "support/host/MainModuleHolding.h"

namespace kestrune::testing {

bool MainModuleHolding(const void* begin, const void* end) {
    fake::ResetHostProcess();
    fake::SetMainModuleImage(begin,
                             static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) -
                                                      static_cast<const std::uint8_t*>(begin)));
    return true;
}

}  // namespace kestrune::testing
