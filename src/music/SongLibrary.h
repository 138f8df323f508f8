#pragma once
// The song library: every entry of the folder `Resources` decoded whole at start-up and
// entered in `musicState.songs` under its song key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::music {

inline constexpr const char* kSongFolder = "Resources";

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

// Lists `Resources`, loads every entry but "." and "..", then publishes the table. Without
// limits, those of the open device.
void LoadSongs();
void LoadSongs(const SongLimits& limits);

// Writes the entry's console line, decodes it, and enters it or shows the error box.
void LoadSong(const std::string& path, const SongLimits& limits);

}  // namespace kestrune::music
