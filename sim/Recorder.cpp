#include "Recorder.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

void PostMix(void* context, Uint8* stream, int length) {
    auto* capture = static_cast<AudioCapture*>(context);
    const std::size_t used = capture->used.load(std::memory_order_relaxed);
    const auto n = static_cast<std::size_t>(length);
    if (used + n > capture->bytes.size()) {
        capture->overflowed.store(true, std::memory_order_relaxed);
        return;
    }
    std::memcpy(capture->bytes.data() + used, stream, n);
    capture->used.store(used + n, std::memory_order_release);
}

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

std::string Tick(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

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

}  // namespace

bool ProbeAudioDevice(std::string* driver) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    const char* name = SDL_GetCurrentAudioDriver();
    *driver = name != nullptr ? name : "";
    // -1: the driver cannot list its devices, but its default one may still open.
    const int devices = SDL_GetNumAudioDevices(0);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return devices != 0;
}

bool StartAudioCapture(AudioCapture& capture, double seconds) {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &format, &channels) == 0) return false;
    capture.frequency = frequency;
    capture.format = format;
    capture.channels = channels;
    const double bytesPerSecond =
        static_cast<double>(frequency) * channels * (SDL_AUDIO_BITSIZE(format) / 8);
    capture.bytes.assign(static_cast<std::size_t>(bytesPerSecond * (seconds + 5.0)), 0);
    capture.used = 0;
    Mix_SetPostMix(&PostMix, &capture);
    return true;
}

void StopAudioCapture() {
    Mix_SetPostMix(nullptr, nullptr);
}

