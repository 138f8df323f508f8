// One OnFrame in a running level: the player is found by walking the world's game objects
// (the player last), its kinematics component among its components, the speed measured
// and the layer volume applied to the current song's chunk. The host's world, objects,
// components and services are built here with the host's layouts, and every allocation
// the process makes during the timed frames is counted: there must be none.
//
// Names: frame/objects:<N> (the steady state of a level),
// name-reads/objects:<N> (only the reads any search for the player must make, the
// frame's baseline in the same run) and level-search/services:<N> (the one frame
// that looks for LevelInfo).

#include <SDL_mixer.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "layout/HostLayout.h"
#include "lifecycle/Lifecycle.h"
#include "state/MusicState.h"

namespace kestrune::bench {
namespace {

using host::GOCPlayerKinematicParams;
using host::HostComponent;
using host::HostGameObject;
using host::HostService;
using host::HostTypeRecord;
using host::HostWorld;

constexpr std::size_t kComponentsPerObject = 4;
constexpr std::size_t kServices = 100;
constexpr float kFrameTime = 1.0F / 60.0F;

template <typename T>
std::uint64_t AddressOf(const T* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// A level as the host lays it out: one pool per kind of object, lists of addresses.
struct Level {
    HostTypeRecord componentTypes[kComponentsPerObject] = {
        {"GOCTransform"}, {"GOCCollider"}, {"GOCVisualModel"}, {"GOCSound"}};
    HostTypeRecord kinematicsType{"GOCPlayerKinematicParams"};
    HostTypeRecord levelInfoType{"LevelInfo"};
    HostTypeRecord otherServiceType{"CameraManager"};

    std::vector<HostComponent> components;  // kComponentsPerObject per object
    std::vector<const HostComponent*> componentLists;
    GOCPlayerKinematicParams kinematics{};
    std::vector<HostGameObject> objects;
    std::vector<const HostGameObject*> objectList;
    std::vector<char> names;  // each object's own NUL-terminated name
    std::vector<HostService> services;
    std::vector<const HostService*> serviceList;
    HostWorld world{};

    std::int8_t audioSettings[4] = {80, 0, 90, 0};
    Mix_Chunk chunk{};
    std::vector<std::uint8_t> samples = std::vector<std::uint8_t>(4096);
};

// Names as a level has them; some share the player's first letters, so the comparison
// sometimes runs a few bytes before it rejects.
const char* const kNameStems[] = {"Ring",       "Enemy",  "Spring",  "SonicTrail",
                                  "Checkpoint", "Camera", "ItemBox", "SoundSource"};

std::unique_ptr<Level> BuildLevel(std::size_t objectCount) {
    auto level = std::make_unique<Level>();
    Level& l = *level;

    l.components.resize(objectCount * kComponentsPerObject);
    l.componentLists.resize(objectCount * kComponentsPerObject);
    for (std::size_t i = 0; i < l.components.size(); ++i) {
        l.components[i].typeRecord = &l.componentTypes[i % kComponentsPerObject];
        l.componentLists[i] = &l.components[i];
    }
    // The player's last component is its kinematics.
    l.kinematics.typeRecord = &l.kinematicsType;
    l.componentLists[(objectCount - 1) * kComponentsPerObject + kComponentsPerObject - 1] =
        reinterpret_cast<const HostComponent*>(&l.kinematics);

    std::vector<std::size_t> nameAt(objectCount);
    for (std::size_t i = 0; i < objectCount; ++i) {
        char name[32];
        if (i + 1 == objectCount) {
            std::snprintf(name, sizeof name, "Sonic");
        } else {
            std::snprintf(name, sizeof name, "%s%zu", kNameStems[i % 8], i);
        }
        nameAt[i] = l.names.size();
        l.names.insert(l.names.end(), name, name + std::strlen(name) + 1);
    }

    l.objects.resize(objectCount);
    l.objectList.resize(objectCount);
    for (std::size_t i = 0; i < objectCount; ++i) {
        HostGameObject& object = l.objects[i];
        object.components = &l.componentLists[i * kComponentsPerObject];
        object.componentCount = kComponentsPerObject;
        object.name = &l.names[nameAt[i]];
        l.objectList[i] = &object;
    }

    l.services.resize(kServices);
    l.serviceList.resize(kServices);
    for (std::size_t i = 0; i < kServices; ++i) {
        l.services[i].typeRecord = i + 1 == kServices ? &l.levelInfoType : &l.otherServiceType;
        l.serviceList[i] = &l.services[i];
    }

    l.world.gameObjects = l.objectList.data();
    l.world.gameObjectCount = objectCount;
    l.world.services = l.serviceList.data();
    l.world.serviceCount = kServices;

    // The current song: a chunk whose volume the frame sets (the mixer is not opened).
    l.chunk.allocated = 0;
    l.chunk.abuf = l.samples.data();
    l.chunk.alen = static_cast<Uint32>(l.samples.size());
    l.chunk.volume = MIX_MAX_VOLUME;
    return level;
}

// The module's state in a level with a song playing.
void EnterLevel(Level& level) {
    musicState.songs.Release();
    musicState.songs.TryAdd("stage1", &level.chunk);
    musicState.songs.Publish();
    musicState.currentSongKey.store(musicState.songs.Find("stage1"));
    musicState.layerActive.store(true);
    musicState.audioSettings.store(AddressOf(level.audioSettings));
    musicState.hostWorld = AddressOf(&level.world);
    musicState.levelInfo = AddressOf(&level.services.back());
}

void LeaveLevel() {
    musicState.songs.Release();  // the chunk is the benchmark's, not the mixer's
    musicState.currentSongKey.store(nullptr);
    musicState.hostWorld = 0;
    musicState.levelInfo = 0;
}

void ReportAllocations(benchmark::State& state, std::uint64_t before, std::uint64_t after) {
    state.counters["allocations_per_frame"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

void BM_FrameInLevel(benchmark::State& state) {
    const auto objectCount = static_cast<std::size_t>(state.range(0));
    std::unique_ptr<Level> level = BuildLevel(objectCount);
    EnterLevel(*level);

    // A few frames first, so the lists are in cache as in a running level.
    for (int i = 0; i < 8; ++i) lifecycle::RunFrame(kFrameTime);
    if (musicState.levelInfo == 0) {
        state.SkipWithError("the frame did not find the player");
        LeaveLevel();
        return;
    }

    float x = 0.0F;
    const std::uint64_t before = AllocationCount();
    for (auto _ : state) {
        x += 0.5F;  // the player runs, so the volume moves
        level->kinematics.x = x;
        lifecycle::RunFrame(kFrameTime);
        benchmark::ClobberMemory();
    }
    const std::uint64_t after = AllocationCount();

    const bool stillInLevel = musicState.levelInfo != 0;
    LeaveLevel();
    if (!stillInLevel) {
        state.SkipWithError("the player was lost during the frames");
        return;
    }
    ReportAllocations(state, before, after);
    state.counters["objects"] = static_cast<double>(objectCount);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(objectCount));
}

// What any search for the player must read in the same level, and nothing else: each list
// entry, the name field of its object and the first byte of the name, summed. The frame's
// walk over the objects, judged against this pass of the same run, is judged on its own
// work and not on how fast this machine's memory happens to be at the moment.
void BM_NameReads(benchmark::State& state) {
    const auto objectCount = static_cast<std::size_t>(state.range(0));
    std::unique_ptr<Level> level = BuildLevel(objectCount);
    const HostGameObject* const* entries = level->world.gameObjects;
    const auto pass = [&] {
        unsigned sum = 0;
        for (std::size_t i = 0; i < objectCount; ++i) {
            const HostGameObject* object = entries[i];
            if (object != nullptr && object->name != nullptr) {
                sum += static_cast<unsigned char>(object->name[0]);
            }
        }
        return sum;
    };
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(pass());
    for (auto _ : state) {
        benchmark::DoNotOptimize(pass());
        benchmark::ClobberMemory();
    }
    state.counters["objects"] = static_cast<double>(objectCount);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(objectCount));
}

// The frame after entering a level, which looks for the LevelInfo service (the last of
// the world's services).
void BM_LevelSearch(benchmark::State& state) {
    std::unique_ptr<Level> level = BuildLevel(10);
    EnterLevel(*level);
    const std::uint64_t before = AllocationCount();
    for (auto _ : state) {
        musicState.levelInfo = 0;
        lifecycle::RunFrame(kFrameTime);
        benchmark::DoNotOptimize(musicState.levelInfo);
    }
    const std::uint64_t after = AllocationCount();
    const bool found = musicState.levelInfo == AddressOf(&level->services.back());
    LeaveLevel();
    if (!found) {
        state.SkipWithError("LevelInfo was not found");
        return;
    }
    ReportAllocations(state, before, after);
    state.counters["objects"] = static_cast<double>(kServices);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kServices));
}

}  // namespace
}  // namespace kestrune::bench

BENCHMARK(kestrune::bench::BM_FrameInLevel)
    ->Name("frame")
    ->ArgName("objects")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);
BENCHMARK(kestrune::bench::BM_NameReads)->Name("name-reads")->ArgName("objects")->Arg(100000);
BENCHMARK(kestrune::bench::BM_LevelSearch)->Name("level-search/services:100");

BENCHMARK_MAIN();
