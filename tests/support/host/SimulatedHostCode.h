#pragma once
// The simulated host's machine code (sim/HostFunctions.S), for a test program that links
// it into its own image: the records its functions read, as the simulated host lays them
// out (the fields the tests fill; sim/HostLayout.h has the whole records), the four
// functions the module hooks, and the two bodies that code calls, which each such program
// defines for itself (the simulated host's own bodies are not linked in).

#include <cstdint>

#include "host/HostAbi.h"

namespace kestrune::testing {

// ChangeBGM's third argument: its first 8 bytes point to the cue name.
struct CueRecord {
    const char* cueName;
};
// The audio settings record: signed levels, 100 being full.
struct SettingsRecord {
    std::int8_t masterLevel;
    std::int8_t pad;
    std::int8_t musicLevel;
    std::int8_t flags;
};
// LoadAudioSettings's argument: the record's address at offset 8.
struct SettingsHolder {
    void* vtable;
    SettingsRecord* record;
};

}  // namespace kestrune::testing

extern "C" {
KESTRUNE_HOST_ABI void HostChangeBGM(void* soundManager, std::int32_t sequence,
                                     const kestrune::testing::CueRecord* cue);
KESTRUNE_HOST_ABI std::int32_t HostLoadAudioSettings(kestrune::testing::SettingsHolder* holder);
KESTRUNE_HOST_ABI std::int32_t HostOnResume();
KESTRUNE_HOST_ABI std::int32_t HostOnSilence();

// Defined by the test program.
KESTRUNE_HOST_ABI void SimChangeBGMBody(void* soundManager, std::int64_t sequence,
                                        const kestrune::testing::CueRecord* cue);
KESTRUNE_HOST_ABI std::int32_t SimLoadAudioSettingsBody(kestrune::testing::SettingsHolder* holder,
                                                        std::int32_t levelChanged);
}
