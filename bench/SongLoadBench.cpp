// Loading songs, per format: an hour of music in 20 songs of 3 minutes (made once with sox
// and lame into a temporary folder), loaded by the song library on 1, 2, 4 and 8 worker
// threads, and by SDL_mixer's Mix_LoadWAV one file after another, as start-up did before.
// Each LoadSongs iteration also reports the resident memory the load leaves and its peak,
// against the bytes the chunks hold.
//
// Names: songs/LoadSongs/FORMAT/workers:N (0: one per core, as Init runs it) and
// songs/MixLoadWav/FORMAT. Counters: chunk_MB
// (what the table holds), growth_per_chunk (resident growth over the chunks' bytes),
// growth_over_MB (growth beyond 1.05 x the chunks), peak_over_MB (peak beyond the chunks),
// per worker in peak_over_per_worker_MB.

#include <SDL.h>
#include <SDL_mixer.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "music/SongDecode.h"
#include "music/SongLibrary.h"
#include "state/SongTable.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSongs = 20;
constexpr int kSongSeconds = 180;

struct Format {
    const char* name;
    const char* extension;
    int rate;
    int channels;
};

const Format kFormats[] = {
    {"wav_44k_mono", "wav", 44100, 1},     {"wav_48k_stereo", "wav", 48000, 2},
    {"ogg_44k_stereo", "ogg", 44100, 2},   {"ogg_48k_stereo", "ogg", 48000, 2},
    {"flac_44k_stereo", "flac", 44100, 2}, {"mp3_44k_stereo", "mp3", 44100, 2},
};

fs::path FolderOf(const Format& format) {
    return fs::temp_directory_path() / "kestrune-bench-songload-v1" / format.name;
}

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Made once per machine: pink noise under a sweeping tone keeps the codecs as busy as music.
bool MakeFolder(const Format& format) {
    const fs::path folder = FolderOf(format);
    const fs::path resources = folder / music::kSongFolder;
    if (fs::exists(folder / "complete")) return true;
    fs::remove_all(folder);
    fs::create_directories(resources);
    const std::string source = (folder / "source.wav").string();
    const std::string song = (folder / (std::string("song.") + format.extension)).string();
    std::string make = "sox -q -n -r " + std::to_string(format.rate) + " -c " +
                       std::to_string(format.channels) + " -b 16 '" + source + "' synth " +
                       std::to_string(kSongSeconds) + " pinknoise synth " +
                       std::to_string(kSongSeconds) + " sine mix 200-2000 vol 0.5";
    if (!Run(make)) return false;
    const std::string extension = format.extension;
    if (extension == "wav") {
        fs::copy_file(source, song);
    } else if (extension == "mp3") {
        if (!Run("lame --quiet -b 192 '" + source + "' '" + song + "'")) return false;
    } else if (!Run("sox -q '" + source + "' '" + song + "'")) {
        return false;
    }
    for (int i = 0; i < kSongs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "song%02d.%s", i, format.extension);
        fs::copy_file(song, resources / name);
    }
    fs::remove(source);
    fs::remove(song);
    std::ofstream(folder / "complete") << "20 songs\n";
    return true;
}

void BM_LoadSongs(benchmark::State& state, const Format* format) {
    if (!MakeFolder(*format)) {
        state.SkipWithError("sox or lame could not make the songs");
        return;
    }
    const fs::path previous = fs::current_path();
    fs::current_path(FolderOf(*format));
    const music::SongLimits limits = music::SongLimitsOfOpenDevice();
    const music::SongLoadOptions options{static_cast<unsigned>(state.range(0))};
    double chunkBytes = 0;
    double growth = 0;
    double peak = 0;
    for (auto _ : state) {
        state::SongTable table;
        const std::int64_t before = StatusBytes("VmRSS:");
        ResetPeakResident();
        music::LoadSongFolder(music::kSongFolder, table, limits, {}, options);
        state.PauseTiming();
        growth = static_cast<double>(StatusBytes("VmRSS:") - before);
        peak = static_cast<double>(StatusBytes("VmHWM:") - before);
        chunkBytes = static_cast<double>(ChunkBytes(table));
        if (table.Size() != kSongs) state.SkipWithError("a song did not load");
        FreeSongTable(table);
        state.ResumeTiming();
    }
    fs::current_path(previous);
    constexpr double kMB = 1e6;
    state.counters["chunk_MB"] = chunkBytes / kMB;
    state.counters["growth_per_chunk"] = growth / chunkBytes;
    state.counters["growth_over_MB"] = (growth - 1.05 * chunkBytes) / kMB;
    state.counters["peak_over_MB"] = (peak - chunkBytes) / kMB;
    state.counters["peak_over_per_worker_MB"] =
        (peak - chunkBytes) / kMB / static_cast<double>(music::SongLoadWorkers(options, kSongs));
}

// The start-up before: SDL_mixer decoding each file in turn.
void BM_MixLoadWav(benchmark::State& state, const Format* format) {
    if (!MakeFolder(*format)) {
        state.SkipWithError("sox or lame could not make the songs");
        return;
    }
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(FolderOf(*format) / music::kSongFolder)) {
        paths.push_back(entry.path().string());
    }
    for (auto _ : state) {
        for (const std::string& path : paths) {
            Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
            if (chunk == nullptr) state.SkipWithError(Mix_GetError());
            benchmark::DoNotOptimize(chunk);
            state.PauseTiming();
            Mix_FreeChunk(chunk);
            state.ResumeTiming();
        }
    }
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
    using namespace kestrune::bench;
    UseDummyAudioDriver();
    const kestrune::music::DeviceRequest& request = kestrune::music::kDeviceRequest;
    if (Mix_OpenAudio(request.frequency, request.format, request.channels, request.bufferFrames) !=
        0) {
        std::fprintf(stderr, "songs bench: the audio device did not open: %s\n", SDL_GetError());
        return 1;
    }
    Mix_Init(MIX_INIT_OGG | MIX_INIT_FLAC | MIX_INIT_MP3);
    for (const Format& format : kFormats) {
        benchmark::RegisterBenchmark((std::string("songs/LoadSongs/") + format.name).c_str(),
                                     BM_LoadSongs, &format)
            ->ArgName("workers")
            ->Arg(0)  // one per core, as Init runs it
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Arg(8)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark((std::string("songs/MixLoadWav/") + format.name).c_str(),
                                     BM_MixLoadWav, &format)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Mix_CloseAudio();
    return 0;
}
