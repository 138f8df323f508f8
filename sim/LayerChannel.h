#pragma once
// What plays on channel 0, the channel of the module's layer, as the mixer shows it to any
// code in the process. The sim is the game and includes nothing of the module, so it tells
// the songs apart by decoding each file of the songs folder itself, with the mixer the
// module opened, and comparing what it decoded with the chunk on the channel: the bytes
// where they are the same, else the length and the loudness along the song, which a
// different resampler (the module's, SDL's) leaves all but unchanged.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The mean level of each sixteenth of a song.
inline constexpr int kPrintSegments = 16;

struct SongPrint {
    std::string file;          // the name in the songs folder, UTF-8
    std::uint32_t length = 0;  // decoded bytes
    std::uint64_t hash = 0;    // of the decoded bytes
    float levels[kPrintSegments] = {};
};

inline constexpr int kNoSong = -1;       // nothing plays on channel 0
inline constexpr int kUnknownSong = -2;  // a chunk plays that is none of the decoded songs

struct ChannelView {
    const void* chunk = nullptr;  // the chunk playing; null when none plays
    int volume = -1;              // its chunk volume (0 to 128); -1 when none plays
    int song = kNoSong;           // an index into the decoded songs, or kNoSong, kUnknownSong
    std::uint64_t ends = 0;       // chunks ended on the channel so far: replaced, halted, done
};

struct LayerChannel {
    std::vector<SongPrint> songs;
    // The chunk identified last and what it is: a chunk is hashed once, when it first plays.
    const void* knownChunk = nullptr;
    std::uint32_t knownLength = 0;
    int knownSong = kNoSong;
};

// Decodes every file in `folder` with the mixer that is open now (a file it cannot decode
// is left out), and starts counting the chunks that end on channel 0.
void StartLayerChannel(LayerChannel& channel, const std::string& folder);
void StopLayerChannel();

ChannelView ViewLayerChannel(LayerChannel& channel);

// Whether a call made between the two views put a chunk on the channel: a first one,
// another one, or the same one again. The mixer ends the chunk a new play replaces, so the
// same song played again shows as one more end.
bool StartedAChunk(const ChannelView& before, const ChannelView& after);

}  // namespace sim
