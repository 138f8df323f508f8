// Error box and clock on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <memory>
#include <new>

#include "platform/User.h"

namespace kestrune::platform {

namespace {

// The text is UTF-8 (paths are, on this system too); MessageBoxA would show a name that is
// not ASCII in the ANSI code page, garbled. The wide box shows it as it is; text that is
// not valid UTF-8 goes to the narrow box byte for byte.
int ShowBox(const char* text) {
    constexpr UINT kStyle = MB_ICONERROR | MB_OK;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length > 0) {
        std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[length]);
        if (wide && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.get(),
                                        length) == length) {
            return MessageBoxW(nullptr, wide.get(), L"Kestrune", kStyle);
        }
    }
    return MessageBoxA(nullptr, text, "Kestrune", kStyle);
}

}  // namespace

void ShowErrorBox(const char* text) {
    const char* shown = text != nullptr ? text : "";
    // The box blocks until it is dismissed and answers IDOK for the one button. Anything
    // else means no box was shown (no desktop, or the call failed), and the text must not
    // be lost.
    if (ShowBox(shown) != IDOK) {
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
