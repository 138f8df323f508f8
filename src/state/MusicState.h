#pragma once
// The module's one state record. Everything the exports, the hooks and the per-frame work
// keep from one call to the next lives here, in one instance with static storage.
//
// Fields written on one thread and read on another (the hooks run on host threads, the
// frame on the loader's) are atomics with relaxed order: each is one value of at most
// 8 bytes, and nothing orders a hook's store against the frame. `currentSongKey` is a
// pointer to a key owned by `songs`, changed by one store, so a reader never sees a
// string being replaced.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "state/SongTable.h"

namespace kestrune {

struct Position {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
};

struct MusicState {
    // The song library: filled by LoadSongs during Init, published when complete, then
    // only read.
    state::SongTable songs;

    // Key of the song that channel 0 plays or played last; null while no song has been
    // started. Points at a key held by `songs`.
    std::atomic<const state::SongEntry*> currentSongKey{nullptr};

    // Whether the host's current BGM cue has a song.
    std::atomic<bool> layerActive{false};

    // The layer's volume (0 to 100) before the host's audio settings scale it.
    std::atomic<float> layerVolume{100.0F};

    // The last target above 0 that a volume step computed.
    std::atomic<float> lastNonZeroTarget{0.0F};

    // The player's speed at the last measurement, in host distance per unit of frame time.
    float playerSpeed = 0.0F;

    // The player's position at the last measurement; never reset.
    Position previousPlayerPosition{};

    // Whether previousPlayerPosition is where the player was at the measurement before:
    // false after load and once the player has been lost, when the next measurement only
    // records where the player is, so a spawn or a new level never counts as speed.
    bool previousPlayerPositionKnown = false;

    // Address of the host's audio settings record (bytes 0 and 2 are volume levels), or 0.
    std::atomic<std::uint64_t> audioSettings{0};

    // Address of the host's HostWorld, or 0 until bound; once set, never changed.
    std::uint64_t hostWorld = 0;

    // Address of the host's LevelInfo service while a level is tracked, else 0.
    std::uint64_t levelInfo = 0;
};

// The one instance. Constant-initialised, so every field holds its initial value before
// any code of the module runs.
extern constinit MusicState musicState;

// The key that `currentSongKey` names, or the empty key.
std::string_view CurrentSongKey();

}  // namespace kestrune
