#pragma once
// What the run leaves behind: the mixed audio as a WAV file, one CSV row per frame, and a
// plot of speed and chunk volume over time with the cues marked.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct AudioCapture {
    std::vector<std::uint8_t> bytes;  // reserved up front: the audio thread never allocates
    std::atomic<std::size_t> used{0};
    std::atomic<bool> overflowed{false};
    int frequency = 0;
    std::uint16_t format = 0;
    int channels = 0;
};

// Whether SDL finds an audio output device with its default drivers; `driver` names the
// driver that found it. Leaves SDL's audio subsystem as it was.
bool ProbeAudioDevice(std::string* driver);

// Registers the post-mix callback with the mixer the module opened; false when the mixer
// has no open device.
bool StartAudioCapture(AudioCapture& capture, double seconds);
void StopAudioCapture();
bool WriteWav(const AudioCapture& capture, const std::string& path, std::string* error);

struct FrameRow {
    double time = 0.0;
    double speed = 0.0;
    int cue = -1;          // index into the run's cue names, -1 before the first
    int chunkVolume = -1;  // -1 when channel 0 has no chunk
    bool inLevel = false;
    bool playerPresent = false;
    std::string events;
};

struct Marker {
    double time = 0.0;
    std::string label;
    bool cue = false;  // a BGM cue (drawn as a full-height line) or another event
};

struct Recording {
    std::vector<std::string> cues;
    std::vector<FrameRow> rows;
    std::vector<Marker> markers;
    double duration = 0.0;
    std::string title;
};

bool WriteCsv(const Recording& recording, const std::string& path, std::string* error);
bool WriteSvg(const Recording& recording, const std::string& path, std::string* error);

}  // namespace sim
