#pragma once
// Reading the host's scene in place: binding its world, noticing a running level, and
// measuring the player's speed. Nothing is allocated or copied, and host memory is never
// written. They run every frame, so "nothing there" is a plain 0 or false, not an Expected
// (whose Error would make its text on that path); a frame has nothing to report of it.

#include <cstdint>

namespace kestrune::host {

// hostWorld := the world slot's value, when the slot's address is known and hostWorld is
// still 0. A null world leaves the module unbound until a later call.
void BindHostWorld();

// The first service of hostWorld whose type name is "LevelInfo", or 0.
std::uint64_t FindLevelInfo();

// Finds the first game object named "Sonic" and its "GOCPlayerKinematicParams" component;
// if both exist, playerSpeed := |previous position - position| / frameTime (single
// precision), previousPlayerPosition := position, and true. Otherwise false, nothing
// written. While previousPlayerPositionKnown is false (after load, after the player was
// lost) the position is only recorded: playerSpeed := 0, and true.
bool MeasurePlayerSpeed(float frameTime);

}  // namespace kestrune::host
