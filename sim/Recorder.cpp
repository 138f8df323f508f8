/*
 * Captures the mixer's output to a WAV file and turns a recorded run of frames into a CSV table
 * and an SVG plot. The audio half shares one AudioCapture between SDL's audio callback, which
 * appends mixed blocks, and the caller, which sets up the buffer, hooks and unhooks the callback
 * and then writes the file. The other half only reads a Recording: frame rows supply the curves
 * and columns, while markers supply the cues and events. Each cue is classified from the chunk
 * volumes of the frames it rules, and the plot shows that verdict as a colour, a shape and a word.
 */
#include "Recorder.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

// Runs on SDL's audio thread, so it never grows the buffer: a block that does not fit whole is
// dropped and only flagged in overflowed. With 100 bytes of room left and a block of 4096, nothing
// is copied and used stays as it was.
void PostMix(void* context, Uint8* stream, int length) {
    auto* capture = static_cast<AudioCapture*>(context);
    // Relaxed is enough here, since while the hook is set this callback is the one that advances
    // used.
    const std::size_t used = capture->used.load(std::memory_order_relaxed);
    const auto n = static_cast<std::size_t>(length);
    if (used + n > capture->bytes.size()) {
        capture->overflowed.store(true, std::memory_order_relaxed);
        return;
    }
    std::memcpy(capture->bytes.data() + used, stream, n);
    capture->lastMixBytes.store(n, std::memory_order_relaxed);
    capture->lastMixAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
    // Stored last and with release, so a reader that loads used with acquire also sees the copied
    // bytes and the two lastMix values behind that count.
    capture->used.store(used + n, std::memory_order_release);
}

// Low byte first, as WAV wants, whatever the byte order of the host: 0x1234 goes out as 34 12.
void Put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

void Put32(std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        const char b = static_cast<char>((v >> (8 * i)) & 0xFF);
        out.write(&b, 1);
    }
}

// Formats axis numbers apart from the SVG stream, whose fixed two decimals would print 50 as
// 50.00; %g gives 50, and 37.5 stays 37.5.
std::string Tick(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Works on one input character at a time, so the ampersands it adds are not escaped again. It
// covers element text and double-quoted attributes.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A CSV field as it reads back: quoted when it holds a comma, a quote or a line break
// (a cue or a file name may).
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled, so a"b becomes "a""b" with the outer quotes.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Opens the audio subsystem just long enough to ask, and gives the driver's name, or nullopt when
// the subsystem fails to start or the driver reports zero playback devices. SDL counts subsystem
// inits, so the quit here undoes only this function's own init.
std::optional<std::string> ProbeAudioDevice() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::nullopt;
    const char* name = SDL_GetCurrentAudioDriver();
    // Copied into a string before the subsystem is shut down, because the pointer belongs to SDL.
    std::string driver = name != nullptr ? name : "";
    // -1: the driver cannot list its devices, but its default one may still open.
    const int devices = SDL_GetNumAudioDevices(0);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (devices == 0) return std::nullopt;
    return driver;
}

// Needs the mixer's device to be open already, and returns false without touching the capture if
// it is not. The capture must stay alive and its buffer unresized until StopAudioCapture, since
// the audio thread writes through the pointer handed over here.
bool StartAudioCapture(AudioCapture& capture, double seconds) {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &format, &channels) == 0) return false;
    capture.frequency = frequency;
    capture.format = format;
    capture.channels = channels;
    // Frames per second times channels times bytes per sample: 44100 Hz, stereo, 16 bit gives
    // 176400.
    const double bytesPerSecond =
        static_cast<double>(frequency) * channels * (SDL_AUDIO_BITSIZE(format) / 8);
    // Five seconds of slack on top of the requested length, because the callback cannot enlarge
    // the buffer. For 10 seconds at 176400 bytes per second that makes 2646000 bytes.
    capture.bytes.assign(static_cast<std::size_t>(bytesPerSecond * (seconds + 5.0)), 0);
    capture.used = 0;
    // Hooked only after the format, buffer and count are set, as the callback may run at once and
    // relies on them.
    Mix_SetPostMix(&PostMix, &capture);
    return true;
}

// Unhook before the capture is destroyed or its buffer reassigned; the callback holds a bare
// pointer to it.
void StopAudioCapture() {
    Mix_SetPostMix(nullptr, nullptr);
}

