// kestrune-sim: plays the game and its mod loader around the module. It loads the module the
// way the loader does, calls Init once and OnFrame once a frame in real time, makes the
// game's own calls as the scenario says, and records what the module makes heard.

#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "ImageCheck.h"
#include "LayerChannel.h"
#include "Recorder.h"
#include "Scenario.h"
#include "SimSystem.h"
#include "World.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;

constexpr int kExitRuntime = 1;
constexpr int kExitInput = 2;

struct Options {
    std::string scenario = KESTRUNE_SIM_DEMO_SCENARIO;
    std::string module = KESTRUNE_SIM_DEFAULT_MODULE;
    std::string loader = KESTRUNE_SIM_DEFAULT_LOADER;
    std::string songs;  // overrides the scenario's
    std::string out = "kestrune-sim-out";
    bool useLoader = false;
    bool live = false;
    int fps = 0;  // 0: the scenario's
};

void PrintHelp() {
    std::printf(
        "usage: kestrune-sim [options] [SCENARIO.json]\n"
        "\n"
        "Plays the host game around the Kestrune module: loads it as the mod loader does,\n"
        "calls Init once and OnFrame every frame in real time, makes the game's calls that\n"
        "the scenario lists (ChangeBGM, LoadAudioSettings, OnResume, OnSilence, level enter\n"
        "and leave) and moves the player. Without a scenario it runs the built-in demo.\n"
        "\n"
        "options:\n"
        "  --module PATH   the module to load (default: %s)\n"
        "  --loader        load the mod loader stand-in d3d9.dll first; the module then\n"
        "                  resolves its signatures through the loader's API table\n"
        "  --loader-path PATH  the stand-in to load with --loader (default: %s)\n"
        "  --songs DIR     the songs folder, instead of the scenario's \"songs\"\n"
        "  --fps N         frames a second (default: the scenario's, else 60)\n"
        "  --out DIR       where audio.wav, frames.csv and plot.svg go (default:\n"
        "                  ./kestrune-sim-out); the run's working folder is DIR/work,\n"
        "                  whose Resources is a link to the songs folder\n"
        "  --demo          run the built-in demo (also what happens without a scenario)\n"
        "  --live          play through the real audio device (default: SDL's dummy driver,\n"
        "                  which runs in real time without a device)\n"
        "  --help          this text\n"
        "\n"
        "exit status: 0 done; 1 the module or the host image failed; 2 bad options, or a\n"
        "scenario or songs folder that is missing or wrong. Scenario format: sim/SCENARIO.md.\n",
        KESTRUNE_SIM_DEFAULT_MODULE[0] != '\0' ? KESTRUNE_SIM_DEFAULT_MODULE : "none built",
        KESTRUNE_SIM_DEFAULT_LOADER);
}

bool ParseOptions(int argc, char** argv, Options& o, bool& help) {
    bool scenarioGiven = false;
    bool demoAsked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto Value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrune-sim: %s needs a value\n", a.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--module") {
            if (!Value(o.module)) return false;
        } else if (a == "--loader") {
            o.useLoader = true;
        } else if (a == "--loader-path") {
            if (!Value(o.loader)) return false;
            o.useLoader = true;
        } else if (a == "--songs") {
            if (!Value(o.songs)) return false;
        } else if (a == "--out") {
            if (!Value(o.out)) return false;
        } else if (a == "--demo") {
            demoAsked = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--fps") {
            std::string v;
            if (!Value(v)) return false;
            char* end = nullptr;
            const long fps = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || fps < 1 || fps > 1000) {
                std::fprintf(stderr,
                             "kestrune-sim: --fps wants a whole number from 1 to 1000, "
                             "not \"%s\"\n",
                             v.c_str());
                return false;
            }
            o.fps = static_cast<int>(fps);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kestrune-sim: unknown option %s (see --help)\n", a.c_str());
            return false;
        } else if (scenarioGiven) {
            std::fprintf(stderr, "kestrune-sim: one scenario only (got %s after %s)\n", a.c_str(),
                         o.scenario.c_str());
            return false;
        } else {
            o.scenario = a;
            scenarioGiven = true;
        }
    }
    if (demoAsked && scenarioGiven) {
        std::fprintf(stderr, "kestrune-sim: --demo runs the built-in scenario; drop %s or --demo\n",
                     o.scenario.c_str());
        return false;
    }
    return true;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The module loads songs from Resources in the working folder: the run works in OUT/work,
