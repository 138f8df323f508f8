// What a commit costs now that it stops every other thread: installing the four hooks as
// Init does (four transactions, one hook each, on the host's prologues) while 2, 16 or 64
// other threads run (and with none, the cost of the attaches themselves). Each stop is a
// signal round trip per thread on Linux.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hookkit/HookKit.h"
#include "platform/System.h"
#include "support/hookkit/HookFixtures.h"

namespace {

namespace hk = kestrune::hookkit;

__attribute__((ms_abi)) void NoWork() {}

void* slots[4] = {};
std::uint8_t* const kTargets[4] = {FixtureChangeBGM, FixtureLoadAudioSettings, FixtureOnResume,
                                   FixtureOnSilence};

bool Commit(void** slot, bool attach) {
    hk::DetourTransactionBegin();
    hk::DetourUpdateThread(kestrune::platform::CurrentThreadHandle());
    if (attach) {
        hk::DetourAttachWork(slot, reinterpret_cast<void*>(&NoWork));
    } else {
        hk::DetourDetach(slot, reinterpret_cast<void*>(&NoWork));
    }
    return static_cast<bool>(hk::DetourTransactionCommit());
}

void BM_InstallFourHooks(benchmark::State& state) {
    const auto others = static_cast<int>(state.range(0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < others; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
                __builtin_ia32_pause();
#endif
            }
        });
    }
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            slots[i] = kTargets[i];
            ok = Commit(&slots[i], true) && ok;
        }
        state.PauseTiming();
        for (void*& slot : slots) ok = Commit(&slot, false) && ok;
        state.ResumeTiming();
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    if (!ok) state.SkipWithError("a commit failed");
    state.counters["otherThreads"] = others;
}

BENCHMARK(BM_InstallFourHooks)
    ->Arg(0)
    ->Arg(2)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