// Writes a 44-byte header and then the first used bytes of the buffer, unconverted, so the header
// has to describe the very format the mixer delivered.
kestrune::Expected<void> WriteWav(const AudioCapture& capture, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        return kestrune::Failed("cannot write " + path, path);
    }
    // The acquire pairs with the release in PostMix, so every byte below this count is visible
    // here. The count is taken once and used for both size fields and the data, which keeps them
    // in agreement.
    const auto size = static_cast<std::uint32_t>(capture.used.load(std::memory_order_acquire));
    // Fallbacks for a capture that was never started, whose format fields are zero: the header
    // then still describes a well-formed mono 16-bit file.
    const int frequency = capture.frequency != 0 ? capture.frequency : 44100;
    const int channels = capture.channels != 0 ? capture.channels : 1;
    const int bits = capture.format != 0 ? SDL_AUDIO_BITSIZE(capture.format) : 16;
    const bool isFloat = capture.format != 0 && SDL_AUDIO_ISFLOAT(capture.format);
    // Bytes in one frame across all channels: 2 channels of 16 bits give 4. The byte rate below is
    // this times the frequency, 176400 at 44100 Hz.
    const auto blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's header make 36, plus the samples.
    Put32(out, 36 + size);
    out.write("WAVEfmt ", 8);
    Put32(out, 16);
    // WAV format tags: 3 is IEEE float, 1 is integer PCM.
    Put16(out, isFloat ? 3 : 1);
    Put16(out, static_cast<std::uint16_t>(channels));
    Put32(out, static_cast<std::uint32_t>(frequency));
    Put32(out, static_cast<std::uint32_t>(frequency) * blockAlign);
    Put16(out, blockAlign);
    Put16(out, static_cast<std::uint16_t>(bits));
    out.write("data", 4);
    Put32(out, size);
    out.write(reinterpret_cast<const char*>(capture.bytes.data()), size);
    if (!out) {
        return kestrune::Failed("cannot write " + path, path);
    }
    return {};
}

// Volume in percent for a speed: 0 up to the lower threshold, 100 from the upper one, linear
// between, so a speed midway between them gives 50.
double TargetVolume(double speed) {
    // Written as a negated comparison so that a NaN speed also ends up at 0 instead of passing
    // through the formula.
    if (!(speed > kSilentUpToSpeed)) return 0.0;
    if (speed >= kFullFromSpeed) return 100.0;
    return 100.0 * (speed - kSilentUpToSpeed) / (kFullFromSpeed - kSilentUpToSpeed);
}

// An index outside the song list gives an empty name for kNoSong and a question mark for anything
// else, so an unknown song stays distinguishable from none.
std::string SongName(const Recording& recording, int song) {
    if (song >= 0 && static_cast<std::size_t>(song) < recording.songs.size()) {
        return recording.songs[static_cast<std::size_t>(song)];
    }
    return song == kNoSong ? "" : "?";
}

namespace {

// Events are a semicolon-separated list. Both sides are wrapped in semicolons so that only a whole
// entry matches: "silence" is found in "cue;silence" but not in "silenceAll".
bool HasEvent(const FrameRow& row, const char* name) {
    return (";" + row.events + ";").find(";" + std::string(name) + ";") != std::string::npos;
}

// Whether the layer was cut off between frames k-1 and k: from heard to silent at once, by
// more than a fading layer loses in a frame (a step at the cue's own frame counts whatever
// its size). A silence or new levels cut it that way too, so their frames prove nothing.
bool CutOff(const std::vector<FrameRow>& rows, std::size_t k, std::size_t cueRow) {
    constexpr int kMoreThanAFade = 4;
    // The first frame has no predecessor to compare with. A volume below 0, meaning no value,
    // counts as not heard on either side.
    if (k == 0 || rows[k - 1].chunkVolume <= 0 || rows[k].chunkVolume > 0) return false;
    if (HasEvent(rows[k], "silence") || HasEvent(rows[k], "loadAudioSettings")) return false;
    // A drop from 4 to 0 counts in any frame, a drop from 3 to 0 only in the cue's own frame;
    // elsewhere it may be the tail of a fade.
    return k == cueRow || rows[k - 1].chunkVolume >= kMoreThanAFade;
}

}  // namespace

