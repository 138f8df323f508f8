#include "LayerChannel.h"

#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sim {
namespace {

constexpr int kLayerChannel = 0;

// The mixer calls this from the thread that ends the chunk: the caller of a play or a halt
// that replaces it, or the audio thread when a chunk runs out.
std::atomic<std::uint64_t> gEnds{0};

void OnChannelFinished(int channel) {
    if (channel == kLayerChannel) gEnds.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HashBytes(const Uint8* bytes, std::uint32_t length) {
    // FNV-1a, 64 bits: songs that differ in their decode differ here.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::uint32_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
    return hash;
}

// Mean absolute sample of each sixteenth, from 16-bit samples (the module's device format);
// a resampler moves these by far less than songs differ.
void LevelsOf(const Uint8* bytes, std::uint32_t length, float (&levels)[kPrintSegments]) {
    const std::uint32_t samples = length / 2;
    for (int segment = 0; segment < kPrintSegments; ++segment) {
        const std::uint32_t begin = samples * segment / kPrintSegments;
        const std::uint32_t end = samples * (segment + 1) / kPrintSegments;
        double sum = 0.0;
        for (std::uint32_t i = begin; i < end; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, bytes + std::size_t{2} * i, 2);
            sum += std::abs(static_cast<int>(sample));
        }
        levels[segment] = end > begin ? static_cast<float>(sum / (end - begin)) : 0.0F;
    }
}

// Whether `chunk` is `song` decoded another way: its length within 0.5 % (SDL's resampler
// loses 0.085 % of the frames) and each sixteenth's level within 5 % of full scale's 1/64.
bool SameSongResampled(const SongPrint& song, std::uint32_t length,
                       const float (&levels)[kPrintSegments]) {
    const double ratio = static_cast<double>(length) / std::max<std::uint32_t>(song.length, 1);
    if (ratio < 0.995 || ratio > 1.005) return false;
    for (int segment = 0; segment < kPrintSegments; ++segment) {
        const float scale = std::max(song.levels[segment], 512.0F);
        if (std::abs(levels[segment] - song.levels[segment]) > 0.05F * scale) return false;
    }
    return true;
}

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

void StartLayerChannel(LayerChannel& channel, const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        // SDL takes UTF-8 paths on every system.
        Mix_Chunk* chunk = Mix_LoadWAV(Utf8(file).c_str());
        if (chunk == nullptr) continue;
        SongPrint print{
            Utf8(file.filename()), chunk->alen, HashBytes(chunk->abuf, chunk->alen), {}};
        LevelsOf(chunk->abuf, chunk->alen, print.levels);
        channel.songs.push_back(print);
        Mix_FreeChunk(chunk);
    }
    gEnds.store(0, std::memory_order_relaxed);
    Mix_ChannelFinished(&OnChannelFinished);
}

void StopLayerChannel() {
    Mix_ChannelFinished(nullptr);
}

ChannelView ViewLayerChannel(LayerChannel& channel) {
    ChannelView view;
    view.ends = gEnds.load(std::memory_order_relaxed);
    // The channel keeps its last chunk when it stops: only a playing one counts.
    Mix_Chunk* chunk = Mix_Playing(kLayerChannel) != 0 ? Mix_GetChunk(kLayerChannel) : nullptr;
    if (chunk == nullptr) return view;
    view.chunk = chunk;
    view.volume = Mix_VolumeChunk(chunk, -1);
    if (chunk != channel.knownChunk || chunk->alen != channel.knownLength) {
        const std::uint64_t hash = HashBytes(chunk->abuf, chunk->alen);
        channel.knownSong = kUnknownSong;
        for (std::size_t i = 0; i < channel.songs.size(); ++i) {
            if (channel.songs[i].length == chunk->alen && channel.songs[i].hash == hash) {
                channel.knownSong = static_cast<int>(i);
                break;
            }
        }
        if (channel.knownSong == kUnknownSong) {
            // Resampled by another resampler than the mixer's: the one song that matches in
            // length and loudness along it, or none when two do.
            float levels[kPrintSegments];
            LevelsOf(chunk->abuf, chunk->alen, levels);
            int matches = 0;
            for (std::size_t i = 0; i < channel.songs.size(); ++i) {
                if (!SameSongResampled(channel.songs[i], chunk->alen, levels)) continue;
                channel.knownSong = static_cast<int>(i);
                ++matches;
            }
            if (matches > 1) channel.knownSong = kUnknownSong;
        }
        channel.knownChunk = chunk;
        channel.knownLength = chunk->alen;
    }
    view.song = channel.knownSong;
    return view;
}

bool StartedAChunk(const ChannelView& before, const ChannelView& after) {
    if (after.chunk == nullptr) return false;
    return before.chunk == nullptr || after.chunk != before.chunk || after.ends != before.ends;
}

}  // namespace sim
