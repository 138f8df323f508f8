#pragma once
// The song library: every entry of the folder `Resources` decoded whole at start-up and
// entered in `musicState.songs` under its song key.

#include <string>
#include <string_view>

namespace kestrune::music {

inline constexpr const char* kSongFolder = "Resources";

// The part of `path` after its last '/' or '\' (both count, whatever the system).
std::string_view FileNameOfPath(std::string_view path);

// The song key: the file name of `path` up to, not including, its first dot.
std::string_view SongKeyFromFileName(std::string_view path);

// Lists `Resources`, loads every entry but "." and "..", then publishes the table.
void LoadSongs();

// Writes the entry's console line, decodes it, and enters it or shows the error box.
void LoadSong(const std::string& path);

}  // namespace kestrune::music
