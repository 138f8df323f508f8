#pragma once
// Puts the one MusicState back to its initial values between tests, freeing any chunks.

#include <SDL_mixer.h>

#include "music/SongDecode.h"
#include "state/MusicState.h"

namespace kestrune::testing {

inline void ResetMusicState() {
    musicState.songs.ForEach(
        [](const state::SongEntry& entry) { music::FreeSongChunk(entry.second); });
    musicState.songs.Release();
    musicState.currentSongKey.store(nullptr);
    musicState.layerActive.store(false);
    musicState.layerVolume.store(100.0F);
    musicState.lastNonZeroTarget.store(0.0F);
    musicState.playerSpeed = 0.0F;
    musicState.previousPlayerPosition = {};
    musicState.previousPlayerPositionKnown = false;
    musicState.audioSettings.store(0);
    musicState.hostWorld = 0;
    musicState.levelInfo = 0;
}

}  // namespace kestrune::testing
