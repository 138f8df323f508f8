#pragma once
// The module's console lines, every one of them: a fixed text, a name, maybe a fixed text
// after it, and a newline, written at once, so a player watching the console sees each
// decision as it happens. An event line's text is upper case and ends in " - ".
//
// The name is the host's or the file system's and may hold any byte: each control byte
// (0x00 to 0x1F and 0x7F) is shown as \xNN with two upper-case hex digits and a backslash
// as \\, so a name can neither end its line early nor forge another one; every other byte,
// UTF-8 included, is shown as it is. A line reaches standard output whole, never mixed with
// a line that another thread writes at the same time.

#include <string>
#include <string_view>

#include "base/Expected.h"

namespace kestrune::console {

void WriteEventLine(std::string_view text, std::string_view name);

// `before`, the name escaped, `after` and a newline, as one line.
void WriteConsoleLine(std::string_view before, std::string_view name, std::string_view after);

// `name` as an event line shows it.
std::string EscapedName(std::string_view name);

// The name that an event line shows as `shown` (the inverse of EscapedName); an error naming
// `shown` when it holds a backslash that EscapedName never writes.
Expected<std::string> UnescapedName(std::string_view shown);

}  // namespace kestrune::console
