#pragma once
// The host's world: its game objects, components and services, built and changed the way
// the game does when a level starts and ends, and the player moved along its course.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "HostLayout.h"

namespace sim {

struct World {
    HostWorld world{};
    std::vector<HostGameObject*> objectList;
    std::vector<HostService*> serviceList;

    // Everything the lists point at; deques keep addresses stable as they grow.
    std::deque<HostGameObject> objects;
    std::deque<HostComponent> components;
    std::deque<HostService> services;
    std::deque<std::vector<HostComponent*>> componentLists;

    HostGameObject* player = nullptr;
    HostComponent* kinematic = nullptr;
    HostService* levelInfo = nullptr;
    std::vector<HostComponent*> animated;  // components whose data changes each frame

    bool playerPresent = false;
    bool levelPresent = false;
    std::array<float, 3> position = {0.0f, 0.0f, 0.0f};
    double travelled = 0.0;
};

// The objects and services that are there whatever the level (camera, HUD, sound manager
// service...). The world is not yet published.
void BuildWorld(World& w, const std::array<float, 3>& start);

// Writes the world's address into the world slot, through the host's own code.
void PublishWorld(World& w);

void EnterLevel(World& w);
void LeaveLevel(World& w);
void ShowPlayer(World& w, bool present);

// Moves the player by speed * seconds along the course's direction.
void MovePlayer(World& w, double speed, double seconds);

void SetPlayerPosition(World& w, const std::array<float, 3>& position);

}  // namespace sim
