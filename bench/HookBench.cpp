// The cost a hook adds to a host call: the same host function (assembly fixtures with the
// host's prologues, Windows x64 convention) called directly, through the module's hook,
// and through the hooking kit's parts, each in one benchmark that installs and removes
// what it measures:
//   direct          the host function, unhooked
//   hand_patch      the least a hook can be: a hand-written E9 rel32 to the same tail-jump
//                   detour as kit_only, and a hand-made trampoline (the displaced bytes,
//                   copied, then E9 rel32 back); only for fixtures whose displaced
//                   instruction is position-independent
//   kit_only        a plain hook of the kit: a tail-jump detour that only counts its calls
//   kit_accounting  a work hook whose flag is down: the kept entry's locked add pair and
//                   the trampoline, nothing called (what unload safety costs every call)
//   kit_empty_work  a work hook calling a work that does nothing: the accounting, the
//                   registers kept around the call, the call
//   <Name>Hook      the module's own hook, its real work included
//
// ChangeBGM runs twice: without a cue (a null request: no track switch, no line) and, as
// ChangeBGM_cue, with a cue that has a song (a track switch on a dummy audio device and one
// console line, written to /dev/null; the benchmark's own console output goes to stderr).
// With a cue the module's hook is measured paired (ChangeBGM_cue/paired): its work called
// alone and the hooked call, in alternate blocks of one loop, because a call with a cue
// varies more from moment to moment than the hook adds to it.
//
// Names: hook/<function>/<route>.

#include <benchmark/benchmark.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Median.h"
#include "hookkit/CodeMemory.h"
#include "hookkit/HookKit.h"
#include "host/HostAbi.h"
#include "host/HostHooks.h"
#include "layout/HostLayout.h"
#include "state/MusicState.h"
#include "support/hookkit/HookFixtures.h"

