#pragma once

// What the song benchmarks share: the kernel's memory counts of this process, the bytes a
// song table's chunks hold, freeing such a table, two measures timed side by side, and the
// audio device the benchmarks run with.

#include <SDL.h>
#include <SDL_mixer.h>
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "lifecycle/Lifecycle.h"
#include "music/SongDecode.h"
#include "music/SongLoading.h"
#include "state/MusicState.h"
#include "state/SongTable.h"

namespace kestrune::bench {

// A "Vm...:" field of /proc/self/status ("VmRSS:" the resident set, "VmHWM:" its peak) in
// bytes; -1 where the kernel does not give it.
inline std::int64_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string name(field);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size())) * 1024;
    }
    return -1;
}

// The resident set in bytes; 0 where the kernel does not give it.
inline std::uint64_t ResidentBytes() {
    const std::int64_t bytes = StatusBytes("VmRSS:");
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// Linux starts the peak resident size ("VmHWM:") again from now when "5" is written to
// clear_refs.
inline void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The sample bytes of every chunk in the table.
inline std::uint64_t ChunkBytes(const state::SongTable& table) {
    std::uint64_t bytes = 0;
    table.ForEach([&](const state::SongEntry& entry) { bytes += entry.second->alen; });
    return bytes;
}

// Frees every chunk of the table and empties it (the device must still be open).
inline void FreeSongTable(state::SongTable& table) {
    table.ForEach([](const state::SongEntry& entry) { music::FreeSongChunk(entry.second); });
    table.Release();
}

// The seconds `work()` takes, on the steady clock.
template <typename Work>
double SecondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

// The seconds Init's LoadSongs takes; `unload()` then frees what it loaded. A negative
// number, once state.SkipWithError has been called, when fewer than `songs` songs loaded.
template <typename Unload>
double TimeLoadSongs(benchmark::State& state, std::size_t songs, Unload&& unload) {
    const double seconds = SecondsOf([] { music::LoadSongs(); });
    const bool complete = musicState.songs.Size() == songs;
    unload();
    if (complete) return seconds;
    state.SkipWithError("LoadSongs missed songs");
    return -1.0;
}

// Two measures taken in every iteration, in turns (measure 0 first in the first iteration,
// measure 1 first in the next, and so on), so that both see the same load on the machine.
// `measure(which)` times measure `which` and returns its seconds, or a negative number once
// it has called state.SkipWithError. The iteration time is measure 0's. Returns the mean of
// each in milliseconds, or nothing after a failure.
template <typename Measure>
std::optional<std::array<double, 2>> PairedMilliseconds(benchmark::State& state,
                                                        Measure&& measure) {
    std::array<double, 2> total{};
    bool zeroFirst = false;
    for (auto _ : state) {
        zeroFirst = !zeroFirst;
        std::array<double, 2> seconds{};
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (turn == 0) == zeroFirst ? 0 : 1;
            seconds[which] = measure(which);
            if (seconds[which] < 0.0) return std::nullopt;
        }
        state.SetIterationTime(seconds[0]);
        total[0] += seconds[0];
        total[1] += seconds[1];
    }
    const auto iterations = static_cast<double>(state.iterations());
    return std::array<double, 2>{1e3 * total[0] / iterations, 1e3 * total[1] / iterations};
}

// SDL's dummy audio driver, unless one is chosen already: a benchmark measures the
// module, not the machine's sound card.
inline void UseDummyAudioDriver() {
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 0);
}

// Runs the registered benchmarks with the audio device open as Init opens it (on SDL's
// dummy driver unless one is chosen), and closes it after them.
inline void RunWithTheModulesDevice() {
    UseDummyAudioDriver();
    lifecycle::OpenAudioDevice();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Mix_CloseAudio();
}

}  // namespace kestrune::bench
