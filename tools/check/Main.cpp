// kestrune-check: reads a song folder exactly as the module does at Init (the same
// listing, keys, table, limits and SDL_mixer device request, through the same song
// library) and reports, per entry, what the module makes of it.
// The program's own main, not SDL's replacement of it on Windows.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>
#include <ebur128.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/Expected.h"
#include "check/CueFile.h"
#include "check/Report.h"
#include "check/SourceFormat.h"
#include "music/SongLibrary.h"
#include "platform/Console.h"
#include "state/SongTable.h"

namespace kestrune::check {

namespace {

constexpr const char* kUsage =
    "usage: kestrune-check [--cues FILE] [--json] [--no-cache] [DIR]\n"
    "\n"
    "Reads the song folder DIR (default ./Resources) as the Kestrune module does at start:\n"
    "the same listing order, song keys (the file name up to its first dot), first-listed-wins\n"
    "table, decoders and chunk limit, and audio device request (44100 Hz, S16LSB, mono, 2048\n"
    "frames; SDL's dummy driver when no sound card opens). One row per entry: its name (as\n"
    "the console lines escape it), key, verdict, source format, channels and rate, length,\n"
    "chunk memory, true peak, integrated loudness (EBU R128) and the gain that brings the\n"
    "song to the folder's median loudness; then the total memory, the load time and the\n"
    "count of each verdict.\n"
    "\n"
    "Songs come from the module's song cache where it holds them (the FROM column says\n"
    "cached or decoded; every cached sample is checked), and what is decoded is kept there,\n"
    "so the game's next start finds it: $XDG_CACHE_HOME/kestrune/songs or\n"
    "~/.cache/kestrune/songs on Linux, %LOCALAPPDATA%\\Kestrune\\songs on Windows,\n"
    "KESTRUNE_SONG_CACHE=DIR elsewhere, KESTRUNE_SONG_CACHE=off for none.\n"
    "\n"
    "  --cues FILE  a console log of the module (its PLAYING, STOP and NO CHANGE lines) or a\n"
    "               list of cue names, one a line, in UTF-8 or UTF-16 (what PowerShell's >\n"
    "               writes): adds the cues that find no song and the files that come near\n"
    "               them (case, an extension, a dot in the cue)\n"
    "  --json       the same report as JSON on standard output\n"
    "  --no-cache   decode every song afresh; the song cache is neither read nor written\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 when every entry plays or never plays knowingly (a jingle key, reported\n"
    "as a warning); 1 when an entry is refused or in conflict, the listing failed part-way\n"
    "or the audio device did not open; 2 on bad use (unknown option, more than one DIR, a\n"
    "DIR that is no folder, an unreadable or malformed cue file, a console log without a cue\n"
    "line) and on any other failure, with a message.\n"
    "\n"
    "On Windows a song folder dropped onto kestrune-check.exe is its DIR, and started so (or\n"
    "by a double-click, when it checks the Resources folder beside it) it waits for Enter\n"
    "before its window closes.\n";

struct Options {
    std::string folder = "Resources";
    std::string cuesPath;
    bool json = false;
    bool noCache = false;
};

int BadUse(const std::string& message) {
    std::fprintf(stderr, "kestrune-check: %s (see --help)\n", message.c_str());
    return 2;
}

int BadCueFile(const std::string& path, const Error& error) {
    const std::string line = error.line > 0 ? "line " + std::to_string(error.line) + ": " : "";
    return BadUse("cue file '" + path + "': " + line + error.cause);
}

// The options, or the exit status when there is nothing to check.
std::optional<int> ParseArguments(const std::vector<std::string>& argv, Options& options) {
    const std::size_t argc = argv.size();
    bool folderGiven = false;
    bool optionsEnd = false;
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string& argument = argv[i];
        if (!optionsEnd && (argument == "-h" || argument == "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!optionsEnd && argument == "--json") {
            options.json = true;
        } else if (!optionsEnd && argument == "--no-cache") {
            options.noCache = true;
        } else if (!optionsEnd && argument == "--cues") {
            if (i + 1 >= argc) return BadUse("--cues needs a FILE");
            options.cuesPath = argv[++i];
        } else if (!optionsEnd && argument == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
            return BadUse("unknown option '" + argument + "'");
        } else if (folderGiven) {
            return BadUse("one DIR only, got '" + options.folder + "' and '" + argument + "'");
        } else {
            options.folder = argument;
            folderGiven = true;
        }
    }
    return std::nullopt;
}

// Names given and listed are UTF-8 on every system; as char8_t they convert the same way.
std::filesystem::path PathOf(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

Expected<std::string> ReadWhole(const std::string& path) {
    std::ifstream file(PathOf(path), std::ios::binary);
    if (!file) return Failed("cannot be opened", path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return Failed("cannot be read", path);
    return text;
}

SourceFormat SourceOfFile(const std::string& path) {
    std::ifstream file(PathOf(path), std::ios::binary);
    std::vector<std::uint8_t> head(kSourceHeadBytes);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return SourceFormatOf(head);
}

struct Loading {
    std::size_t folderLength;  // with the separator
    const music::SongLimits& limits;
    std::vector<EntryReport> entries;
};

void RecordEntry(void* context, const music::SongEntryOutcome& outcome) {
    auto& loading = *static_cast<Loading*>(context);
    EntryReport entry;
    // The name as listed: the file name the library takes from the path ends at a '\\'
    // too, which a name on Linux may hold.
    entry.name = std::string(outcome.path.substr(loading.folderLength));
    entry.key = std::string(outcome.key);
    entry.decoded = static_cast<bool>(outcome.decode);
    entry.fromCache = outcome.fromCache;
    entry.chunk = outcome.decode.value_or(nullptr);
    if (entry.decoded) entry.chunkBytes = (*outcome.decode)->alen;
    entry.refusal = music::RefusalText(outcome.decode, loading.limits);
    if (!entry.decoded && outcome.decode.error().fault == music::DecodeFault::Folder) {
        // The module never looks inside; the report names what is there for the cues.
        platform::ListDirectory(
            std::string(outcome.path).c_str(),
            [](void* names, const char* name) {
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                    static_cast<std::vector<std::string>*>(names)->push_back(name);
                }
            },
            &entry.folderNames);
    }
    loading.entries.push_back(std::move(entry));
}

struct Device {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
};

std::string FormatName(Uint16 format) {
    switch (format) {
        case AUDIO_S16LSB:
            return "S16LSB";
        case AUDIO_S16MSB:
            return "S16MSB";
        case AUDIO_F32LSB:
            return "F32LSB";
        case AUDIO_S32LSB:
            return "S32LSB";
        case AUDIO_U8:
            return "U8";
        default:
            return "format 0x" + std::to_string(format);
    }
}

std::uint64_t FrameBytes(const Device& device) {
    return static_cast<std::uint64_t>(device.channels) * (SDL_AUDIO_BITSIZE(device.format) / 8U);
}

// Integrated loudness and true peak of a decoded chunk, in the device's format.
void Measure(const Mix_Chunk& chunk, const Device& device, EntryReport& entry) {
    const std::uint64_t frames = chunk.alen / FrameBytes(device);
    if (device.format != AUDIO_S16SYS || frames == 0) return;
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
        ebur128_init(static_cast<unsigned>(device.channels),
                     static_cast<unsigned long>(device.frequency),
                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    if (!state) return;
    if (ebur128_add_frames_short(state.get(), reinterpret_cast<const short*>(chunk.abuf),
                                 static_cast<std::size_t>(frames)) != EBUR128_SUCCESS) {
        return;
    }
    double loudness = 0.0;
    if (ebur128_loudness_global(state.get(), &loudness) == EBUR128_SUCCESS &&
        std::isfinite(loudness)) {
        entry.loudnessLufs = loudness;
    }
    double peak = 0.0;
    for (unsigned channel = 0; channel < static_cast<unsigned>(device.channels); ++channel) {
        double channelPeak = 0.0;
        if (ebur128_true_peak(state.get(), channel, &channelPeak) == EBUR128_SUCCESS) {
            peak = std::max(peak, channelPeak);
        }
    }
    entry.peakDbfs = 20.0 * std::log10(peak);  // -inf for silence
}

// Opens the device as the module does; where no sound card opens and no driver was chosen,
// SDL's dummy driver, which decodes the same but plays nothing. On failure, SDL's text.
Expected<DeviceReport> OpenDevice(Device& device) {
    const auto open = [] {
        const music::DeviceRequest& request = music::kDeviceRequest;
        return Mix_OpenAudio(request.frequency, request.format, request.channels,
                             request.bufferFrames) == 0;
    };
    DeviceReport report;
    if (!open()) {
        if (SDL_getenv("SDL_AUDIODRIVER") != nullptr) return Failed(SDL_GetError(), "SDL_mixer");
        // The audio subsystem stays up with the driver that failed; only a fresh start
        // takes the new one.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (!open()) return Failed(SDL_GetError(), "SDL_mixer");
        report.dummyDriver = true;
    }
    if (Mix_QuerySpec(&device.frequency, &device.format, &device.channels) == 0) {
        return Failed(SDL_GetError(), "SDL_mixer");
    }
    report.frequency = device.frequency;
    report.channels = device.channels;
    report.format = FormatName(device.format);
    const char* driver = SDL_GetCurrentAudioDriver();
    report.dummyDriver = driver != nullptr && std::string(driver) == "dummy";
    return report;
}

int Run(const Options& options, const std::vector<std::string>* cues) {
    Device device;
    const Expected<DeviceReport> deviceReport = OpenDevice(device);
    if (!deviceReport) {
        std::fprintf(stderr,
                     "kestrune-check: SDL_mixer could not initialize! SDL_mixer Error: %s\n",
                     deviceReport.error().cause.c_str());
        return 1;
    }
    FolderReport report;
    report.folder = options.folder;
    report.device = *deviceReport;

    const music::SongLimits limits = music::SongLimitsOfOpenDevice();
    Loading loading{options.folder.size() + 1, limits, {}};
    state::SongTable table;
    // No console line and no error box: the report says it all.
    const music::SongLoadCallbacks callbacks{nullptr, nullptr, RecordEntry, &loading};
    // The module's own cache, so that checking a folder also readies the game's next start;
    // every sample it maps is checked against its entry's digest.
    music::SongCache cache;
    music::SongLoadOptions loadOptions;
    if (options.noCache) {
        report.cacheOff = "--no-cache";
    } else {
        const Expected<std::string, music::CacheOff> folder = music::LocateSongCache();
        cache.folder = folder.value_or({});
        cache.checkSamples = true;
        cache.context = &report;
        cache.onWriteFailure = [](void* context, std::string_view text) {
            static_cast<FolderReport*>(context)->cacheNotWritten = std::string(text);
        };
        report.cacheFolder = cache.folder;
        if (!folder) {
            report.cacheOff = folder.error() == music::CacheOff::ByPlayer
                                  ? "turned off by KESTRUNE_SONG_CACHE"
                                  : "the system names no cache folder";
        }
        loadOptions.cache = &cache;
    }
    const auto start = std::chrono::steady_clock::now();
    const platform::ListingResult listing =
        music::LoadSongFolder(options.folder.c_str(), table, limits, callbacks, loadOptions);
    report.loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (listing == platform::ListingResult::NotListable) {
        Mix_CloseAudio();
        std::fprintf(stderr, "kestrune-check: cannot list '%s'\n", options.folder.c_str());
        return 2;
    }
    report.listingComplete = listing == platform::ListingResult::Complete;
    table.Publish();
    // Which file holds each key is read from the table itself, not from what TryAdd said.
    for (EntryReport& entry : loading.entries) {
        const state::SongEntry* song = table.Find(entry.key);
        entry.entered = entry.decoded && song != nullptr && song->second == entry.chunk;
    }

    for (EntryReport& entry : loading.entries) {
        const std::string path = options.folder + platform::PathSeparator() + entry.name;
        entry.source = SourceOfFile(path);
        if (!entry.decoded) continue;
        const std::uint64_t wholeFrames = entry.chunkBytes / FrameBytes(device);
        entry.seconds = static_cast<double>(wholeFrames) / device.frequency;
        if (entry.entered) Measure(*table.Find(entry.key)->second, device, entry);
    }
    AssignVerdicts(loading.entries);
    AssignGains(loading.entries);
    report.entries = std::move(loading.entries);
    if (cues != nullptr) AssignCues(report, *cues);

    table.ForEach([](const state::SongEntry& entry) { music::FreeSongChunk(entry.second); });
    table.Release();
    Mix_CloseAudio();

    const std::string out = options.json ? RenderJson(report) : RenderText(report);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return ExitStatusOf(report);
}

}  // namespace

}  // namespace kestrune::check

namespace kestrune::check {
namespace {

int Check(const std::vector<std::string>& arguments) {
    Options options;
    if (const std::optional<int> status = ParseArguments(arguments, options)) return *status;

    // Every check of what was given comes before the device opens.
    std::error_code error;
    if (!std::filesystem::is_directory(PathOf(options.folder), error)) {
        return BadUse("'" + options.folder + "' is not a folder");
    }
    if (options.cuesPath.empty()) return Run(options, nullptr);
    const std::string& shownPath = options.cuesPath;
    const Expected<std::string> bytes = ReadWhole(options.cuesPath);
    if (!bytes) return BadUse("cannot read the cue file '" + shownPath + "'");
    const Expected<std::string> text = CueFileText(*bytes);
    if (!text) return BadCueFile(shownPath, text.error());
    Expected<std::vector<std::string>> cues = ParseCues(*text);
    if (!cues) return BadCueFile(shownPath, cues.error());
    return Run(options, &*cues);
}

// Started in a console of its own (a double-click, a folder dropped onto it), the window
// would close with the report unread.
void WaitForEnterIfTheConsoleCloses() {
    if (!platform::OwnsConsole()) return;
    std::fputs("\nPress Enter to close this window.\n", stdout);
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
}

}  // namespace
}  // namespace kestrune::check

int main(int argc, char** argv) {
    using namespace kestrune;
    platform::UseUtf8Console();
    int status = 2;
    // Nothing that fails may end the program without a word or with another status than
    // the one for failures: a path the system refuses, memory, anything the library throws.
    try {
        status = check::Check(platform::ProgramArguments(argc, argv));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kestrune-check: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "kestrune-check: an unknown failure\n");
    }
    std::fflush(stdout);
    check::WaitForEnterIfTheConsoleCloses();
    return status;
}
