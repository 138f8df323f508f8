#include "music/CachedChunks.h"

#include <FLAC/format.h>
#include <SDL.h>
#include <SDL_mixer.h>
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace kestrune::music {

namespace {

// About 24 s of the module's device (mono, 16-bit, 44.1 kHz).
constexpr std::uint64_t kPrefetchBytes = std::uint64_t{2} << 20;

struct MappedChunk {
    Mix_Chunk* chunk = nullptr;
    platform::MappedFile mapping;
};

// Made and read on the thread that loads the songs and runs the release steps, never by a
// hook. A plain pointer, created on first use and deleted when the last chunk goes, so no
// destructor runs behind the release steps' back at unload.
std::vector<MappedChunk>* mappedChunks = nullptr;

std::string VersionText(const char* name, const SDL_version& version) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %d.%d.%d", name, version.major, version.minor,
                  version.patch);
    return text;
}

}  // namespace

CacheDeviceFormat CacheDeviceOfOpenDevice() {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &format, &channels) == 0 || frequency <= 0 || channels <= 0) {
        return {};
    }
    return {static_cast<std::uint32_t>(frequency), format, static_cast<std::uint16_t>(channels)};
}

std::string DecodingLibraryVersions() {
    SDL_version sdl;
    SDL_GetVersion(&sdl);
    // The codecs as built against, and those that tell it, as loaded.
    return std::string(KESTRUNE_CODEC_VERSIONS) + "FLAC " + FLAC__VERSION_STRING + ", soxr " +
           soxr_version() + ", " + VersionText("SDL2", sdl) + ", " +
           VersionText("SDL2_mixer", *Mix_Linked_Version());
}

Expected<Mix_Chunk*, DecodeError> ChunkOfCachedSong(CachedSong owned) {
    SDL_ClearError();
    if (!owned.IsMapped() || owned.samples.empty() ||
        owned.samples.size() > std::numeric_limits<Uint32>::max()) {
        ReleaseCachedSong(owned);
        return ChunkRefused();
    }
    // SDL_mixer only reads a chunk's samples (Mix_QuickLoad_RAW marks them not its own), so
    // the read-only mapping serves as they are.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto* samples = const_cast<Uint8*>(owned.samples.data());
    Mix_Chunk* chunk = Mix_QuickLoad_RAW(samples, static_cast<Uint32>(owned.samples.size()));
    if (chunk == nullptr) {
        ReleaseCachedSong(owned);
        return ChunkRefused();
    }
    if (mappedChunks == nullptr) mappedChunks = new std::vector<MappedChunk>;
    mappedChunks->push_back({chunk, owned.mapping});
    return chunk;
}

bool IsCachedChunk(const Mix_Chunk* chunk) {
    if (mappedChunks == nullptr || chunk == nullptr) return false;
    for (const MappedChunk& mapped : *mappedChunks) {
        if (mapped.chunk == chunk) return true;
    }
    return false;
}

bool FreeCachedChunk(Mix_Chunk* chunk) {
    if (mappedChunks == nullptr || chunk == nullptr) return false;
    for (auto it = mappedChunks->begin(); it != mappedChunks->end(); ++it) {
        if (it->chunk != chunk) continue;
        const platform::MappedFile mapping = it->mapping;
        mappedChunks->erase(it);
        Mix_FreeChunk(chunk);
        platform::UnmapFile(mapping);
        if (mappedChunks->empty()) {
            delete mappedChunks;
            mappedChunks = nullptr;
        }
        return true;
    }
    return false;
}

void PrefetchSongChunk(const Mix_Chunk* chunk) {
    if (chunk == nullptr) return;
    // The song's first seconds: queueing a whole song's reads takes milliseconds in the
    // host's call (more on a slow disk); past them, the mapping's own read-ahead keeps ahead
    // of the mixer.
    platform::PrefetchMapped(chunk->abuf, std::min<std::uint64_t>(chunk->alen, kPrefetchBytes));
}

}  // namespace kestrune::music
