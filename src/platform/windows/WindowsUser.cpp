// Error box and clock on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>

#include "platform/Platform.h"

namespace kestrune::platform {

void ShowErrorBox(const char* text) {
    const char* shown = text != nullptr ? text : "";
    // MessageBoxA blocks until the box is dismissed and answers IDOK for the one button.
    // Anything else means no box was shown (no desktop, or the call failed), and the text
    // must not be lost.
    if (MessageBoxA(nullptr, shown, "Kestrune", MB_ICONERROR | MB_OK) != IDOK) {
        std::fprintf(stderr, "Kestrune: %s\n", shown);
        std::fflush(stderr);
    }
}

double MonotonicSeconds() {
    // The frequency is fixed at boot; QueryPerformanceCounter cannot fail on any Windows
    // that runs 64-bit code.
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? value.QuadPart : 1;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder apart, so a counter that has run for days keeps its
    // sub-microsecond steps in the double.
    const std::int64_t whole = now.QuadPart / frequency;
    const std::int64_t rest = now.QuadPart % frequency;
    return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(frequency);
}

}  // namespace kestrune::platform
