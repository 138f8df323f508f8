// The decode path on any bytes: every container and codec the first bytes pick, with the
// chunk limit small enough that a long decode meets it. Whatever the input, the decode
// ends, refuses with a cause or gives samples within the limit in whole frames of the
// device's format, and frees what it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "music/SongDecode.h"

namespace {

constexpr kestrune::music::DeviceFormat kDevice{44100, 1, 2, 0x8010};
constexpr std::uint64_t kLimit = std::uint64_t{8} << 20;  // 95 s of the device's format

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::music;
    const kestrune::Expected<SongSamples, DecodeError> decoded =
        DecodeSongBytes(data, size, DecodeLimits{kDevice, kLimit});
    if (!decoded) return 0;
    if (decoded->Bytes() == 0 || decoded->Bytes() > kLimit || decoded->Bytes() % 2 != 0) {
        std::abort();
    }
    return 0;
}
