#include "music/TrackSwitch.h"

#include <SDL_mixer.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "music/CachedChunks.h"
#include "music/EventLine.h"
#include "music/LayerVolume.h"
#include "state/MusicState.h"

namespace kestrune::music {

namespace {
constexpr int kLoopForever = -1;

// Makes a decision's stores and the start of its chunk one step, so that host threads
// switching at once leave channel 0 playing the song that currentSongKey names. Held for
// a few stores and one mixer call, never for the console line: a BGM change is rare, and
// the host never waits long.
//
// A flag rather than std::mutex: with the Windows toolchain's thread library std::mutex
// is no constant, so it would be built by an initialiser at load and torn down by a
// destructor at unload in no fixed order with the release steps, while a host thread may
// still take it. This flag is constant-initialised and never destroyed, and taking it
// calls nothing that could need the loader's lock.
constinit std::atomic<bool> deciding{false};

// Yields to the thread that decides; after a while it sleeps instead, since a yield may not
// hand the processor to a thread of lower priority, which the holder may be.
void BeginDecision() {
    constexpr int kYieldsBeforeSleeping = 64;
    for (int attempt = 0; deciding.exchange(true, std::memory_order_acquire); ++attempt) {
        if (attempt < kYieldsBeforeSleeping) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void EndDecision() {
    deciding.store(false, std::memory_order_release);
}
}  // namespace

void SwitchTrack(const char* cueName) {
    // The name is the host's and valid for the call; it is read in place, since a copy
    // could fail to allocate inside the host's own call.
    const std::string_view cue(cueName);

    if (cue.find("jingle") != std::string_view::npos) {
        WriteEventLine("NO DYNAMIC MUSIC CHANGE - ", cueName);
        return;
    }

    const state::SongEntry* song = musicState.songs.Find(cue);
    // A cached song's pages are read from disk as it plays: the system starts reading them
    // now, without this thread.
    if (song != nullptr) PrefetchSongChunk(song->second);
    BeginDecision();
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
    EndDecision();
    WriteEventLine(song != nullptr ? "PLAYING DYNAMIC MUSIC - " : "STOP DYNAMIC MUSIC - ", cueName);
}

}  // namespace kestrune::music
