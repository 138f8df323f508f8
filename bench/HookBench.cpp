// The cost a hook adds to a host call: the same host function (assembly fixtures with the
// host's prologues, Windows x64 convention) called directly, through the module's hook,
// and through the hooking kit alone (a tail-jump hook that only counts), each in one
// benchmark that installs and removes what it measures.
//
// Names: hook/<function>/<direct|the module's hook|kit_only>.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "hookkit/HookFixtures.h"
#include "hookkit/HookKit.h"
#include "host/HostAbi.h"
#include "host/HostHooks.h"
#include "host/HostLayout.h"
#include "lifecycle/MusicState.h"

namespace kestrune::bench {

using OnResumeFn = std::uint32_t(KESTRUNE_HOST_ABI*)(std::uint32_t value);
using ChangeBGMFn = std::uint64_t(KESTRUNE_HOST_ABI*)(void* first, std::int32_t second,
                                                      const host::HostBgmRequest* request,
                                                      std::uint64_t fourth);

// Read through a volatile pointer, so the call stays an indirect call the compiler cannot
// see through, exactly like the host's call of its own function.
template <typename Fn>
Fn Through(std::uint8_t* code) {
    Fn volatile fn = reinterpret_cast<Fn>(code);
    return fn;
}

enum class Route { kDirect, kModuleHook, kKitOnly };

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

// OnResume: the module's hook is a tail-transfer stub that stores the resume volume and
// jumps on through its slot.
void BM_OnResume(benchmark::State& state, Route route) {
    bool ready = true;
    if (route == Route::kModuleHook)
        ready = InstallModuleHook(&host::hostOnResume, FixtureOnResume);
    if (route == Route::kKitOnly) ready = AttachKitOnly(FixtureOnResume);
    if (!ready) {
        state.SkipWithError("the hook could not be installed");
        return;
    }
    const OnResumeFn onResume = Through<OnResumeFn>(FixtureOnResume);
    std::uint32_t value = 0;
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum += onResume(value++);
    }
    benchmark::DoNotOptimize(sum);
    const std::uint32_t check = onResume(5);
    if (route == Route::kModuleHook) RemoveModuleHook();
    if (route == Route::kKitOnly) DetachKitOnly();
    if (check != 0x70A72BA5u + 5u) {
        state.SkipWithError("the host function returned the wrong value");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ChangeBGM: the module's hook is a C++ function that passes the cue to track switching
// and calls the host's function through the trampoline. A request without a record makes
// no track switch (and writes no line), so what is timed is the hook itself.
void BM_ChangeBGM(benchmark::State& state, Route route) {
    bool ready = true;
    if (route == Route::kModuleHook) {
        ready = InstallModuleHook(&host::hostChangeBGM, FixtureChangeBGM);
    }
    if (route == Route::kKitOnly) ready = AttachKitOnly(FixtureChangeBGM);
    if (!ready) {
        state.SkipWithError("the hook could not be installed");
        return;
    }
    const ChangeBGMFn changeBGM = Through<ChangeBGMFn>(FixtureChangeBGM);
    std::int32_t second = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        sum += changeBGM(nullptr, second++, nullptr, 1);
    }
    benchmark::DoNotOptimize(sum);
    const std::uint64_t check = changeBGM(nullptr, 7, nullptr, 1);
    if (route == Route::kModuleHook) RemoveModuleHook();
    if (route == Route::kKitOnly) DetachKitOnly();
    // The host function's own work is visible in hookFixtureReceived; its return value is
    // not passed on by the module's hook, so only the direct and kit routes can check it.
    if (route != Route::kModuleHook && check != 8) {
        state.SkipWithError("the host function returned the wrong value");
        return;
    }
    if (hookFixtureReceived.rdx != 7) {
        state.SkipWithError("the host function did not run with the caller's arguments");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace kestrune::bench

int main(int argc, char** argv) {
    using kestrune::bench::BM_ChangeBGM;
    using kestrune::bench::BM_OnResume;
    using kestrune::bench::Route;
    benchmark::RegisterBenchmark("hook/OnResume/direct", BM_OnResume, Route::kDirect);
    benchmark::RegisterBenchmark("hook/OnResume/OnResumeHook", BM_OnResume, Route::kModuleHook);
    benchmark::RegisterBenchmark("hook/OnResume/kit_only", BM_OnResume, Route::kKitOnly);
    benchmark::RegisterBenchmark("hook/ChangeBGM/direct", BM_ChangeBGM, Route::kDirect);
    benchmark::RegisterBenchmark("hook/ChangeBGM/ChangeBGMHook", BM_ChangeBGM, Route::kModuleHook);
    benchmark::RegisterBenchmark("hook/ChangeBGM/kit_only", BM_ChangeBGM, Route::kKitOnly);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