// Judges a cue by what the layer did, unless the marker says it started a song, which settles it
// at once. A cue whose row lies past the last frame has nothing to judge and comes out as Silent.
CueOutcome OutcomeOf(const Recording& recording, const Marker& cue) {
    if (cue.started) return CueOutcome::Played;
    const std::vector<FrameRow>& rows = recording.rows;
    if (cue.row >= rows.size()) return CueOutcome::Silent;
    // The cue rules the frames up to the next cue; a cue in the same frame shares that one.
    std::size_t end = rows.size();
    // Takes the smallest later cue row, so the markers need not be sorted. With cues at rows 10,
    // 10 and 40, both of the first two rule frames 10 to 39.
    for (const Marker& m : recording.markers) {
        if (m.cue && m.row > cue.row) end = std::min(end, m.row);
    }
    // A stop is judged over every frame it rules, not only the first: a module that
    // silenced the layer only in frames that measure the player would cut it late.
    bool heard = false;
    bool cut = false;
    // Volumes 40 before the cue and 0, 0 from it on give Stopped; 40, then 0, 20 gives Kept,
    // because the sound came back; 40, then 20, 3, 0 gives Kept as well, since the last step is
    // small enough for a fade.
    for (std::size_t k = cue.row; k < end; ++k) {
        if (CutOff(rows, k, cue.row)) cut = true;
        if (rows[k].chunkVolume > 0) {
            heard = true;
            cut = false;  // heard again after the cut: it was no stop
        }
    }
    if (cut) return CueOutcome::Stopped;
    return heard ? CueOutcome::Kept : CueOutcome::Silent;
}

// These words appear in the plot's labels and as class names on its marks, so each must stay a
// single word that needs no escaping.
const char* OutcomeName(CueOutcome outcome) {
    switch (outcome) {
        case CueOutcome::Played:
            return "played";
        case CueOutcome::Stopped:
            return "stopped";
        case CueOutcome::Kept:
            return "kept";
        case CueOutcome::Silent:
            return "silent";
    }
    return "?";
}

// One line per frame, ten columns in the order of the header; a column added here must be added in
// both places.
kestrune::Expected<void> WriteCsv(const Recording& recording, const std::string& path) {
    std::ofstream out(path);
    if (!out) {
        return kestrune::Failed("cannot write " + path, path);
    }
    out << "time,speed,target,last_cue,song,chunk_volume,layer_share,in_level,player,events\n";
    char numbers[128];
    for (const FrameRow& row : recording.rows) {
        // An index below 0 means no cue so far; any other has to be a valid position in
        // recording.cues.
        const std::string cue =
            row.cue >= 0 ? recording.cues[static_cast<std::size_t>(row.cue)] : "";
        std::snprintf(numbers, sizeof numbers, "%.4f,%.3f,%.2f,", row.time, row.speed,
                      TargetVolume(row.speed));
        out << numbers << CsvField(cue) << ',' << CsvField(SongName(recording, row.song)) << ',';
        if (row.chunkVolume >= 0) {
            // The share is 1.000 at kLayerCeiling and can exceed it. The constant must stay a
            // floating-point value, both for the division and for the %.3f that prints it.
            std::snprintf(numbers, sizeof numbers, "%d,%.3f", row.chunkVolume,
                          row.chunkVolume / kLayerCeiling);
            out << numbers;
        } else {
            // No volume in this frame: the single comma leaves both chunk_volume and layer_share
            // empty and keeps the later columns in place.
            out << ',';
        }
        out << ',' << (row.inLevel ? 1 : 0) << ',' << (row.playerPresent ? 1 : 0) << ','
            << row.events << '\n';
    }
    if (!out) {
        return kestrune::Failed("cannot write " + path, path);
    }
    return {};
}

