// The scene walker (FindLevelInfo, MeasurePlayerSpeed) over a random host-object graph
// whose every pointer lies inside a sandbox: null entries, cycles (an object listing the
// world or itself), any object read as any type, counts up to the end of the sandbox, and
// names with no NUL at all. Each sandbox area ends at an inaccessible page, so a read past
// it faults; the results are checked against a walker written here from the host layouts.
//
// The sandbox has three areas, so that no 8 bytes play two parts:
//   cells  objects of 0x160 bytes; any cell serves as world, game object, component,
//          service or type record, and each field offset has one part in all of them
//   lists  arrays of 8-byte entries, each null or the address of a cell
//   names  bytes: the wanted names, their prefixes without NUL, near-misses, noise

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Scene.h"
#include "state/MusicState.h"
#include "support/FakeHostProcess.h"

namespace {

namespace fake = kestrune::fake;
using kestrune::musicState;

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::size_t kCellSize = 0x160;
constexpr std::size_t kCells = 12;
constexpr std::size_t kListBytes = 4096;
constexpr std::size_t kNameBytes = 4096;
constexpr std::size_t kLongestName = sizeof "GOCPlayerKinematicParams";

// The offsets a walker reads, and what lies there.
constexpr std::size_t kCellPointerFields[] = {0x38, 0x48};   // type records
constexpr std::size_t kNameFields[] = {0x00, 0xB8};          // names
constexpr std::size_t kListFields[] = {0x58, 0x130, 0x150};  // lists; count at +8
constexpr std::size_t kFloatFields[] = {0x80, 0x84, 0x88};   // position

struct Sandbox {
    fake::GuardedPages cellPages{(kCells * kCellSize + 4095) / 4096};
    fake::GuardedPages listPages{kListBytes / 4096};
    fake::GuardedPages namePages{kNameBytes / 4096};
    std::uint8_t* cells = nullptr;
    std::uint8_t* lists = nullptr;
    std::uint8_t* names = nullptr;

    Sandbox() {
        // Each area ends where its pages end.
        const std::size_t cellArea = kCells * kCellSize;
        cells = cellPages.Page(0) + ((cellArea + 4095) / 4096) * cellPages.PageSize() - cellArea;
        lists = listPages.Page(0);
        names = namePages.Page(0);
    }
    std::uint64_t Cell(std::size_t i) const {
        return reinterpret_cast<std::uintptr_t>(cells + i * kCellSize);
    }
};

template <typename T>
void Put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T>
T Get(std::uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// ---- the reference walker, straight from the layouts ----

template <std::size_t N>
bool NameIs(std::uint64_t text, const char (&expected)[N]) {
    if (text == 0) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (Get<char>(text + i) != expected[i]) return false;
    }
    return true;
}

template <std::size_t N>
bool TypeIs(std::uint64_t record, const char (&expected)[N]) {
    return record != 0 && NameIs(Get<std::uint64_t>(record), expected);
}

template <typename Matches>
std::uint64_t FirstEntry(std::uint64_t list, std::uint64_t count, Matches matches) {
    if (list == 0) return 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = Get<std::uint64_t>(list + 8 * i);
        if (entry != 0 && matches(entry)) return entry;
    }
    return 0;
}

std::uint64_t ReferenceLevelInfo(std::uint64_t world) {
    return FirstEntry(
        Get<std::uint64_t>(world + 0x150), Get<std::uint64_t>(world + 0x158),
        [](std::uint64_t s) { return TypeIs(Get<std::uint64_t>(s + 0x38), "LevelInfo"); });
}

