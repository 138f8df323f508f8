#include "music/TrackSwitch.h"

#include <SDL_mixer.h>

#include <string_view>

#include "lifecycle/MusicState.h"
#include "music/EventLine.h"

namespace kestrune::music {

namespace {
constexpr int kLayerChannel = 0;
constexpr int kLoopForever = -1;
}  // namespace

void SwitchTrack(const char* cueName) {
    // The name is the host's and valid for the call; it is read in place, since a copy
    // could fail to allocate inside the host's own call.
    const std::string_view cue(cueName);

    if (cue.find("jingle") != std::string_view::npos) {
        WriteEventLine("NO DYNAMIC MUSIC CHANGE - ", cueName);
        return;
    }

    const SongEntry* song = musicState.songs.Find(cue);
    musicState.layerActive.store(song != nullptr, std::memory_order_relaxed);
    if (song != nullptr) {
        // The key is the table's own, so the frame never reads a string being replaced.
        musicState.currentSongKey.store(song, std::memory_order_release);
        Mix_PlayChannel(kLayerChannel, song->second, kLoopForever);
    }
    WriteEventLine(song != nullptr ? "PLAYING DYNAMIC MUSIC - " : "STOP DYNAMIC MUSIC - ", cueName);
}

}  // namespace kestrune::music