namespace {

struct OutcomeStyle {
    const char* colour;
    const char* legend;
};

// The one place that ties an outcome to its colour and legend text; cue lines, labels, marks and
// legend all draw on it.
OutcomeStyle StyleOf(CueOutcome outcome) {
    switch (outcome) {
        case CueOutcome::Played:
            return {"#1e8a4c", "cue played a song on channel 0 (its file named)"};
        case CueOutcome::Stopped:
            return {"#c0392b", "cue stopped the layer: cut to silence, till the next cue"};
        case CueOutcome::Kept:
            return {"#7a3db8", "cue kept the layer: no new song, heard after it, not cut"};
        case CueOutcome::Silent:
            return {"#777777",
                    "no new song, silent before and after (stopped and kept sound alike)"};
    }
    return {"black", ""};
}

// A mark for a cue's outcome centred on (x, y): a triangle, a square, a disc or a hollow
// diamond, so that the four differ without colour too.
void Mark(std::ostringstream& s, CueOutcome outcome, double x, double y) {
    const char* colour = StyleOf(outcome).colour;
    // The outcome's name goes into the class, so a mark can be selected in the SVG by outcome.
    s << "<g class=\"cue-mark " << OutcomeName(outcome) << "\">";
    switch (outcome) {
        case CueOutcome::Played:
            s << "<polygon points=\"" << x - 5 << "," << y - 4 << " " << x + 5 << "," << y - 4
              << " " << x << "," << y + 5 << "\" fill=\"" << colour << "\"/>";
            break;
        case CueOutcome::Stopped:
            s << "<rect x=\"" << x - 4 << "\" y=\"" << y - 4
              << "\" width=\"8\" height=\"8\" fill=\"" << colour << "\"/>";
            break;
        case CueOutcome::Kept:
            s << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"4.5\" fill=\"" << colour
              << "\"/>";
            break;
        case CueOutcome::Silent:
            s << "<polygon points=\"" << x << "," << y - 5 << " " << x + 5 << "," << y << " " << x
              << "," << y + 5 << " " << x - 5 << "," << y << "\" fill=\"white\" stroke=\"" << colour
              << "\" stroke-width=\"1.5\"/>";
            break;
    }
    s << "</g>\n";
}

// The plot's geometry and scales: two panels, speed left and chunk volume right above, the
// layer's share below; cue labels above the upper panel, the legend under the time axis.
struct Plot {
    static constexpr double kWidth = 1400, kHeight = 740;
    static constexpr double kLeft = 70, kRight = 70;
    static constexpr double kTop = 130, kUpperH = 290, kGap = 22, kLowerH = 140;
    // The lower panel starts at 130 + 290 + 22 = 442 and ends at 582; the time axis and legend
    // hang from that bottom edge.
    static constexpr double kLowerTop = kTop + kUpperH + kGap;
    static constexpr double kBottom = kLowerTop + kLowerH;
    static constexpr double kPlotW = kWidth - kLeft - kRight;
    static constexpr double kMaxVolume = 128.0;

    // All three are divisors in the scales below and must be above 0, which PlotFor ensures.
    // maxShare is a ratio, with 1 for the layer's ceiling.
    double duration;
    double maxSpeed;
    double maxShare;

    double X(double t) const { return kLeft + kPlotW * t / duration; }
    // SVG's y grows downwards, hence the 1 minus: volume 0 lies at 420, 64 at 275 and 128 at 130.
    double YSpeed(double v) const { return kTop + kUpperH * (1.0 - v / maxSpeed); }
    double YVolume(double v) const { return kTop + kUpperH * (1.0 - v / kMaxVolume); }
    double YShare(double v) const { return kLowerTop + kLowerH * (1.0 - v / maxShare); }
};

Plot PlotFor(const Recording& recording) {
    // Room for both thresholds whatever the course.
    double maxSpeed = kFullFromSpeed + 10.0;
    double maxShare = 1.0;
    for (const FrameRow& row : recording.rows) {
        maxSpeed = std::max(maxSpeed, row.speed);
        maxShare = std::max(maxShare, row.chunkVolume / kLayerCeiling);
    }
    // A recording of zero length gets a tiny duration to keep X from dividing by zero. Maxima
    // round up to even steps: speed 43.2 to 50, share 1.1 to 1.25. The values follow the order of
    // Plot's fields.
    return Plot{std::max(recording.duration, 0.001), std::ceil(maxSpeed / 10.0) * 10.0,
                std::ceil(maxShare * 4.0) / 4.0};
}

// Spans in which a level with the player is present, in both panels.
void WriteLevelSpans(std::ostringstream& s, const Recording& recording, const Plot& plot) {
    for (std::size_t i = 0; i < recording.rows.size();) {
        if (!recording.rows[i].inLevel) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < recording.rows.size() && recording.rows[j + 1].inLevel) ++j;
        const double x = plot.X(recording.rows[i].time);
        // A span of a single frame has no width of its own, so it gets at least half a unit to
        // remain visible.
        const double w = std::max(0.5, plot.X(recording.rows[j].time) - x);
        for (const double top : {Plot::kTop, Plot::kLowerTop}) {
            s << "<rect x=\"" << x << "\" y=\"" << top << "\" width=\"" << w << "\" height=\""
              << (top == Plot::kTop ? Plot::kUpperH : Plot::kLowerH) << "\" fill=\"#eef5ee\"/>\n";
        }
        i = j + 1;
    }
}

