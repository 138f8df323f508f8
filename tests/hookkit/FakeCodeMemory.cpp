/*
 * Plays the part of the system's memory calls for the hook kit's tests, on a fixed area inside
 * this program. A table holds the state, protection and mapping of each page; the platform
 * functions at the end answer from it and change it, while the real protections stay as they are.
 * Tests force failures through the shared controls and read the counters there afterwards.
 * ResetFakeCodeMemory has to run before each test, because an untouched table shows even the
 * program's own pages as free.
 */
#include "support/hookkit/FakeCodeMemory.h"

#include <cstring>

extern "C" std::uint8_t fakeCodeArea[];
extern "C" std::uint8_t fakeCodeEnd[];

namespace kestrune::hookkit::testing {
namespace {

using platform::MemoryRegion;
using platform::PageProtection;
using platform::RegionState;

constexpr std::size_t kAreaPages = 16;  // as FakeCodeMemoryFixtures.S reserves
// Bounds the table, not the area: PageCount() must not exceed it, since Inside() checks addresses
// against the area alone.
constexpr std::size_t kMaxPages = 32;

struct FakePage {
    RegionState state = RegionState::Free;
    PageProtection protection;
    std::size_t mapping = 0;  // the first page of the mapping it belongs to
};

FakePage pages[kMaxPages];
FakeCodeMemory controls;

std::uint64_t Begin() {
    return reinterpret_cast<std::uint64_t>(fakeCodeArea);
}

std::size_t PageCount() {
    return static_cast<std::size_t>(fakeCodeEnd - fakeCodeArea) / kFakePageSize;
}

bool Inside(std::uint64_t address) {
    return address >= Begin() && address < Begin() + PageCount() * kFakePageSize;
}

std::size_t IndexOf(std::uint64_t address) {
    return static_cast<std::size_t>(address - Begin()) / kFakePageSize;
}

std::uint64_t AddressOf(std::size_t index) {
    return Begin() + index * kFakePageSize;
}

// Pages [first, first + count) of the fake, when all of them lie in it.
bool PageRange(std::uint64_t address, std::uint64_t size, std::size_t& first, std::size_t& count) {
    // Size 0 is ruled out first, as address + size - 1 would then name the byte before the range.
    // Checking both ends is enough because the area has no gaps.
    if (size == 0 || !Inside(address) || !Inside(address + size - 1)) return false;
    first = IndexOf(address);
    // Counted from the last byte, not from the size: 8 bytes starting 4 before a page boundary
    // touch 2 pages.
    count = IndexOf(address + size - 1) - first + 1;
    return true;
}

// Neighbouring pages are one region when the system would report them as one: free
// pages, or pages of one mapping with one protection.
bool SameRegion(const FakePage& a, const FakePage& b) {
    if (a.state != b.state) return false;
    // The mapping is ignored here because SetFakePages gives even free pages their own index as
    // mapping.
    if (a.state == RegionState::Free) return true;
    return a.mapping == b.mapping && a.protection == b.protection;
}

}  // namespace

void ResetFakeCodeMemory() {
    controls = FakeCodeMemory{};
    for (std::size_t i = 0; i < kMaxPages; ++i) {
        pages[i] = FakePage{};
        if (i >= kAreaPages) {
            pages[i].state = RegionState::Committed;
            pages[i].protection = platform::kPageReadExecute;
            pages[i].mapping = kAreaPages;  // the program's image: one mapping
        }
    }
}

FakeCodeMemory& FakeCodeMemoryControls() {
    return controls;
}

std::uint64_t FakeAreaBegin() {
    return Begin();
}

std::uint64_t FakeAreaEnd() {
    // The end of the mappable pages only; the fixture pages start here.
    return AddressOf(kAreaPages);
}

void SetFakePages(std::uint64_t address, std::size_t size, RegionState state,
                  PageProtection protection) {
    std::size_t first = 0;
    std::size_t count = 0;
    if (!PageRange(address, size, first, count)) return;
    for (std::size_t i = first; i < first + count; ++i) {
        pages[i].state = state;
        pages[i].protection = state == RegionState::Committed ? protection : PageProtection{};
        // Each page becomes a mapping of its own, so changing one page of a block splits it and
        // Unmap then refuses the whole block.
        pages[i].mapping = i;
    }
}

PageProtection FakeProtection(std::uint64_t address) {
    return Inside(address) ? pages[IndexOf(address)].protection : PageProtection{};
}

RegionState FakeState(std::uint64_t address) {
    // Outside the area the answer is Reserved, so such an address never looks free.
    return Inside(address) ? pages[IndexOf(address)].state : RegionState::Reserved;
}

}  // namespace kestrune::hookkit::testing

