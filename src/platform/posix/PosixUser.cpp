// Error box and clock on Linux.
#include <SDL.h>

#include <cstdio>
#include <ctime>

#include "platform/Platform.h"

namespace kestrune::platform {

void ShowErrorBox(const char* text) {
    // SDL shows the box through the desktop's own tools and blocks until it is dismissed;
    // without a display it fails at once, and the text must not be lost.
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kestrune", text, nullptr) != 0) {
        std::fprintf(stderr, "Kestrune: %s\n", text);
        std::fflush(stderr);
    }
}

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace kestrune::platform