// Grids and axes: speed left and chunk volume right above, the share below.
void WriteAxes(std::ostringstream& s, const Plot& plot) {
    constexpr double kLeft = Plot::kLeft, kPlotW = Plot::kPlotW, kTop = Plot::kTop;
    constexpr double kUpperH = Plot::kUpperH, kLowerTop = Plot::kLowerTop;
    constexpr double kLowerH = Plot::kLowerH, kBottom = Plot::kBottom;
    // Five grid lines from the top down serve both scales: with a top speed of 50 they read 50,
    // 37.5, 25, 12.5, 0 on the left and 128, 96, 64, 32, 0 on the right.
    for (int k = 0; k <= 4; ++k) {
        const double y = kTop + kUpperH * k / 4.0;
        s << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + kPlotW << "\" y1=\"" << y << "\" y2=\""
          << y << "\" stroke=\"#ddd\"/>\n";
        s << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 4
          << "\" text-anchor=\"end\" fill=\"#1f5fbf\">" << Tick(plot.maxSpeed * (4 - k) / 4.0)
          << "</text>\n";
        s << "<text x=\"" << kLeft + kPlotW + 8 << "\" y=\"" << y + 4 << "\" fill=\"#d0600a\">"
          << Tick(Plot::kMaxVolume * (4 - k) / 4.0) << "</text>\n";
    }
    for (int k = 0; k <= 2; ++k) {
        const double y = kLowerTop + kLowerH * k / 2.0;
        s << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + kPlotW << "\" y1=\"" << y << "\" y2=\""
          << y << "\" stroke=\"#ddd\"/>\n";
        s << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
          << Tick(100.0 * plot.maxShare * (2 - k) / 2.0) << "%</text>\n";
    }
    // Keeps the tick labels from crowding: 90 seconds get a tick every 10, 45 seconds every 5, 12
    // seconds every 1. Exactly 60 falls to 5 and exactly 20 to 1.
    const double step = plot.duration > 60 ? 10.0 : plot.duration > 20 ? 5.0 : 1.0;
    // The small tolerance keeps the last tick when rounding leaves the duration a hair short of
    // it.
    for (double t = 0; t <= plot.duration + 1e-9; t += step) {
        s << "<line x1=\"" << plot.X(t) << "\" x2=\"" << plot.X(t) << "\" y1=\"" << kBottom
          << "\" y2=\"" << kBottom + 5 << "\" stroke=\"black\"/>\n";
        s << "<text x=\"" << plot.X(t) << "\" y=\"" << kBottom + 18 << "\" text-anchor=\"middle\">"
          << Tick(t) << "</text>\n";
    }
    for (const double top : {kTop, kLowerTop}) {
        s << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << kPlotW << "\" height=\""
          << (top == kTop ? kUpperH : kLowerH) << "\" fill=\"none\" stroke=\"black\"/>\n";
    }
    s << "<text x=\"" << kLeft + kPlotW / 2 << "\" y=\"" << kBottom + 36
      << "\" text-anchor=\"middle\">time (s)</text>\n";
    s << "<text transform=\"translate(18," << kTop + kUpperH / 2
      << ") rotate(-90)\" text-anchor=\"middle\" fill=\"#1f5fbf\">player speed (units/s)</text>\n";
    s << "<text transform=\"translate(" << Plot::kWidth - 14 << "," << kTop + kUpperH / 2
      << ") rotate(90)\" text-anchor=\"middle\" fill=\"#d0600a\">chunk volume, channel 0 "
         "(0-128)</text>\n";
    s << "<text transform=\"translate(18," << kLowerTop + kLowerH / 2
      << ") rotate(-90)\" text-anchor=\"middle\">layer (% of full)</text>\n";
}

