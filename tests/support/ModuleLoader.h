#pragma once
// The module as a mod loader holds it, for tests that load and unload it in their own
// process, and the few things such a test needs from the system: a child process, a gate
// that parks a thread inside the hooks' work, and a host thread held at any instruction.
// Each system's side is one file chosen by the build (ModuleLoaderPosix.cpp,
// ModuleLoaderWindows.cpp); the tests above it are written once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::testing {

// What differs between the systems at unload, as the design fixes it.
struct UnloadFacts {
    const char* sdlLibrary;    // the file names the systems give SDL2 and SDL2_mixer
    const char* mixerLibrary;  //
    // Windows: the device cannot close under the loader lock, so it stays open and silent.
    // Linux closes it. Both pin the SDL libraries at Init: for the audio thread (Windows),
    // and so that SDL's state is made once, not once per load.
    bool deviceStaysOpen;
    bool audioLibrariesPinned;
    // Linux's tracer steps through a system call; a trap-flag thread under Wine walks into
    // the system's own code instead, so there the stepped paths make none.
    bool stepsThroughSystemCalls;
};
extern const UnloadFacts kUnloadFacts;

struct ModuleHandle {
    void* system = nullptr;  // null: not loaded
};

// Loads the module as the build left it; on failure the handle is null and LoadError says
// why. CloseModule is the system's unload (dlclose, FreeLibrary); an unload that never
// returns ends the process on a system whose exit would hang on it too.
ModuleHandle OpenModule();
std::string LoadError();
bool CloseModule(ModuleHandle module);
bool ModuleIsLoaded();
void* ModuleExport(ModuleHandle module, const char* name);

// An export of a library that is already loaded (SDL's, as the module loaded them); null
// when the library is not loaded.
void* LoadedLibraryExport(const char* library, const char* name);
bool LibraryIsLoaded(const char* library);

std::size_t PageSize();
void SetEnvironment(const char* name, const char* value);
void SleepMs(int ms);

// Linux: the bytes the C library's allocator has handed out and not had back.
std::size_t HeapBytesInUse();

// `body` in a child process that starts as this program does: main passes `childFlag` on
// to the body (Windows starts this program again with it; Linux forks and calls it). The
// child is killed at `limitMs`.
struct ChildOutcome {
    bool ended = false;
    int exitCode = -1;
    std::string output;  // standard output and error, "\n" line ends
};
ChildOutcome RunChild(int (*body)(), const char* childFlag, int limitMs);

// Linux: a host thread's printf and dlopen at once. Takes standard output's stream lock,
// sets `holding`, opens the library `name` (already loaded or not, dlopen takes the
// loader's lock) and closes it, then gives the stream's lock back.
void LoadLibraryHoldingStandardOutput(const char* name, std::atomic<bool>& holding);

// Makes a hooked ChangeBGM with a song wait inside the hook's work until the gate opens
// again: its console line into a full pipe (Linux), or SDL's audio device locks, which its
// track switch takes (Windows). The unload takes neither before the work has left.
void CloseParkingGate();
void OpenParkingGate();

// A host thread that makes `call` once per round and is held at an instruction of it: the
// tracer (Linux) or the trap flag with a vectored handler (Windows) steps it from `target`
// on, `steps` instructions, or until it returns from `target`.
struct HeldCall {
    std::string failure;  // empty: held
    bool returned = false;
    std::uint64_t rip = 0;
};
struct FinishedCall {
    std::string failure;  // empty: finished
    std::int64_t result = 0;
};
struct InstructionHolder;
// Where the system forbids holding a thread at all (ptrace refused in a sandbox), the
// failure begins with this text and nothing was started.
inline constexpr const char* kTracingRefused = "the system refuses to trace a thread";
InstructionHolder* StartInstructionHolder(std::int64_t (*call)(), std::string& failure);
HeldCall HoldCall(InstructionHolder& holder, const void* target, int steps);
FinishedCall ReleaseCall(InstructionHolder& holder);
std::string StopInstructionHolder(InstructionHolder* holder);  // empty: stopped cleanly
// Releases the held thread into `commit`, which finds it stopped where it is held, its
// context the held instruction's; then as ReleaseCall. Linux: `commit` runs on a thread of
// its own whose system calls the tracer watches; when the commit has asked the held thread
// to stop, the tracer holds the commit there until the held thread has taken the stop
// where it stands. Windows: the held thread is suspended outside the vectored handler with
// the held context, and `commit` runs while it is. No step waits for a time, so no load on
// the machine decides the outcome.
FinishedCall ReleaseCallIntoCommit(InstructionHolder& holder, void (*commit)());

}  // namespace kestrune::testing
