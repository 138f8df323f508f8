// A stand-in for the module: it prints what it is called with and plays Resources/Stage1.ogg
// on channel 0, its chunk volume switching between 80 and 0 every second, and halts the
// channel for the second from frame 660 to 719. That is enough to run the host's side
// (loading, frames, recording, unloading) without the real module, and to check the
// recording against volumes known in advance.

#include <SDL_mixer.h>

#include <cstdio>

namespace {
int gFrames = 0;
Mix_Chunk* gChunk = nullptr;

struct Announce {
    Announce() { std::printf("[standin] loaded\n"); }
    ~Announce() {
        if (gChunk != nullptr) {
            Mix_HaltChannel(0);
            Mix_FreeChunk(gChunk);
            Mix_CloseAudio();
        }
        std::printf("[standin] unloaded after %d frames\n", gFrames);
    }
} gAnnounce;
}  // namespace

extern "C" __attribute__((visibility("default"))) void Init() {
    std::printf("[standin] Init\n");
    if (Mix_OpenAudio(44100, AUDIO_S16LSB, 1, 2048) < 0) return;
    gChunk = Mix_LoadWAV("Resources/Stage1.ogg");
    if (gChunk != nullptr) Mix_PlayChannel(0, gChunk, -1);
}

// Counted in frames, not seconds: the checker reads which frames had which volume.
extern "C" __attribute__((visibility("default"))) void OnFrame() {
    constexpr int kHaltFrom = 660, kHaltTo = 720;
    if (gChunk != nullptr) {
        Mix_VolumeChunk(gChunk, (gFrames / 60) % 2 == 0 ? 80 : 0);
        // The channel keeps the chunk it stopped: a recording must tell that from playing.
        if (gFrames == kHaltFrom) Mix_HaltChannel(0);
        if (gFrames == kHaltTo) Mix_PlayChannel(0, gChunk, -1);
    }
    if (gFrames++ % 60 == 0) std::printf("[standin] OnFrame %d\n", gFrames);
}
