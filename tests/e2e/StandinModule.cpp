// A stand-in for the module while it is being written: it only prints what it is called
// with, so the host side (loading, frames, recording, unloading) can be run without it.

#include <cstdio>

namespace {
int gFrames = 0;
struct Announce {
    Announce() { std::printf("[standin] loaded\n"); }
    ~Announce() { std::printf("[standin] unloaded after %d frames\n", gFrames); }
} gAnnounce;
}  // namespace

extern "C" __attribute__((visibility("default"))) void Init() {
    std::printf("[standin] Init\n");
}

extern "C" __attribute__((visibility("default"))) void OnFrame() {
    if (gFrames++ % 60 == 0) std::printf("[standin] OnFrame %d\n", gFrames);
}