// where Resources links to the songs folder (on Windows: is a copy of it).
kestrune::Expected<void> EnterWorkFolder(const std::string& out, const std::string& songs) {
    std::error_code ec;
    const fs::path work = fs::path(out) / "work";
    fs::create_directories(work, ec);
    if (ec)
        return kestrune::Failed("cannot make " + work.string() + ": " + ec.message(),
                                work.string());
    if (auto provided = os::ProvideFolder(songs, (work / "Resources").string()); !provided) {
        return provided;
    }
    fs::current_path(work, ec);
    if (ec)
        return kestrune::Failed("cannot enter " + work.string() + ": " + ec.message(),
                                work.string());
    return {};
}

std::vector<std::uint8_t> EntryBytes(const void* entry) {
    const auto* p = static_cast<const std::uint8_t*>(entry);
    return std::vector<std::uint8_t>(p, p + 5);
}

void ReportEntries(const char* when, const std::vector<std::vector<std::uint8_t>>& original) {
    std::printf("[host] %s:", when);
    for (int i = 0; i < kHostFunctionCount; ++i) {
        const bool same =
            EntryBytes(kHostFunctions[i].address) == original[static_cast<std::size_t>(i)];
        std::printf(" %s %s%s", kHostFunctions[i].name, same ? "original" : "patched",
                    i + 1 < kHostFunctionCount ? "," : "\n");
    }
    std::fflush(stdout);
}

ChannelView ViewChannel(LayerChannel& channel, bool audioOpen) {
    return audioOpen ? ViewLayerChannel(channel) : ChannelView{};
}

// One of the game's events, as the scenario lists it; returns its mark on the plot.
Marker PlayEvent(const Event& e, double t, World& world, Recording& recording, int& currentCue,
                 LayerChannel& channel, bool audioOpen) {
    Marker marker{t, EventName(e.kind), false, recording.rows.size()};
    switch (e.kind) {
        case EventKind::Bgm: {
            // What the cue did to channel 0 is seen around the call; what it did to the
            // layer's loudness, in the frames after it (OutcomeOf).
            const ChannelView before = ViewChannel(channel, audioOpen);
            CallChangeBGM(t, e.cue);
            const ChannelView after = ViewChannel(channel, audioOpen);
            recording.cues.push_back(e.cue);
            currentCue = static_cast<int>(recording.cues.size()) - 1;
            marker.label = e.cue;
            marker.cue = true;
            marker.started = StartedAChunk(before, after);
            marker.song = after.song;
            break;
        }
        case EventKind::LoadAudioSettings:
            if (e.levels) {
                SetSavedLevels(*e.levels);
                marker.label = "settings " + std::to_string((*e.levels)[0]) + "/" +
                               std::to_string((*e.levels)[1]);
            }
            CallLoadAudioSettings(t, e.holder);
            break;
        case EventKind::Resume:
            CallOnResume(t);
            break;
        case EventKind::Silence:
            CallOnSilence(t);
            break;
        case EventKind::EnterLevel:
        case EventKind::PlayerAppear:
            if (e.spawn) SetPlayerPosition(world, *e.spawn);
            if (e.kind == EventKind::EnterLevel)
                EnterLevel(world);
            else
                ShowPlayer(world, true);
            std::printf("[host] t=%.3f %s\n", t,
                        e.kind == EventKind::EnterLevel
                            ? "level entered: LevelInfo and the player are there"
                            : "the player appears");
            break;
        case EventKind::LeaveLevel:
        case EventKind::PlayerVanish:
            if (e.kind == EventKind::LeaveLevel)
                LeaveLevel(world);
            else
                ShowPlayer(world, false);
            std::printf("[host] t=%.3f %s\n", t,
                        e.kind == EventKind::LeaveLevel
                            ? "level left: LevelInfo and the player are gone"
                            : "the player vanishes");
            break;
    }
    return marker;
}

// What ends a run early: the line to write after "kestrune-sim: ", and the exit status.
struct Stop {
    int status;
    std::string message;
};
template <typename T>
using Step = kestrune::Expected<T, Stop>;

kestrune::Unexpected<Stop> StopWith(int status, std::string message) {
    return kestrune::Unexpected<Stop>(Stop{status, std::move(message)});
}

// Writes the stop's line (none when the step said it already) and gives its exit status.
int Report(const Stop& stop) {
    if (!stop.message.empty()) std::fprintf(stderr, "kestrune-sim: %s\n", stop.message.c_str());
    return stop.status;
}

