#pragma once
// The host's objects as they lie in its memory: every offset the module reads, stated once
// and checked at compile time. All of them belong to the host and are only read.

#include <cstddef>
#include <cstdint>

namespace kestrune::host {

static_assert(sizeof(void*) == 8, "the host is a 64-bit process");

// Reached through a component's or a service's type-record address.
struct HostTypeRecord {
    const char* name;  // 0x00  NUL-terminated
};
static_assert(offsetof(HostTypeRecord, name) == 0x00);

struct HostComponent {
    std::byte pad0[0x48];
    const HostTypeRecord* typeRecord;  // 0x48
};
static_assert(offsetof(HostComponent, typeRecord) == 0x48);

// The component whose type name is "GOCPlayerKinematicParams".
struct GOCPlayerKinematicParams {
    std::byte pad0[0x48];
    const HostTypeRecord* typeRecord;  // 0x48
    std::byte pad1[0x80 - 0x50];
    float x;  // 0x80
    float y;  // 0x84
    float z;  // 0x88
};
static_assert(offsetof(GOCPlayerKinematicParams, typeRecord) ==
              offsetof(HostComponent, typeRecord));
static_assert(offsetof(GOCPlayerKinematicParams, x) == 0x80);
static_assert(offsetof(GOCPlayerKinematicParams, y) == 0x84);
static_assert(offsetof(GOCPlayerKinematicParams, z) == 0x88);

struct HostGameObject {
    std::byte pad0[0x58];
    const HostComponent* const* components;  // 0x58  array of addresses, may hold nulls
    std::uint64_t componentCount;            // 0x60
    std::byte pad1[0xB8 - 0x68];
    const char* name;  // 0xB8  NUL-terminated
};
static_assert(offsetof(HostGameObject, components) == 0x58);
static_assert(offsetof(HostGameObject, componentCount) == 0x60);
static_assert(offsetof(HostGameObject, name) == 0xB8);

struct HostService {
    std::byte pad0[0x38];
    const HostTypeRecord* typeRecord;  // 0x38
};
static_assert(offsetof(HostService, typeRecord) == 0x38);

struct HostWorld {
    std::byte pad0[0x130];
    const HostGameObject* const* gameObjects;  // 0x130  array of addresses, may hold nulls
    std::uint64_t gameObjectCount;             // 0x138
    std::byte pad1[0x150 - 0x140];
    const HostService* const* services;  // 0x150  array of addresses, may hold nulls
    std::uint64_t serviceCount;          // 0x158
};
static_assert(offsetof(HostWorld, gameObjects) == 0x130);
static_assert(offsetof(HostWorld, gameObjectCount) == 0x138);
static_assert(offsetof(HostWorld, services) == 0x150);
static_assert(offsetof(HostWorld, serviceCount) == 0x158);

// The record whose address is ChangeBGM's third argument.
struct HostBgmRequest {
    const char* cueName;  // 0x00  NUL-terminated, valid for the call
};
static_assert(offsetof(HostBgmRequest, cueName) == 0x00);

// The host's audio settings record: two signed volume levels, 100 being full. Nothing
// else of it is read.
struct HostAudioSettings {
    std::int8_t levelAt0;  // 0x00
    std::byte pad1[0x01];
    std::int8_t levelAt2;  // 0x02
};
static_assert(offsetof(HostAudioSettings, levelAt0) == 0x00);
static_assert(offsetof(HostAudioSettings, levelAt2) == 0x02);

// The object whose address is LoadAudioSettings' first argument.
struct HostAudioSettingsHolder {
    std::byte pad0[0x08];
    const void* audioSettings;  // 0x08  the audio settings record
};
static_assert(offsetof(HostAudioSettingsHolder, audioSettings) == 0x08);

}  // namespace kestrune::host
