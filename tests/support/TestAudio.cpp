/*
 * Lets tests use the real mixer without sound hardware: tones are synthesised into WAV files,
 * decoded by SDL_mixer and put into the shared musicState. Decoding converts to the open device's
 * format, so a ScopedAudioDevice must be alive before MakeChunk runs. MakeChunk writes into the
 * current directory, which ScopedWorkingFolder points at a temporary one.
 */
#include "support/TestAudio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "state/MusicState.h"

namespace kestrune::testing {

ScopedAudioDevice::ScopedAudioDevice() {
    // Must precede the open, which reads the variable; the 1 overwrites any value already set.
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    open_ = Mix_OpenAudio(44100, AUDIO_S16LSB, 1, 2048) == 0;
}

ScopedAudioDevice::~ScopedAudioDevice() {
    // Each close undoes one open, so closing after a failed open could end someone else's.
    if (open_) Mix_CloseAudio();
}

void CloseAudioEntirely() {
    while (Mix_QuerySpec(nullptr, nullptr, nullptr) != 0) Mix_CloseAudio();
    while (SDL_WasInit(SDL_INIT_AUDIO) != 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

namespace {
void PutLittleEndian(std::ofstream& out, std::uint32_t value, int bytes) {
    // Lowest byte first on any machine: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00.
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFFU));
}
}  // namespace

void WriteWav(const std::filesystem::path& path, int frames) {
    constexpr std::uint32_t kRate = 44100;
    const auto dataBytes = static_cast<std::uint32_t>(frames) * 2U;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // Counts the bytes after this field: 100 frames give 200 data bytes, so 236.
    PutLittleEndian(out, 36U + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    PutLittleEndian(out, 16, 4);          // fmt chunk size
    PutLittleEndian(out, 1, 2);           // PCM
    PutLittleEndian(out, 1, 2);           // mono
    PutLittleEndian(out, kRate, 4);       // sample rate
    PutLittleEndian(out, kRate * 2U, 4);  // byte rate
    PutLittleEndian(out, 2, 2);           // block align
    PutLittleEndian(out, 16, 2);          // bits per sample
    out.write("data", 4);
    PutLittleEndian(out, dataBytes, 4);
    for (int i = 0; i < frames; ++i) {
        const double sample = 3000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / kRate);
        // Converting a negative double straight to unsigned is undefined; through int16_t, -1 is
        // written as FF FF.
        PutLittleEndian(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(sample)), 2);
    }
}

Mix_Chunk* MakeChunk(int frames) {
    static int serial = 0;
    const std::filesystem::path path = "chunk-" + std::to_string(++serial) + ".wav";
    WriteWav(path, frames);
    Mix_Chunk* chunk = Mix_LoadWAV(path.string().c_str());
    // The chunk is already decoded into memory and no longer needs the file.
    std::filesystem::remove(path);
    return chunk;
}

void AddSong(const char* key, Mix_Chunk* chunk) {
    musicState.songs.TryAdd(key, chunk);
}

ScopedWorkingFolder::ScopedWorkingFolder() : previous_(std::filesystem::current_path()) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("kestrune-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

ScopedWorkingFolder::~ScopedWorkingFolder() {
    // Leave the folder first, since Windows refuses to delete a current directory.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrune::testing
