// Standard output on Linux: write(2) on its descriptor.
#include <unistd.h>

#include <cerrno>

#include "platform/ConsoleOutput.h"

namespace kestrune::platform {

bool WriteStandardOutput(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(STDOUT_FILENO, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace kestrune::platform