namespace kestrune::platform {

using hookkit::testing::controls;
using hookkit::testing::kFakePageSize;
using hookkit::testing::pages;

AddressSpace QueryAddressSpace() {
    using namespace hookkit::testing;
    return {kFakePageSize, kFakePageSize, Begin(), AddressOf(PageCount())};
}

// Reports whole regions, so the first may begin below `from` and the last may end beyond `to`.
// With pages 0 to 15 free and `from` in page 8, the first region starts at page 0. A callback that
// stops the walk still yields true.
bool QueryRegions(std::uint64_t from, std::uint64_t to, RegionFn onRegion, void* context) {
    using namespace hookkit::testing;
    if (!Inside(from)) return false;  // the fake knows nothing outside its area
    std::size_t first = IndexOf(from);
    while (first > 0 && SameRegion(pages[first - 1], pages[first])) --first;
    while (first < PageCount() && AddressOf(first) < to) {
        std::size_t end = first + 1;
        while (end < PageCount() && SameRegion(pages[end], pages[first])) ++end;
        MemoryRegion region;
        region.base = AddressOf(first);
        region.size = (end - first) * kFakePageSize;
        region.state = pages[first].state;
        region.protection = pages[first].protection;
        if (!onRegion(context, region)) return true;
        first = end;
    }
    return true;
}

bool MapAt(std::uint64_t address, std::uint64_t size, PageProtection protection) {
    using namespace hookkit::testing;
    // Counts refused attempts too; `maps` counts successes.
    ++controls.mapCalls;
    std::size_t first = 0;
    std::size_t count = 0;
    if (controls.mapFails || address % kFakePageSize != 0 ||
        !PageRange(address, size, first, count)) {
        return false;
    }
    for (std::size_t i = first; i < first + count; ++i) {
        if (pages[i].state != RegionState::Free) return false;
    }
    // Comes after the check for free pages, so only a place that could have been mapped is used
    // up. With placesTaken at 2, two such calls fail and the third goes through.
    if (controls.placesTaken > 0) {
        // Another thread mapped the place since the kit saw it free.
        --controls.placesTaken;
        SetFakePages(address, size, RegionState::Committed, kPageReadWrite);
        controls.lastTaken = address;
        return false;
    }
    for (std::size_t i = first; i < first + count; ++i) {
        pages[i] = FakePage{RegionState::Committed, protection, first};
    }
    // A new mapping must read as zeros, but the area still holds what an earlier block left there.
    std::memset(reinterpret_cast<void*>(address), 0, count * kFakePageSize);
    ++controls.maps;
    return true;
}

bool Unmap(std::uint64_t address, std::uint64_t size) {
    using namespace hookkit::testing;
    std::size_t first = 0;
    std::size_t count = 0;
    if (!PageRange(address, size, first, count)) return false;
    // Only a whole mapping, as it was made.
    if (pages[first].state == RegionState::Free || pages[first].mapping != first) return false;
    // Refuses a range that stops short of the mapping's end; the loop below refuses one that runs
    // past it.
    if (first + count < PageCount() && pages[first + count].state != RegionState::Free &&
        pages[first + count].mapping == first) {
        return false;
    }
    for (std::size_t i = first; i < first + count; ++i) {
        if (pages[i].mapping != first || pages[i].state == RegionState::Free) return false;
    }
    for (std::size_t i = first; i < first + count; ++i) pages[i] = FakePage{};
    ++controls.unmaps;
    return true;
}

std::optional<PageProtection> Protect(std::uint64_t address, std::uint64_t size,
                                      PageProtection protection) {
    using namespace hookkit::testing;
    ++controls.protects;
    // Counts down to a single failure: set to 2, the first call lowers it to 1 and goes on, the
    // second reaches 0 and fails, and later calls are unaffected.
    if (controls.failingProtect != 0 && --controls.failingProtect == 0) return std::nullopt;
    std::size_t first = 0;
    std::size_t count = 0;
    if (!PageRange(address, size, first, count)) return std::nullopt;
    // Unlike failingProtect, this stays in force for every call that covers the page.
    if (controls.refusingPage != 0 && Inside(controls.refusingPage)) {
        const std::size_t refusing = IndexOf(controls.refusingPage);
        if (refusing >= first && refusing < first + count) return std::nullopt;
    }
    // Every page is checked before one is changed, so a refusal leaves all protections as they
    // were.
    for (std::size_t i = first; i < first + count; ++i) {
        if (pages[i].state != RegionState::Committed) return std::nullopt;
    }
    // Only the first page's old protection is returned, so a caller that must restore differing
    // pages has to change them separately.
    const PageProtection old = pages[first].protection;
    for (std::size_t i = first; i < first + count; ++i) pages[i].protection = protection;
    return old;
}

void FlushCode(std::uint64_t address, std::uint64_t size) {
    ++controls.flushes;
    // Holds the latest range only; the counter shows whether there were others.
    controls.flushedAddress = address;
    controls.flushedSize = size;
}

bool DescribeCodeFrame(std::uint64_t, std::uint8_t*, const CodeFrame&) {
    return true;
}

}  // namespace kestrune::platform
