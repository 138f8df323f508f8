#pragma once
// Inside the Linux platform: two pages (data, then code) that stay mapped for the
// process's life and that a module loaded again finds and reuses (through the stop
// signal's handler, which points into them), so load and unload cycles map nothing new.
// The thread stops' signal stub lives in them, and the exit watch:
//   data + kExitFlagOffset        1 while the process exits
//   code + kExitCodeOffset        the exit handler: sets the byte its argument points to

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

inline constexpr std::size_t kExitFlagOffset = 32;
inline constexpr std::size_t kExitCodeOffset = 64;

// The data page (the code page follows it), or null when they could not be made.
std::uint8_t* KeptProcessPages();

}  // namespace kestrune::platform
