#include "host/Scene.h"

#include <cmath>
#include <cstddef>

#include "host/SignatureTable.h"
#include "layout/HostLayout.h"
#include "state/MusicState.h"

namespace kestrune::host {

namespace {

template <typename T>
const T* At(std::uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(address));
}

// `text` equals `expected` as C strings, compared in place up to the first differing byte.
// A null text (a host object without a name) never matches.
template <std::size_t N>
bool NameIs(const char* text, const char (&expected)[N]) {
    if (text == nullptr) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (text[i] != expected[i]) return false;
    }
    return true;
}

template <std::size_t N>
bool TypeIs(const HostTypeRecord* record, const char (&expected)[N]) {
    return record != nullptr && NameIs(record->name, expected);
}

// The first non-null entry of a host list for which `matches` holds; a null list or a
// count of 0 is an empty list.
template <typename T, typename Matches>
const T* FirstEntry(const T* const* entries, std::uint64_t count, Matches matches) {
    if (entries == nullptr) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        const T* entry = entries[i];
        if (entry != nullptr && matches(*entry)) return entry;
    }
    return nullptr;
}

}  // namespace

void BindHostWorld() {
    if (musicState.hostWorld != 0) return;
    const std::uint64_t slot = WorldSlotAddress();
    if (slot == 0) return;
    musicState.hostWorld = *At<std::uint64_t>(slot);
}

std::uint64_t FindLevelInfo() {
    if (musicState.hostWorld == 0) return 0;
    const HostWorld& world = *At<HostWorld>(musicState.hostWorld);
    const HostService* service =
        FirstEntry(world.services, world.serviceCount,
                   [](const HostService& s) { return TypeIs(s.typeRecord, "LevelInfo"); });
    return reinterpret_cast<std::uintptr_t>(service);
}

bool MeasurePlayerSpeed(float frameTime) {
    if (musicState.hostWorld == 0) return false;
    const HostWorld& world = *At<HostWorld>(musicState.hostWorld);

    // Only the first "Sonic" is the player, even when it turns out to lack the component.
    const HostGameObject* player =
        FirstEntry(world.gameObjects, world.gameObjectCount,
                   [](const HostGameObject& object) { return NameIs(object.name, "Sonic"); });
    if (player == nullptr) return false;

    const HostComponent* component = FirstEntry(
        player->components, player->componentCount,
        [](const HostComponent& c) { return TypeIs(c.typeRecord, "GOCPlayerKinematicParams"); });
    if (component == nullptr) return false;
    const auto& kinematics = *reinterpret_cast<const GOCPlayerKinematicParams*>(component);

    const float x = kinematics.x;
    const float y = kinematics.y;
    const float z = kinematics.z;
    if (!musicState.previousPlayerPositionKnown) {
        // Nothing to measure from yet (just loaded, or the player was lost): a spawn is no
        // movement.
        musicState.previousPlayerPosition = Position{x, y, z};
        musicState.previousPlayerPositionKnown = true;
        musicState.playerSpeed = 0.0F;
        return true;
    }
    const float k = 1.0F / frameTime;
    const Position previous = musicState.previousPlayerPosition;
    const float a = (previous.x - x) * k;
    const float b = (previous.y - y) * k;
    const float c = (previous.z - z) * k;
    musicState.previousPlayerPosition = Position{x, y, z};
    const float aa = a * a;
    const float bb = b * b;
    const float cc = c * c;
    musicState.playerSpeed = std::sqrt((aa + bb) + cc);
    return true;
}

}  // namespace kestrune::host
