// A mod loader stand-in loaded under the name "d3d9.dll": its export hands out an API table
// whose scan entry answers a fixed address and whose entries count their calls.

#include <cstdint>

#include "host/HostAbi.h"

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int prepareCalls = 0;
int scanCalls = 0;

KESTRUNE_HOST_ABI std::uint64_t Scan(const std::uint8_t*, const char*) {
    ++scanCalls;
    return 0x140ABC000;
}

KESTRUNE_HOST_ABI void Prepare(std::uint64_t, std::uint64_t) {
    ++prepareCalls;
}

void* table[12] = {nullptr, reinterpret_cast<void*>(&Scan),
                   nullptr, nullptr,
                   nullptr, nullptr,
                   nullptr, nullptr,
                   nullptr, nullptr,
                   nullptr, reinterpret_cast<void*>(&Prepare)};

}  // namespace

STAND_IN_EXPORT KESTRUNE_HOST_ABI const void* CommonLoader_GetAPIPointer() {
    return table;
}

STAND_IN_EXPORT int StandInPrepareCalls() {
    return prepareCalls;
}
STAND_IN_EXPORT int StandInScanCalls() {
    return scanCalls;
}
