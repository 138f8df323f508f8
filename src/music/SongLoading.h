#pragma once
// The module's use of the song library, in kestrune_music with the module's state: the
// songs of `Resources` decoded (or taken from the song cache) into `musicState.songs` at
// Init, with the console lines and the error box.

#include <string>

#include "music/SongLibrary.h"

namespace kestrune::music {

// Lists `Resources` into `musicState.songs` with the console lines and the error box, then
// publishes the table. Without limits, those of the open device; with no device open, one
// line says the songs were not loaded, and nothing is listed or decoded.
void LoadSongs();
void LoadSongs(const SongLimits& limits, const SongLoadOptions& options = {});

// Writes the entry's console line, decodes it, and enters it or shows the error box.
void LoadSong(const std::string& path, const SongLimits& limits);

}  // namespace kestrune::music
