#include "music/TrackSwitch.h"

#include <SDL_mixer.h>

#include <string>

#include "lifecycle/MusicState.h"
#include "music/EventLine.h"

namespace kestrune::music {

namespace {
constexpr int kLayerChannel = 0;
constexpr int kLoopForever = -1;
}  // namespace

void SwitchTrack(const char* cueName) {
    // The host may reuse its buffer once the call returns; the lookups use a copy.
    const std::string cue(cueName);

    if (cue.find("jingle") != std::string::npos) {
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
