#pragma once
// Standard output written with the system's own write, past the C runtime's stream. A
// console line is written from inside a host's call (the counted work of a hook), where
// taking the stream's lock could close a chain of waits: a host thread that holds that
// lock and loads a library waits for the loader's lock, which an unload holds while it
// waits for the work to leave. The system's write takes no lock a host thread can hold.

#include <cstddef>

namespace kestrune::platform {

// Writes the bytes to standard output: one system write, or more only where the system
// takes fewer bytes than asked. On Windows each "\n" goes out as "\r\n", as the runtime's
// text-mode stream writes it. Allocates nothing. False when the system refused.
bool WriteStandardOutput(const char* bytes, std::size_t size);

}  // namespace kestrune::platform
