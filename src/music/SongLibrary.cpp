#include "music/SongLibrary.h"

#include <SDL_mixer.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "music/EventLine.h"
#include "platform/Platform.h"
#include "state/SongTable.h"

namespace kestrune::music {

std::string_view FileNameOfPath(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view SongKeyFromFileName(std::string_view path) {
    const std::string_view fileName = FileNameOfPath(path);
    return fileName.substr(0, fileName.find('.'));
}

namespace {

// A pipe, socket or device (itself or behind a link) is no song, and the decoder must not
// open it: opening a pipe waits for a writer that never comes, and a device such as
// /dev/zero is read into memory without end. Start-up would never finish.
bool IsPipeOrDevice(const std::string& path) {
    // The path is UTF-8 on every system; as char8_t it converts the same way everywhere.
    const std::filesystem::path entry(std::u8string(path.begin(), path.end()));
    std::error_code error;
    switch (std::filesystem::status(entry, error).type()) {
        case std::filesystem::file_type::fifo:
        case std::filesystem::file_type::socket:
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return true;
        default:
            return false;  // files, folders, and what cannot be looked at fail in the decoder
    }
}

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > kSaturated / a ? kSaturated : a * b;
}

// `frames` at `rate` resampled to the device, in bytes; saturated only where the result
// itself does not fit. The whole seconds and the rest apart: the rest times the device's
// rate stays below 2^63.
std::uint64_t ChunkBytesOf(std::uint64_t frames, std::uint64_t rate, const DeviceFormat& device) {
    const std::uint64_t whole = SaturatingProduct(frames / rate, device.frequency);
    const std::uint64_t rest = frames % rate * device.frequency / rate;
    const std::uint64_t resampled = whole > kSaturated - rest ? kSaturated : whole + rest;
    return SaturatingProduct(resampled, device.channels * device.bytesPerSample);
}

// Every read below is checked against the bytes that are there; no size read from the file
// is trusted to lie inside it.
struct HeadReader {
    std::span<const std::uint8_t> bytes;

    bool Has(std::uint64_t at, std::uint64_t count) const {
        return at <= bytes.size() && count <= bytes.size() - at;
    }
    bool Is(std::uint64_t at, const char (&tag)[5]) const {
        return Has(at, 4) && std::memcmp(bytes.data() + at, tag, 4) == 0;
    }
    std::uint64_t Little(std::uint64_t at, int count) const {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
        return value;
    }
    std::uint64_t Big(std::uint64_t at, int count) const {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
        return value;
    }
};

// A file of chunks (RIFF, IFF): a 4-byte id, a 4-byte size, the body, a pad byte after an
// odd size. Enough chunks for any real header; a file made of empty ones ends the walk.
constexpr int kMaxHeaderChunks = 64;

struct ChunkPlace {
    std::uint64_t body = 0;
    std::uint64_t size = 0;
};

// WAV, as the decoder reads it: the first fmt chunk, then the first data chunk (a data
// chunk before any fmt chunk is refused).
//   "RIFF" size "WAVE" | "fmt " size: tag, channels, rate, byte rate, block align, bits,
//   (ADPCM: extra size, samples per block) | ... | "data" size: the samples
std::optional<HeaderClaim> WavClaim(const HeadReader& head, std::uint64_t fileSize,
                                    const DeviceFormat& device) {
    std::optional<ChunkPlace> fmt;
    std::optional<ChunkPlace> data;
    std::uint64_t at = 12;
    for (int i = 0; i < kMaxHeaderChunks && !data && head.Has(at, 8); ++i) {
        const ChunkPlace chunk{at + 8, head.Little(at + 4, 4)};
        if (head.Is(at, "fmt ") && !fmt) fmt = chunk;
        if (head.Is(at, "data")) data = chunk;
        at = chunk.body + chunk.size + (chunk.size & 1);
    }
    if (!fmt || !data || fmt->size < 16 || !head.Has(fmt->body, 16)) {
        return std::nullopt;
    }
    constexpr std::uint64_t kExtensible = 0xFFFE;
    std::uint64_t tag = head.Little(fmt->body, 2);
    if (tag == kExtensible) {
        if (fmt->size < 26 || !head.Has(fmt->body + 24, 2)) return std::nullopt;
        tag = head.Little(fmt->body + 24, 2);  // the first two bytes of the sub-format GUID
    }
    const std::uint64_t channels = head.Little(fmt->body + 2, 2);
    const std::uint64_t rate = head.Little(fmt->body + 4, 4);
    const std::uint64_t blockAlign = head.Little(fmt->body + 12, 2);
    if (channels == 0 || rate == 0 || blockAlign == 0) return std::nullopt;

    // A data chunk that claims more than the file holds decodes to what is there.
    const std::uint64_t present = std::min(data->size, fileSize - std::min(fileSize, data->body));
    std::uint64_t frames = 0;
    switch (tag) {
        case 0x0001:  // PCM
        case 0x0003:  // IEEE float
        case 0x0006:  // A-law
        case 0x0007:  // mu-law
            frames = present / blockAlign;
            break;
        case 0x0002:  // MS ADPCM
        case 0x0011:  // IMA ADPCM
            if (fmt->size < 20 || !head.Has(fmt->body + 18, 2)) return std::nullopt;
            // Whole blocks only: a cut-off last block adds a few frames or none.
            frames = present / blockAlign * head.Little(fmt->body + 18, 2);
            break;
        default:
            return std::nullopt;
    }
    return HeaderClaim{ChunkBytesOf(frames, rate, device), false};
}

// The 80-bit IEEE extended rate of an AIFF COMM chunk: sign and 15-bit exponent, then a
// 64-bit mantissa whose top bit is the integer bit. The decoder takes 2 Hz to 2^30 Hz
// (exponent 1 to 29) and refuses the rest.
std::uint64_t AiffRate(const HeadReader& head, std::uint64_t at) {
    constexpr std::uint64_t kBias = 0x3FFF;
    const std::uint64_t exponent = head.Big(at, 2);
    if (exponent < kBias + 1 || exponent > kBias + 29) return 0;
    return head.Big(at + 2, 8) >> (63 - (exponent - kBias));
}

// AIFF, as the decoder reads it: COMM and SSND in any order. It allocates the samples
// that COMM counts and fails, keeping that buffer, when the file holds fewer.
//   "FORM" size "AIFF" | "COMM" size: channels(2) frames(4) bits(2) rate(10) |
//   "SSND" size: offset(4) block size(4), the samples from offset on
std::optional<HeaderClaim> AiffClaim(const HeadReader& head, std::uint64_t fileSize,
                                     const DeviceFormat& device) {
    std::optional<ChunkPlace> comm;
    std::optional<ChunkPlace> ssnd;
    std::uint64_t at = 12;
    for (int i = 0; i < kMaxHeaderChunks && !(comm && ssnd) && head.Has(at, 8); ++i) {
        const ChunkPlace chunk{at + 8, head.Big(at + 4, 4)};
        if (chunk.size == 0) break;  // where the decoder stops looking too
        if (head.Is(at, "COMM")) comm = chunk;
        if (head.Is(at, "SSND")) ssnd = chunk;
        at = chunk.body + chunk.size + (chunk.size & 1);
    }
    if (!comm || !head.Has(comm->body, 18)) return std::nullopt;
    const std::uint64_t channels = head.Big(comm->body, 2);
    const std::uint64_t frames = head.Big(comm->body + 2, 4);
    const std::uint64_t bits = head.Big(comm->body + 6, 2);
    const std::uint64_t rate = AiffRate(head, comm->body + 8);
    if (rate == 0 || (bits != 8 && bits != 16)) return std::nullopt;

    HeaderClaim claim{ChunkBytesOf(frames, rate, device), false};
    if (ssnd && head.Has(ssnd->body, 8)) {
        const std::uint64_t start = ssnd->body + 8 + head.Big(ssnd->body, 4);
        const std::uint64_t needed = channels * frames * (bits / 8);
        claim.samplesCutShort = needed == 0 || start > fileSize || needed > fileSize - start;
    }
    return claim;
}

}  // namespace

std::optional<HeaderClaim> HeaderClaimOf(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                                         const DeviceFormat& device) {
    const HeadReader reader{head};
    if (reader.Is(0, "RIFF") && reader.Is(8, "WAVE")) return WavClaim(reader, fileSize, device);
    if (reader.Is(0, "FORM") && reader.Is(8, "AIFF")) return AiffClaim(reader, fileSize, device);
    return std::nullopt;
}

SongLimits SongLimitsOfOpenDevice() {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    SongLimits limits;
    if (Mix_QuerySpec(&frequency, &format, &channels) == 0 || frequency <= 0 || channels <= 0) {
        return limits;
    }
    limits.device = {static_cast<std::uint64_t>(frequency), static_cast<std::uint64_t>(channels),
                     static_cast<std::uint64_t>(SDL_AUDIO_BITSIZE(format) / 8)};
    limits.maxChunkBytes = limits.device.frequency * limits.device.channels *
                           limits.device.bytesPerSample * kMaxSongSeconds;
    return limits;
}

namespace {

// Where real headers end: only a few kilobytes of chunks come before the samples.
constexpr std::uint64_t kHeaderBytes = std::uint64_t{64} * 1024;

// Whether the open file may go to the decoder: not larger than the limit (what a link
// points to counts, as that is what was opened), and not stating a chunk over the limit.
// Nothing is read from a file that is too large, nor from one whose size cannot be told.
SongRefusal MayDecode(SDL_RWops* file, const SongLimits& limits) {
    const Sint64 size = SDL_RWsize(file);
    if (size < 0) return SongRefusal::SizeUnknown;
    if (static_cast<std::uint64_t>(size) > limits.maxFileBytes) return SongRefusal::FileTooLarge;
    const auto fileSize = static_cast<std::uint64_t>(size);
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(fileSize, kHeaderBytes));
    const std::size_t read = SDL_RWread(file, head.data(), 1, head.size());
    if (SDL_RWseek(file, 0, RW_SEEK_SET) != 0) return SongRefusal::SizeUnknown;
    const std::optional<HeaderClaim> claim =
        HeaderClaimOf(std::span(head.data(), read), fileSize, limits.device);
    if (!claim) return SongRefusal::None;
    if (claim->samplesCutShort) return SongRefusal::HeaderCutShort;
    return claim->chunkBytes <= limits.maxChunkBytes ? SongRefusal::None
                                                     : SongRefusal::HeaderOverLimit;
}

}  // namespace

