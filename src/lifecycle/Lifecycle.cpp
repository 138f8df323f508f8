#include "lifecycle/Lifecycle.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>

#include "console/ConsoleLine.h"
#include "host/HostHooks.h"
#include "host/Scene.h"
#include "music/LayerVolume.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "music/TrackSwitch.h"
#include "platform/System.h"
#include "state/MusicState.h"

namespace kestrune::lifecycle {

namespace {
constexpr float kFirstFrameTime = 1.0F / 60.0F;

bool AudioDeviceOpen() {
    return Mix_QuerySpec(nullptr, nullptr, nullptr) != 0;
}

LibraryVersion FromSdl(const SDL_version& version) {
    return {version.major, version.minor, version.patch};
}
}  // namespace

void CreateSongs(RegisterReleaseStep registerStep) {
    // The table itself is constant-initialised empty, before any code runs; what is left
    // to do here is to register how it goes.
    registerStep(ReleaseSongs);
    registerStep(ReleaseCurrentSongKey);
}

void ReleaseCurrentSongKey() {
    musicState.currentSongKey.store(nullptr, std::memory_order_release);
}

void ReleaseSongs() {
    // At process exit the device and the chunks go with the process; nothing that can
    // wait on another thread runs then.
    if (platform::ProcessIsExiting()) return;

    const bool deviceOpen = AudioDeviceOpen();
    if (deviceOpen) Mix_HaltChannel(music::kLayerChannel);
    musicState.songs.ForEach(
        [](const state::SongEntry& entry) { music::FreeSongChunk(entry.second); });
    musicState.songs.Release();
    // Where it may not close, it stays open and silent, its libraries pinned since Init.
    if (deviceOpen && platform::AudioDeviceMayCloseAtUnload()) Mix_CloseAudio();
}

void OpenAudioDevice() {
    // The request is the song library's, which the folder checker opens too.
    const music::DeviceRequest& request = music::kDeviceRequest;
    if (Mix_OpenAudio(request.frequency, request.format, request.channels, request.bufferFrames) <
        0) {
        // SDL's text may hold what the host or the system handed it (a driver's name): it
        // is escaped like any name.
        console::WriteConsoleLine(
            "SDL_mixer could not initialize! SDL_mixer Error: ", SDL_GetError(), {});
    }
}

void ReportVersionDifference(const char* library, LibraryVersion loaded, LibraryVersion built) {
    if (loaded == built) return;
    char name[96];
    std::snprintf(name, sizeof name, "%s %d.%d.%d loaded, built with %d.%d.%d", library,
                  loaded.major, loaded.minor, loaded.patch, built.major, built.minor, built.patch);
    console::WriteEventLine("DYNAMIC MUSIC SDL VERSION DIFFERS - ", name);
}

void CheckSdlVersions() {
    SDL_version builtSdl;
    SDL_VERSION(&builtSdl);
    SDL_version loadedSdl;
    SDL_GetVersion(&loadedSdl);
    ReportVersionDifference("SDL2", FromSdl(loadedSdl), FromSdl(builtSdl));

    SDL_version builtMixer;
    SDL_MIXER_VERSION(&builtMixer);
    ReportVersionDifference("SDL2_mixer", FromSdl(*Mix_Linked_Version()), FromSdl(builtMixer));
}

void RunInit() {
    platform::PinAudioLibraries();
    host::InstallHooks();
    CheckSdlVersions();
    OpenAudioDevice();
    music::LoadSongs();
}

void RunFrame(float frameTime) {
    if (musicState.hostWorld == 0) {
        host::BindHostWorld();
        return;
    }
    if (musicState.levelInfo == 0) {
        musicState.levelInfo = host::FindLevelInfo();
        return;
    }
    if (!host::MeasurePlayerSpeed(frameTime)) {
        // Leaving a level shows as losing the player; the next frame looks for a level again.
        musicState.layerActive.store(false, std::memory_order_relaxed);
        musicState.playerSpeed = 0.0F;
        musicState.levelInfo = 0;
        // Wherever the player shows up again is no distance travelled.
        musicState.previousPlayerPositionKnown = false;
        return;
    }
    music::UpdateLayerVolume(frameTime);
}

float NextFrameTime(FrameClock& clock, double now) {
    const float frameTime =
        clock.started ? static_cast<float>(now - clock.lastStart) : kFirstFrameTime;
    clock.lastStart = now;
    clock.started = true;
    return frameTime;
}

}  // namespace kestrune::lifecycle
