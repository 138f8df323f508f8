#pragma once
// The cache of decoded songs: a song's chunk, once decoded, is kept in a file of the user's
// cache folder, and a later start maps that file read-only instead of decoding the song
// again. An entry's name and header carry everything that decides the chunk's bytes (the
// key below); an entry that does not check out is ignored and written anew. Entries are
// written under a temporary name and renamed, so a crash, a full disk or two games at once
// never leave a bad one; the folder is held to a size, oldest entries going first, and only
// files that carry the cache's magic are ever removed.
//
// Turned off with the environment variable KESTRUNE_SONG_CACHE=off; KESTRUNE_SONG_CACHE=DIR
// puts it in the folder DIR instead of the user's cache folder.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/Expected.h"
#include "platform/FileMapping.h"

namespace kestrune::music {

// Bump whenever decoding could give another byte for the same file and device: the
// entries written before are then never taken again (and age out).
inline constexpr std::uint32_t kDecodePathVersion = 1;

inline constexpr std::uint64_t kSongCacheMaxBytes = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr const char* kSongCacheVariable = "KESTRUNE_SONG_CACHE";

// The audio device's format as SDL states it.
struct CacheDeviceFormat {
    std::uint32_t frequency = 0;
    std::uint16_t format = 0;  // SDL's format code (0x8010: signed 16-bit little-endian)
    std::uint16_t channels = 0;
    std::uint32_t BytesPerFrame() const { return (format & 0xFFU) / 8U * channels; }
    friend bool operator==(const CacheDeviceFormat&, const CacheDeviceFormat&) = default;
};

using Digest128 = std::array<std::uint8_t, 16>;

// Everything that decides a chunk's bytes.
struct SongCacheKey {
    Digest128 content{};  // XXH3-128 of the whole song file
    std::uint64_t fileBytes = 0;
    CacheDeviceFormat device;
    Digest128 libraries{};  // XXH3-128 of the decoding libraries' versions, as text
    std::uint32_t decodePath = kDecodePathVersion;
    friend bool operator==(const SongCacheKey&, const SongCacheKey&) = default;
};

// XXH3-128 of some bytes, e.g. the decoding libraries' versions.
Digest128 DigestOf(std::string_view bytes);

// The key of the song file `path` (hashed whole, from one opened file), or an error naming
// the path when it cannot be opened or read.
Expected<SongCacheKey> SongCacheKeyOf(const char* path, const CacheDeviceFormat& device,
                                      std::string_view libraryVersions);

// The key of a file already open for reading, read from where it stands to its end.
Expected<SongCacheKey> SongCacheKeyOfOpenFile(platform::FileHandle file,
                                              const CacheDeviceFormat& device,
                                              std::string_view libraryVersions);

// An entry's file name in the folder: the key's digest in hex and ".song".
std::string SongCacheEntryName(const SongCacheKey& key);

// The layout of an entry file, all little-endian; the samples start on a page boundary of
// the mapping, so a chunk pointing into it is aligned as a heap chunk is.
//   0    8  magic "KSTSONG\x1A"
//   8    4  layout version
//   12   4  header bytes (= kSongCacheHeaderBytes)
//   16  64  the key: content(16) file bytes(8) frequency(4) format(2) channels(2)
//           libraries(16) decode path(4), 12 zero bytes
//   80   8  frame count
//   88   8  sample bytes (= frames x the device's bytes per frame)
//   96   8  XXH3-64 of the samples (checked by the folder checker, which reads them all)
//   104  8  XXH3-64 of bytes 0 to 103
//   112     zero to kSongCacheHeaderBytes, then the samples; the file ends with them
inline constexpr std::uint64_t kSongCacheHeaderBytes = 4096;
inline constexpr std::array<std::uint8_t, 8> kSongCacheMagic = {'K', 'S', 'T', 'S',
                                                                'O', 'N', 'G', 0x1A};
inline constexpr std::uint32_t kSongCacheLayoutVersion = 1;

// Where the cache lives and what this start has done with it. One per song folder load,
// shared by the threads that decode: every member may be used from several at once.
struct SongCache {
    std::string folder;  // empty: off
    std::uint64_t maxBytes = kSongCacheMaxBytes;
    std::string libraryVersions;  // the decoding libraries' versions, part of every key
    bool checkSamples = false;    // look-ups read every sample against the header's digest
    std::uint32_t decodePath = kDecodePathVersion;  // part of every key
    // Told once, when the first entry cannot be written: the folder and the cause.
    void (*onWriteFailure)(void* context, std::string_view folderAndCause) = nullptr;
    void* context = nullptr;

    std::atomic<bool> writeFailed{false};
    std::mutex lock;             // guards the two below
    std::set<std::string> used;  // entry names taken or written by this load
    std::uint64_t usedBytes = 0;
};

// Why the cache has no folder.
enum class CacheOff : std::uint8_t {
    ByPlayer,  // KESTRUNE_SONG_CACHE turns it off
    NoFolder,  // the system names no cache folder for the user
};

// Where the cache is, or why it is off: KESTRUNE_SONG_CACHE=off, else its folder, else the
// user's cache folder's "kestrune/songs" (Linux) or "Kestrune\songs" (Windows).
Expected<std::string, CacheOff> LocateSongCache();

// One entry found and mapped: the chunk's samples point into `mapping`.
struct CachedSong {
    platform::MappedFile mapping;
    std::span<const std::uint8_t> samples;
    std::uint64_t frames = 0;
    bool IsMapped() const { return mapping.data != nullptr; }
};

// Why a look-up found nothing to use.
enum class CacheMiss : std::uint8_t {
    Off,         // the cache is off
    Absent,      // no entry under the key's name
    NotAFile,    // a folder or something else in the entry's place
    Damaged,     // cut short, another magic or layout, a header that does not check out
    OtherKey,    // a valid entry of another key under this name
    Unreadable,  // the system refused to map it
};

// Maps the entry of `key` and checks it: the song, or why there is none to use (the caller
// decodes then). `checkSamples` also reads every sample against the header's digest (the
// folder checker does; the module does not, so its start reads only the header's page).
Expected<CachedSong, CacheMiss> LookUpSong(SongCache& cache, const SongCacheKey& key,
                                           bool checkSamples = false);

// Writes the chunk `samples` of `frames` frames as the entry of `key`. Succeeds when the
// entry is in place (ours, or one that another game wrote at the same moment and holds
// mapped); fails, naming the cache folder, when the cache is off, there are no samples,
// the entry would take this load past the size bound, or the cache cannot be written (then
// onWriteFailure too, once; the cache is not written again in this load).
Expected<void> StoreSong(SongCache& cache, const SongCacheKey& key,
                         std::span<const std::uint8_t> samples, std::uint64_t frames);

// Removes the oldest entries until the folder holds at most maxBytes of them, never one that
// this load uses and never a file without the cache's magic. Where the system refuses (an
// entry another game holds mapped), that entry stays.
void PruneSongCache(SongCache& cache);

// Asks the system to read the song's pages ahead of the mixer; returns at once.
void PrefetchCachedSong(const CachedSong& song);

// Unmaps the song; its chunk must be gone from the mixer first.
void ReleaseCachedSong(CachedSong& song);

}  // namespace kestrune::music
