// The module's use of the song library: its folder, its table, its console line and box.
#include <string>
#include <string_view>

#include "music/EventLine.h"
#include "music/SongLibrary.h"
#include "platform/Platform.h"
#include "state/MusicState.h"

namespace kestrune::music {

namespace {

void AnnounceSong(std::string_view fileName) {
    WriteEventLine("DYNAMIC MUSIC SONG LOADED - ", fileName);
}

constexpr SongLoadCallbacks kModuleCallbacks{AnnounceSong, platform::ShowErrorBox, nullptr,
                                             nullptr};

}  // namespace

void LoadSong(const std::string& path, const SongLimits& limits) {
    LoadSongInto(path, musicState.songs, limits, kModuleCallbacks);
}

void LoadSongs() {
    LoadSongs(SongLimitsOfOpenDevice());
}

void LoadSongs(const SongLimits& limits, const SongLoadOptions& options) {
    if (limits.device.frequency == 0 || limits.maxChunkBytes == 0) {
        // Without a device there is no format to decode into: one line says so, where a box
        // for every song would blame the songs.
        WriteEventLine("DYNAMIC MUSIC SONGS NOT LOADED - ", "no audio device");
        musicState.songs.Publish();
        return;
    }
    switch (LoadSongFolder(kSongFolder, musicState.songs, limits, kModuleCallbacks, options)) {
        case platform::ListingResult::Complete:
            break;
        case platform::ListingResult::NotListable:
            WriteEventLine("DYNAMIC MUSIC FOLDER NOT FOUND - ", kSongFolder);
            break;
        case platform::ListingResult::FailedPartWay:
            // The songs entered so far stay; the player should still learn that some
            // entries were never seen.
            WriteEventLine("DYNAMIC MUSIC FOLDER LISTING FAILED - ", kSongFolder);
            break;
    }
    musicState.songs.Publish();
}

}  // namespace kestrune::music
