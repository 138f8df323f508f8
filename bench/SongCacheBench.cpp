// The song cache: Init's song library with the cache warm against the same library decoding
// every song, per format, over folders of 20 songs of 3 minutes (an hour of music, made with
// sox, and lame for MP3, once per machine); the resident memory that a warm Init leaves and
// that one song playing adds; and the first play of a cached song whose pages were dropped,
// every mix timed against the device's 2048-frame period.
//
// Names: songcache/Init/FORMAT (the warm load timed, the decoding load beside it in the
// same iterations, and their ratio). The resident and first-play figures come from fresh
// processes of this program and are attached to songcache/Init/wav44-mono (resident) and
// printed as a table.
//
// KESTRUNE_BENCH_SONG_SECONDS shortens the songs (a quick run); the verdicts are meant for
// the default 180.

#include <SDL.h>
#include <SDL_mixer.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "lifecycle/Lifecycle.h"
#include "music/SongCache.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "music/TrackSwitch.h"
#include "platform/FileMapping.h"
#include "state/MusicState.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSongs = 20;
constexpr double kPeriodSeconds = 2048.0 / 44100.0;

int SongSeconds() {
    const char* seconds = std::getenv("KESTRUNE_BENCH_SONG_SECONDS");
    return seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 180;
}

struct Format {
    const char* name;
    const char* extension;
    const char* soxOutput;  // sox's output options before the file name
    bool viaLame;           // sox makes a WAV, lame encodes it (sox here has no MP3 writer)
};

const Format kFormats[] = {
    {"wav44-mono", "wav", "-r 44100 -c 1 -b 16", false},
    {"ogg44-stereo", "ogg", "-r 44100 -c 2 -C 4", false},
    {"ogg48-stereo", "ogg", "-r 48000 -c 2 -C 4", false},
    {"flac44-stereo", "flac", "-r 44100 -c 2", false},
    {"mp344-stereo", "mp3", "-r 44100 -c 2 -b 16", true},
};

fs::path FolderOf(const Format& format) {
    return fs::temp_directory_path() /
           ("kestrune-cache-bench-v1-" + std::to_string(SongSeconds()) + "s") / format.name;
}

std::string SongName(int i, const Format& format) {
    char name[32];
    std::snprintf(name, sizeof name, "song%02d.%s", i, format.extension);
    return name;
}

// Pink noise with a moving tone keeps the encoders (and so the decoders) as busy as music.
bool MakeFolder(const Format& format) {
    const fs::path resources = FolderOf(format) / music::kSongFolder;
    std::error_code error;
    fs::create_directories(resources, error);
    std::string script = "cd '" + resources.string() + "' && (";
    bool missing = false;
    for (int i = 1; i <= kSongs; ++i) {
        const std::string name = SongName(i, format);
        if (fs::exists(resources / name, error)) continue;
        missing = true;
        const std::string synth = " synth " + std::to_string(SongSeconds()) +
                                  " pinknoise synth sine amod " + std::to_string(180 + 20 * i) +
                                  " vol 0.5";
        if (format.viaLame) {
            script += " (sox -n " + std::string(format.soxOutput) + " '" + name + ".wav'" + synth +
                      " && lame --quiet '" + name + ".wav' '" + name + ".part' && rm '" + name +
                      ".wav' && mv '" + name + ".part' '" + name + "') &";
        } else {
            script += " (sox -n " + std::string(format.soxOutput) + " -t " + format.extension +
                      " '" + name + ".part'" + synth + " && mv '" + name + ".part' '" + name +
                      "') &";
        }
    }
    script += " wait )";
    if (missing) {
        std::fprintf(stderr, "songcache bench: making %s songs in %s\n", format.name,
                     resources.string().c_str());
        if (std::system(script.c_str()) != 0) return false;
    }
    for (int i = 1; i <= kSongs; ++i) {
        if (!fs::exists(resources / SongName(i, format), error)) return false;
    }
    return true;
}

fs::path CacheFolderOf(const Format& format) {
    return FolderOf(format) / "cache";
}

void UseCache(const fs::path& folder) {
    setenv(music::kSongCacheVariable, folder.empty() ? "off" : folder.string().c_str(), 1);
}

void UnloadSongs() {
    lifecycle::ReleaseCurrentSongKey();
    // The release steps as unload runs them: halts channel 0, frees (and unmaps) every chunk;
    // the device is opened again for the next load.
    lifecycle::ReleaseSongs();
    lifecycle::OpenAudioDevice();
}

