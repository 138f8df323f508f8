#include "music/EventLine.h"

#include <cstddef>
#include <cstdio>

#include "platform/Platform.h"

namespace kestrune::music {

namespace {

// Enough for the longest fixed text and a name of some fifty bytes even when every byte of
// it is escaped, so an ordinary line goes out in one fwrite. Built on the stack: the line
// may be written inside a host's call, where nothing is allocated.
constexpr std::size_t kLineBytes = 256;

struct LineBuffer {
    char bytes[kLineBytes];
    std::size_t size = 0;
};

void Drain(LineBuffer& line) {
    std::fwrite(line.bytes, 1, line.size, stdout);
    line.size = 0;
}

// A line longer than the buffer goes out in several pieces; the stream stays locked from
// the first to the last, so the pieces still arrive together.
void Append(LineBuffer& line, char byte) {
    if (line.size == kLineBytes) Drain(line);
    line.bytes[line.size++] = byte;
}

void AppendEscaped(LineBuffer& line, std::string_view name) {
    constexpr char kHexDigits[] = "0123456789ABCDEF";
    for (const char byte : name) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value == 0x7F) {
            Append(line, '\\');
            Append(line, 'x');
            Append(line, kHexDigits[value >> 4U]);
            Append(line, kHexDigits[value & 0x0FU]);
        } else if (byte == '\\') {
            Append(line, '\\');
            Append(line, '\\');
        } else {
            Append(line, byte);
        }
    }
}

}  // namespace

void WriteEventLine(std::string_view text, std::string_view name) {
    LineBuffer line;
    platform::LockStandardOutput();
    for (const char byte : text) Append(line, byte);
    AppendEscaped(line, name);
    Append(line, '\n');
    Drain(line);
    std::fflush(stdout);
    platform::UnlockStandardOutput();
}

}  // namespace kestrune::music
