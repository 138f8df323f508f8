#pragma once
// Chunks whose samples lie in a song cache mapping: made on the thread that owns the audio
// device, played like any other, and unmapped by the release steps after the mixer has let
// go of them (channel 0 halted, the chunk freed).

#include <string>

#include "base/Expected.h"
#include "music/SongCache.h"
#include "music/SongDecode.h"

struct Mix_Chunk;

namespace kestrune::music {

// The device format of the open audio device, as the cache keys it; all zero when none is
// open.
CacheDeviceFormat CacheDeviceOfOpenDevice();

// What decides the decoded bytes besides the file and the device: the libraries that decode
// and convert, by their versions as loaded.
std::string DecodingLibraryVersions();

// A chunk that plays the mapped song, which it takes over (it does not own the samples); or,
// with the mapping released, SDL_mixer's refusal (ChunkRefused). The mapping is remembered
// until FreeCachedChunk.
Expected<Mix_Chunk*, DecodeError> ChunkOfCachedSong(CachedSong song);

// Whether `chunk` points into a mapping that ChunkOfCachedSong made.
bool IsCachedChunk(const Mix_Chunk* chunk);

// Mix_FreeChunk, then the mapping of a chunk that ChunkOfCachedSong made; false (and
// nothing done) for any other chunk. The mixer must no longer play it.
bool FreeCachedChunk(Mix_Chunk* chunk);

// Asks the system to read the chunk's samples ahead of the mixer, for a song about to start.
// Returns at once; for a chunk in ordinary memory it does nothing that costs.
void PrefetchSongChunk(const Mix_Chunk* chunk);

}  // namespace kestrune::music