// Warm and decoding loads paired in every iteration, alternating which goes first.
void BM_Init(benchmark::State& state, const Format* format) {
    fs::current_path(FolderOf(*format));
    UseCache(CacheFolderOf(*format));
    music::LoadSongs();  // warms the cache (a no-op when it is warm already)
    UnloadSongs();
    // Measure 0 warm, measure 1 decoding.
    const auto ms = PairedMilliseconds(state, [&](int which) {
        UseCache(which == 0 ? CacheFolderOf(*format) : fs::path());
        return TimeLoadSongs(state, kSongs, UnloadSongs);
    });
    if (!ms) return;
    const auto [warm, decoding] = *ms;
    state.counters["warm_ms"] = warm;
    state.counters["decoding_ms"] = decoding;
    state.counters["warm_over_decoding"] = warm / decoding;
}

// --resident-of=FOLDER, warm: the growth after Init, and after every page of one chunk has
// been read as the mixer reads it while the song plays. Prints "resident: ...".
int ReportResident(const char* folder) {
    fs::current_path(folder);
    UseCache(fs::path(folder) / "cache");
    UseDummyAudioDriver();
    lifecycle::OpenAudioDevice();
    const std::uint64_t before = ResidentBytes();
    music::LoadSongs();
    const std::uint64_t afterInit = ResidentBytes();
    const state::SongEntry* first = nullptr;
    musicState.songs.ForEach([&](const state::SongEntry& entry) {
        if (first == nullptr) first = &entry;
    });
    if (first == nullptr) return 1;
    std::uint64_t sum = 0;
    for (std::uint32_t at = 0; at < first->second->alen; at += 512) sum += first->second->abuf[at];
    benchmark::DoNotOptimize(sum);
    const std::uint64_t playing = ResidentBytes();
    std::fprintf(stderr, "resident: %llu %llu %llu %u\n",
                 static_cast<unsigned long long>(afterInit - before),
                 static_cast<unsigned long long>(ChunkBytes(musicState.songs)),
                 static_cast<unsigned long long>(playing - before), first->second->alen);
    return 0;
}

// Every mix, from the start of the mixer's callback (the music hook runs first in it) to its
// end (the post-mix hook runs last).
std::atomic<std::uint64_t> mixStart{0};
std::atomic<std::uint64_t> slowestMix{0};
std::atomic<std::uint64_t> mixes{0};
std::atomic<std::uint64_t> mixTotal{0};

std::uint64_t NowNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void MixBegins(void*, Uint8*, int) {
    mixStart = NowNanoseconds();
}

void MixEnds(void*, Uint8*, int) {
    const std::uint64_t took = NowNanoseconds() - mixStart.load();
    mixes.fetch_add(1);
    mixTotal.fetch_add(took);
    std::uint64_t slowest = slowestMix.load();
    while (took > slowest && !slowestMix.compare_exchange_weak(slowest, took)) {
    }
}

// The share of the chunk's pages in memory (mincore over its mapping).
double ResidentShare(const Mix_Chunk* chunk) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(chunk->abuf) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(chunk->abuf) + chunk->alen;
    std::vector<unsigned char> in((end - begin + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return -1.0;
    return static_cast<double>(
               std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; })) /
           static_cast<double>(in.size());
}