// Mix_LoadWAV, with the file closed here on every path: asked to close it itself, SDL_mixer
// 2.6 forgets to on some failures (a file of 4 to 11 bytes), and each such entry leaked it.
// A chunk over the limit is freed at once, so it is never resident beside the songs.
SongDecode DecodeSong(const std::string& path, const SongLimits& limits) {
    SongDecode decode;
    if (IsPipeOrDevice(path)) {
        decode.refusal = SongRefusal::PipeOrDevice;
        return decode;
    }
    SDL_RWops* file = SDL_RWFromFile(path.c_str(), "rb");
    if (file == nullptr) {
        decode.refusal = SongRefusal::NotOpened;
        decode.reason = SDL_GetError();
        return decode;
    }
    decode.refusal = MayDecode(file, limits);
    if (decode.refusal == SongRefusal::None) {
        // The Windows build of SDL_mixer refuses an unknown format without setting an error
        // (measured), which would leave an older one to be taken for its reason.
        SDL_ClearError();
        decode.chunk = Mix_LoadWAV_RW(file, 0);
        if (decode.chunk == nullptr) {
            decode.refusal = SongRefusal::DecoderRefused;
            decode.reason = Mix_GetError();
        }
    }
    SDL_RWclose(file);
    if (decode.chunk != nullptr && decode.chunk->alen > limits.maxChunkBytes) {
        Mix_FreeChunk(decode.chunk);
        decode.chunk = nullptr;
        decode.refusal = SongRefusal::ChunkOverLimit;
    }
    return decode;
}

