/*
 * Turns the raw bytes of a cue file into cue names in two steps. CueFileText settles the encoding
 * and yields UTF-8, then ParseCues splits that into lines and picks the names out. They have to
 * run in that order, because line prefixes are compared byte by byte and would not match in UTF-16
 * text. Neither keeps state between calls, and both report bad input through Expected.
 */
#include "check/CueFile.h"

#include <SDL.h>

#include <array>

#include "console/ConsoleLine.h"

namespace kestrune::check {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigMark = "\xFE\xFF";

// UTF-16 without a mark: a text of mostly ASCII has a zero in every second byte.
bool LooksLikeUtf16Little(std::string_view bytes) {
    // Only the first two bytes are looked at: 'P' followed by zero passes, "PL" does not, and
    // neither does empty or odd-sized input.
    return bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[0] != '\0' && bytes[1] == '\0';
}

// The encoding must name its byte order and the units come without their mark.
Expected<std::string> FromUtf16(std::string_view units, const char* encoding) {
    const auto invalid = [encoding] {
        return Failed(std::string("not valid ") + encoding + " text");
    };
    if (units.size() % 2 != 0) return invalid();
    const SDL_iconv_t converter = SDL_iconv_open("UTF-8", encoding);
    if (converter == reinterpret_cast<SDL_iconv_t>(-1)) return invalid();
    // A UTF-16 unit (2 bytes) takes at most 3 bytes in UTF-8, a surrogate pair (4) takes 4.
    std::string text(units.size() * 2, '\0');
    // SDL_iconv moves both pointers and lowers both counts as it goes, so what is left afterwards
    // tells how far it got.
    const char* in = units.data();
    std::size_t inLeft = units.size();
    char* out = text.data();
    std::size_t outLeft = text.size();
    const std::size_t result = SDL_iconv(converter, &in, &inLeft, &out, &outLeft);
    // Closed before the result is judged, so the error return below needs no cleanup.
    SDL_iconv_close(converter);
    // Every error (a lone surrogate, a unit cut in two) is one of SDL's four codes.
    if (result >= SDL_ICONV_EINVAL || inLeft != 0) return invalid();
    // Cuts the unused tail: "Hi" is 4 bytes in, the buffer 8, outLeft 6, so 2 remain.
    text.resize(text.size() - outLeft);
    return text;
}

}  // namespace

Expected<std::string> CueFileText(std::string_view bytes) {
    // substr stops at the end of the input, so a file shorter than the mark simply compares
    // unequal.
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        return std::string(bytes.substr(kUtf8Mark.size()));
    }
    const char* encoding = nullptr;
    if (bytes.substr(0, 2) == kUtf16LittleMark) {
        encoding = "UTF-16LE";
        // Left in, the mark would become a character in front of the first line and hide its
        // prefix.
        bytes.remove_prefix(2);
    } else if (bytes.substr(0, 2) == kUtf16BigMark) {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (LooksLikeUtf16Little(bytes)) {
        encoding = "UTF-16LE";
    } else {
        return std::string(bytes);
    }
    return FromUtf16(bytes, encoding);
}

Expected<std::vector<std::string>> ParseCues(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kCueLines = {
        "PLAYING DYNAMIC MUSIC - ", "STOP DYNAMIC MUSIC - ", "NO DYNAMIC MUSIC CHANGE - "};
    // The module's other lines: a log that holds them is a log, whatever else it holds.
    static constexpr std::array<std::string_view, 3> kModuleLines = {
        "DYNAMIC MUSIC ", "[Signature] ", "SDL_mixer could not initialize!"};
    std::vector<std::string_view> lines;
    // A final newline adds no empty line: for "a\n" the next start is 2, the size, and the loop
    // ends. Blank lines in between are kept so that line numbers stay true.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    std::vector<std::string> logCues;
    bool isLog = false;
    // Matters only when no cue line turns up; it tells a log without cues from a plain list.
    bool moduleLines = false;
    for (std::size_t number = 0; number < lines.size(); ++number) {
        for (const std::string_view prefix : kModuleLines) {
            if (lines[number].substr(0, prefix.size()) == prefix) moduleLines = true;
        }
        for (const std::string_view prefix : kCueLines) {
            if (lines[number].substr(0, prefix.size()) != prefix) continue;
            isLog = true;
            const Expected<std::string> cue =
                console::UnescapedName(lines[number].substr(prefix.size()));
            if (!cue) {
                // The index counts from 0, the reported line from 1. One bad name fails the whole
                // file.
                return Failed("a console line whose name holds " + cue.error().cause, {},
                              static_cast<int>(number + 1));
            }
            // Names stay in log order, repeats included.
            logCues.push_back(*cue);
        }
    }
    if (isLog) return logCues;
    if (moduleLines) {
        return Failed(
            "no cue lines in this log (the module writes one for each BGM change: save the "
            "console from the game's start until after the cues you want checked)");
    }
    // Names in a plain list are taken as written, without unescaping; an empty text gives an empty
    // list, not an error.
    std::vector<std::string> listed;
    for (const std::string_view line : lines) {
        if (!line.empty()) listed.emplace_back(line);
    }
    return listed;
}

}  // namespace kestrune::check