// --first-play-of=FOLDER --seconds=S [--no-hint]: a warm Init, every cache file's pages
// dropped, then the cue of the first song through the track switch (with its read-ahead
// hint; --no-hint starts the chunk on channel 0 directly), every mix timed for S seconds.
int ReportFirstPlay(const char* folder, int seconds, bool hint) {
    fs::current_path(folder);
    const fs::path cache = fs::path(folder) / "cache";
    UseCache(cache);
    UseDummyAudioDriver();
    lifecycle::OpenAudioDevice();
    music::LoadSongs();
    const state::SongEntry* first = nullptr;
    musicState.songs.ForEach([&](const state::SongEntry& entry) {
        if (first == nullptr) first = &entry;
    });
    if (first == nullptr) return 1;
    sync();
    for (const auto& entry : fs::directory_iterator(cache)) {
        platform::DropCachedPages(entry.path().string().c_str());
    }
    const double residentBefore = ResidentShare(first->second);
    Mix_HookMusic(MixBegins, nullptr);
    Mix_SetPostMix(MixEnds, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slowestMix = 0;
    mixes = 0;
    mixTotal = 0;
    const auto start = std::chrono::steady_clock::now();
    if (hint) {
        music::SwitchTrack(first->first.c_str());
    } else {
        Mix_PlayChannel(0, first->second, -1);
    }
    const double switchSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Mix_HaltChannel(0);
    std::fprintf(stderr, "firstplay: %llu %llu %llu %.4f %.6f\n",
                 static_cast<unsigned long long>(slowestMix.load()),
                 static_cast<unsigned long long>(mixes.load()),
                 static_cast<unsigned long long>(mixes.load() ? mixTotal.load() / mixes.load() : 0),
                 residentBefore, switchSeconds);
    return 0;
}

double AsDouble(unsigned long long value) {
    return static_cast<double>(value);
}

std::vector<std::string> RunChild(const std::string& command, const char* tag) {
    const fs::path out = fs::temp_directory_path() / "kestrune-songcache-bench.txt";
    std::vector<std::string> lines;
    const int status = std::system((command + " >/dev/null 2>'" + out.string() + "'").c_str());
    if (status != 0) {
        std::fprintf(stderr, "songcache bench: %s ended with %d\n", command.c_str(), status);
        return lines;
    }
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(tag, 0) == 0) lines.push_back(line.substr(std::string(tag).size()));
    }
    return lines;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
    using namespace kestrune::bench;
    // The children are this program again, from wherever the benchmarks have moved to.
    const std::string self = fs::absolute(argv[0]).string();
    const std::string residentFlag = "--resident-of=";
    const std::string firstPlayFlag = "--first-play-of=";
    if (argc >= 2 && std::string(argv[1]).rfind(residentFlag, 0) == 0) {
        return ReportResident(argv[1] + residentFlag.size());
    }
    if (argc >= 3 && std::string(argv[1]).rfind(firstPlayFlag, 0) == 0) {
        return ReportFirstPlay(argv[1] + firstPlayFlag.size(), std::atoi(argv[2] + 10),
                               argc < 4 || std::string(argv[3]) != "--no-hint");
    }
    // --make-songs: only the song folders, made once per machine.
    const bool makeOnly = argc == 2 && std::string(argv[1]) == "--make-songs";
    if (!makeOnly) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    }

    std::vector<const Format*> made;
    for (const Format& format : kFormats) {
        if (MakeFolder(format)) {
            made.push_back(&format);
        } else {
            std::fprintf(stderr, "songcache bench: %s songs could not be made (sox, lame?)\n",
                         format.name);
        }
    }
    if (made.empty()) return 1;
    if (makeOnly) return 0;

    for (const Format* format : made) {
        benchmark::RegisterBenchmark(("songcache/Init/" + std::string(format->name)).c_str(),
                                     BM_Init, format)
            ->UseManualTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
    }
    RunWithTheModulesDevice();

    // After the loads above every cache is warm.
    std::printf("\n%-14s  %-26s  %-26s  %s\n", "songs", "resident after warm Init",
                "resident, one song read", "first play, pages dropped: slowest / mean mix");
    for (const Format* format : made) {
        const std::string folder = FolderOf(*format).string();
        const std::vector<std::string> resident =
            RunChild("'" + self + "' '" + residentFlag + folder + "'", "resident: ");
        unsigned long long growth = 0, chunks = 0, playing = 0, one = 0;
        if (resident.empty() || std::sscanf(resident[0].c_str(), "%llu %llu %llu %llu", &growth,
                                            &chunks, &playing, &one) != 4) {
            std::printf("%-14s  (no figures)\n", format->name);
            continue;
        }
        std::string play;
        for (const bool hint : {true, false}) {
            const std::vector<std::string> first =
                RunChild("'" + self + "' '" + firstPlayFlag + folder + "' --seconds=20" +
                             (hint ? "" : " --no-hint"),
                         "firstplay: ");
            unsigned long long slowest = 0, count = 0, mean = 0;
            double before = 0.0, switching = 0.0;
            if (first.empty() || std::sscanf(first[0].c_str(), "%llu %llu %llu %lf %lf", &slowest,
                                             &count, &mean, &before, &switching) != 5) {
                play += hint ? "(none) " : "(none)";
                continue;
            }
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s%.3f / %.3f ms of %.1f over %llu mixes (%.0f%% in memory before; "
                          "switch %.3f ms)",
                          hint ? "hint: " : "; no hint: ", AsDouble(slowest) / 1e6,
                          AsDouble(mean) / 1e6, kPeriodSeconds * 1e3, count, 100.0 * before,
                          switching * 1e3);
            play += text;
        }
        char residentText[64];
        char playingText[64];
        std::snprintf(residentText, sizeof residentText, "%.1f MB of %.1f MB (%.2f%%)",
                      AsDouble(growth) / 1e6, AsDouble(chunks) / 1e6,
                      100.0 * AsDouble(growth) / AsDouble(chunks));
        std::snprintf(playingText, sizeof playingText, "%.1f MB (chunk %.1f MB, rest %.2f%%)",
                      AsDouble(playing) / 1e6, AsDouble(one) / 1e6,
                      100.0 * AsDouble(playing > one ? playing - one : 0) / AsDouble(chunks - one));
        std::printf("%-14s  %-26s  %-26s  %s\n", format->name, residentText, playingText,
                    play.c_str());
    }
    return 0;
}
