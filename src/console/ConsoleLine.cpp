#include "console/ConsoleLine.h"

#include <cstddef>

#include "platform/ConsoleOutput.h"
#include "platform/HouseLock.h"

namespace kestrune::console {

namespace {

// Enough for the longest fixed text and a name of some fifty bytes even when every byte of
// it is escaped, so an ordinary line goes out in one system write. Built on the stack: the
// line may be written inside a host's call, where nothing is allocated.
constexpr std::size_t kLineBytes = 256;

// Keeps the pieces of a line longer than the buffer together, and lines of several
// threads apart. Not the stream's lock: a line is written inside a hook's counted work,
// and a host thread may hold the stream's lock while it loads a library, which waits for
// the loader's lock an unload holds while it waits for the work. Only this file takes
// this one, and only around system writes, which load nothing.
constinit platform::HouseLock writingLine;

struct LineBuffer {
    char bytes[kLineBytes];
    std::size_t size = 0;
};

void Drain(LineBuffer& line) {
    platform::WriteStandardOutput(line.bytes, line.size);
    line.size = 0;
}

// A line longer than the buffer goes out in several pieces; the line's lock is held from
// the first to the last, so the pieces still arrive together.
void Append(LineBuffer& line, char byte) {
    if (line.size == kLineBytes) Drain(line);
    line.bytes[line.size++] = byte;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The one escaping rule, for the line buffer and for a string alike.
template <typename Put>
void Escape(std::string_view name, Put&& put) {
    for (const char byte : name) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value == 0x7F) {
            put('\\');
            put('x');
            put(kHexDigits[value >> 4U]);
            put(kHexDigits[value & 0x0FU]);
        } else if (byte == '\\') {
            put('\\');
            put('\\');
        } else {
            put(byte);
        }
    }
}

void AppendEscaped(LineBuffer& line, std::string_view name) {
    Escape(name, [&line](char byte) { Append(line, byte); });
}

Unexpected<Error> NotAnEscape(std::string_view shown) {
    return Failed("a backslash the module never writes", std::string(shown));
}

int HexValue(char digit) {
    for (int value = 0; value < 16; ++value) {
        if (kHexDigits[value] == digit) return value;
    }
    return -1;
}

}  // namespace

std::string EscapedName(std::string_view name) {
    std::string shown;
    Escape(name, [&shown](char byte) { shown += byte; });
    return shown;
}

Expected<std::string> UnescapedName(std::string_view shown) {
    std::string name;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '\\') {
            name += shown[at];
            continue;
        }
        if (at + 1 < shown.size() && shown[at + 1] == '\\') {
            name += '\\';
            ++at;
            continue;
        }
        // \xNN, upper-case digits, and only for the bytes that are escaped.
        if (at + 3 >= shown.size() || shown[at + 1] != 'x') return NotAnEscape(shown);
        const int high = HexValue(shown[at + 2]);
        const int low = HexValue(shown[at + 3]);
        const int value = high * 16 + low;
        if (high < 0 || low < 0 || (value >= 0x20 && value != 0x7F)) return NotAnEscape(shown);
        name += static_cast<char>(value);
        at += 3;
    }
    return name;
}

void WriteConsoleLine(std::string_view before, std::string_view name, std::string_view after) {
    LineBuffer line;
    // Past the C runtime's stream (see writingLine); the module writes no line through the
    // stream, so nothing buffered there can be overtaken.
    writingLine.lock();
    for (const char byte : before) Append(line, byte);
    AppendEscaped(line, name);
    for (const char byte : after) Append(line, byte);
    Append(line, '\n');
    Drain(line);
    writingLine.unlock();
}

void WriteEventLine(std::string_view text, std::string_view name) {
    WriteConsoleLine(text, name, {});
}

}  // namespace kestrune::console