std::uint64_t ReferenceKinematics(std::uint64_t world) {
    const std::uint64_t player =
        FirstEntry(Get<std::uint64_t>(world + 0x130), Get<std::uint64_t>(world + 0x138),
                   [](std::uint64_t o) { return NameIs(Get<std::uint64_t>(o + 0xB8), "Sonic"); });
    if (player == 0) return 0;
    return FirstEntry(Get<std::uint64_t>(player + 0x58), Get<std::uint64_t>(player + 0x60),
                      [](std::uint64_t c) {
                          return TypeIs(Get<std::uint64_t>(c + 0x48), "GOCPlayerKinematicParams");
                      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox sandbox;
    FuzzedDataProvider input(data, size);

    // Names first: noise, with the wanted names, their prefixes and near-misses put in.
    // (The noise comes from the front of the input, the structure from its back.)
    std::memset(sandbox.names, 0, kNameBytes);
    const std::vector<std::uint8_t> noise =
        input.ConsumeBytes<std::uint8_t>(std::min(kNameBytes, input.remaining_bytes() / 4));
    if (!noise.empty()) std::memcpy(sandbox.names, noise.data(), noise.size());
    const char* const wanted[] = {"Sonic",  "LevelInfo",  "GOCPlayerKinematicParams", "sonic",
                                  "Sonic2", "LevelInfoX", "GOCPlayerKinematicParam"};
    // The three wanted names always stand at the start, whole; more names, whole or cut
    // short (no NUL: the noise follows), stand anywhere after them, even across each other.
    std::size_t placed[16] = {};
    const std::size_t placements = input.ConsumeIntegralInRange<std::size_t>(3, 16);
    for (std::size_t i = 0; i < placements; ++i) {
        const std::string text =
            wanted[i < 3 ? i : input.ConsumeIntegralInRange<std::size_t>(0, 6)];
        const std::size_t length = i < 3 || input.ConsumeBool()
                                       ? text.size() + 1
                                       : input.ConsumeIntegralInRange<std::size_t>(1, text.size());
        placed[i] = i < 3
                        ? 32 * i
                        : input.ConsumeIntegralInRange<std::size_t>(96, kNameBytes - kLongestName);
        std::memcpy(sandbox.names + placed[i], text.c_str(), length);
    }

    const auto cellOrNull = [&]() -> std::uint64_t {
        const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, kCells);
        return pick == kCells ? 0 : sandbox.Cell(pick);
    };

    // Lists: entries that are null or cells.
    // Too many to take one by one from the input: a seed and a period spread them, so a
    // short input still gives varied lists.
    std::uint32_t state = input.ConsumeIntegral<std::uint32_t>();
    const std::size_t period = input.ConsumeIntegralInRange<std::size_t>(1, kListBytes / 8);
    for (std::size_t i = 0; i < kListBytes / 8; ++i) {
        if (i % period == 0) state = state * 1664525U + 1013904223U;
        const std::size_t pick = ((state >> 8) + i) % (kCells + 1);
        Put<std::uint64_t>(sandbox.lists + 8 * i, pick == kCells ? 0 : sandbox.Cell(pick));
    }

    // Cells: every field a walker reads gets a value of its part.
    for (std::size_t c = 0; c < kCells; ++c) {
        std::uint8_t* cell = sandbox.cells + c * kCellSize;
        std::memset(cell, 0xA5, kCellSize);
        for (const std::size_t field : kCellPointerFields) Put(cell + field, cellOrNull());
        for (const std::size_t field : kNameFields) {
            // Anywhere in the names area that leaves room for the longest compare: a walker
            // that stops at the first differing byte stays inside; one that looks for the
            // NUL (strlen, strcmp) runs off the end of a name that has none.
            const int kind = input.ConsumeIntegralInRange(0, 7);
            const std::size_t at =
                kind < 4 ? placed[input.ConsumeIntegralInRange<std::size_t>(0, placements - 1)]
                         : input.ConsumeIntegralInRange<std::size_t>(0, kNameBytes - kLongestName);
            Put<std::uint64_t>(
                cell + field, kind == 7 ? 0 : reinterpret_cast<std::uintptr_t>(sandbox.names + at));
        }
        for (const std::size_t field : kListFields) {
            const bool null = input.ConsumeIntegralInRange(0, 7) == 0;
            const std::size_t entry = input.ConsumeIntegralInRange<std::size_t>(0, kListBytes / 8);
            const std::uint64_t list =
                null ? 0 : reinterpret_cast<std::uintptr_t>(sandbox.lists + 8 * entry);
            // Up to the end of the lists area, often all of it; any count for a null list.
            const std::uint64_t room = kListBytes / 8 - entry;
            const std::uint64_t count =
                null ? input.ConsumeIntegral<std::uint64_t>()
                     : (input.ConsumeBool() ? room
                                            : input.ConsumeIntegralInRange<std::uint64_t>(0, room));
            Put(cell + field, list);
            Put(cell + field + 8, count);
        }
        for (const std::size_t field : kFloatFields)
            Put(cell + field, input.ConsumeFloatingPoint<float>());
    }

    const std::uint64_t world =
        sandbox.Cell(input.ConsumeIntegralInRange<std::size_t>(0, kCells - 1));
    const float frameTime = input.ConsumeFloatingPoint<float>();
    const kestrune::Position previous{input.ConsumeFloatingPoint<float>(),
                                      input.ConsumeFloatingPoint<float>(),
                                      input.ConsumeFloatingPoint<float>()};

    musicState.hostWorld = world;
    musicState.levelInfo = 0;
    musicState.playerSpeed = -1.0F;
    musicState.previousPlayerPosition = previous;

    Check(kestrune::host::FindLevelInfo() == ReferenceLevelInfo(world));

    const std::uint64_t kinematics = ReferenceKinematics(world);
    const bool measured = kestrune::host::MeasurePlayerSpeed(frameTime);
    Check(measured == (kinematics != 0));
    if (measured) {
        const kestrune::Position now{Get<float>(kinematics + 0x80), Get<float>(kinematics + 0x84),
                                     Get<float>(kinematics + 0x88)};
        Check(std::memcmp(&musicState.previousPlayerPosition, &now, sizeof now) == 0);
    } else {
        // Nothing written when the player is not found.
        Check(std::memcmp(&musicState.previousPlayerPosition, &previous, sizeof previous) == 0);
        Check(musicState.playerSpeed == -1.0F);
    }
    return 0;
}
