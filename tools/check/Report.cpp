/*
 * Works on a FolderReport whose entries are already filled in: it derives verdicts, gains and cue
 * findings, then renders the whole as text or JSON. The Assign functions write into the report and
 * everything after them only reads it. AssignVerdicts has to run before ExitStatusOf and the
 * renderers, because an entry's verdict starts as Refused. AssignGains and AssignCues look at keys
 * and the entered flag, not at verdicts, so their order among themselves is free. Both renderers
 * take verdict wording, counts and the chunk total from the same helpers, which keeps the two
 * outputs in agreement.
 */
#include "check/Report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "console/ConsoleLine.h"
#include "music/SongLibrary.h"

namespace kestrune::check {

namespace {

// The module switches nothing for a cue holding this, whatever the table holds.
constexpr std::string_view kJingle = "jingle";

// Matches anywhere in the name and by exact case: "win_jingle_2" is a jingle, "Jingle" is not.
bool IsJingle(std::string_view name) {
    return name.find(kJingle) != std::string_view::npos;
}

// Folds ASCII letters only and ignores the locale. The bytes of a multi-byte UTF-8 character stay
// as they are, so "BÜHNE" becomes "bÜhne" and does not match "bühne".
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& byte : lower) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    }
    return lower;
}

// Characters, not bytes, so a column after a name such as Bühne.ogg lines up with the
// others: UTF-8's continuation bytes take no column of their own.
std::size_t ColumnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (const char byte : text) {
        // A continuation byte has the top bits 10. The ü of Bühne.ogg is C3 BC: C3 counts, BC does
        // not, so 10 bytes give 9 columns.
        if ((static_cast<unsigned char>(byte) & 0xC0U) != 0x80U) ++columns;
    }
    return columns;
}

}  // namespace

// Groups the decoded entries by key first, since a conflict shows only once all of them are known.
// A group of two or more makes every member a Conflict, the file that keeps the key included, and
// this is decided before the jingle test.
void AssignVerdicts(std::vector<EntryReport>& entries) {
    // Holds pointers into entries, so the vector must not grow or be reordered while this map is
    // in use.
    std::map<std::string, std::vector<EntryReport*>> byKey;
    for (EntryReport& entry : entries) {
        if (entry.decoded) byKey[entry.key].push_back(&entry);
    }
    for (EntryReport& entry : entries) {
        if (!entry.decoded) {
            entry.verdict = Verdict::Refused;
            continue;
        }
        // The key is sure to be there: every decoded entry was put into the map above, so this
        // lookup inserts nothing.
        const std::vector<EntryReport*>& sharing = byKey[entry.key];
        if (sharing.size() > 1) {
            entry.verdict = Verdict::Conflict;
            // The winner is the file the table really holds, read from the entered flag and not
            // worked out from the order. If no member of the group was entered, the winner's name
            // stays empty.
            const auto kept = std::find_if(sharing.begin(), sharing.end(),
                                           [](const EntryReport* e) { return e->entered; });
            entry.winner = kept == sharing.end() ? "" : (*kept)->name;
        } else {
            entry.verdict = IsJingle(entry.key) ? Verdict::NeverPlays : Verdict::Plays;
        }
    }
}

// Two passes: the first collects the levels and finds their median, the second sets each gain to
// median minus level. With -20, -14 and -10 LUFS the median is -14 and the gains are +6, 0 and -4
// dB. Entries that are not in the table, hold a jingle key or have no loudness neither shift the
// median nor get a gain.
void AssignGains(std::vector<EntryReport>& entries) {
    std::vector<double> levels;
    for (const EntryReport& entry : entries) {
        if (entry.entered && !IsJingle(entry.key) && entry.loudnessLufs) {
            levels.push_back(*entry.loudnessLufs);
        }
    }
    // Without this return the median would index an empty vector.
    if (levels.empty()) return;
    std::sort(levels.begin(), levels.end());
    const std::size_t middle = levels.size() / 2;
    const double median =
        levels.size() % 2 == 1 ? levels[middle] : (levels[middle - 1] + levels[middle]) / 2.0;
    for (EntryReport& entry : entries) {
        // The same condition as in the first pass; the two must change together, or a song would
        // be levelled against a median it had no part in.
        if (entry.entered && !IsJingle(entry.key) && entry.loudnessLufs) {
            entry.gainDb = median - *entry.loudnessLufs;
        }
    }
}

