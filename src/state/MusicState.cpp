/*
 * Defines the shared state record and turns its atomic song pointer into a key view, empty for
 * null.
 */
#include "state/MusicState.h"

namespace kestrune {

constinit MusicState musicState;

std::string_view CurrentSongKey() {
    const state::SongEntry* current = musicState.currentSongKey.load(std::memory_order_acquire);
    return current == nullptr ? std::string_view{} : std::string_view{current->first};
}

}  // namespace kestrune
