#pragma once
// The host's side of the four hooked functions: the state they change and the calls the
// game makes to them.

#include <array>
#include <cstdint>
#include <string>

#include "HostLayout.h"

namespace sim {

struct HostState {
    std::uint64_t soundManager[8] = {0x50'0000'0001u};  // ChangeBGM's first argument
    HostAudioSettings records[2] = {};
    HostSettingsHolder holders[2] = {};
    std::array<int, 2> savedLevels = {100, 100};  // the settings file: offsets 0 and 2

    std::string currentCue;  // what the host's own BGM plays
    std::int32_t cueSequence = 0;
    int changeBgmCalls = 0;
    int loadCalls = 0;
};

extern HostState gHost;

void InitHostState(const std::array<int, 2>& savedLevels);

// New levels in the settings file; they reach a record at the next LoadAudioSettings.
void SetSavedLevels(const std::array<int, 2>& levels);

// The game's calls. Each prints what it passes and what it got back.
void CallChangeBGM(double t, const std::string& cue);
void CallLoadAudioSettings(double t, int holder);
void CallOnResume(double t);
void CallOnSilence(double t);

struct HostFunction {
    const char* name;
    const void* address;
};
inline constexpr int kHostFunctionCount = 4;
extern const HostFunction kHostFunctions[kHostFunctionCount];

// The world slot's address and that of the store instruction that writes it.
const void* WorldSlotAddress();
const void* WorldStoreAddress();
// A copy of the store that never runs, below the real one, or null where the image has none.
const void* DecoyWorldStoreAddress();

}  // namespace sim