// Appends to cuesWithoutSong and nearMisses without clearing them, so it is meant to run once per
// report, after the entries have their keys and entered flags.
void AssignCues(FolderReport& report, const std::vector<std::string>& cues) {
    report.cuesGiven = true;
    std::set<std::string> keys;
    for (const EntryReport& entry : report.entries) {
        // Only keys in the table satisfy a cue. A refused file leaves its cue among those without
        // a song.
        if (entry.entered) keys.insert(entry.key);
    }
    std::set<std::string> seen;
    for (const std::string& cue : cues) {
        // The insert comes first, so a repeated cue is dropped here whatever became of its first
        // occurrence.
        if (!seen.insert(cue).second || IsJingle(cue) || keys.count(cue) != 0) continue;
        report.cuesWithoutSong.push_back(cue);
        const std::size_t dot = cue.find('.');
        // Without a dot, find gives npos and the stem is the whole cue; "boss.ogg" gives "boss".
        const std::string stem = cue.substr(0, dot);
        bool near = false;
        for (const EntryReport& entry : report.entries) {
            std::string why;
            // The tests run from the closest match to the loosest, and the first that holds gives
            // the reason. Cue "Boss.ogg" meets key "Boss" here and key "boss" in the second test;
            // cue "Boss" meets key "boss" in the third. One cue can collect a near-miss from
            // several files.
            if (dot != std::string::npos && entry.key == stem) {
                why = "the cue carries an extension; a key ends at the file name's first dot";
            } else if (dot != std::string::npos && Lower(entry.key) == Lower(stem)) {
                why = "the cue carries an extension and differs by case";
            } else if (entry.key != cue && Lower(entry.key) == Lower(cue)) {
                why = "the key differs from the cue only by case";
            }
            if (why.empty()) continue;
            report.nearMisses.push_back({cue, entry.name, why});
            near = true;
        }
        // A song put in a subfolder: the module lists Resources alone.
        for (const EntryReport& entry : report.entries) {
            for (const std::string& inner : entry.folderNames) {
                // Uses the library's own key function, so a hit means the file's key would equal
                // the cue once it is moved up. Only an exact match counts here, not one that
                // differs by case.
                if (music::SongKeyFromFileName(inner) != cue) continue;
                report.nearMisses.push_back(
                    {cue, entry.name + "/" + inner,
                     "the song sits in the subfolder " + console::EscapedName(entry.name) +
                         ", and the module never looks inside a folder: move it up"});
                near = true;
            }
        }
        // The general hint is given only when no file came near. A cue without a dot and without a
        // near file appears in cuesWithoutSong alone.
        if (!near && dot != std::string::npos) {
            report.nearMisses.push_back(
                {cue, "", "the cue contains a dot; no file's key can hold one"});
        }
    }
}

// Counts only chunks the table holds, so a decoded file that lost its key to another adds nothing
// to the total.
std::uint64_t TotalChunkBytes(const FolderReport& report) {
    std::uint64_t total = 0;
    for (const EntryReport& entry : report.entries) {
        if (entry.entered) total += entry.chunkBytes;
    }
    return total;
}

// Cues without a song do not affect the status; only the listing and the verdicts do.
int ExitStatusOf(const FolderReport& report) {
    if (!report.listingComplete) return 1;
    for (const EntryReport& entry : report.entries) {
        if (entry.verdict == Verdict::Refused || entry.verdict == Verdict::Conflict) return 1;
    }
    return 0;
}

std::string VerdictText(const EntryReport& entry) {
    switch (entry.verdict) {
        case Verdict::Plays:
            // An empty key gets its own wording, as there is no name to show after "cue".
            return entry.key.empty() ? "plays for the empty cue"
                                     : "plays for cue " + console::EscapedName(entry.key);
        case Verdict::Conflict:
            return "in conflict: " + console::EscapedName(entry.winner) + " wins";
        case Verdict::Refused:
            return "refused: " + entry.refusal;
        case Verdict::NeverPlays:
            return "never plays: jingle key";
    }
    return "";
}