bool WriteWav(const AudioCapture& capture, const std::string& path, std::string* error) {
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    const auto size = static_cast<std::uint32_t>(capture.used.load(std::memory_order_acquire));
    const int frequency = capture.frequency != 0 ? capture.frequency : 44100;
    const int channels = capture.channels != 0 ? capture.channels : 1;
    const int bits = capture.format != 0 ? SDL_AUDIO_BITSIZE(capture.format) : 16;
    const bool isFloat = capture.format != 0 && SDL_AUDIO_ISFLOAT(capture.format);
    const auto blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    out.write("RIFF", 4);
    Put32(out, 36 + size);
    out.write("WAVEfmt ", 8);
    Put32(out, 16);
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
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool WriteCsv(const Recording& recording, const std::string& path, std::string* error) {
    std::ofstream out(path);
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    out << "time,speed,cue,chunk_volume,in_level,player,events\n";
    char line[512];
    for (const FrameRow& row : recording.rows) {
        const std::string cue =
            row.cue >= 0 ? recording.cues[static_cast<std::size_t>(row.cue)] : "";
        std::snprintf(line, sizeof line, "%.4f,%.3f,%s,%s,%d,%d,%s\n", row.time, row.speed,
                      cue.c_str(),
                      row.chunkVolume >= 0 ? std::to_string(row.chunkVolume).c_str() : "",
                      row.inLevel ? 1 : 0, row.playerPresent ? 1 : 0, row.events.c_str());
        out << line;
    }
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool WriteSvg(const Recording& recording, const std::string& path, std::string* error) {
    constexpr double kWidth = 1400, kHeight = 560;
    constexpr double kLeft = 70, kRight = 70, kTop = 130, kBottom = 70;
    const double plotW = kWidth - kLeft - kRight;
    const double plotH = kHeight - kTop - kBottom;
    const double duration = std::max(recording.duration, 0.001);
    double maxSpeed = 10.0;
    for (const FrameRow& row : recording.rows) maxSpeed = std::max(maxSpeed, row.speed);
    maxSpeed = std::ceil(maxSpeed / 10.0) * 10.0;
    constexpr double kMaxVolume = 128.0;

    auto X = [&](double t) { return kLeft + plotW * t / duration; };
    auto YSpeed = [&](double v) { return kTop + plotH * (1.0 - v / maxSpeed); };
    auto YVolume = [&](double v) { return kTop + plotH * (1.0 - v / kMaxVolume); };

    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(2);
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"16\">" << Escape(recording.title)
      << "</text>\n";

    // Spans in which a level with the player is present.
    for (std::size_t i = 0; i < recording.rows.size();) {
        if (!recording.rows[i].inLevel) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < recording.rows.size() && recording.rows[j + 1].inLevel) ++j;
        s << "<rect x=\"" << X(recording.rows[i].time) << "\" y=\"" << kTop << "\" width=\""
          << std::max(0.5, X(recording.rows[j].time) - X(recording.rows[i].time)) << "\" height=\""
          << plotH << "\" fill=\"#eef5ee\"/>\n";
        i = j + 1;
    }

    // Grid and axes.
    for (int k = 0; k <= 4; ++k) {
        const double y = kTop + plotH * k / 4.0;
        s << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plotW << "\" y1=\"" << y << "\" y2=\""
          << y << "\" stroke=\"#ddd\"/>\n";
        s << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 4
          << "\" text-anchor=\"end\" fill=\"#1f5fbf\">" << Tick(maxSpeed * (4 - k) / 4.0)
          << "</text>\n";
        s << "<text x=\"" << kLeft + plotW + 8 << "\" y=\"" << y + 4 << "\" fill=\"#d0600a\">"
          << Tick(kMaxVolume * (4 - k) / 4.0) << "</text>\n";
    }
    const double step = duration > 60 ? 10.0 : duration > 20 ? 5.0 : 1.0;
    for (double t = 0; t <= duration + 1e-9; t += step) {
        s << "<line x1=\"" << X(t) << "\" x2=\"" << X(t) << "\" y1=\"" << kTop + plotH << "\" y2=\""
          << kTop + plotH + 5 << "\" stroke=\"black\"/>\n";
        s << "<text x=\"" << X(t) << "\" y=\"" << kTop + plotH + 18 << "\" text-anchor=\"middle\">"
          << Tick(t) << "</text>\n";
    }
    s << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << plotW << "\" height=\""
      << plotH << "\" fill=\"none\" stroke=\"black\"/>\n";
    s << "<text x=\"" << kLeft + plotW / 2 << "\" y=\"" << kHeight - 30
      << "\" text-anchor=\"middle\">time (s)</text>\n";
    s << "<text transform=\"translate(18," << kTop + plotH / 2
      << ") rotate(-90)\" text-anchor=\"middle\" fill=\"#1f5fbf\">player speed (units/s)</text>\n";
    s << "<text transform=\"translate(" << kWidth - 14 << "," << kTop + plotH / 2
      << ") rotate(90)\" text-anchor=\"middle\" fill=\"#d0600a\">chunk volume, channel 0 "
         "(0-128)</text>\n";

    // Markers: cues as full-height lines labelled at the top, other events at the bottom.
    int cueIndex = 0;
    double lastEventLabel = -1e9;
    for (const Marker& m : recording.markers) {
        const double x = X(m.time);
        double labelX = x;
        if (!m.cue) {
            labelX = std::max(x, lastEventLabel + 13.0);  // events close together fan out
            lastEventLabel = labelX;
        }
        if (m.cue) {
            s << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << kTop - 4 << "\" y2=\""
              << kTop + plotH << "\" stroke=\"#7a3db8\" stroke-dasharray=\"5,3\"/>\n";
            const double y = kTop - 10 - 16.0 * (cueIndex++ % 4);
            s << "<text x=\"" << x + 3 << "\" y=\"" << y << "\" fill=\"#7a3db8\">cue "
              << Escape(m.label) << "</text>\n";
        } else {
            s << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << kTop + plotH - 30
              << "\" y2=\"" << kTop + plotH << "\" stroke=\"#555\"/>\n";
            s << "<text transform=\"translate(" << labelX + 3 << "," << kTop + plotH - 34
              << ") rotate(-90)\" fill=\"#555\" font-size=\"11\">" << Escape(m.label)
              << "</text>\n";
        }
    }

    auto Polyline = [&](auto valueOf, auto yOf, const char* colour, bool skipMissing) {
        s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
        for (const FrameRow& row : recording.rows) {
            const double v = valueOf(row);
            if (skipMissing && v < 0) continue;
            s << X(row.time) << "," << yOf(v) << " ";
        }
        s << "\"/>\n";
    };
    Polyline([](const FrameRow& r) { return r.speed; }, YSpeed, "#1f5fbf", false);
    Polyline([](const FrameRow& r) { return static_cast<double>(r.chunkVolume); }, YVolume,
             "#d0600a", true);

    // Legend.
    s << "<line x1=\"" << kLeft + plotW - 330 << "\" x2=\"" << kLeft + plotW - 305
      << "\" y1=\"18\" y2=\"18\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>"
      << "<text x=\"" << kLeft + plotW - 300 << "\" y=\"22\">player speed (left)</text>\n";
    s << "<line x1=\"" << kLeft + plotW - 170 << "\" x2=\"" << kLeft + plotW - 145
      << "\" y1=\"18\" y2=\"18\" stroke=\"#d0600a\" stroke-width=\"2\"/>"
      << "<text x=\"" << kLeft + plotW - 140 << "\" y=\"22\">chunk volume (right)</text>\n";
    s << "<rect x=\"" << kLeft + plotW - 330
      << "\" y=\"30\" width=\"25\" height=\"10\" fill=\"#eef5ee\" stroke=\"#aca\"/>"
      << "<text x=\"" << kLeft + plotW - 300
      << "\" y=\"40\">level with the player present</text>\n";
    s << "</svg>\n";

    std::ofstream out(path);
    out << s.str();
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
