// Start-up: Init's song library over 30 minutes of OGG songs in 20 files (90 s each,
// mono, 44.1 kHz, made with sox once into a temporary folder), plus one more file whose
// song key is already taken. Timed against the decoder alone on the same files; the
// resident memory that loading leaves is compared with the bytes the chunks hold.
//
// Name: startup/LoadSongs, with the decoder alone timed beside it. The resident figures are
// measured before the benchmarks, each in a fresh process of this program that loads as
// Init does (device opened, then the library): once over the folder, once over the same
// folder without the file whose key was taken. They are attached to startup/LoadSongs.

#include <SDL.h>
#include <SDL_mixer.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "lifecycle/Lifecycle.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "state/MusicState.h"

namespace kestrune::bench {
namespace {

constexpr int kSongs = 20;
constexpr int kSongSeconds = 90;  // 20 x 90 s = 30 minutes
constexpr const char* kTakenKeyFile = "song01.alternate.ogg";
constexpr double kChunkBytesPerSecond = 88200.0;  // mono, 16-bit, 44.1 kHz

namespace fs = std::filesystem;

struct SongFolder {
    fs::path root;                   // holds Resources/
    std::vector<std::string> paths;  // "Resources/<file>", every file of the folder
    bool ok = false;
};

std::string SongFile(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "song%02d.ogg", i);
    return name;
}

// Made once per machine and reused; sox encodes the files in parallel. Pink noise with
// a moving tone keeps the encoder (and so the decoder) as busy as music does. The second
// folder is the first without the file whose key was taken.
SongFolder MakeSongFolder(bool withTakenKey) {
    SongFolder folder;
    folder.root = fs::temp_directory_path() /
                  (withTakenKey ? "kestrune-bench-songs-v1" : "kestrune-bench-songs-v1-distinct");
    const fs::path resources = folder.root / music::kSongFolder;
    std::vector<std::string> files;
    for (int i = 1; i <= kSongs; ++i) files.push_back(SongFile(i));
    if (withTakenKey) files.push_back(kTakenKeyFile);

    std::error_code error;
    fs::create_directories(resources, error);
    std::string script = "cd '" + resources.string() + "' && (";
    bool missing = false;
    const fs::path made =
        fs::temp_directory_path() / "kestrune-bench-songs-v1" / music::kSongFolder;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (fs::exists(resources / files[i], error)) continue;
        // The same song made before for the other folder is copied, not encoded again.
        if (fs::copy_file(made / files[i], resources / files[i], error)) continue;
        missing = true;
        script += " sox -n -r 44100 -c 1 -C 4 '" + files[i] + ".part.ogg' synth " +
                  std::to_string(kSongSeconds) + " pinknoise synth sine amod " +
                  std::to_string(180 + 20 * i) + " vol 0.5 && mv '" + files[i] + ".part.ogg' '" +
                  files[i] + "' &";
    }
    script += " wait )";
    if (missing) {
        std::fprintf(stderr, "startup bench: making songs with sox in %s\n",
                     resources.string().c_str());
        if (std::system(script.c_str()) != 0) return folder;
    }
    for (const std::string& file : files) {
        if (!fs::exists(resources / file, error)) return folder;
        folder.paths.push_back(std::string(music::kSongFolder) + "/" + file);
    }
    folder.ok = true;
    return folder;
}

const SongFolder& Songs() {
    static const SongFolder folder = MakeSongFolder(true);
    return folder;
}

void UnloadSongs() {
    FreeSongTable(musicState.songs);
    musicState.currentSongKey.store(nullptr);
}

struct Resident {
    bool measured = false;
    double growth = 0;
    double chunkBytes = 0;
    double songs = 0;
};
Resident withTakenKey;
Resident withoutTakenKey;

