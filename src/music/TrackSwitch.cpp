#include "music/TrackSwitch.h"

#include <SDL_mixer.h>

#include <atomic>
#include <string_view>

#include "console/ConsoleLine.h"
#include "music/CachedChunks.h"
#include "music/LayerVolume.h"
#include "platform/HouseLock.h"
#include "state/MusicState.h"

namespace kestrune::music {

namespace {
constexpr int kLoopForever = -1;

// Makes a decision's stores and the start of its chunk one step, so that host threads
// switching at once leave channel 0 playing the song that currentSongKey names. Held for
// a few stores and one mixer call, never for the console line: a BGM change is rare, and
// the host never waits long.
//
// The house lock, constant-initialised and never destroyed (see platform/HouseLock.h).
constinit platform::HouseLock deciding;
}  // namespace

void SwitchTrack(const char* cueName) {
    // The name is the host's and valid for the call; it is read in place, since a copy
    // could fail to allocate inside the host's own call.
    const std::string_view cue(cueName);

    if (cue.find("jingle") != std::string_view::npos) {
        console::WriteEventLine("NO DYNAMIC MUSIC CHANGE - ", cueName);
        return;
    }

    const state::SongEntry* song = musicState.songs.Find(cue);
    // A cached song's pages are read from disk as it plays: the system starts reading them
    // now, without this thread.
    if (song != nullptr) PrefetchSongChunk(song->second);
    deciding.lock();
    musicState.layerActive.store(song != nullptr, std::memory_order_seq_cst);
    if (song == nullptr) {
        // Silent now, not at the next volume step: while no player is tracked (a loading
        // screen) there is none. After the flag's store, so a step that set the chunk at
        // the same time either sees the flag or is overwritten here.
        SilenceCurrentSong();
    } else {
        // The key is the table's own, so the frame never reads a string being replaced.
        musicState.currentSongKey.store(song, std::memory_order_release);
        Mix_PlayChannel(kLayerChannel, song->second, kLoopForever);
    }
    deciding.unlock();
    console::WriteEventLine(song != nullptr ? "PLAYING DYNAMIC MUSIC - " : "STOP DYNAMIC MUSIC - ",
                            cueName);
}

}  // namespace kestrune::music
