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

#include "platform/Platform.h"

struct Mix_Chunk;

namespace kestrune::music {

class SongTable;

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

// No song comes near either bound; a file beyond them would exhaust the host at start-up
// (a decoder reads an unknown file whole, and a song is held whole in memory).
inline constexpr std::uint64_t kMaxSongFileBytes = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t kMaxSongSeconds = 3600;

// The format of the open audio device, which every chunk is decoded into.
struct DeviceFormat {
    std::uint64_t frequency = 0;
    std::uint64_t channels = 0;
    std::uint64_t bytesPerSample = 0;
};

// What one entry may cost at start-up: a file larger than `maxFileBytes` is refused from
// its size, a chunk larger than `maxChunkBytes` (stated by the header or found after
// decoding) is refused and freed.
struct SongLimits {
    DeviceFormat device;
    std::uint64_t maxFileBytes = kMaxSongFileBytes;
    std::uint64_t maxChunkBytes = 0;
};

// The limits for the device that is open now: an hour of audio in its format. With no
// device open, the device's format and the chunk limit are zero (nothing decodes then).
SongLimits SongLimitsOfOpenDevice();

// What a song file's header states before anything is decoded.
struct HeaderClaim {
    std::uint64_t chunkBytes = 0;  // the decoded chunk, in the device's format
    // The file ends before the samples the header counts, where the decoder refuses such a
    // file only after allocating (and losing) a buffer of the counted size.
    bool samplesCutShort = false;
};

// The claim of a WAV (RIFF/WAVE: fmt and data chunks) or AIFF (FORM/AIFF: COMM and SSND)
// header, `head` being the first bytes of a file of `fileSize` bytes; nothing when it is
// neither or does not say (a format whose size only decoding tells, chunks beyond `head`,
// a header the decoder refuses).
std::optional<HeaderClaim> HeaderClaimOf(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                                         const DeviceFormat& device);

// The part of `path` after its last '/' or '\' (both count, whatever the system).
std::string_view FileNameOfPath(std::string_view path);

// The song key: the file name of `path` up to, not including, its first dot.
std::string_view SongKeyFromFileName(std::string_view path);

// Why an entry was not decoded into a chunk.
enum class SongRefusal {
    None,
    PipeOrDevice,     // a pipe, socket or device: never opened
    NotOpened,        // SDL could not open it (SDL's reason in `reason`)
    SizeUnknown,      // its size cannot be told, so nothing is read
    FileTooLarge,     // over maxFileBytes
    HeaderCutShort,   // the header counts more samples than the file holds
    HeaderOverLimit,  // the header states a chunk over maxChunkBytes
    DecoderRefused,   // SDL_mixer refused it (its reason in `reason`)
    ChunkOverLimit,   // decoded to a chunk over maxChunkBytes
};

// What decoding one entry gave: a chunk that the caller now owns, or a refusal.
struct SongDecode {
    Mix_Chunk* chunk = nullptr;
    SongRefusal refusal = SongRefusal::None;
    std::string reason;  // SDL's or SDL_mixer's text, for NotOpened and DecoderRefused
};

// Opens and decodes `path` within the limits; SDL_mixer's device must be open.
SongDecode DecodeSong(const std::string& path, const SongLimits& limits);

// A refusal in words: SDL's reason where it gave one, else the limit that was met.
std::string RefusalText(const SongDecode& decode, const SongLimits& limits);

// One entry, as loading it ended. `chunk` is valid while the callback runs: a chunk whose
// key was taken is freed right after it.
struct SongEntryOutcome {
    std::string_view path;      // as given to LoadSongInto
    std::string_view fileName;  // after the path's last '/' or '\\'

    std::string_view key;
    const SongDecode& decode;
    bool entered = false;  // the table took it under its key
};

// What the caller adds around each entry. Every member may be left empty.
struct SongLoadCallbacks {
    void (*beforeLoad)(std::string_view fileName) = nullptr;  // before decoding starts
    void (*errorBox)(const char* text) = nullptr;             // an entry that did not decode
    void (*afterLoad)(void* context, const SongEntryOutcome& outcome) = nullptr;
    void* context = nullptr;
};

// Decodes `path` and enters it in `table` under its key (the first chunk entered under a key
// keeps it; a later one is freed); on a refusal shows "Cannot find song PATH" in the box.
void LoadSongInto(const std::string& path, SongTable& table, const SongLimits& limits,
                  const SongLoadCallbacks& callbacks);

// Lists `folder` in the system's order and loads every entry but "." and ".." into `table`;
// the path of an entry is the folder, the system's separator and its name. Does not publish.
platform::ListingResult LoadSongFolder(const char* folder, SongTable& table,
                                       const SongLimits& limits,
                                       const SongLoadCallbacks& callbacks);

// The module's use, defined in kestrune_music with the module's state: lists `Resources`
// into `musicState.songs` with the console lines and the error box, then publishes the
// table. Without limits, those of the open device.
void LoadSongs();
void LoadSongs(const SongLimits& limits);

// Writes the entry's console line, decodes it, and enters it or shows the error box.
void LoadSong(const std::string& path, const SongLimits& limits);

}  // namespace kestrune::music
