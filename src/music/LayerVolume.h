#pragma once
// The layer's loudness: a target from the player's speed, a volume moving toward it at a
// limited rate, and the chunk volume of the current song scaled by the host's settings.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "state/MusicState.h"

namespace kestrune::music {

// The target volume (0 to 100) for a speed: 0 up to 20 and for NaN, 100 from 30.
float TargetForSpeed(float speed);

// One step of `volume` toward `target` at the falling or rising rate times `frameTime`.
float StepToward(float volume, float target, float frameTime);

// The mixer's integer volume for a layer volume `x`, given the two signed settings bytes
// (offset 0 and offset 2 of the host's record). INT32_MIN when the result has no int32 form:
// the mixer's own "leave the volume", passed to it as it is on every frame, so a value and
// not an Expected (the frame has no failure to handle here).
std::int32_t ChunkVolume(float x, std::int8_t levelAt0, std::int8_t levelAt2);

// One volume step, run by the frame in which the player was measured.
void UpdateLayerVolume(float frameTime);

// The volume step in its two halves, which UpdateLayerVolume runs back to back; apart, a
// test can put a host event between them. The first computes the target (storing it as
// lastNonZeroTarget when it is not 0) and the next layer volume from the one it read; the
// second publishes that volume unless an event has written the layer volume since, and
// then sets the current song's chunk.
struct LayerStep {
    float read;  // layerVolume as the step found it
    float next;  // one step from it toward the target
};
LayerStep BeginLayerStep(float frameTime);
void FinishLayerStep(LayerStep step);

// Sets the chunk of the song `key` to the volume `x` (0 to 100) scaled by the settings.
void ApplyLayerVolume(std::string_view key, float x);

// Sets the current song's chunk to volume 0 at once, for a cue without a song: no volume
// step may follow while no player is tracked.
void SilenceCurrentSong();

// Host events: the layer volume snaps to the last non-zero target, or to 0. Inline, since
// the hooks run them inside the host's call: one load and one store, no call.
inline void ResumeEvent() {
    musicState.layerVolume.store(musicState.lastNonZeroTarget.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

inline void SilenceEvent() {
    musicState.layerVolume.store(0.0F, std::memory_order_relaxed);
}

}  // namespace kestrune::music
