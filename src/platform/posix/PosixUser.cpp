// Error box and clock on Linux.
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/User.h"

namespace kestrune::platform {

namespace {

// Whether the environment names a display a box could appear on (X11 or Wayland).
bool DisplayNamed() {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

// Set once SDL has failed to show a box where a display is named: the display that refused
// one box refuses the rest of start-up too, and each failed try may leave two descriptors
// open (see ShowErrorBox).
std::atomic<bool> boxesFailed{false};

}  // namespace

void ShowErrorBox(const char* text) {
    // SDL shows the box through the desktop's own tools and blocks until it is dismissed.
    // Where it cannot, it does not fail cleanly: after its X11 try it runs zenity for
    // Wayland, and when zenity cannot be run SDL 2.26 returns without closing the pipe it
    // made for it. Two descriptors per box, until the process has none left and later
    // songs cannot be opened. So SDL is asked only where a display is named, and not again
    // after it failed there; otherwise the text goes to standard error, which is never lost.
    if (DisplayNamed() && !boxesFailed.load()) {
        if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kestrune", text, nullptr) == 0) return;
        boxesFailed.store(true);
    }
    std::fprintf(stderr, "Kestrune: %s\n", text);
    std::fflush(stderr);
}

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace kestrune::platform
