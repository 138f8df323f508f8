#pragma once
// What the module does at load, in Init, per frame and at unload. The exports in
// Exports.cpp only call these, so tests can drive each step without loading the module.

namespace kestrune::lifecycle {

// At load: the empty song table is created and the two release steps registered
// (they run in reverse: the current song key first, then the table).
using ReleaseStep = void (*)();
using RegisterReleaseStep = int (*)(ReleaseStep);
void CreateSongs(RegisterReleaseStep registerStep);

// Release steps.
void ReleaseSongs();
void ReleaseCurrentSongKey();

// Opens the audio device, reporting a failure on standard output.
void OpenAudioDevice();

// Init: install the hooks, open the audio device, load the song library. Every step runs
// whatever the ones before it did.
void RunInit();

// One frame: exactly one scene operation, then the volume step on a frame that measured
// the player. `frameTime` is this frame's duration, used by both.
void RunFrame(float frameTime);

// The module's own frame clock: the time between the starts of two successive frames,
// and 1/60 s for the first one.
struct FrameClock {
    double lastStart = 0.0;
    bool started = false;
};
float NextFrameTime(FrameClock& clock, double now);

}  // namespace kestrune::lifecycle
