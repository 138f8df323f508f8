#pragma once
// The system's primitives for stopping the process's other threads while the hooking kit
// rewrites code: list them, ask each to stop, read and move a stopped thread's instruction
// pointer, let them all go. The policy (who is stopped, when a commit may write, where a
// thread inside replaced bytes goes) is written once, above them, in
// src/hookkit/ThreadStops.cpp; tests link a fake in their place.
//
// None of these allocates or takes a lock another thread may hold: between
// BeginThreadStops and EndThreadStops the other threads may be stopped anywhere, the
// heap's lock held. Stop records live in a fixed table of kMaxThreadStops slots here.

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

using ThreadId = std::uint64_t;

inline constexpr std::size_t kMaxThreadStops = 1024;

ThreadId CurrentThreadId();

// Writes the ids of the process's threads (the caller's among them) into `ids`; returns
// how many there are, which may exceed `capacity` (then only `capacity` were written), or
// 0 when the system could not list them.
std::size_t ListThreads(ThreadId* ids, std::size_t capacity);

// Readies the stop machinery (Linux: the stop signal's handler). False when the system
// refused; then nothing may be stopped. Every true is undone by one EndThreadStops, which
// first lets go every thread still stopped.
bool BeginThreadStops();
void EndThreadStops();

enum class StopRequest : std::uint8_t {
    Sent,     // the thread will stop, or has
    Gone,     // it has ended
    Refused,  // the system would not stop it
};

// Asks the thread `id` to stop and records it in `slot` (< kMaxThreadStops). Windows
// suspends it at once; Linux sends it the stop signal, whose handler parks it.
StopRequest RequestThreadStop(std::size_t slot, ThreadId id);

enum class StopState : std::uint8_t {
    Stopped,        // stopped by us: `ip` is its next instruction, and it may be moved
    NotYet,         // asked, not yet stopped (Linux: the signal is not handled yet)
    Gone,           // it ended
    HeldElsewhere,  // stopped by someone else (a tracer, job control): `ip` is where; it
                    // takes our request before it runs its next instruction
    Unstoppable,    // it will never take our request (Linux: it blocks the stop signal)
};

StopState QueryThreadStop(std::size_t slot, std::uint64_t& ip);

// Sets the instruction pointer the stopped thread in `slot` goes on from. False when the
// system refused.
bool MoveStoppedThread(std::size_t slot, std::uint64_t ip);

// Lets the threads in slots [0, count) go on; a thread asked but not yet stopped goes on
// at once when it stops. The slots are free afterwards.
void ResumeStoppedThreads(std::size_t count);

}  // namespace kestrune::platform