// The run's inputs, checked: the scenario as the options adjust it, and absolute paths.
struct Inputs {
    Scenario scenario;
    std::string modulePath;
    std::string loaderPath;
    std::string songsPath;
    std::string outPath;
};

Step<Inputs> CheckInputs(const Options& options) {
    kestrune::Expected<Scenario> loaded = LoadScenario(options.scenario);
    if (!loaded) {
        const kestrune::Error& e = loaded.error();
        if (e.line > 0) {
            return StopWith(kExitInput, e.place + ":" + std::to_string(e.line) + ": " + e.cause);
        }
        return StopWith(kExitInput, "scenario " + e.place + " " + e.cause);
    }
    Inputs inputs{std::move(loaded).value(), {}, {}, {}, {}};
    Scenario& scenario = inputs.scenario;
    if (!options.songs.empty()) scenario.songsFolder = options.songs;
    if (options.fps > 0) scenario.fps = options.fps;
    std::error_code ec;
    if (!fs::is_directory(scenario.songsFolder, ec)) {
        return StopWith(kExitInput,
                        "songs folder " + scenario.songsFolder + " (" +
                            (options.songs.empty() ? "from " + scenario.file : "from --songs") +
                            ") is missing or not a folder");
    }
    if (options.module.empty()) {
        return StopWith(kExitInput, "no module given and none was built; use --module PATH");
    }
    if (!fs::is_regular_file(options.module, ec)) {
        return StopWith(kExitRuntime, "module " + options.module +
                                          " does not exist (build the Kestrune target, "
                                          "or give --module PATH)");
    }
    if (options.useLoader && !fs::is_regular_file(options.loader, ec)) {
        return StopWith(kExitRuntime, "loader stand-in " + options.loader + " does not exist");
    }
    inputs.modulePath = Absolute(options.module);
    inputs.loaderPath = Absolute(options.loader);
    inputs.songsPath = Absolute(scenario.songsFolder);
    inputs.outPath = Absolute(options.out);
    return inputs;
}

// The host as it stands before any mod is loaded: its functions, its world slot, its image
// checked; then the working folder and the audio driver. Returns the host functions' first
// bytes, to compare after Init and after the unload.
Step<std::vector<std::vector<std::uint8_t>>> PrepareHost(const Options& options,
                                                         const Inputs& inputs) {
    for (const HostFunction& f : kHostFunctions) {
        std::printf("[host] %s at 0x%" PRIxPTR "\n", f.name,
                    reinterpret_cast<std::uintptr_t>(f.address));
    }
    std::printf("[host] world slot at 0x%" PRIxPTR ", written by the store at 0x%" PRIxPTR "\n",
                reinterpret_cast<std::uintptr_t>(WorldSlotAddress()),
                reinterpret_cast<std::uintptr_t>(WorldStoreAddress()));
    if (!ReportImageCheck(ScanHostImage())) {
        return StopWith(kExitRuntime,
                        "the host image does not carry each signature once at its function");
    }
    std::vector<std::vector<std::uint8_t>> originalEntries;
    for (const HostFunction& f : kHostFunctions) originalEntries.push_back(EntryBytes(f.address));

    if (const kestrune::Expected<void> entered = EnterWorkFolder(inputs.outPath, inputs.songsPath);
        !entered) {
        return StopWith(kExitRuntime, entered.error().cause);
    }
    std::printf("[host] scenario %s, %.1f s at %d fps; working folder %s/work, Resources -> %s\n",
                inputs.scenario.file.c_str(), inputs.scenario.duration, inputs.scenario.fps,
                inputs.outPath.c_str(), inputs.songsPath.c_str());
    if (options.live) {
        if (const std::optional<std::string> driver = ProbeAudioDevice()) {
            std::printf("[host] --live: playing through the %s audio driver\n", driver->c_str());
        } else {
            std::printf(
                "[host] --live: no audio device found; running silent on the dummy "
                "driver\n");
            os::SetEnvironment("SDL_AUDIODRIVER", "dummy");
        }
    } else {
        os::SetEnvironment("SDL_AUDIODRIVER", "dummy");
    }
    return originalEntries;
}

// The module as the mod loader holds it, with the loader stand-in when there is one.
struct LoadedModule {
    void* loader = nullptr;
    void* module = nullptr;
    void (*onFrame)() = nullptr;
};

