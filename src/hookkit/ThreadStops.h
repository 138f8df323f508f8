#pragma once
// Inside the kit: every other thread of the process stopped while a commit rewrites code,
// and a thread found inside the bytes being replaced moved to the same instruction in its
// trampoline. The policy, once, over the platform's thread primitives (ThreadControl.h).
//
// A thread that cannot be stopped at all (on Linux one that blocks the stop signal) is
// left running only when every rewrite is one aligned 8-byte store, so it sees the old
// bytes or the new, never a mix; otherwise the commit is refused. A thread stopped by
// someone else (a tracer) stays stopped, and takes our stop before it runs again: it is
// passed over when it stands outside the rewritten bytes, and waited for when it stands
// inside them (only its own stop exposes a context that can be moved).

#include <cstddef>
#include <cstdint>

#include "hookkit/HookKit.h"

namespace kestrune::hookkit::detail {

// Bytes [begin, end) that a commit rewrites. A thread whose next instruction lies strictly
// inside them must be moved: to `to[i]` when it stands at `from[i]`; anywhere else in them
// is not an instruction boundary of the old code, and refuses the commit.
struct Rewrite {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t writeEnd = 0;  // the bytes actually written: [begin, writeEnd)
    std::size_t moveCount = 0;
    std::uint64_t from[8] = {};
    std::uint64_t to[8] = {};
};

inline constexpr std::size_t kMaxRewrites = 32;

// Stops every thread of the process but the caller, moving each out of the rewrites; on
// failure (ThreadNotStopped, naming the thread in `address`) every thread goes on; `moved`
// says whether some were moved into trampolines before the failure (those must then stay
// mapped). Allocates nothing. Every success is undone by one ResumeOtherThreads.
HookStatus StopOtherThreads(const Rewrite* rewrites, std::size_t count, bool& moved);
void ResumeOtherThreads();

}  // namespace kestrune::hookkit::detail
