#include "hookkit/FakeCodeMemory.h"

#include <cstring>

#include "platform/Platform.h"

extern "C" std::uint8_t fakeCodeArea[];

namespace kestrune::hookkit::testing {
namespace {

// A fake page is 512 bytes: a work hook's block (a page of data, a page of code) fits.
constexpr std::size_t kPageBytes = 512;
constexpr std::size_t kBlockBytes = 2 * kPageBytes;
constexpr std::size_t kBlockCount = 8;  // as FakeCodeMemoryFixtures.S reserves
bool gBlockUsed[kBlockCount] = {};
FakeCodeMemory gControls;

}  // namespace

void ResetFakeCodeMemory() {
    gControls = FakeCodeMemory{};
    for (bool& used : gBlockUsed) used = false;
}

FakeCodeMemory& FakeCodeMemoryControls() {
    return gControls;
}

}  // namespace kestrune::hookkit::testing

namespace kestrune::platform {

using hookkit::testing::gBlockUsed;
using hookkit::testing::gControls;
using hookkit::testing::kBlockBytes;
using hookkit::testing::kBlockCount;
using hookkit::testing::kPageBytes;

void* AllocateCodeNear(std::uint64_t, std::size_t size) {
    if (gControls.allocationFails || size > kBlockBytes) return nullptr;
    for (std::size_t i = 0; i < kBlockCount; ++i) {
        if (gBlockUsed[i]) continue;
        gBlockUsed[i] = true;
        ++gControls.allocations;
        std::memset(fakeCodeArea + i * kBlockBytes, 0, kBlockBytes);
        return fakeCodeArea + i * kBlockBytes;
    }
    return nullptr;
}

bool FreeCode(void* block, std::size_t) {
    const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(block) - fakeCodeArea);
    gBlockUsed[offset / kBlockBytes] = false;
    ++gControls.frees;
    return true;
}

std::size_t CodePageSize() {
    return kPageBytes;
}

bool ProtectReadWrite(void*, std::size_t) {
    return true;  // the area is writable and executable throughout
}

bool DescribeCodeFrame(std::uint64_t, std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t,
                       std::uint32_t) {
    return true;
}

bool WriteCode(void* address, const void* bytes, std::size_t size) {
    ++gControls.writes;
    if (gControls.failingWrite != 0 && --gControls.failingWrite == 0) return false;
    std::memcpy(address, bytes, size);
    return true;
}

std::size_t ReadableCodeBytes(std::uint64_t, std::size_t size) {
    if (gControls.readableLimit != 0 && gControls.readableLimit < size) {
        return gControls.readableLimit;
    }
    return size;
}

}  // namespace kestrune::platform