// Loads the stand-in (if asked) and the module, and calls Init once.
Step<LoadedModule> LoadModule(const Options& options, const Inputs& inputs,
                              const std::vector<std::vector<std::uint8_t>>& originalEntries) {
    LoadedModule loaded;
    if (options.useLoader) {
        kestrune::Expected<void*> loader = os::OpenLibrary(inputs.loaderPath, true);
        if (!loader) {
            return StopWith(kExitRuntime,
                            "cannot load the loader stand-in: " + loader.error().cause);
        }
        loaded.loader = *loader;
        std::printf("[host] loader stand-in loaded: %s\n", inputs.loaderPath.c_str());
    }
    std::printf("[host] loading module %s\n", inputs.modulePath.c_str());
    std::fflush(stdout);
    kestrune::Expected<void*> module = os::OpenLibrary(inputs.modulePath, false);
    if (!module) return StopWith(kExitRuntime, "cannot load the module: " + module.error().cause);
    loaded.module = *module;
    using Entry = void (*)();
    const auto init = reinterpret_cast<Entry>(os::FindSymbol(loaded.module, "Init"));
    loaded.onFrame = reinterpret_cast<Entry>(os::FindSymbol(loaded.module, "OnFrame"));
    if (init == nullptr || loaded.onFrame == nullptr) {
        // Said before the module goes, whose unload may print.
        const int status = Report(Stop{kExitRuntime, std::string("the module does not export ") +
                                                         (init == nullptr ? "Init" : "OnFrame")});
        os::CloseLibrary(loaded.module);
        return StopWith(status, "");
    }
    std::fflush(stdout);
    std::printf("[host] calling Init\n");
    std::fflush(stdout);
    init();
    std::fflush(stdout);
    ReportEntries("after Init", originalEntries);
    return loaded;
}

// The mixer the module opened, recorded, and channel 0 told apart by its decode.
bool StartListening(AudioCapture& capture, LayerChannel& channel, const Inputs& inputs) {
    const bool audioOpen = StartAudioCapture(capture, inputs.scenario.duration);
    if (audioOpen) {
        std::printf("[host] recording the mix: %d Hz, %d channel%s, %d-bit\n", capture.frequency,
                    capture.channels, capture.channels == 1 ? "" : "s",
                    SDL_AUDIO_BITSIZE(capture.format));
    } else {
        std::printf("[host] the mixer has no open device: no audio recorded\n");
    }
    if (audioOpen) {
        StartLayerChannel(channel, inputs.songsPath);
        std::printf("[host] songs told apart on channel 0 by their decode:");
        for (const SongPrint& song : channel.songs) std::printf(" %s", song.file.c_str());
        std::printf("%s\n", channel.songs.empty() ? " none" : "");
    }
    return audioOpen;
}

// The run's time. With the mixer recording, it is the mixer's: the audio it has handed
// over, and within the buffer it hands over next, the time since the last one, at most a
// buffer's length. So a frame's time is where its audio lies in the recording, and a busy
// machine whose mixer falls behind the wall clock slows the frames with it: the CSV, the
// events and the WAV stay in step however slow the run is. Without the mixer (or once it
// stops handing over audio), the wall clock.
struct RunClock {
    using Clock = std::chrono::steady_clock;
    const AudioCapture* capture = nullptr;  // nullptr: the wall clock
    Clock::time_point start = Clock::now();
    double bytesPerSecond = 0.0;
    double last = 0.0;          // never runs back
    double wallAtSwitch = 0.0;  // where the wall clock took over from a stalled mixer
    double timeAtSwitch = 0.0;
};

double WallSeconds(const RunClock& clock) {
    return std::chrono::duration<double>(RunClock::Clock::now() - clock.start).count();
}

double Now(RunClock& clock) {
    double t = 0.0;
    if (clock.capture == nullptr) {
        t = clock.timeAtSwitch + (WallSeconds(clock) - clock.wallAtSwitch);
    } else {
        const std::size_t used = clock.capture->used.load(std::memory_order_acquire);
        const auto bufferBytes =
            static_cast<double>(clock.capture->lastMixBytes.load(std::memory_order_relaxed));
        const std::int64_t mixedAt = clock.capture->lastMixAt.load(std::memory_order_relaxed);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     RunClock::Clock::now().time_since_epoch())
                                     .count();
        const double sinceMix = used == 0 ? 0.0 : static_cast<double>(now - mixedAt) * 1e-9;
        const double buffer = bufferBytes / clock.bytesPerSecond;
        t = (static_cast<double>(used) - bufferBytes) / clock.bytesPerSecond +
            std::clamp(sinceMix, 0.0, buffer);
    }
    clock.last = std::max(clock.last, t);
    return clock.last;
}

