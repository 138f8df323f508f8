#pragma once
// What the user sees of the system: the error box, and the clock. Implemented in
// posix/PosixUser.cpp and windows/WindowsUser.cpp (kestrune_platform_user), an object library
// that only the final programs link, so a test links a fake in its place
// (tests/support/FakeUser).

namespace kestrune::platform {

// A modal error box with the caption "Kestrune", an error icon and a single OK button;
// returns when the user has dismissed it. Where no box can be shown, the text goes to
// standard error instead.
void ShowErrorBox(const char* text);

// Seconds on a monotonic clock with an arbitrary origin.
double MonotonicSeconds();

}  // namespace kestrune::platform
