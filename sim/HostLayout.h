#pragma once
// The host's objects as the host itself lays them out. Only the members the module reads
// sit at fixed offsets; the rest is the host's own business, filled with values that would
// give nonsense if a reader picked the wrong field.

#include <cstddef>
#include <cstdint>

namespace sim {

struct HostTypeRecord {
    const char* name;            // 0x00
    std::uint64_t instanceSize;  // 0x08
};
static_assert(offsetof(HostTypeRecord, name) == 0x00);

struct HostGameObject;

struct HostComponent {
    std::uint64_t hostCookie;  // 0x00
    std::byte pad0[0x48 - 0x08];
    const HostTypeRecord* typeRecord;  // 0x48
    HostGameObject* owner;             // 0x50
    std::byte pad1[0x80 - 0x58];
    // In the kinematic component the position; in the others some of their own data
    // (animation time, blend weights) that changes every frame.
    float data[4];      // 0x80
    float velocity[3];  // 0x90
};
static_assert(offsetof(HostComponent, typeRecord) == 0x48);
static_assert(offsetof(HostComponent, data) == 0x80);
static_assert(offsetof(HostComponent, data) + sizeof(float) == 0x84);
static_assert(offsetof(HostComponent, data) + 2 * sizeof(float) == 0x88);

struct HostGameObject {
    std::uint64_t hostCookie;  // 0x00
    std::byte pad0[0x58 - 0x08];
    HostComponent** components;    // 0x58
    std::uint64_t componentCount;  // 0x60
    std::byte pad1[0xB8 - 0x68];
    const char* name;  // 0xB8
};
static_assert(offsetof(HostGameObject, components) == 0x58);
static_assert(offsetof(HostGameObject, componentCount) == 0x60);
static_assert(offsetof(HostGameObject, name) == 0xB8);

struct HostService {
    std::uint64_t hostCookie;  // 0x00
    std::byte pad0[0x38 - 0x08];
    const HostTypeRecord* typeRecord;  // 0x38
};
static_assert(offsetof(HostService, typeRecord) == 0x38);

struct HostWorld {
    std::uint64_t hostCookie;  // 0x00
    std::byte pad0[0x130 - 0x08];
    HostGameObject** objects;   // 0x130
    std::uint64_t objectCount;  // 0x138
    std::byte pad1[0x150 - 0x140];
    HostService** services;      // 0x150
    std::uint64_t serviceCount;  // 0x158
};
static_assert(offsetof(HostWorld, objects) == 0x130);
static_assert(offsetof(HostWorld, objectCount) == 0x138);
static_assert(offsetof(HostWorld, services) == 0x150);
static_assert(offsetof(HostWorld, serviceCount) == 0x158);

// The audio settings record: signed levels, 100 being full.
struct HostAudioSettings {
    std::int8_t masterLevel;   // 0x00  read by the module
    std::int8_t voiceLevel;    // 0x01  not read by the module
    std::int8_t musicLevel;    // 0x02  read by the module
    std::uint8_t flags;        // 0x03  read by the host's own load
    std::int8_t effectsLevel;  // 0x04
    std::uint8_t pad[3];
};
static_assert(offsetof(HostAudioSettings, masterLevel) == 0);
static_assert(offsetof(HostAudioSettings, musicLevel) == 2);

// LoadAudioSettings's first argument: holds the record's address at offset 8.
struct HostSettingsHolder {
    std::uint64_t hostCookie;   // 0x00
    HostAudioSettings* record;  // 0x08
};
static_assert(offsetof(HostSettingsHolder, record) == 0x08);

// ChangeBGM's third argument: its first 8 bytes point to the cue name.
struct HostCueRecord {
    const char* cueName;    // 0x00
    float fadeSeconds;      // 0x08
    std::int32_t priority;  // 0x0C
};
static_assert(offsetof(HostCueRecord, cueName) == 0x00);

}  // namespace sim

// The host functions (HostFunctions.S), all with the Windows x64 calling convention, and
// the C++ bodies they call.
extern "C" {
__attribute__((ms_abi)) void HostChangeBGM(void* soundManager, std::int32_t cueSequence,
                                           const sim::HostCueRecord* cue);
__attribute__((ms_abi)) std::int32_t HostLoadAudioSettings(sim::HostSettingsHolder* holder);
__attribute__((ms_abi)) std::int32_t HostOnResume();
__attribute__((ms_abi)) std::int32_t HostOnSilence();
__attribute__((ms_abi)) std::int32_t HostPublishWorld(sim::HostWorld* world);

__attribute__((ms_abi)) void SimChangeBGMBody(void* soundManager, std::int64_t cueSequence,
                                              const sim::HostCueRecord* cue);
__attribute__((ms_abi)) std::int32_t SimLoadAudioSettingsBody(sim::HostSettingsHolder* holder,
                                                              std::int32_t levelChanged);

extern sim::HostWorld* gWorldSlot;
extern std::int32_t gResumeCalls;
extern std::int32_t gSilenceCalls;
extern std::uint8_t gAppliedMasterLevel;
extern std::uint8_t gSavedMasterLevel;
extern float gLevelFadeSeconds;
extern const std::uint32_t kLevelAbsMask[4];
extern const float kLevelChangeThreshold;
extern const std::uint8_t* const kDecoyWorldStore;
}
