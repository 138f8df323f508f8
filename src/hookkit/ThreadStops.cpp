// Stopping the other threads for a commit's writes: list, ask, wait, list again until no
// new thread appears; then check where each one stands.
#include "hookkit/ThreadStops.h"

#include <chrono>
#include <thread>

#include "platform/ThreadControl.h"

namespace kestrune::hookkit::detail {
namespace {

using platform::StopRequest;
using platform::StopState;
using platform::ThreadId;

// How long a thread may take to stop before the commit gives up on it and writes nothing.
// Safety never rests on it: a thread not seen stopped is never written under.
constexpr std::chrono::seconds kStopPatience{5};
// A thread that blocks the stop signal may be in a host signal handler that blocks every
// signal for a moment: only a thread seen so for this long counts as one that cannot be
// stopped.
constexpr std::chrono::milliseconds kBlockedGrace{50};

struct Stop {
    ThreadId id = 0;
    StopState state = StopState::NotYet;
    std::uint64_t ip = 0;
    bool blockedSeen = false;
    std::chrono::steady_clock::time_point blockedSince{};
};

// The kit's lock is held across a commit: one set of stops at a time.
Stop stops[platform::kMaxThreadStops];
std::size_t stopCount = 0;
ThreadId listed[platform::kMaxThreadStops + 1];

HookStatus NotStopped(ThreadId id, std::uint64_t ip = 0) {
    HookStatus status;
    status.error = HookError::ThreadNotStopped;
    status.target = ip;
    status.address = id;
    return status;
}

bool Known(ThreadId id) {
    for (std::size_t i = 0; i < stopCount; ++i) {
        if (stops[i].id == id) return true;
    }
    return false;
}

bool SingleStores(const Rewrite* rewrites, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if ((rewrites[i].begin & ~std::uint64_t{7}) + 8 < rewrites[i].writeEnd) return false;
    }
    return true;
}

// Where a thread at `ip` must go on from, or `ip` itself; false when it stands inside
// rewritten bytes at no instruction of theirs.
bool Destination(const Rewrite* rewrites, std::size_t count, std::uint64_t ip, std::uint64_t& to) {
    to = ip;
    for (std::size_t i = 0; i < count; ++i) {
        const Rewrite& rewrite = rewrites[i];
        if (ip <= rewrite.begin || ip >= rewrite.end) continue;
        for (std::size_t m = 0; m < rewrite.moveCount; ++m) {
            if (rewrite.from[m] == ip) {
                to = rewrite.to[m];
                return true;
            }
        }
        return false;
    }
    return true;
}

bool Inside(const Rewrite* rewrites, std::size_t count, std::uint64_t ip) {
    for (std::size_t i = 0; i < count; ++i) {
        if (ip > rewrites[i].begin && ip < rewrites[i].end) return true;
    }
    return false;
}

void Abandon() {
    platform::ResumeStoppedThreads(stopCount);
    platform::EndThreadStops();
    stopCount = 0;
}

// Asks each listed thread not yet known to stop; `added` counts the new ones.
HookStatus AskNewThreads(ThreadId self, std::size_t& added) {
    added = 0;
    const std::size_t count = platform::ListThreads(listed, platform::kMaxThreadStops + 1);
    if (count == 0) return NotStopped(0);
    if (count > platform::kMaxThreadStops) return NotStopped(0);
    for (std::size_t i = 0; i < count; ++i) {
        const ThreadId id = listed[i];
        if (id == self || Known(id)) continue;
        if (stopCount == platform::kMaxThreadStops) return NotStopped(id);
        Stop& stop = stops[stopCount];
        stop = Stop{};
        stop.id = id;
        const StopRequest request = platform::RequestThreadStop(stopCount, id);
        ++stopCount;
        if (request == StopRequest::Gone) {
            stop.state = StopState::Gone;
        } else if (request == StopRequest::Refused) {
            stop.state = StopState::Unstoppable;
        } else {
            ++added;
        }
    }
    return {};
}

// Waits until every thread asked is stopped, gone, or can be passed over; false at the
// end of the patience, naming one that is not.
bool AwaitStops(const Rewrite* rewrites, std::size_t count, ThreadId& late) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
        bool waiting = false;
        for (std::size_t i = 0; i < stopCount; ++i) {
            Stop& stop = stops[i];
            if (stop.state == StopState::Stopped || stop.state == StopState::Gone ||
                stop.state == StopState::Unstoppable) {
                continue;
            }
            stop.state = platform::QueryThreadStop(i, stop.ip);
            if (stop.state == StopState::Unstoppable) {
                const auto now = std::chrono::steady_clock::now();
                if (!stop.blockedSeen) {
                    stop.blockedSeen = true;
                    stop.blockedSince = now;
                }
                if (now - stop.blockedSince < kBlockedGrace) stop.state = StopState::NotYet;
            }
            // Held by another inside the bytes: only our own stop can move it.
            if (stop.state == StopState::NotYet ||
                (stop.state == StopState::HeldElsewhere && Inside(rewrites, count, stop.ip))) {
                waiting = true;
                late = stop.id;
            }
        }
        if (!waiting) return true;
        if (std::chrono::steady_clock::now() - start > kStopPatience) return false;
        if (round < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

}  // namespace

HookStatus StopOtherThreads(const Rewrite* rewrites, std::size_t count, bool& moved) {
    moved = false;
    stopCount = 0;
    if (!platform::BeginThreadStops()) return NotStopped(0);
    const ThreadId self = platform::CurrentThreadId();
    // A thread that was running when the list was read may have started another: list
    // again once the known ones are stopped (a stopped thread starts none), until no new
    // one appears.
    for (;;) {
        std::size_t added = 0;
        HookStatus status = AskNewThreads(self, added);
        ThreadId late = 0;
        if (status && !AwaitStops(rewrites, count, late)) status = NotStopped(late);
        if (!status) {
            Abandon();
            return status;
        }
        if (added == 0) break;
    }

    const bool singleStores = SingleStores(rewrites, count);
    for (std::size_t i = 0; i < stopCount; ++i) {
        const Stop& stop = stops[i];
        if (stop.state == StopState::Unstoppable && !singleStores) {
            const HookStatus status = NotStopped(stop.id);
            Abandon();
            return status;
        }
        std::uint64_t to = 0;
        if (stop.state == StopState::Stopped && !Destination(rewrites, count, stop.ip, to)) {
            const HookStatus status = NotStopped(stop.id, stop.ip);
            Abandon();
            return status;
        }
    }
    for (std::size_t i = 0; i < stopCount; ++i) {
        const Stop& stop = stops[i];
        std::uint64_t to = 0;
        if (stop.state != StopState::Stopped) continue;
        Destination(rewrites, count, stop.ip, to);
        if (to == stop.ip) continue;
        if (!platform::MoveStoppedThread(i, to)) {
            // Moves made so far stay: each lands on the same instruction in a trampoline
            // that is complete, so the thread is right with or without the patch.
            const HookStatus status = NotStopped(stop.id, stop.ip);
            Abandon();
            return status;
        }
        moved = true;
    }
    return {};
}

void ResumeOtherThreads() {
    Abandon();
}

}  // namespace kestrune::hookkit::detail
