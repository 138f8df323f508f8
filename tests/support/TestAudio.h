#pragma once
// Small fixtures for tests that meet the real SDL_mixer: an open dummy audio device, WAV
// files written on the spot, and a temporary working folder.

#include <filesystem>
#include <string>

struct Mix_Chunk;

namespace kestrune::testing {

// Opens the mixer on SDL's dummy driver with the module's own parameters.
class ScopedAudioDevice {
public:
    ScopedAudioDevice();
    ~ScopedAudioDevice();
    ScopedAudioDevice(const ScopedAudioDevice&) = delete;
    ScopedAudioDevice& operator=(const ScopedAudioDevice&) = delete;
    bool IsOpen() const { return open_; }

private:
    bool open_ = false;
};

// Closes the mixer however many times it was opened and shuts SDL's audio down, so the next
// open starts from nothing and reads SDL_AUDIODRIVER afresh. For a case that must not find
// a device an earlier one left open.
void CloseAudioEntirely();

// A mono 16-bit 44.1 kHz WAV file of `frames` sample frames of a quiet tone.
void WriteWav(const std::filesystem::path& path, int frames);

// A chunk decoded from a WAV of `frames` frames written into the working folder; null when
// the device is closed.
Mix_Chunk* MakeChunk(int frames);

// Puts `chunk` under `key` in musicState.songs (not yet published).
void AddSong(const char* key, Mix_Chunk* chunk);

// A fresh folder that is the working directory for the fixture's life.
class ScopedWorkingFolder {
public:
    ScopedWorkingFolder();
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace kestrune::testing