namespace kestrune::bench {

using OnResumeFn = std::uint32_t(KESTRUNE_HOST_ABI*)(std::uint32_t value);
using OnSilenceFn = std::uint32_t(KESTRUNE_HOST_ABI*)();
using LoadAudioSettingsFn = std::uint64_t(KESTRUNE_HOST_ABI*)(const void* holder);
using kestrune::hookkit::testing::kFixtureAudioHolder;
using ChangeBGMFn = std::uint64_t(KESTRUNE_HOST_ABI*)(void* first, std::int32_t second,
                                                      const host::HostBgmRequest* request,
                                                      std::uint64_t fourth);
using ChangeBGMHookFn = void(KESTRUNE_HOST_ABI*)(void* first, std::int32_t second,
                                                 const host::HostBgmRequest* request);

// Read through a volatile pointer, so the call stays an indirect call the compiler cannot
// see through, exactly like the host's call of its own function.
template <typename Fn>
Fn Through(const void* code) {
    Fn volatile fn = reinterpret_cast<Fn>(const_cast<void*>(code));
    return fn;
}

enum class Route { kDirect, kHandPatch, kKitOnly, kKitAccounting, kKitEmptyWork, kModuleHook };

// ---------------------------------------------------------------------------------------
// The hand-written patch
// ---------------------------------------------------------------------------------------

constexpr std::size_t kJumpLength = 5;

struct HandPatch {
    std::uint8_t* target = nullptr;
    std::uint8_t* block = nullptr;
    std::size_t blockSize = 0;
    std::uint8_t original[kJumpLength] = {};
};
HandPatch gHandPatch;

// E9 <rel32> at `from` to `to`; rel32 counts from the end of the 5 bytes.
bool Rel32Jump(const std::uint8_t* from, const void* to, std::uint8_t* out) {
    const std::int64_t relative = reinterpret_cast<std::intptr_t>(to) -
                                  (reinterpret_cast<std::intptr_t>(from) + std::int64_t{5});
    if (relative < INT32_MIN || relative > INT32_MAX) return false;
    const auto rel32 = static_cast<std::int32_t>(relative);
    out[0] = 0xE9;
    std::memcpy(out + 1, &rel32, sizeof rel32);
    return true;
}

// The fixtures whose first instruction is exactly 5 bytes and reads nothing relative to
// where it runs, so a plain copy of it is its trampoline.
bool PositionIndependentPrologue(const std::uint8_t* target) {
    // B8 A5 2B A7 70   mov eax, 0x70A72BA5          (OnResume)
    static constexpr std::uint8_t kOnResume[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    // 48 89 5C 24 10   mov qword ptr [rsp+0x10], rbx (ChangeBGM)
    static constexpr std::uint8_t kChangeBGM[] = {0x48, 0x89, 0x5C, 0x24, 0x10};
    return std::memcmp(target, kOnResume, kJumpLength) == 0 ||
           std::memcmp(target, kChangeBGM, kJumpLength) == 0;
}

bool AttachHandPatch(std::uint8_t* target) {
    if (!PositionIndependentPrologue(target)) return false;
    HandPatch patch;
    patch.target = target;
    patch.blockSize = hookkit::CodePageSize();
    patch.block = static_cast<std::uint8_t*>(
        hookkit::AllocateCodeNear(reinterpret_cast<std::uint64_t>(target), patch.blockSize));
    if (patch.block == nullptr) return false;
    std::memcpy(patch.original, target, kJumpLength);
    // The trampoline: the displaced instruction as it is, then E9 rel32 to target + 5.
    std::uint8_t trampoline[2 * kJumpLength];
    std::memcpy(trampoline, target, kJumpLength);
    std::uint8_t jump[kJumpLength];
    if (!Rel32Jump(patch.block + kJumpLength, target + kJumpLength, trampoline + kJumpLength) ||
        !Rel32Jump(target, reinterpret_cast<const void*>(HookTestDetourA), jump) ||
        !hookkit::WriteCode(patch.block, trampoline, sizeof trampoline)) {
        hookkit::FreeCode(patch.block, patch.blockSize);
        return false;
    }
    hookTestSlotA = patch.block;
    if (!hookkit::WriteCode(target, jump, sizeof jump)) {
        hookkit::FreeCode(patch.block, patch.blockSize);
        hookTestSlotA = nullptr;
        return false;
    }
    gHandPatch = patch;
    return true;
}

void DetachHandPatch() {
    if (gHandPatch.target == nullptr) return;
    hookkit::WriteCode(gHandPatch.target, gHandPatch.original, kJumpLength);
    hookkit::FreeCode(gHandPatch.block, gHandPatch.blockSize);
    gHandPatch = HandPatch{};
    hookTestSlotA = nullptr;
}

// ---------------------------------------------------------------------------------------
// The kit's routes and the module's hooks
// ---------------------------------------------------------------------------------------

bool AttachKitOnly(std::uint8_t* target) {
    hookTestSlotA = target;
    hookkit::DetourTransactionBegin();
    const bool attached = static_cast<bool>(
        hookkit::DetourAttach(&hookTestSlotA, reinterpret_cast<void*>(HookTestDetourA)));
    return static_cast<bool>(hookkit::DetourTransactionCommit()) && attached;
}

void DetachKitOnly() {
    hookkit::DetourTransactionBegin();
    hookkit::DetourDetach(&hookTestSlotA, reinterpret_cast<void*>(HookTestDetourA));
    hookkit::DetourTransactionCommit();
    hookTestSlotA = nullptr;
}

// Only the slots named get hooked; a null slot fails its own transaction and nothing else.
bool InstallModuleHook(void** slot, std::uint8_t* target) {
    host::hostChangeBGM = nullptr;
    host::hostLoadAudioSettings = nullptr;
    host::hostOnResume = nullptr;
    host::hostOnSilence = nullptr;
    *slot = target;
    host::InstallHooks();
    return *slot != target;  // the kit leaves the trampoline in an installed hook's slot
}

void RemoveModuleHook() {
    host::RemoveHooks();
    host::hostChangeBGM = nullptr;
    host::hostLoadAudioSettings = nullptr;
    host::hostOnResume = nullptr;
    host::hostOnSilence = nullptr;
}

__attribute__((ms_abi, noinline)) void EmptyWork() {
    benchmark::ClobberMemory();
}

bool AttachWork(std::uint8_t* target, bool retired) {
    hookTestSlotA = target;
    hookkit::DetourTransactionBegin();
    const bool attached = static_cast<bool>(
        hookkit::DetourAttachWork(&hookTestSlotA, reinterpret_cast<void*>(&EmptyWork)));
    const bool committed = static_cast<bool>(hookkit::DetourTransactionCommit()) && attached;
    if (committed && retired) hookkit::DetourRetireWork();
    return committed;
}

void DetachWork() {
    hookkit::DetourTransactionBegin();
    hookkit::DetourDetach(&hookTestSlotA, reinterpret_cast<void*>(&EmptyWork));
    hookkit::DetourTransactionCommit();
    hookTestSlotA = nullptr;
}

// One host function: its fixture, the module's slot for it and the module's hook.
struct Function {
    const char* name;
    std::uint8_t* fixture;
    void** slot;
};

bool Install(Route route, const Function& function) {
    switch (route) {
        case Route::kDirect:
            return true;
        case Route::kHandPatch:
            return AttachHandPatch(function.fixture);
        case Route::kModuleHook:
            return InstallModuleHook(function.slot, function.fixture);
        case Route::kKitOnly:
            return AttachKitOnly(function.fixture);
        case Route::kKitAccounting:
            return AttachWork(function.fixture, true);
        case Route::kKitEmptyWork:
            return AttachWork(function.fixture, false);
    }
    return false;
}

void Remove(Route route) {
    switch (route) {
        case Route::kDirect:
            return;
        case Route::kHandPatch:
            return DetachHandPatch();
        case Route::kModuleHook:
            return RemoveModuleHook();
        case Route::kKitOnly:
            return DetachKitOnly();
        case Route::kKitAccounting:
        case Route::kKitEmptyWork:
            return DetachWork();
    }
}

// The fastest stretch of kStretchCalls calls in one repetition, per call, by the wall clock:
// a stretch that the rest of the machine slowed (preempted, or sharing its core) is simply
// not the fastest, so it holds under load where the repetition's mean does not. Every
// route counts the same way, so each pays the same small cost for it. The report takes
// the median of these over the repetitions: each repetition installs the route anew, at
// another place in the kept memory, and one lucky place must not decide a verdict.
class FastestStretch {
public:
    static constexpr int kStretchCalls = 4096;

    void Count() {
        if (++calls_ < kStretchCalls) return;
        const Clock::time_point now = Clock::now();
        best_ = std::min(best_, std::chrono::duration<double, std::nano>(now - start_).count());
        start_ = now;
        calls_ = 0;
    }

    void Report(benchmark::State& state) const {
        if (best_ < kNone) state.counters["fastest_stretch_ns"] = best_ / kStretchCalls;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr double kNone = 1e300;
    Clock::time_point start_ = Clock::now();
    int calls_ = 0;
    double best_ = kNone;
};

// The benchmark's loop over `call` (one call of the fixture, returning its result), its
// fastest stretch reported; returns the sum of the results, for DoNotOptimize.
template <typename Call>
std::uint64_t TimedCalls(benchmark::State& state, Call call) {
    std::uint64_t sum = 0;
    FastestStretch stretch;
    for (auto _ : state) {
        sum += call();
        stretch.Count();
    }
    stretch.Report(state);
    return sum;
}

// Installs the route, runs `loop` (which calls the fixture and returns the last result
// and the value it must have), removes the route and reports a wrong result.
template <typename Loop>
void Measure(benchmark::State& state, Route route, const Function& function, Loop loop) {
    if (!Install(route, function)) {
        state.SkipWithError("the hook could not be installed");
        return;
    }
    const auto [got, want] = loop();
    Remove(route);
    if (got != want) {
        state.SkipWithError("the host function returned the wrong value");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

const Function kOnResume{"OnResume", FixtureOnResume, &host::hostOnResume};
const Function kOnSilence{"OnSilence", FixtureOnSilence, &host::hostOnSilence};
const Function kLoadAudioSettings{"LoadAudioSettings", FixtureLoadAudioSettings,
                                  &host::hostLoadAudioSettings};
const Function kChangeBGM{"ChangeBGM", FixtureChangeBGM, &host::hostChangeBGM};

struct Pair {
    std::uint64_t got;
    std::uint64_t want;
};

// OnResume: the module's hook stores the resume volume.
void BM_OnResume(benchmark::State& state, Route route) {
    Measure(state, route, kOnResume, [&] {
        const OnResumeFn onResume = Through<OnResumeFn>(FixtureOnResume);
        std::uint32_t value = 0;
        benchmark::DoNotOptimize(TimedCalls(state, [&] { return onResume(value++); }));
        return Pair{onResume(5), 0x70A72BA5u + 5u};
    });
}

// OnSilence: the module's hook stores volume 0; the host function stores its own flag.
void BM_OnSilence(benchmark::State& state, Route route) {
    Measure(state, route, kOnSilence, [&] {
        const OnSilenceFn onSilence = Through<OnSilenceFn>(FixtureOnSilence);
        benchmark::DoNotOptimize(TimedCalls(state, [&] { return onSilence(); }));
        return Pair{onSilence(), 0x00000100u};
    });
}

void BM_LoadAudioSettings(benchmark::State& state, Route route) {
    Measure(state, route, kLoadAudioSettings, [&] {
        const LoadAudioSettingsFn load = Through<LoadAudioSettingsFn>(FixtureLoadAudioSettings);
        benchmark::DoNotOptimize(TimedCalls(state, [&] { return load(&kFixtureAudioHolder); }));
        // (record byte 3 << 32) | (music level 100 - master level 30)
        return Pair{load(&kFixtureAudioHolder), (std::uint64_t{0x5A} << 32) | 70u};
    });
}

// ChangeBGM: the module's hook passes the cue to track switching. Without a record there
// is no track switch and no line, so what is timed is the hook itself; with the cue of
// the song loaded in main, every call starts that song and writes its line.
const char kCue[] = "Stage1";
const host::HostBgmRequest kCueRequest{kCue};

void BM_ChangeBGM(benchmark::State& state, Route route, bool cue) {
    if (cue && musicState.songs.Find(kCue) == nullptr) {
        state.SkipWithError("no song for the cue (the audio device did not open)");
        return;
    }
    const host::HostBgmRequest* request = cue ? &kCueRequest : nullptr;
    const auto requestValue = reinterpret_cast<std::uint64_t>(request);
    Measure(state, route, kChangeBGM, [&] {
        const ChangeBGMFn changeBGM = Through<ChangeBGMFn>(FixtureChangeBGM);
        std::int32_t second = 0;
        benchmark::DoNotOptimize(
            TimedCalls(state, [&] { return changeBGM(nullptr, second++, request, 1); }));
        // Every route ends in the host function, whose result (rcx + edx + r8 + r9)
        // reaches its caller with the caller's arguments.
        const std::uint64_t got = changeBGM(nullptr, 7, request, 1);
        return Pair{got == requestValue + 8 && hookFixtureReceived.rdx == 7 ? got : 0,
                    requestValue + 8};
    });
}

// ChangeBGM with its cue, paired: each iteration times a block of calls of the hook's work
// alone and a block of calls through the hooked host function, one after the other (in
// turn first), and keeps their difference. A call with a cue takes a lock, touches the
// mixer and writes a line, so it varies by several nanoseconds from one moment to the
// next; blocks a few microseconds apart vary together, and the median of their
// differences (what the hook adds to its work) holds within a nanosecond over a process's
// repetitions. From one process to the next it still moves by a few nanoseconds either
// way, with where the kit's block and the stacks happen to lie. Counters (medians over the
// blocks, per call): work_alone_ns, hooked_ns, added_ns.
constexpr int kPairedBlock = 32;

void BM_ChangeBGMCuePaired(benchmark::State& state) {
    if (musicState.songs.Find(kCue) == nullptr) {
        state.SkipWithError("no song for the cue (the audio device did not open)");
        return;
    }
    const auto requestValue = reinterpret_cast<std::uint64_t>(&kCueRequest);
    std::vector<double> work;
    std::vector<double> hooked;
    std::vector<double> added;
    Measure(state, Route::kModuleHook, kChangeBGM, [&] {
        using Clock = std::chrono::steady_clock;
        const ChangeBGMHookFn alone =
            Through<ChangeBGMHookFn>(reinterpret_cast<const void*>(&host::ChangeBGMHook));
        const ChangeBGMFn changeBGM = Through<ChangeBGMFn>(FixtureChangeBGM);
        std::int32_t second = 0;
        std::uint64_t sum = 0;
        // One block of kPairedBlock calls, in nanoseconds.
        const auto timeBlock = [](auto call) {
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kPairedBlock; ++i) call();
            return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        };
        const auto timeAlone = [&] {
            return timeBlock([&] { alone(nullptr, second++, &kCueRequest); });
        };
        const auto timeHooked = [&] {
            return timeBlock([&] { sum += changeBGM(nullptr, second++, &kCueRequest, 1); });
        };
        bool aloneFirst = true;
        for (auto _ : state) {
            double aloneNs = 0.0;
            double hookedNs = 0.0;
            if (aloneFirst) {
                aloneNs = timeAlone();
                hookedNs = timeHooked();
            } else {
                hookedNs = timeHooked();
                aloneNs = timeAlone();
            }
            aloneFirst = !aloneFirst;
            work.push_back(aloneNs / kPairedBlock);
            hooked.push_back(hookedNs / kPairedBlock);
            added.push_back((hookedNs - aloneNs) / kPairedBlock);
        }
        benchmark::DoNotOptimize(sum);
        const std::uint64_t got = changeBGM(nullptr, 7, &kCueRequest, 1);
        return Pair{got == requestValue + 8 && hookFixtureReceived.rdx == 7 ? got : 0,
                    requestValue + 8};
    });
    state.counters["work_alone_ns"] = Median(work);
    state.counters["hooked_ns"] = Median(hooked);
    state.counters["added_ns"] = Median(added);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kPairedBlock);
}

// A short silent chunk entered as the song of kCue, on SDL's dummy audio device.
void LoadCueSong() {
    UseDummyAudioDriver();
    if (SDL_Init(SDL_INIT_AUDIO) != 0) return;
    if (Mix_OpenAudio(44100, AUDIO_S16LSB, 1, 2048) != 0) return;
    // A tenth of a second of silence: mono, 16-bit, 44.1 kHz.
    static std::uint8_t samples[44100 / 10 * 2] = {};
    Mix_Chunk* chunk = Mix_QuickLoad_RAW(samples, sizeof samples);
    if (chunk == nullptr) return;
    musicState.songs.TryAdd(kCue, chunk);
    musicState.songs.Publish();
}

}  // namespace kestrune::bench

int main(int argc, char** argv) {
    using kestrune::bench::Route;
    namespace bench = kestrune::bench;
    struct Named {
        const char* name;
        Route route;
    };
    const std::vector<Named> kitRoutes = {
        {"direct", Route::kDirect},
        {"kit_only", Route::kKitOnly},
        {"kit_accounting", Route::kKitAccounting},
        {"kit_empty_work", Route::kKitEmptyWork},
    };
    const auto add = [](const std::string& name, auto function, auto... arguments) {
        benchmark::RegisterBenchmark(("hook/" + name).c_str(), function, arguments...);
    };
    for (const Named& route : kitRoutes) {
        add(std::string("OnResume/") + route.name, bench::BM_OnResume, route.route);
        add(std::string("OnSilence/") + route.name, bench::BM_OnSilence, route.route);
        add(std::string("LoadAudioSettings/") + route.name, bench::BM_LoadAudioSettings,
            route.route);
        add(std::string("ChangeBGM/") + route.name, bench::BM_ChangeBGM, route.route, false);
    }
    add("OnResume/hand_patch", bench::BM_OnResume, Route::kHandPatch);
    add("ChangeBGM/hand_patch", bench::BM_ChangeBGM, Route::kHandPatch, false);
    add("OnResume/OnResumeHook", bench::BM_OnResume, Route::kModuleHook);
    add("OnSilence/OnSilenceHook", bench::BM_OnSilence, Route::kModuleHook);
    add("LoadAudioSettings/LoadAudioSettingsHook", bench::BM_LoadAudioSettings, Route::kModuleHook);
    add("ChangeBGM/ChangeBGMHook", bench::BM_ChangeBGM, Route::kModuleHook, false);
    for (const Named route :
         {Named{"direct", Route::kDirect}, Named{"kit_accounting", Route::kKitAccounting}}) {
        add(std::string("ChangeBGM_cue/") + route.name, bench::BM_ChangeBGM, route.route, true);
    }
    add("ChangeBGM_cue/paired", bench::BM_ChangeBGMCuePaired);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The cue's console lines go to /dev/null, the benchmark's own output to stderr.
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    bench::LoadCueSong();
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
