// The module's use of the song library: its folder, its table, its console line and box.
#include "music/SongLoading.h"

#include <string>
#include <string_view>

#include "console/ConsoleLine.h"
#include "music/SongCache.h"
#include "platform/System.h"
#include "platform/User.h"
#include "state/MusicState.h"

namespace kestrune::music {

namespace {

void AnnounceSong(std::string_view fileName) {
    console::WriteEventLine("DYNAMIC MUSIC SONG LOADED - ", fileName);
}

constexpr SongLoadCallbacks kModuleCallbacks{AnnounceSong, platform::ShowErrorBox, nullptr,
                                             nullptr};

constexpr const char* kCacheNotWritten = "DYNAMIC MUSIC SONG CACHE NOT WRITTEN - ";

void TellCacheNotWritten(void* /*context*/, std::string_view folderAndCause) {
    console::WriteEventLine(kCacheNotWritten, folderAndCause);
}

// The cache this load reads and writes: where the player's switch or the user's cache folder
// puts it. Where the system names no cache folder, the songs load as without it, and the
// player learns why the next start is no quicker.
void OpenSongCache(SongCache& cache) {
    const Expected<std::string, CacheOff> folder = LocateSongCache();
    cache.folder = folder.value_or({});
    cache.onWriteFailure = TellCacheNotWritten;
    if (!folder && folder.error() == CacheOff::NoFolder) {
        console::WriteEventLine(kCacheNotWritten, "no cache folder (the system names none)");
    }
}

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
        console::WriteEventLine("DYNAMIC MUSIC SONGS NOT LOADED - ", "no audio device");
        musicState.songs.Publish();
        return;
    }
    SongCache cache;
    SongLoadOptions withCache = options;
    if (withCache.cache == nullptr) {
        OpenSongCache(cache);
        withCache.cache = &cache;
    }
    switch (LoadSongFolder(kSongFolder, musicState.songs, limits, kModuleCallbacks, withCache)) {
        case platform::ListingResult::Complete:
            break;
        case platform::ListingResult::NotListable:
            console::WriteEventLine("DYNAMIC MUSIC FOLDER NOT FOUND - ", kSongFolder);
            break;
        case platform::ListingResult::FailedPartWay:
            // The songs entered so far stay; the player should still learn that some
            // entries were never seen.
            console::WriteEventLine("DYNAMIC MUSIC FOLDER LISTING FAILED - ", kSongFolder);
            break;
    }
    musicState.songs.Publish();
}

}  // namespace kestrune::music
