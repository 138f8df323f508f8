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

// The SDL libraries the process runs with may be the game's own copies, not the ones the
// module was built with. One event line per library whose version differs:
// "DYNAMIC MUSIC SDL VERSION DIFFERS - SDL2 2.0.22 loaded, built with 2.26.5".
struct LibraryVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool operator==(const LibraryVersion&) const = default;
};
void ReportVersionDifference(const char* library, LibraryVersion loaded, LibraryVersion built);
// Both libraries: SDL_GetVersion and Mix_Linked_Version against SDL_VERSION and
// SDL_MIXER_VERSION.
void CheckSdlVersions();

// Init: install the hooks, compare the SDL versions, open the audio device, load the song
// library. Every step runs whatever the ones before it did.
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
