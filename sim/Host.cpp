/*
 * Plays the game's side of the hooked functions: it owns the shared state, prints and makes the
 * calls, and supplies the bodies that the host's machine code runs for ChangeBGM and
 * LoadAudioSettings. A cue passes from CallChangeBGM through a record to SimChangeBGMBody, which
 * stores it as the current one. Levels wait in the saved settings until a load copies them into
 * one holder's record. InitHostState must run before the first load, since it connects the holders
 * to their records.
 */
#include "Host.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {

// Once initialised, the holders point into this object's own records, so a copy of it would still
// refer to these.
HostState gHost;

const HostFunction kHostFunctions[kHostFunctionCount] = {
    {"ChangeBGM", reinterpret_cast<const void*>(&HostChangeBGM)},
    {"LoadAudioSettings", reinterpret_cast<const void*>(&HostLoadAudioSettings)},
    {"OnResume", reinterpret_cast<const void*>(&HostOnResume)},
    {"OnSilence", reinterpret_cast<const void*>(&HostOnSilence)},
};

const void* WorldSlotAddress() {
    return &gWorldSlot;
}

// The offset holds only while the three instructions before the store keep these encoded lengths.
const void* WorldStoreAddress() {
    // push rbp; push rsi; mov rbp, rcx  (1 + 1 + 3 bytes), then the store.
    return reinterpret_cast<const std::uint8_t*>(&HostPublishWorld) + 5;
}

const void* DecoyWorldStoreAddress() {
    return kDecoyWorldStore;
}

void InitHostState(const std::array<int, 2>& savedLevels) {
    for (int i = 0; i < 2; ++i) {
        HostAudioSettings& r = gHost.records[i];
        // Before the first load the record holds the factory defaults; bytes the module must
        // not read carry values that would show if it did.
        r.masterLevel = 100;
        r.voiceLevel = 37;
        r.musicLevel = 100;
        r.flags = 0x5A;
        r.effectsLevel = 61;
        gHost.holders[i].hostCookie = 0x4F4C'4400u + static_cast<unsigned>(i);
        gHost.holders[i].record = &r;
    }
    SetSavedLevels(savedLevels);
    // Zero stands for the level applied last, so with a saved level of 100 the first load compares
    // 100 with 0.
    gAppliedMasterLevel = 0;
}

void SetSavedLevels(const std::array<int, 2>& levels) {
    gHost.savedLevels = levels;
    // The host's own load compares this byte with the one it applied last.
    gSavedMasterLevel = static_cast<std::uint8_t>(levels[0]);
}

void CallChangeBGM(double t, const std::string& cue) {
    static HostCueRecord record;
    // The name lives in the host's own buffer for the duration of the call.
    static char name[256];
    // A longer cue is cut to 255 characters plus the terminator. The next call overwrites the
    // buffer, so a callee that keeps the name must copy it.
    std::snprintf(name, sizeof name, "%s", cue.c_str());
    record.cueName = name;
    record.fadeSeconds = 0.5f;
    record.priority = 3;
    // Incremented before use, so the first call passes 1.
    const std::int32_t sequence = ++gHost.cueSequence;
    std::printf("[host] t=%.3f calling ChangeBGM(0x%" PRIxPTR ", %" PRId32 ", \"%s\")\n", t,
                reinterpret_cast<std::uintptr_t>(gHost.soundManager), sequence, name);
    std::fflush(stdout);
    HostChangeBGM(gHost.soundManager, sequence, &record);
}

// The holder index must be 0 or 1; it is not checked here.
void CallLoadAudioSettings(double t, int holder) {
    HostSettingsHolder* h = &gHost.holders[holder];
    std::printf("[host] t=%.3f calling LoadAudioSettings(0x%" PRIxPTR ") levels %d/%d\n", t,
                reinterpret_cast<std::uintptr_t>(h), gHost.savedLevels[0], gHost.savedLevels[1]);
    std::fflush(stdout);
    const std::int32_t result = HostLoadAudioSettings(h);
    std::printf("[host] LoadAudioSettings returned %" PRId32 "\n", result);
    std::fflush(stdout);
}

void CallOnResume(double t) {
    std::printf("[host] t=%.3f calling OnResume()\n", t);
    // Flushed before entering host code, so the announcement is already out if the call crashes or
    // prints by another route.
    std::fflush(stdout);
    const std::int32_t result = HostOnResume();
    std::printf("[host] OnResume returned 0x%" PRIx32 " (resume calls: %" PRId32 ")\n",
                static_cast<std::uint32_t>(result), gResumeCalls);
    std::fflush(stdout);
}

void CallOnSilence(double t) {
    std::printf("[host] t=%.3f calling OnSilence()\n", t);
    std::fflush(stdout);
    // The counter is printed only after this returns, so it shows the count as the call left it.
    const std::int32_t result = HostOnSilence();
    std::printf("[host] OnSilence returned %" PRId32 " (silence calls: %" PRId32 ")\n", result,
                gSilenceCalls);
    std::fflush(stdout);
}

}  // namespace sim

// Called from the host's machine code, with its calling convention.

extern "C" __attribute__((ms_abi)) void SimChangeBGMBody(void* soundManager,
                                                         std::int64_t cueSequence,
                                                         const sim::HostCueRecord* cue) {
    using sim::gHost;
    ++gHost.changeBgmCalls;
    // A null record or null name becomes an empty cue, since assigning a null pointer to a string
    // is undefined.
    const char* name = (cue != nullptr && cue->cueName != nullptr) ? cue->cueName : "";
    gHost.currentCue = name;
    std::printf("[host] ChangeBGM ran: (0x%" PRIxPTR ", %" PRId64 ", \"%s\")\n",
                reinterpret_cast<std::uintptr_t>(soundManager), cueSequence, name);
    std::fflush(stdout);
}

extern "C" __attribute__((ms_abi)) std::int32_t SimLoadAudioSettingsBody(
    sim::HostSettingsHolder* holder, std::int32_t levelChanged) {
    using sim::gHost;
    sim::HostAudioSettings* r = holder->record;
    // Only the record behind this holder changes; the other keeps its levels until it is loaded
    // itself.
    r->masterLevel = static_cast<std::int8_t>(gHost.savedLevels[0]);
    r->musicLevel = static_cast<std::int8_t>(gHost.savedLevels[1]);
    // Narrowed the same way as the saved byte in SetSavedLevels, so the two are equal after a
    // load, even for a negative level: -1 is 255 in both.
    gAppliedMasterLevel = static_cast<std::uint8_t>(gHost.savedLevels[0]);
    const std::int32_t sequence = ++gHost.loadCalls;
    std::printf("[host] LoadAudioSettings ran: (0x%" PRIxPTR ") record 0x%" PRIxPTR
                " now %d/%d, master level %s\n",
                reinterpret_cast<std::uintptr_t>(holder), reinterpret_cast<std::uintptr_t>(r),
                r->masterLevel, r->musicLevel, levelChanged != 0 ? "changed" : "unchanged");
    std::fflush(stdout);
    // The first load returns 1001 and the second 1002, so results can be told apart.
    return 1000 + sequence;
}
