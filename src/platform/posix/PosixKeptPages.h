#pragma once
// Inside the Linux platform: two pages (data, then code) that stay mapped for the
// process's life and that a module loaded again finds and reuses (through the stop
// signal's handler, which points into them), so load and unload cycles map nothing new.
// The thread stops' signal stub lives in them, and the exit watch:
//   data + kExitFlagOffset        1 while the process exits
//   data + kUnloadWaitOffset      the unload wait's state (4 bytes, UnloadWaitState)
//   data + kExitRoutineOffset     the module's routine that ends an exit taken over
//   code + kExitCodeOffset        the exit handler (__cxa_atexit's, the data page its key):
//                                 sets the byte its argument
//                                 points to; takes the exit over (waiting -> exiting) and
//                                 jumps to the routine when an unload is waiting

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

inline constexpr std::size_t kExitFlagOffset = 32;
inline constexpr std::size_t kUnloadWaitOffset = 40;
inline constexpr std::size_t kExitRoutineOffset = 48;
inline constexpr std::size_t kExitCodeOffset = 64;

enum UnloadWaitState : std::uint32_t { kNoUnloadWait = 0, kUnloadWaiting = 1, kExitTookOver = 2 };

// The data page (the code page follows it), or null when they could not be made.
std::uint8_t* KeptProcessPages();

}  // namespace kestrune::platform