std::string RefusalText(const SongDecode& decode, const SongLimits& limits) {
    const std::string hour = std::to_string(limits.maxChunkBytes) + " bytes (" +
                             std::to_string(kMaxSongSeconds) + " s on this device)";
    switch (decode.refusal) {
        case SongRefusal::None:
            return "";
        case SongRefusal::PipeOrDevice:
            return "a pipe, socket or device, not a file";
        case SongRefusal::NotOpened:
            return "cannot open: " + decode.reason;
        case SongRefusal::SizeUnknown:
            return "its size cannot be told";
        case SongRefusal::FileTooLarge:
            return "file larger than the limit of " + std::to_string(limits.maxFileBytes) +
                   " bytes";
        case SongRefusal::HeaderCutShort:
            return "the header counts more samples than the file holds";
        case SongRefusal::HeaderOverLimit:
            return "the header states a chunk over the limit of " + hour;
        case SongRefusal::DecoderRefused:
            return decode.reason.empty() ? "SDL_mixer refused it and gave no reason"
                                         : decode.reason;
        case SongRefusal::ChunkOverLimit:
            return "decoded chunk over the limit of " + hour;
    }
    return "";
}

void LoadSongInto(const std::string& path, SongTable& table, const SongLimits& limits,
                  const SongLoadCallbacks& callbacks) {
    const std::string_view fileName = FileNameOfPath(path);
    // Announced before the load is tried, so an entry that then fails is seen too.
    if (callbacks.beforeLoad != nullptr) callbacks.beforeLoad(fileName);

    const SongDecode decode = DecodeSong(path, limits);
    if (decode.chunk == nullptr && callbacks.errorBox != nullptr) {
        // The name escaped as the console line shows it: the box may fall back to standard
        // error, where a control byte in a name would split the text or reach the terminal.
        const std::string text = "Cannot find song " +
                                 path.substr(0, path.size() - fileName.size()) +
                                 EscapedName(fileName);
        callbacks.errorBox(text.c_str());
    }
    const std::string_view key = SongKeyFromFileName(fileName);
    const bool entered = decode.chunk != nullptr && table.TryAdd(key, decode.chunk);
    if (callbacks.afterLoad != nullptr) {
        callbacks.afterLoad(callbacks.context,
                            SongEntryOutcome{path, fileName, key, decode, entered});
    }
    // A later file with a key already taken never plays; its decoded audio goes at once.
    if (decode.chunk != nullptr && !entered) Mix_FreeChunk(decode.chunk);
}

namespace {

struct FolderLoad {
    const char* folder;
    SongTable& table;
    const SongLimits& limits;
    const SongLoadCallbacks& callbacks;
};

void LoadEntry(void* context, const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    const auto& load = *static_cast<const FolderLoad*>(context);
    std::string path = load.folder;
    path += platform::PathSeparator();
    path += name;
    LoadSongInto(path, load.table, load.limits, load.callbacks);
}

}  // namespace

platform::ListingResult LoadSongFolder(const char* folder, SongTable& table,
                                       const SongLimits& limits,
                                       const SongLoadCallbacks& callbacks) {
    FolderLoad load{folder, table, limits, callbacks};
    return platform::ListDirectory(folder, LoadEntry, &load);
}

}  // namespace kestrune::music
