#pragma once
// What the run leaves behind: the mixed audio as a WAV file, one CSV row per frame, and a
// plot of speed, chunk volume and the layer's share over time, each cue marked by what
// became of it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LayerChannel.h"
#include "base/Expected.h"

namespace sim {

struct AudioCapture {
    std::vector<std::uint8_t> bytes;  // reserved up front: the audio thread never allocates
    std::atomic<std::size_t> used{0};
    std::atomic<bool> overflowed{false};
    // When the mixer last handed over a buffer (steady clock, ns) and how long it was, so
    // the run's clock can follow the mixer between two buffers.
    std::atomic<std::int64_t> lastMixAt{0};
    std::atomic<std::size_t> lastMixBytes{0};
    int frequency = 0;
    std::uint16_t format = 0;
    int channels = 0;
};

// The driver with which SDL finds an audio output device, if it finds one with its default
// drivers. Leaves SDL's audio subsystem as it was.
std::optional<std::string> ProbeAudioDevice();

// Registers the post-mix callback with the mixer the module opened; false when the mixer
// has no open device.
bool StartAudioCapture(AudioCapture& capture, double seconds);
void StopAudioCapture();
kestrune::Expected<void> WriteWav(const AudioCapture& capture, const std::string& path);

// What the player's speed asks of the layer, 0 to 100, by the rule the README states:
// silent up to the one speed, full from the other, linear between. The sim works it out
// from the speed it gives the player, beside what the mixer shows, so a layer that lags
// the rule shows. The rule's one statement: tests/e2e/speed_thresholds.py reads these two
// for the checks and holds the module's constants and the documents to them.
inline constexpr double kSilentUpToSpeed = 20.0;
inline constexpr double kFullFromSpeed = 30.0;
double TargetVolume(double speed);

// The chunk volume of a full layer with both of the game's levels at 100: the layer's share
// is the chunk volume over it.
inline constexpr double kLayerCeiling = 80.0;

struct FrameRow {
    double time = 0.0;
    double speed = 0.0;
    int cue = -1;          // index into the run's cue names, -1 before the first
    int song = kNoSong;    // what plays on channel 0: an index into the songs, or kNoSong,
                           // kUnknownSong
    int chunkVolume = -1;  // of the chunk playing on channel 0; -1 when none plays
    bool inLevel = false;
    bool playerPresent = false;
    std::string events;
};

struct Marker {
    double time = 0.0;
    std::string label;
    bool cue = false;      // a BGM cue (drawn as a full-height line) or another event
    std::size_t row = 0;   // the frame it happened in: an index into the rows
    bool started = false;  // a cue: the call put a chunk on channel 0
    int song = kNoSong;    // a cue that started a chunk: which song it is
};

// What became of a cue, as far as channel 0 shows it over the frames up to the next cue. A
// cue that starts no chunk either stops the layer or keeps it as it is; the mixer tells the
// two apart only by what is heard.
enum class CueOutcome {
    Played,   // the call put a song on channel 0 (the same one again counts)
    Stopped,  // the layer was cut to silence at once, and stayed silent up to the next cue
    Kept,     // no new chunk; the layer was heard after the cue, and not cut off
    Silent,   // no new chunk, and nothing heard: stopped and kept sound alike
};

struct Recording {
    std::vector<std::string> cues;
    std::vector<std::string> songs;  // the file names, in the order LayerChannel decoded them
    std::vector<FrameRow> rows;
    std::vector<Marker> markers;
    double duration = 0.0;
    std::string title;
};

CueOutcome OutcomeOf(const Recording& recording, const Marker& cue);
const char* OutcomeName(CueOutcome outcome);
// The song's file name, "" for kNoSong and "?" for kUnknownSong.
std::string SongName(const Recording& recording, int song);

kestrune::Expected<void> WriteCsv(const Recording& recording, const std::string& path);
kestrune::Expected<void> WriteSvg(const Recording& recording, const std::string& path);

}  // namespace sim
