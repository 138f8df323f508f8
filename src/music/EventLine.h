#pragma once
// Event lines: an upper-case text ending in " - ", a name, a newline, and a flush, so a
// player watching the console sees each decision as it happens.

#include <string_view>

namespace kestrune::music {

void WriteEventLine(std::string_view text, std::string_view name);

}  // namespace kestrune::music