// As Init does it, in a process that has decoded nothing yet: the device is opened, then
// the library is loaded. Prints "growth chunkBytes songs".
int ReportResident(const char* root) {
    fs::current_path(root);
    UseDummyAudioDriver();
    kestrune::lifecycle::OpenAudioDevice();
    const std::uint64_t before = ResidentBytes();
    music::LoadSongs();
    const std::uint64_t after = ResidentBytes();
    if (before == 0 || after == 0) return 1;
    std::fprintf(stderr, "resident: %llu %llu %zu\n",
                 static_cast<unsigned long long>(after > before ? after - before : 0),
                 static_cast<unsigned long long>(ChunkBytes(musicState.songs)),
                 musicState.songs.Size());
    UnloadSongs();
    Mix_CloseAudio();
    return 0;
}

// Each folder in a fresh process of this program, so neither inherits the allocator's
// state from the other.
Resident MeasureResident(const char* self, const SongFolder& folder) {
    Resident result;
    const fs::path out = fs::temp_directory_path() / "kestrune-bench-resident.txt";
    const std::string command = std::string("'") + self + "' --resident-of='" +
                                folder.root.string() + "' >/dev/null 2>'" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return result;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long growth = 0, chunks = 0;
        std::size_t songs = 0;
        if (std::sscanf(line.c_str(), "resident: %llu %llu %zu", &growth, &chunks, &songs) == 3) {
            result = {true, static_cast<double>(growth), static_cast<double>(chunks),
                      static_cast<double>(songs)};
        }
    }
    return result;
}

// The decoder alone: Mix_LoadWAV on every file of the folder, the frees not counted.
// Returns the seconds, or a negative value when a file fails.
double TimeMixLoadWavAlone() {
    double seconds = 0.0;
    for (const std::string& path : Songs().paths) {
        const auto start = std::chrono::steady_clock::now();
        Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (chunk == nullptr) return -1.0;
        seconds += std::chrono::duration<double>(end - start).count();
        Mix_FreeChunk(chunk);
    }
    return seconds;
}

// LoadSongs and the decoder alone, paired in every iteration (in alternating order), so
// both see the same load on the machine; the iteration time is that of LoadSongs.
void BM_LoadSongs(benchmark::State& state) {
    // Measure 0 LoadSongs, measure 1 the decoder alone.
    const auto ms = PairedMilliseconds(state, [&](int which) {
        if (which == 1) {
            const double alone = TimeMixLoadWavAlone();
            if (alone < 0.0) state.SkipWithError("Mix_LoadWAV failed");
            return alone;
        }
        return TimeLoadSongs(state, kSongs, UnloadSongs);
    });
    if (!ms) return;
    state.counters["load_songs_ms"] = (*ms)[0];
    state.counters["mix_loadwav_alone_ms"] = (*ms)[1];
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) *
        static_cast<std::int64_t>(kSongs * kSongSeconds * kChunkBytesPerSecond));
    if (withTakenKey.measured) {
        state.counters["resident_growth_bytes"] = withTakenKey.growth;
        state.counters["chunk_bytes"] = withTakenKey.chunkBytes;
        state.counters["songs"] = withTakenKey.songs;
    }
    if (withTakenKey.measured && withoutTakenKey.measured) {
        state.counters["taken_key_chunk_bytes"] = kSongSeconds * kChunkBytesPerSecond;
        state.counters["taken_key_resident_bytes"] = withTakenKey.growth - withoutTakenKey.growth;
    }
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
    using namespace kestrune::bench;
    const std::string residentFlag = "--resident-of=";
    if (argc == 2 && std::string(argv[1]).rfind(residentFlag, 0) == 0) {
        return ReportResident(argv[1] + residentFlag.size());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const SongFolder& songs = Songs();
    const SongFolder distinct = MakeSongFolder(false);
    if (!songs.ok || !distinct.ok) {
        std::fprintf(stderr, "startup bench: the songs could not be made (is sox there?)\n");
        return 1;
    }
    withTakenKey = MeasureResident(argv[0], songs);
    withoutTakenKey = MeasureResident(argv[0], distinct);

    // The library is read from ./Resources, as the module reads it from the game's folder.
    fs::current_path(songs.root);
    benchmark::RegisterBenchmark("startup/LoadSongs", BM_LoadSongs)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    RunWithTheModulesDevice();
    return 0;
}
