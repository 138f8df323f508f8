#include "World.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Type records as the host's reflection keeps them; some names share a prefix with the
// ones the module looks for, so a loose comparison would pick the wrong one.
const HostTypeRecord kTypeKinematic{"GOCPlayerKinematicParams", sizeof(HostComponent)};
const HostTypeRecord kTypeKinematicCache{"GOCPlayerKinematicParamsCache", sizeof(HostComponent)};
const HostTypeRecord kTypeVisual{"GOCPlayerVisual", sizeof(HostComponent)};
const HostTypeRecord kTypeHsm{"GOCPlayerHsm", sizeof(HostComponent)};
const HostTypeRecord kTypeTransform{"GOCTransform", sizeof(HostComponent)};
const HostTypeRecord kTypeCollider{"GOCCollider", sizeof(HostComponent)};

const HostTypeRecord kServiceLevelInfo{"LevelInfo", sizeof(HostService)};
const HostTypeRecord kServiceLevelInfoLoader{"LevelInfoLoader", sizeof(HostService)};
const HostTypeRecord kServiceCamera{"CameraService", sizeof(HostService)};
const HostTypeRecord kServiceSound{"SoundService", sizeof(HostService)};
const HostTypeRecord kServiceInput{"InputService", sizeof(HostService)};

// The direction the player runs in: (2, 1, 2) / 3, a unit vector with all three parts.
constexpr float kDirection[3] = {2.0f / 3.0f, 1.0f / 3.0f, 2.0f / 3.0f};

HostComponent* AddComponent(World& w, HostGameObject* owner, const HostTypeRecord& type,
                            float seed) {
    HostComponent& c = w.components.emplace_back();
    c.hostCookie = 0xC0C0'0000u + w.components.size();
    c.typeRecord = &type;
    c.owner = owner;
    for (int i = 0; i < 4; ++i) c.data[i] = seed * static_cast<float>(i + 1);
    return &c;
}

HostGameObject* AddObject(World& w, const char* name,
                          const std::vector<const HostTypeRecord*>& types, float seed) {
    HostGameObject& o = w.objects.emplace_back();
    o.hostCookie = 0x0B0B'0000u + w.objects.size();
    o.name = name;
    std::vector<HostComponent*>& list = w.componentLists.emplace_back();
    for (const HostTypeRecord* type : types) {
        list.push_back(type != nullptr ? AddComponent(w, &o, *type, seed) : nullptr);
    }
    o.components = list.empty() ? nullptr : list.data();
    o.componentCount = list.size();
    return &o;
}

HostService* AddService(World& w, const HostTypeRecord& type) {
    HostService& s = w.services.emplace_back();
    s.hostCookie = 0x5E5E'0000u + w.services.size();
    s.typeRecord = &type;
    return &s;
}

void Relink(World& w) {
    w.world.objects = w.objectList.empty() ? nullptr : w.objectList.data();
    w.world.objectCount = w.objectList.size();
    w.world.services = w.serviceList.empty() ? nullptr : w.serviceList.data();
    w.world.serviceCount = w.serviceList.size();
}

template <typename T>
void Remove(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

void BuildWorld(World& w, const std::array<float, 3>& start) {
    w.world.hostCookie = 0x57'0001;
    w.objectList.reserve(16);
    w.serviceList.reserve(16);

    // Before the player in list order: an object whose name begins like the player's and
    // that carries a kinematic component of its own, standing still.
    HostGameObject* camera = AddObject(w, "SonicCamera", {&kTypeTransform, &kTypeKinematic}, 7.0f);
    w.objectList.push_back(AddObject(w, "StageGimmick", {&kTypeTransform, &kTypeCollider}, 3.0f));
    w.objectList.push_back(nullptr);
    w.objectList.push_back(camera);
    w.objectList.push_back(AddObject(w, "Soni", {}, 1.0f));

    // The player, added to the list only while present. Its kinematic component is not the
    // first one, and a component with a similar type name comes before it.
    w.player = AddObject(
        w, "Sonic",
        {&kTypeHsm, nullptr, &kTypeVisual, &kTypeKinematicCache, &kTypeKinematic, &kTypeCollider},
        11.0f);
    w.kinematic = w.componentLists.back()[4];
    for (HostComponent* c : w.componentLists.back()) {
        if (c != nullptr && c != w.kinematic) w.animated.push_back(c);
    }

    w.serviceList.push_back(AddService(w, kServiceInput));
    w.serviceList.push_back(nullptr);
    w.serviceList.push_back(AddService(w, kServiceCamera));
    w.serviceList.push_back(AddService(w, kServiceLevelInfoLoader));
    w.serviceList.push_back(AddService(w, kServiceSound));
    w.levelInfo = AddService(w, kServiceLevelInfo);

    SetPlayerPosition(w, start);
    Relink(w);
}

void PublishWorld(World& w) {
    HostPublishWorld(&w.world);
}

void EnterLevel(World& w) {
    if (!w.levelPresent) {
        w.serviceList.push_back(w.levelInfo);
        w.levelPresent = true;
    }
    ShowPlayer(w, true);
}

void LeaveLevel(World& w) {
    if (w.levelPresent) {
        Remove(w.serviceList, w.levelInfo);
        w.levelPresent = false;
    }
    ShowPlayer(w, false);
}

void ShowPlayer(World& w, bool present) {
    if (present && !w.playerPresent) {
        // After the decoys, before the last object: list order matters to the module.
        w.objectList.insert(w.objectList.end() - 1, w.player);
    } else if (!present && w.playerPresent) {
        Remove(w.objectList, w.player);
    }
    w.playerPresent = present;
    Relink(w);
}

void SetPlayerPosition(World& w, const std::array<float, 3>& position) {
    w.position = position;
    w.kinematic->data[0] = position[0];
    w.kinematic->data[1] = position[1];
    w.kinematic->data[2] = position[2];
}

void MovePlayer(World& w, double speed, double seconds) {
    const double step = speed * seconds;
    w.travelled += step;
    std::array<float, 3> p = w.position;
    for (int i = 0; i < 3; ++i) {
        p[i] = static_cast<float>(static_cast<double>(p[i]) + step * kDirection[i]);
        w.kinematic->velocity[i] = static_cast<float>(speed * kDirection[i]);
    }
    SetPlayerPosition(w, p);
    // The other components' data runs on (animation clocks and the like).
    for (HostComponent* c : w.animated) {
        for (float& f : c->data) f += static_cast<float>(seconds * 97.0);
    }
}

}  // namespace sim
