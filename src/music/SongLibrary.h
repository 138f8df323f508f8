#pragma once
// The song library: every entry of a song folder decoded whole and entered in a song table
// under its song key. Its own library (kestrune_song_library), so the module and the folder
// checker (tools/check) read a folder through the same code and reach the same verdicts;
// what differs between them (the console line, the error box, the table) is passed in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "music/SongCache.h"
#include "music/SongDecode.h"
#include "platform/System.h"

struct Mix_Chunk;

namespace kestrune::state {
class SongTable;
}  // namespace kestrune::state

namespace kestrune::music {

inline constexpr const char* kSongFolder = "Resources";

// The audio device the module asks SDL_mixer for; a device may grant another rate or
// channel count, and every chunk is then decoded into what it granted.
struct DeviceRequest {
    int frequency = 0;
    std::uint16_t format = 0;
    int channels = 0;
    int bufferFrames = 0;
};
inline constexpr DeviceRequest kDeviceRequest{44100, 0x8010 /* AUDIO_S16LSB */, 1, 2048};

// No real song comes near it: three hours in the device's format (953 MB at 44.1 kHz mono
// 16-bit). What a file may cost at start-up is bounded by this alone, enforced while it
// decodes; a file's own size is not limited (a long 192 kHz WAV is a few gigabytes).
inline constexpr std::uint64_t kMaxSongSeconds = std::uint64_t{3} * 3600;

// What one entry may cost at start-up: the device's format and the most its chunk may hold.
using SongLimits = DecodeLimits;

// The limits for the device that is open now: kMaxSongSeconds in its format. With no device
// open, the device's format and the chunk limit are zero (nothing decodes then).
SongLimits SongLimitsOfOpenDevice();

// The part of `path` after its last '/' or '\' (both count, whatever the system).
std::string_view FileNameOfPath(std::string_view path);

// The song key: the file name of `path` up to, not including, its first dot.
std::string_view SongKeyFromFileName(std::string_view path);

// What decoding one entry gave: a chunk that the caller now owns, or why there is none.
using SongDecode = Expected<Mix_Chunk*, DecodeError>;

// A refusal in words, for the mod maker: what it means first, the library's text after.
std::string RefusalText(const SongDecode& decode, const SongLimits& limits);

// One entry, as loading it ended. `chunk` is valid while the callback runs: a chunk whose
// key was taken is freed right after it.
struct SongEntryOutcome {
    std::string_view path;      // as given to LoadSongInto
    std::string_view fileName;  // after the path's last '/' or '\\'

    std::string_view key;
    const SongDecode& decode;
    bool entered = false;    // the table took it under its key
    bool fromCache = false;  // its chunk is the song cache's entry, not decoded now
};

// What the caller adds around each entry. Every member may be left empty. All of them run
// on the thread that called LoadSongFolder, one entry at a time in listing order, whatever
// order the workers finish in.
struct SongLoadCallbacks {
    void (*beforeLoad)(std::string_view fileName) = nullptr;  // its turn has come
    void (*errorBox)(const char* text) = nullptr;             // an entry that did not decode
    void (*afterLoad)(void* context, const SongEntryOutcome& outcome) = nullptr;
    void* context = nullptr;
};

// How many threads decode: 0 for one per core of the machine (at least one); and the song
// cache the entries are looked up in and kept in (none: every entry is decoded).
struct SongLoadOptions {
    unsigned workers = 0;
    SongCache* cache = nullptr;
};

// One entry as a worker leaves it: mapped from the song cache, or decoded (or refused).
struct LoadedSong {
    CachedSong cached;  // mapped when the cache held an entry that checked out
    Expected<SongSamples, DecodeError> decoded{SongSamples{}};
};

// The samples of `path`: its entry in `cache` where there is one that checks out (the file
// is hashed whole, nothing is decoded), else decoded and then kept in `cache`. Safe to call
// from several threads at once.
LoadedSong LoadSongSamples(const std::string& path, const SongLimits& limits, SongCache* cache);

// How many files this process has handed to the decode path so far (an entry the cache
// served is not among them).
std::uint64_t SongsDecodedSoFar();

// The workers a load with `options` starts for `entries` entries.
unsigned SongLoadWorkers(const SongLoadOptions& options, std::size_t entries);

// Takes a decoded entry in: its chunk entered in `table` under its key (the first chunk
// entered under a key keeps it; a later one is freed), or, on a refusal, "Cannot find song
// PATH" in the box. Runs the callbacks but beforeLoad.
void EnterSong(const std::string& path, LoadedSong loaded, state::SongTable& table,
               const SongLoadCallbacks& callbacks);

// Decodes `path` on the calling thread and enters it as EnterSong does.
void LoadSongInto(const std::string& path, state::SongTable& table, const SongLimits& limits,
                  const SongLoadCallbacks& callbacks);

// Lists `folder` in the system's order and loads every entry but "." and ".." into `table`;
// the path of an entry is the folder, the system's separator and its name. The entries
// decode on worker threads, all of which have ended when it returns; the callbacks and the
// table see them one at a time, in listing order. With a cache, its oldest entries beyond
// its bound are dropped at the end. Does not publish.
platform::ListingResult LoadSongFolder(const char* folder, state::SongTable& table,
                                       const SongLimits& limits, const SongLoadCallbacks& callbacks,
                                       const SongLoadOptions& options = {});

}  // namespace kestrune::music
