#pragma once
// The decode path: one song file, read by its codec library, converted to the open audio
// device's format, into a buffer of its own. Safe to call from several threads at once; it
// takes no lock of SDL's and never calls SDL_mixer's loaders. The chunk SDL_mixer plays is
// made from the buffer afterwards, on the thread that owns the device (ChunkOfSamples).

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Expected.h"

struct Mix_Chunk;

namespace kestrune::music {

// The format of the open audio device, which every chunk is decoded into.
struct DeviceFormat {
    std::uint64_t frequency = 0;
    std::uint64_t channels = 0;
    std::uint64_t bytesPerSample = 0;
    std::uint16_t sampleFormat = 0x8010;  // SDL's format number (AUDIO_S16LSB)
};

// Why a file gave no samples. The text for the mod maker comes from RefusalText.
enum class DecodeFault {
    NoDevice,         // no audio device is open, so there is no format to decode into
    Folder,           // a folder: never looked inside
    PipeOrDevice,     // a pipe, socket or device: never read
    NotOpened,        // the system refused to open it
    NotAFormat,       // none of the formats the module decodes
    Unsupported,      // a format the module decodes, with an encoding inside it that it does not
    Damaged,          // the codec library stopped on it (its text in `detail`)
    ReadFailed,       // the system failed a read
    NoAudio,          // a valid file with no samples
    StatedOverLimit,  // its header states a length over the chunk limit: never decoded
    OverLimit,        // it decodes to more than the chunk limit
    NoMemory,         // the system gave no memory for the samples
};

struct DecodeError {
    DecodeFault fault = DecodeFault::NotAFormat;
    std::string detail;  // the library's or the system's own text, or what was found
};

// The decoded samples of one song, in the device's format: owned here until handed to a
// chunk. Their memory comes straight from the system, so freeing them (a refused song, a
// key already taken) gives it back at once.
class SongSamples {
public:
    SongSamples() = default;
    SongSamples(SongSamples&& other) noexcept;
    SongSamples& operator=(SongSamples&& other) noexcept;
    SongSamples(const SongSamples&) = delete;
    SongSamples& operator=(const SongSamples&) = delete;
    ~SongSamples();

    const std::uint8_t* Data() const { return data_; }
    std::uint8_t* Data() { return data_; }
    std::size_t Bytes() const { return bytes_; }

    // For the decoder: takes a block that SampleBlock made (see SongDecode.cpp).
    SongSamples(void* block, std::uint8_t* data, std::size_t bytes)
        : block_(block), data_(data), bytes_(bytes) {}
    // Gives up the block without freeing it; the caller frees it with FreeSampleBlock.
    void* ReleaseBlock();

private:
    void* block_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// What one decode may take: the device's format and the most its chunk may hold. A decode
// stops as soon as it would pass `maxChunkBytes`, and frees what it had.
struct DecodeLimits {
    DeviceFormat device;
    std::uint64_t maxChunkBytes = 0;
};

// Makes SDL choose its sample converters now, on the calling thread. SDL chooses them on
// first use without a lock, so a thread that converts while another is choosing may find
// none ("No conversion from source format to float available"); call this before
// decoding on several threads at once.
void PrepareSongDecoding();

// Reads the file at `path` (UTF-8) and decodes it whole into the device's format. Which
// decoder reads it is told by the file's first bytes, never by its name.
Expected<SongSamples, DecodeError> DecodeSongFile(const std::string& path,
                                                  const DecodeLimits& limits);

// The same for samples already in memory (a fuzzer's input, a test's bytes).
Expected<SongSamples, DecodeError> DecodeSongBytes(const std::uint8_t* bytes, std::size_t size,
                                                   const DecodeLimits& limits);

// A chunk playing `samples` (SDL_mixer's Mix_QuickLoad_RAW: the chunk does not own them);
// the chunk now holds the samples, and FreeSongChunk frees both. Needs the open device, so
// it runs on the thread that opened it; SDL_mixer's refusal (and `samples` freed) when it
// refuses.
Expected<Mix_Chunk*, DecodeError> ChunkOfSamples(SongSamples&& samples);

// SDL_mixer's refusal to make a chunk: NoMemory, with "SDL_mixer: " and its error text (SDL's
// error is cleared first, so a refusal before SDL was asked leaves that text empty).
Unexpected<DecodeError> ChunkRefused();

// Frees a chunk of the song table: Mix_FreeChunk, then the samples of a chunk that
// ChunkOfSamples made (a chunk that SDL_mixer's own loaders made owns its buffer).
void FreeSongChunk(Mix_Chunk* chunk);

// The module's text for a refusal: what it means for the mod maker first, the library's own
// text after it.
std::string DecodeFaultText(const DecodeError& error, std::uint64_t maxChunkBytes,
                            std::uint64_t deviceBytesPerSecond);

// The frames a song of `frames` at `rate` has at the device's rate: frames x device / rate,
// rounded to the nearest (what the resampler makes).
std::uint64_t ResampledFrames(std::uint64_t frames, std::uint64_t rate, std::uint64_t deviceRate);

}  // namespace kestrune::music
