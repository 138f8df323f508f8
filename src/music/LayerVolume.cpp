#include "music/LayerVolume.h"

#include <SDL_mixer.h>

#include <limits>

#include "layout/HostLayout.h"
#include "state/MusicState.h"

namespace kestrune::music {

namespace {

// Speeds in the host's distance per unit of frame time; volumes on a scale of 0 to 100.
constexpr float kSpeedThreshold = 20.0F;
constexpr float kRampWidth = 10.0F;
constexpr float kFullTarget = 100.0F;
constexpr float kFallingRate = 50.0F;
constexpr float kRisingRate = 200.0F;
constexpr float kApplyMin = 0.0F;
constexpr float kApplyMax = 128.0F;
constexpr float kPercent = 100.0F;
constexpr float kLayerScale = 0.8F;

// Both levels of the host's audio settings count as full until the host has loaded them.
constexpr std::int8_t kFullLevel = 100;

}  // namespace

float TargetForSpeed(float speed) {
    float excess = speed - kSpeedThreshold;
    if (!(excess > 0.0F)) excess = 0.0F;  // also catches NaN
    float ramp = excess / kRampWidth;
    if (ramp < 0.0F) ramp = 0.0F;
    if (ramp > 1.0F) ramp = 1.0F;
    return ramp * kFullTarget;
}

float StepToward(float volume, float target, float frameTime) {
    const float rate = volume > target ? kFallingRate : kRisingRate;
    const float step = rate * frameTime;
    // Each comparison is written so that a NaN step lands on the target.
    const float up = step + volume;
    const float capped = target > up ? up : target;
    const float down = volume - step;
    return down > capped ? down : capped;
}

std::int32_t ChunkVolume(float x, std::int8_t levelAt0, std::int8_t levelAt2) {
    float clamped = x;
    if (x > kApplyMax) {
        clamped = kApplyMax;
    } else if (x < kApplyMin) {
        clamped = kApplyMin;
    }
    const float a = static_cast<float>(levelAt2);
    const float b = static_cast<float>(levelAt0);
    const float y = ((a * (b / kPercent)) * (clamped / kPercent)) * kLayerScale;

    // Truncation toward zero; a value outside int32 (or NaN) has no integer form, and
    // gives the most negative int32, which the mixer takes as "leave the volume".
    constexpr float kTwoPow31 = 2147483648.0F;
    if (!(y >= -kTwoPow31 && y < kTwoPow31)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(y);
}

void ApplyLayerVolume(std::string_view key, float x) {
    std::int8_t levelAt0 = kFullLevel;
    std::int8_t levelAt2 = kFullLevel;
    if (const std::uint64_t record = musicState.audioSettings.load(std::memory_order_relaxed);
        record != 0) {
        // Read in place from the host's record, which the module never writes; volatile, as
        // the host may change it between two frames.
        const auto* settings = reinterpret_cast<const volatile host::HostAudioSettings*>(record);
        levelAt0 = settings->levelAt0;
        levelAt2 = settings->levelAt2;
    }
    const std::int32_t volume = ChunkVolume(x, levelAt0, levelAt2);

    const state::SongEntry* song = musicState.songs.Find(key);
    if (song == nullptr) return;
    Mix_VolumeChunk(song->second, volume);
}

LayerStep BeginLayerStep(float frameTime) {
    const float target = TargetForSpeed(musicState.playerSpeed);
    if (target != 0.0F) musicState.lastNonZeroTarget.store(target, std::memory_order_relaxed);

    const float volume = musicState.layerVolume.load(std::memory_order_relaxed);
    return LayerStep{volume, StepToward(volume, target, frameTime)};
}

void FinishLayerStep(LayerStep step) {
    // A resume or silence event may have written the layer volume since it was read. Its
    // value then stands, and it takes effect at the next step, as an event does; this step
    // is dropped whole, chunk included: applying its result would set the chunk from a
    // volume the layer no longer has, and applying the event's value would show one that
    // no step computed. The chunk keeps the volume of the last step that was published.
    float read = step.read;
    if (!musicState.layerVolume.compare_exchange_strong(read, step.next,
                                                        std::memory_order_relaxed)) {
        return;
    }

    // Null is "no song yet"; the empty key is a song like any other.
    const state::SongEntry* current = musicState.currentSongKey.load(std::memory_order_acquire);
    if (current == nullptr) return;
    const bool active = musicState.layerActive.load(std::memory_order_seq_cst);
    ApplyLayerVolume(current->first, active ? step.next : 0.0F);
    if (!active) return;
    // A cue without a song may have cleared the flag and silenced the chunk while this step
    // set it: the step's volume would then stay audible until the next step, and there is
    // none while no player is tracked. The re-read is a read-modify-write that leaves the
    // flag as it is (a locked instruction: it orders the chunk's store before it, as a full
    // fence would, and ThreadSanitizer models it, where it models no fence); the cue clears
    // the flag before it silences, so either the re-read sees the cleared flag or the cue's
    // 0 lands after this step's volume.
    bool stillActive = true;
    if (!musicState.layerActive.compare_exchange_strong(stillActive, true,
                                                        std::memory_order_seq_cst)) {
        ApplyLayerVolume(current->first, 0.0F);
    }
}

void SilenceCurrentSong() {
    const state::SongEntry* current = musicState.currentSongKey.load(std::memory_order_acquire);
    if (current != nullptr) Mix_VolumeChunk(current->second, 0);
}

void UpdateLayerVolume(float frameTime) {
    FinishLayerStep(BeginLayerStep(frameTime));
}

}  // namespace kestrune::music