namespace {

// A missing value shows as "-", so it can't be mistaken for a measured zero. Infinities are
// spelled out here rather than left to printf.
std::string Fixed(std::optional<double> value, int decimals) {
    if (!value) return "-";
    if (std::isinf(*value)) return *value < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

std::string SignedFixed(std::optional<double> value) {
    const std::string text = Fixed(value, 1);
    // The sign comes from the value before rounding: 0.04 shows as "+0.0" and -0.04 as "-0.0". The
    // null test comes first, so a missing value stays a plain "-".
    return value && *value >= 0 ? "+" + text : text;
}

std::string SourceText(const SourceFormat& source) {
    return std::string(SourceKindName(source.kind));
}

std::string ChannelsText(const SourceFormat& source) {
    // Zero stands for a value that could not be read. Both missing give "-"; one missing gives a
    // question mark in its place, as in "2 ch ? Hz".
    if (source.channels == 0 && source.sampleRate == 0) return "-";
    const std::string channels = source.channels == 0 ? "?" : std::to_string(source.channels);
    const std::string rate = source.sampleRate == 0 ? "?" : std::to_string(source.sampleRate);
    return channels + " ch " + rate + " Hz";
}

struct VerdictCounts {
    int plays = 0;
    int conflict = 0;
    int refused = 0;
    int neverPlays = 0;
};

// An entry has exactly one verdict, so the four counts add up to the number of entries.
VerdictCounts CountVerdicts(const FolderReport& report) {
    VerdictCounts counts;
    for (const EntryReport& entry : report.entries) {
        counts.plays += entry.verdict == Verdict::Plays ? 1 : 0;
        counts.conflict += entry.verdict == Verdict::Conflict ? 1 : 0;
        counts.refused += entry.verdict == Verdict::Refused ? 1 : 0;
        counts.neverPlays += entry.verdict == Verdict::NeverPlays ? 1 : 0;
    }
    return counts;
}

// The bare verdict for the JSON field "verdict", with no key or file name in it; VerdictText gives
// the full sentence.
std::string VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Plays:
            return "plays";
        case Verdict::Conflict:
            return "conflict";
        case Verdict::Refused:
            return "refused";
        case Verdict::NeverPlays:
            return "never plays";
    }
    return "";
}

std::string DeviceText(const DeviceReport& device) {
    const music::DeviceRequest& request = music::kDeviceRequest;
    std::string text = "device: " + std::to_string(device.frequency) + " Hz, " +
                       std::to_string(device.channels) + " ch, " + device.format + " (requested " +
                       std::to_string(request.frequency) + " Hz, " +
                       std::to_string(request.channels) + " ch, S16LSB";
    // Closes the parenthesis opened before "requested"; the dummy driver's note goes inside it.
    text += device.dummyDriver ? "; SDL's dummy driver: no sound card)" : ")";
    return text;
}

}  // namespace

std::string RenderText(const FolderReport& report) {
    using Row = std::array<std::string, 12>;
    std::vector<Row> rows;
    rows.push_back({"NAME", "KEY", "VERDICT", "SOURCE", "CHANNELS/RATE", "LENGTH s", "CHUNK B",
                    "PEAK dBTP", "LUFS", "GAIN dB", "FROM", ""});
    for (const EntryReport& entry : report.entries) {
        // Length and chunk size are plain numbers that start at 0, so the decoded flag decides
        // whether they are shown. Peak, loudness and gain are optionals and bring their own "-".
        const bool measured = entry.decoded;
        rows.push_back({console::EscapedName(entry.name), console::EscapedName(entry.key),
                        VerdictText(entry), SourceText(entry.source), ChannelsText(entry.source),
                        measured ? Fixed(entry.seconds, 2) : "-",
                        measured ? std::to_string(entry.chunkBytes) : "-", Fixed(entry.peakDbfs, 1),
                        Fixed(entry.loudnessLufs, 1), SignedFixed(entry.gainDb),
                        !measured         ? "-"
                        : entry.fromCache ? "cached"
                                          : "decoded",
                        ""});
    }
    // Widths cover the heading row as well as the entries, so the padding below never subtracts a
    // larger number from a smaller one.
    std::array<std::size_t, 12> widths{};
    for (const Row& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], ColumnsOf(row[column]));
        }
    }
    std::string text = "folder: " + console::EscapedName(report.folder) + "\n";
    text += DeviceText(report.device) + "\n";
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t column = 0; column + 1 < row.size(); ++column) {
            std::string cell = row[column];
            // The last printed column, FROM, gets no padding, so lines do not end in spaces.
            if (column + 2 < row.size()) cell.append(widths[column] - ColumnsOf(cell), ' ');
            line += (column == 0 ? "" : "  ") + cell;
        }
        text += line + "\n";
    }
    if (!report.listingComplete) text += "listing failed part-way: later entries were not seen\n";
    // An empty list proves an empty folder only if the listing ran to its end.
    if (report.entries.empty() && report.listingComplete) {
        text += "no songs: the folder is empty, so no cue plays a song\n";
    }
    const VerdictCounts counts = CountVerdicts(report);
    text += "total chunk memory: " + std::to_string(TotalChunkBytes(report)) + " bytes\n";
    text += "load time: " + Fixed(report.loadSeconds * 1000.0, 1) + " ms\n";
    text += "song cache: " +
            (report.cacheFolder.empty() ? "off (" + report.cacheOff + ")"
                                        : console::EscapedName(report.cacheFolder)) +
            "\n";
    if (!report.cacheNotWritten.empty()) {
        text += "song cache not written: " + console::EscapedName(report.cacheNotWritten) + "\n";
    }
    text += "verdicts: " + std::to_string(counts.plays) + " plays, " +
            std::to_string(counts.conflict) + " in conflict, " + std::to_string(counts.refused) +
            " refused, " + std::to_string(counts.neverPlays) + " never play (jingle key)\n";
    // Keeps "no cues were given" apart from "every cue has its song": the second still prints the
    // headings with a count of 0.
    if (report.cuesGiven) {
        text += "cues with no song: " + std::to_string(report.cuesWithoutSong.size()) + "\n";
        for (const std::string& cue : report.cuesWithoutSong) {
            text += "  " + console::EscapedName(cue) + "\n";
        }
        text += "near-misses: " + std::to_string(report.nearMisses.size()) + "\n";
        for (const NearMiss& miss : report.nearMisses) {
            // The reason goes in as it is, because a folder name inside it was already escaped in
            // AssignCues.
            text += "  cue " + console::EscapedName(miss.cue) + ": " +
                    (miss.file.empty() ? "" : console::EscapedName(miss.file) + ": ") + miss.why +
                    "\n";
        }
    }
    return text;
}

