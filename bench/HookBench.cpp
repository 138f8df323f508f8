// The cost a hook adds to a host call: the same host function (assembly fixtures with the
// host's prologues, Windows x64 convention) called directly, through the module's hook,
// and through the hooking kit's parts, each in one benchmark that installs and removes
// what it measures:
//   kit_only        a plain hook: the relay to a tail-jump detour that only counts
//   kit_accounting  a work hook whose flag is down: the kept entry's locked add pair and
//                   the trampoline, nothing called (what unload safety costs every call)
//   kit_empty_work  a work hook calling a work that does nothing: the accounting, the
//                   registers kept around the call, the call
//   <Name>Hook      the module's own hook, its real work included
//
// Names: hook/<function>/<route>.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "hookkit/HookFixtures.h"
#include "hookkit/HookKit.h"
#include "host/HostAbi.h"
#include "host/HostHooks.h"
#include "host/HostLayout.h"
#include "state/MusicState.h"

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

enum class Route { kDirect, kModuleHook, kKitOnly, kKitAccounting, kKitEmptyWork };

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

// Installs what `route` measures on `target`; the module's hook goes through `slot`.
bool Install(Route route, void** slot, std::uint8_t* target) {
    switch (route) {
        case Route::kDirect:
            return true;
        case Route::kModuleHook:
            return InstallModuleHook(slot, target);
        case Route::kKitOnly:
            return AttachKitOnly(target);
        case Route::kKitAccounting:
            return AttachWork(target, true);
        case Route::kKitEmptyWork:
            return AttachWork(target, false);
    }
    return false;
}

void Remove(Route route) {
    switch (route) {
        case Route::kDirect:
            return;
        case Route::kModuleHook:
            return RemoveModuleHook();
        case Route::kKitOnly:
            return DetachKitOnly();
        case Route::kKitAccounting:
        case Route::kKitEmptyWork:
            return DetachWork();
    }
}

// OnResume: the module's hook stores the resume volume.
void BM_OnResume(benchmark::State& state, Route route) {
    if (!Install(route, &host::hostOnResume, FixtureOnResume)) {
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
    Remove(route);
    if (check != 0x70A72BA5u + 5u) {
        state.SkipWithError("the host function returned the wrong value");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ChangeBGM: the module's hook passes the cue to track switching. A request without a
// record makes no track switch (and writes no line), so what is timed is the hook itself.
void BM_ChangeBGM(benchmark::State& state, Route route) {
    if (!Install(route, &host::hostChangeBGM, FixtureChangeBGM)) {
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
    Remove(route);
    // Every route ends in the host function, whose result reaches its caller.
    if (check != 8) {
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
    struct Named {
        const char* name;
        Route route;
    };
    for (const Named route : {Named{"direct", Route::kDirect}, Named{"kit_only", Route::kKitOnly},
                              Named{"kit_accounting", Route::kKitAccounting},
                              Named{"kit_empty_work", Route::kKitEmptyWork}}) {
        benchmark::RegisterBenchmark((std::string("hook/OnResume/") + route.name).c_str(),
                                     BM_OnResume, route.route);
        benchmark::RegisterBenchmark((std::string("hook/ChangeBGM/") + route.name).c_str(),
                                     BM_ChangeBGM, route.route);
    }
    benchmark::RegisterBenchmark("hook/OnResume/OnResumeHook", BM_OnResume, Route::kModuleHook);
    benchmark::RegisterBenchmark("hook/ChangeBGM/ChangeBGMHook", BM_ChangeBGM, Route::kModuleHook);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
