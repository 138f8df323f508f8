#pragma once
// A scenario: what the host does and when. Read from a JSON file (format in SCENARIO.md).

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace sim {

enum class EventKind {
    Bgm,                // the host calls ChangeBGM with a cue
    LoadAudioSettings,  // the host (re)loads its audio settings, optionally with new levels
    Resume,             // the host calls OnResume
    Silence,            // the host calls OnSilence
    EnterLevel,         // LevelInfo service and the player appear
    LeaveLevel,         // both go
    PlayerAppear,       // the player object alone
    PlayerVanish,
};

struct Event {
    double at = 0.0;
    EventKind kind = EventKind::Bgm;
    std::string cue;                            // Bgm
    std::optional<std::array<int, 2>> levels;   // LoadAudioSettings: offsets 0 and 2
    int holder = 0;                             // LoadAudioSettings: 0 or 1
    std::optional<std::array<float, 3>> spawn;  // EnterLevel, PlayerAppear
    int line = 0;                               // where it stands in the file
};

struct CoursePoint {
    double at = 0.0;
    double speed = 0.0;
};

struct Scenario {
    std::string file;         // as given
    std::string songsFolder;  // resolved against the scenario's folder
    double duration = 0.0;
    int fps = 60;
    double worldAt = 0.0;
    std::array<int, 2> levels = {100, 100};
    std::array<float, 3> start = {0.0f, 0.0f, 0.0f};
    std::vector<CoursePoint> course;  // piecewise linear speed, held after the last point
    std::vector<Event> timeline;      // sorted by time, file order kept for equal times
};

// The scenario, or what is wrong with it: its place is the file, with the line of the value
// at fault (0 when the file could not be read at all).
kestrune::Expected<Scenario> LoadScenario(const std::string& file);

// The speed the course gives at time t.
double CourseSpeedAt(const Scenario& scenario, double t);

const char* EventName(EventKind kind);

}  // namespace sim