// The speeds the target follows: silent up to the one, full from the other.
void WriteThresholds(std::ostringstream& s, const Plot& plot) {
    const struct {
        double speed;
        std::string label;
    } thresholds[] = {{kSilentUpToSpeed, "silent up to " + Tick(kSilentUpToSpeed)},
                      {kFullFromSpeed, "full from " + Tick(kFullFromSpeed)}};
    for (const auto& threshold : thresholds) {
        // Both lines fall inside the upper panel because PlotFor keeps the top speed at least 10
        // above kFullFromSpeed.
        const double y = plot.YSpeed(threshold.speed);
        s << "<line class=\"threshold\" x1=\"" << Plot::kLeft << "\" x2=\""
          << Plot::kLeft + Plot::kPlotW << "\" y1=\"" << y << "\" y2=\"" << y
          << "\" stroke=\"#1f5fbf\" stroke-opacity=\"0.6\" stroke-dasharray=\"2,4\"/>\n";
        s << "<text x=\"" << Plot::kLeft + 4 << "\" y=\"" << y - 3
          << "\" fill=\"#1f5fbf\" font-size=\"10\">speed " << threshold.label << "</text>\n";
    }
}

// Cues as full-height lines with their outcome's mark and label at the top, other events
// at the bottom of the upper panel.
void WriteMarkers(std::ostringstream& s, const Recording& recording, const Plot& plot) {
    constexpr double kTop = Plot::kTop, kUpperH = Plot::kUpperH;
    int cueIndex = 0;
    // Far to the left, so the first event's label is not pushed aside.
    double lastEventLabel = -1e9;
    for (const Marker& m : recording.markers) {
        const double x = plot.X(m.time);
        if (m.cue) {
            const CueOutcome outcome = OutcomeOf(recording, m);
            const char* colour = StyleOf(outcome).colour;
            // Cue labels cycle through four heights, 118, 102, 86 and 70, so that neighbouring
            // cues do not overprint; the fifth returns to 118.
            const double y = kTop - 12 - 16.0 * (cueIndex++ % 4);
            s << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << y << "\" y2=\""
              << Plot::kBottom << "\" stroke=\"" << colour << "\" stroke-dasharray=\"5,3\"/>\n";
            Mark(s, outcome, x, y);
            std::string label = m.label + ": " + OutcomeName(outcome);
            if (outcome == CueOutcome::Played) label += " " + SongName(recording, m.song);
            s << "<text x=\"" << x + 8 << "\" y=\"" << y + 4 << "\" fill=\"" << colour << "\">"
              << Escape(label) << "</text>\n";
        } else {
            // Only the label moves, the tick stays at the true time. Events at x 100, 105 and 140
            // get labels at 100, 113 and 140. This expects the markers in time order.
            const double labelX = std::max(x, lastEventLabel + 13.0);  // close events fan out
            lastEventLabel = labelX;
            s << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << kTop + kUpperH - 30
              << "\" y2=\"" << kTop + kUpperH << "\" stroke=\"#555\"/>\n";
            s << "<text transform=\"translate(" << labelX + 3 << "," << kTop + kUpperH - 34
              << ") rotate(-90)\" fill=\"#555\" font-size=\"11\">" << Escape(m.label)
              << "</text>\n";
        }
    }
}

// One series as polylines, broken where its value is missing (below 0).
template <typename ValueOf, typename YOf>
void WriteSeries(std::ostringstream& s, const Recording& recording, const Plot& plot,
                 ValueOf valueOf, YOf yOf, const char* colour, const char* dash) {
    // True while a polyline's points attribute is still unfinished; it must be closed at each gap
    // and at the end, or the SVG is malformed.
    bool open = false;
    for (const FrameRow& row : recording.rows) {
        const double v = valueOf(row);
        if (v < 0) {
            if (open) s << "\"/>\n";
            open = false;
            continue;
        }
        if (!open) {
            s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\""
              << (dash[0] != '\0' ? " stroke-dasharray=\"" : "") << dash
              << (dash[0] != '\0' ? "\"" : "") << " points=\"";
            open = true;
        }
        s << plot.X(row.time) << "," << yOf(v) << " ";
    }
    if (open) s << "\"/>\n";
}