std::string RenderJson(const FolderReport& report) {
    // Keys in the order written, as a reader expects them.
    using json = nlohmann::ordered_json;
    // JSON has no infinity, so an infinite level becomes null just like a missing one; the text
    // report still tells them apart.
    const auto optional = [](std::optional<double> value) -> json {
        if (!value || !std::isfinite(*value)) return nullptr;
        return *value;
    };
    // Starts as an explicit array, so a folder without entries gives [] and not null.
    json entries = json::array();
    for (const EntryReport& entry : report.entries) {
        json row = {
            {"name", entry.name},
            {"key", entry.key},
            {"verdict", VerdictName(entry.verdict)},
            {"verdictText", VerdictText(entry)},
            {"source", SourceText(entry.source)},
            {"channels", entry.source.channels == 0 ? json(nullptr) : json(entry.source.channels)},
            {"sampleRate",
             entry.source.sampleRate == 0 ? json(nullptr) : json(entry.source.sampleRate)},
            {"seconds", entry.decoded ? json(entry.seconds) : json(nullptr)},
            {"chunkBytes", entry.decoded ? json(entry.chunkBytes) : json(nullptr)},
            {"truePeakDbfs", optional(entry.peakDbfs)},
            {"integratedLufs", optional(entry.loudnessLufs)},
            {"gainDb", optional(entry.gainDb)},
            {"fromCache", entry.fromCache}};
        // These two keys exist only for their own verdict, so a reader has to test for them.
        if (entry.verdict == Verdict::Conflict) row["winner"] = entry.winner;
        if (entry.verdict == Verdict::Refused) row["refusal"] = entry.refusal;
        entries.push_back(row);
    }
    const VerdictCounts counts = CountVerdicts(report);
    json out = {{"folder", report.folder},
                {"device",
                 {{"frequency", report.device.frequency},
                  {"channels", report.device.channels},
                  {"format", report.device.format},
                  {"dummyDriver", report.device.dummyDriver}}},
                {"listingComplete", report.listingComplete},
                {"songCache",
                 {{"folder", report.cacheFolder.empty() ? json(nullptr) : json(report.cacheFolder)},
                  {"off", report.cacheOff.empty() ? json(nullptr) : json(report.cacheOff)},
                  {"notWritten",
                   report.cacheNotWritten.empty() ? json(nullptr) : json(report.cacheNotWritten)}}},
                {"entries", entries},
                {"totalChunkBytes", TotalChunkBytes(report)},
                {"loadSeconds", report.loadSeconds},
                {"counts",
                 {{"plays", counts.plays},
                  {"conflict", counts.conflict},
                  {"refused", counts.refused},
                  {"neverPlays", counts.neverPlays}}},
                {"exitStatus", ExitStatusOf(report)}};
    // Without given cues both keys are left out; with cues that all have songs they are there as
    // empty arrays.
    if (report.cuesGiven) {
        json misses = json::array();
        for (const NearMiss& miss : report.nearMisses) {
            misses.push_back({{"cue", miss.cue},
                              {"file", miss.file.empty() ? json(nullptr) : json(miss.file)},
                              {"why", miss.why}});
        }
        out["cuesWithoutSong"] = report.cuesWithoutSong;
        out["nearMisses"] = misses;
    }
    // Names are the file system's bytes: one that is no UTF-8 shows U+FFFD where it breaks.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kestrune::check
