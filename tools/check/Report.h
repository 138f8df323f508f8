#pragma once
// The checker's report: one row per entry of the folder, in the order the system listed
// them, with the verdict the module reaches on it; the cues that find no song; and the
// report as text or JSON. Plain data; nothing here touches SDL or the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/SourceFormat.h"

namespace kestrune::check {

enum class Verdict {
    Plays,      // its key is in the table and a cue of that name plays it
    Conflict,   // another decoded file has the same key; the first listed keeps it
    Refused,    // not decoded: the error box would show
    NeverPlays  // in the table, but its key holds "jingle": such a cue changes nothing
};

struct EntryReport {
    std::string name;  // the file name as listed (raw bytes)
    std::string key;
    bool decoded = false;
    bool entered = false;    // the table holds it under its key
    bool fromCache = false;  // its chunk came from the song cache, not decoded now
    // Its chunk while it was loaded; only compared with the table's, never read.
    const void* chunk = nullptr;
    std::string refusal;  // why it was not decoded
    // For a folder (which the module never looks inside): the names in it, for the cues
    // whose song sits there.
    std::vector<std::string> folderNames;
    Verdict verdict = Verdict::Refused;
    std::string winner;  // for a conflict: the file that keeps the key
    SourceFormat source;
    std::uint64_t chunkBytes = 0;
    double seconds = 0.0;
    std::optional<double> peakDbfs;
    std::optional<double> loudnessLufs;
    std::optional<double> gainDb;
};

struct DeviceReport {
    int frequency = 0;
    int channels = 0;
    std::string format;  // "S16LSB", or SDL's format number when another
    bool dummyDriver = false;
};

struct NearMiss {
    std::string cue;
    std::string file;  // empty when no file comes near
    std::string why;
};

struct FolderReport {
    std::string folder;
    // The song cache the entries were looked up in; why none was ("--no-cache", "turned
    // off by KESTRUNE_SONG_CACHE"), and why it could not be written, if so.
    std::string cacheFolder;
    std::string cacheOff;
    std::string cacheNotWritten;
    DeviceReport device;
    bool listingComplete = true;
    std::vector<EntryReport> entries;
    double loadSeconds = 0.0;
    bool cuesGiven = false;
    std::vector<std::string> cuesWithoutSong;
    std::vector<NearMiss> nearMisses;
};

// Sets each entry's verdict and winner from its decoded and entered flags and its key.
void AssignVerdicts(std::vector<EntryReport>& entries);

// Each playing song's gain to the median integrated loudness of the playing songs.
void AssignGains(std::vector<EntryReport>& entries);

// The cues (each once, in first order) that no song plays and that are not jingles, and
// the files that come near them.
void AssignCues(FolderReport& report, const std::vector<std::string>& cues);

std::uint64_t TotalChunkBytes(const FolderReport& report);

// 0 when every entry plays or never plays knowingly (jingle keys), 1 when one is refused or
// in conflict, or the listing failed part-way.
int ExitStatusOf(const FolderReport& report);

std::string VerdictText(const EntryReport& entry);

std::string RenderText(const FolderReport& report);
std::string RenderJson(const FolderReport& report);

}  // namespace kestrune::check
