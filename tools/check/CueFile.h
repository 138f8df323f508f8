#pragma once
// The --cues file: a console log of the module, saved however the player's system saves
// one, or a list of cue names.

#include <string>
#include <string_view>
#include <vector>

#include "base/Expected.h"

namespace kestrune::check {

// The file's bytes as UTF-8: a UTF-8 byte order mark dropped; UTF-16 (little- or
// big-endian, as its byte order mark says, or little-endian without one, which is what
// PowerShell's `>` and Notepad's "Unicode" write) converted. An error for UTF-16 that does
// not convert.
Expected<std::string> CueFileText(std::string_view bytes);

// The cue names in a cue file's text: when any line is one of the module's PLAYING, STOP or
// NO CHANGE console lines, the (unescaped) names of those lines only; else every non-empty
// line. An error when a console line's name holds a bad escape (with the line's number), or
// when the text is a console log of the module (its other lines are there) without a
// single cue line, which would otherwise read as a list of odd cue names.
Expected<std::vector<std::string>> ParseCues(std::string_view text);

}  // namespace kestrune::check
