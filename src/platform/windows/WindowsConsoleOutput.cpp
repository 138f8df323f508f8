// Standard output on Windows: WriteFile on the handle behind the runtime's descriptor of
// stdout (reading the descriptor table takes no lock), with "\n" written as "\r\n" as the
// runtime's text mode does, through a small buffer on the stack.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/ConsoleOutput.h"

namespace kestrune::platform {
namespace {

bool WriteAll(HANDLE handle, const char* bytes, DWORD size) {
    while (size > 0) {
        DWORD wrote = 0;
        if (WriteFile(handle, bytes, size, &wrote, nullptr) == 0 || wrote == 0) return false;
        bytes += wrote;
        size -= wrote;
    }
    return true;
}

}  // namespace

bool WriteStandardOutput(const char* bytes, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    char piece[512];
    DWORD used = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (used + 2 > sizeof piece) {
            if (!WriteAll(handle, piece, used)) return false;
            used = 0;
        }
        if (bytes[i] == '\n') piece[used++] = '\r';
        piece[used++] = bytes[i];
    }
    return WriteAll(handle, piece, used);
}

}  // namespace kestrune::platform