// Waits until the run's time reaches `due`. A mixer that hands over nothing for this long
// has stopped (its device lost, the recording full): the wall clock goes on from there.
constexpr double kMixerStall = 2.0;

void WaitUntil(RunClock& clock, double due) {
    if (clock.capture == nullptr) {
        const double wait = due - Now(clock);
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        return;
    }
    const double waitStart = WallSeconds(clock);
    while (Now(clock) < due) {
        if (WallSeconds(clock) - waitStart > kMixerStall ||
            clock.capture->overflowed.load(std::memory_order_relaxed)) {
            std::printf(
                "[host] t=%.3f the mixer hands over no more audio: the frames follow "
                "the wall clock from here\n",
                clock.last);
            clock.timeAtSwitch = clock.last;
            clock.wallAtSwitch = WallSeconds(clock);
            clock.capture = nullptr;
            WaitUntil(clock, due);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// The frames: the world at its time, the scenario's events, the player's course, OnFrame,
// and a row of what was heard. Returns the time of the last frame.
double RunFrames(const Scenario& scenario, const LoadedModule& loaded, World& world,
                 Recording& recording, LayerChannel& channel, const AudioCapture& capture,
                 bool audioOpen) {
    int currentCue = -1;
    RunClock clock;
    if (audioOpen) {
        clock.capture = &capture;
        clock.bytesPerSecond = static_cast<double>(capture.frequency) * capture.channels *
                               (SDL_AUDIO_BITSIZE(capture.format) / 8);
    }
    const double frameLength = 1.0 / scenario.fps;
    std::size_t nextEvent = 0;
    bool worldPublished = false;
    double previous = 0.0;
    double previousWall = 0.0;
    std::printf("[host] running: frame 0 at t=0 (%s)\n",
                audioOpen ? "the mixer's clock" : "the wall clock");
    std::fflush(stdout);
    double due = 0.0;
    for (long frame = 0;; ++frame) {
        WaitUntil(clock, due);
        const double t = frame == 0 ? 0.0 : Now(clock);
        if (t > scenario.duration) break;
        previous = t;
        // A frame that comes late (the host's thread kept from running) is not followed by
        // the missed ones back to back, as a game's frames never are: the next comes at least
        // half a frame later, and the schedule catches up from there. Frames a few
        // microseconds apart would have the module measure the player's speed from a
        // displacement that a float position barely holds.
        due = std::max(due + frameLength, t + frameLength / 2);
        // The player moves by the time that passed for the module, which measures each
        // frame's length itself: what it measures is then the course's speed, on a fast
        // machine and a slow one alike.
        const double wall = WallSeconds(clock);
        const double dt = wall - previousWall;
        previousWall = wall;

        const double speed = world.playerPresent ? CourseSpeedAt(scenario, t) : 0.0;
        if (frame > 0 && world.playerPresent) MovePlayer(world, speed, dt);

        FrameRow row;
        if (!worldPublished && t >= scenario.worldAt) {
            PublishWorld(world);
            worldPublished = true;
            std::printf("[host] t=%.3f world created at 0x%" PRIxPTR "\n", t,
                        reinterpret_cast<std::uintptr_t>(&world.world));
            row.events = "world";
        }
        while (nextEvent < scenario.timeline.size() && scenario.timeline[nextEvent].at <= t) {
            const Event& e = scenario.timeline[nextEvent++];
            const Marker marker = PlayEvent(e, t, world, recording, currentCue, channel, audioOpen);
            std::fflush(stdout);
            recording.markers.push_back(marker);
            row.events += (row.events.empty() ? "" : ";") + std::string(EventName(e.kind));
        }

        loaded.onFrame();

        row.time = t;
        row.speed = speed;
        row.cue = currentCue;
        const ChannelView view = ViewChannel(channel, audioOpen);
        row.song = view.song;
        row.chunkVolume = view.volume;
        row.inLevel = world.levelPresent && world.playerPresent;
        row.playerPresent = world.playerPresent;
        recording.rows.push_back(std::move(row));
    }
    std::fflush(stdout);
    std::printf("[host] t=%.3f end of the scenario after %zu frames\n", previous,
                recording.rows.size());
    return previous;
}

void ReportCues(const Recording& recording) {
    for (const Marker& m : recording.markers) {
        if (!m.cue) continue;
        const CueOutcome outcome = OutcomeOf(recording, m);
        std::printf("[host] cue \"%s\" at t=%.3f: %s%s%s\n", m.label.c_str(), m.time,
                    OutcomeName(outcome), outcome == CueOutcome::Played ? " " : "",
                    outcome == CueOutcome::Played ? SongName(recording, m.song).c_str() : "");
    }
}

// Unloads the module while the game goes on, then makes the game's calls once more with no
// module. Returns whether the module is still mapped.
bool UnloadModule(const LoadedModule& loaded, const Inputs& inputs, const Recording& recording,
                  const std::vector<std::vector<std::uint8_t>>& originalEntries, double t) {
    std::printf("[host] unloading the module\n");
    std::fflush(stdout);
    if (const kestrune::Expected<void> closed = os::CloseLibrary(loaded.module); !closed) {
        std::fprintf(stderr, "kestrune-sim: dlclose failed: %s\n", closed.error().cause.c_str());
    }
    const bool stillLoaded = os::IsLoaded(inputs.modulePath);
    std::printf("[host] module unloaded%s\n", stillLoaded ? " (BUT STILL MAPPED)" : "");
    ReportEntries("after unload", originalEntries);
    std::printf("[host] calling the host functions once more, with no module\n");
    std::fflush(stdout);
    CallChangeBGM(t, recording.cues.empty() ? "Stage1" : recording.cues.front());
    CallLoadAudioSettings(t, 0);
    CallOnResume(t);
    CallOnSilence(t);
    std::printf("[host] done with the host functions\n");

    if (loaded.loader != nullptr) os::CloseLibrary(loaded.loader);
    return stillLoaded;
}

// audio.wav, frames.csv and plot.svg; false when one could not be written.
bool WriteOutputs(const AudioCapture& capture, const Recording& recording,
                  const std::string& outPath) {
    const std::string wav = outPath + "/audio.wav";
    const std::string csv = outPath + "/frames.csv";
    const std::string svg = outPath + "/plot.svg";
    bool wrote = true;
    kestrune::Expected<void> written = WriteWav(capture, wav);
    if (written) written = WriteCsv(recording, csv);
    if (written) written = WriteSvg(recording, svg);
    if (!written) {
        std::fprintf(stderr, "kestrune-sim: %s\n", written.error().cause.c_str());
        wrote = false;
    }
    const double seconds =
        capture.frequency > 0
            ? static_cast<double>(capture.used.load()) /
                  (capture.frequency * capture.channels * (SDL_AUDIO_BITSIZE(capture.format) / 8))
            : 0.0;
    std::printf("[host] audio (%.1f s%s): %s\n", seconds,
                capture.overflowed.load() ? ", buffer was full" : "", wav.c_str());
    std::printf("[host] frames: %s\n", csv.c_str());
    std::printf("[host] plot:   %s\n", svg.c_str());
    std::fflush(stdout);
    return wrote;
}

int Run(const Options& options) {
    const Step<Inputs> inputs = CheckInputs(options);
    if (!inputs) return Report(inputs.error());
    const Step<std::vector<std::vector<std::uint8_t>>> originalEntries =
        PrepareHost(options, *inputs);
    if (!originalEntries) return Report(originalEntries.error());

    InitHostState(inputs->scenario.levels);
    World world;
    BuildWorld(world, inputs->scenario.start);

    const Step<LoadedModule> loaded = LoadModule(options, *inputs, *originalEntries);
    if (!loaded) return Report(loaded.error());

    AudioCapture capture;
    LayerChannel channel;
    const bool audioOpen = StartListening(capture, channel, *inputs);

    Recording recording;
    for (const SongPrint& song : channel.songs) recording.songs.push_back(song.file);
    recording.duration = inputs->scenario.duration;
    recording.title = "kestrune-sim: " + fs::path(inputs->scenario.file).filename().string();
    recording.rows.reserve(
        static_cast<std::size_t>(inputs->scenario.duration * inputs->scenario.fps * 1.2) + 16);
    const double end =
        RunFrames(inputs->scenario, *loaded, world, recording, channel, capture, audioOpen);

    ReportCues(recording);
    if (audioOpen) {
        StopLayerChannel();
        StopAudioCapture();
    }
    const bool stillLoaded = UnloadModule(*loaded, *inputs, recording, *originalEntries, end);
    const bool wrote = WriteOutputs(capture, recording, inputs->outPath);
    return wrote && !stillLoaded ? 0 : kExitRuntime;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!ParseOptions(argc, argv, options, help)) return kExitInput;
    if (help) {
        PrintHelp();
        return 0;
    }
    return Run(options);
}