void WriteAllSeries(std::ostringstream& s, const Recording& recording, const Plot& plot) {
    const auto speed = [&](double v) { return plot.YSpeed(v); };
    const auto volume = [&](double v) { return plot.YVolume(v); };
    const auto share = [&](double v) { return plot.YShare(v); };
    WriteSeries(
        s, recording, plot, [](const FrameRow& r) { return r.speed; }, speed, "#1f5fbf", "");
    WriteSeries(
        s, recording, plot, [](const FrameRow& r) { return static_cast<double>(r.chunkVolume); },
        volume, "#d0600a", "");
    // TargetVolume gives percent, while the lower panel's scale is a ratio, hence the division by
    // 100; target and actual share can then be compared directly.
    WriteSeries(
        s, recording, plot, [](const FrameRow& r) { return TargetVolume(r.speed) / 100.0; }, share,
        "#444", "6,3");
    WriteSeries(
        s, recording, plot,
        [](const FrameRow& r) { return r.chunkVolume < 0 ? -1.0 : r.chunkVolume / kLayerCeiling; },
        share, "#d0600a", "");
}

// Two rows under the time axis for the lines, then the cue outcomes two a row.
void WriteLegend(std::ostringstream& s) {
    constexpr double kLeft = Plot::kLeft;
    const double legendTop = Plot::kBottom + 56;
    // The text goes out unescaped, so legend strings must not contain markup characters.
    auto Swatch = [&](double x, double y, const char* colour, const char* dash, const char* text) {
        s << "<line x1=\"" << x << "\" x2=\"" << x + 25 << "\" y1=\"" << y - 4 << "\" y2=\""
          << y - 4 << "\" stroke=\"" << colour << "\" stroke-width=\"2\""
          << (dash[0] != '\0' ? " stroke-dasharray=\"" : "") << dash
          << (dash[0] != '\0' ? "\"" : "") << "/><text x=\"" << x + 30 << "\" y=\"" << y << "\">"
          << text << "</text>\n";
    };
    Swatch(kLeft, legendTop, "#1f5fbf", "", "player speed (upper, left)");
    Swatch(kLeft + 230, legendTop, "#d0600a", "",
           "chunk volume (upper, right); below as a share of the ceiling 80");
    Swatch(kLeft + 700, legendTop, "#444", "6,3", "target from the speed (lower)");
    s << "<rect x=\"" << kLeft + 960 << "\" y=\"" << legendTop - 10
      << "\" width=\"25\" height=\"10\" fill=\"#eef5ee\" stroke=\"#aca\"/>"
      << "<text x=\"" << kLeft + 990 << "\" y=\"" << legendTop
      << "\">level with the player present</text>\n";
    int entry = 0;
    for (const CueOutcome outcome :
         {CueOutcome::Played, CueOutcome::Stopped, CueOutcome::Kept, CueOutcome::Silent}) {
        // Entries 0 and 1 share the first row and 2 and 3 the second: entry 3 lands at x 670, y
        // 682.
        const int row = 1 + entry / 2;
        const double x = kLeft + 600.0 * (entry % 2);
        const double y = legendTop + 22.0 * row;
        ++entry;
        Mark(s, outcome, x + 5, y - 4);
        s << "<text x=\"" << x + 14 << "\" y=\"" << y << "\">" << StyleOf(outcome).legend
          << "</text>\n";
    }
}

}  // namespace

kestrune::Expected<void> WriteSvg(const Recording& recording, const std::string& path) {
    const Plot plot = PlotFor(recording);
    std::ostringstream s;
    // Applies to every number streamed by the helpers: coordinates get two decimals and never an
    // exponent.
    s.setf(std::ios::fixed);
    s.precision(2);
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Plot::kWidth << "\" height=\""
      << Plot::kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s << "<text x=\"" << Plot::kLeft << "\" y=\"22\" font-size=\"16\">" << Escape(recording.title)
      << "</text>\n";
    // SVG paints in document order: the level spans come first to lie behind everything, and the
    // curves come after grid and markers to stay on top.
    WriteLevelSpans(s, recording, plot);
    WriteAxes(s, plot);
    WriteThresholds(s, plot);
    WriteMarkers(s, recording, plot);
    WriteAllSeries(s, recording, plot);
    WriteLegend(s);
    s << "</svg>\n";

    // The document is complete in memory before the file is opened. A failed open leaves the
    // stream in a failed state and the write does nothing, so the check below reports that too.
    std::ofstream out(path);
    out << s.str();
    if (!out) {
        return kestrune::Failed("cannot write " + path, path);
    }
    return {};
}

}  // namespace sim
