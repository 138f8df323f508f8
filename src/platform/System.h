#pragma once
// The system's services that every build uses as they are: paths and directory listing,
// the calling thread, the process's exit, the standard output's lock and the audio
// libraries' fate at unload. Implemented in posix/PosixSystem.cpp and
// windows/WindowsSystem.cpp (kestrune_platform_system, which the rooms link themselves).

namespace kestrune::platform {

// The separator between a folder and an entry in a path built for this system.
char PathSeparator();

enum class ListingResult {
    Complete,       // every entry was handed over
    NotListable,    // the folder does not exist, is no folder, or access was refused
    FailedPartWay,  // the entries handed over so far stand; the rest could not be read
};

// Hands each entry name of `folder` (UTF-8, "." and ".." included as the system gives
// them) to `onEntry`, in the order the system lists them.
using DirectoryEntryFn = void (*)(void* context, const char* name);
ListingResult ListDirectory(const char* folder, DirectoryEntryFn onEntry, void* context);

// A handle for the calling thread, as the hooking kit's thread enlisting takes it.
void* CurrentThreadHandle();

// True while the process is exiting (as opposed to the module being unloaded from a
// process that goes on). Release steps that can block are skipped then.
bool ProcessIsExiting();

// Makes ProcessIsExiting() true from the moment the process starts to exit, before any
// release step registered so far runs. Call it once, after registering them. Where the
// system tells a module at its unload whether the process is exiting, this does nothing.
void WatchForProcessExit();

// At an unload, after every release step that asks ProcessIsExiting() (registered before
// them): ends this load's exit watch, so that a module loaded again watches in the same
// place instead of one more each load. Does nothing at exit, or where nothing watches.
void EndProcessExitWatch();

// Holds the lock of the C runtime's standard output stream (recursive, the one each of its
// calls takes), so that a line written in several calls comes out whole between the lines
// of other threads. Every lock is undone by one unlock on the same thread.
void LockStandardOutput();
void UnlockStandardOutput();

// Whether the audio device may be closed when the module is unloaded from a process that
// goes on: not where closing would wait on a thread that needs a lock the unloader holds.
bool AudioDeviceMayCloseAtUnload();

// Keeps the audio libraries mapped for the process's life, from the first Init on. SDL
// makes its state (its audio subsystem, hints, per-thread error texts) once per copy and
// frees it only in an SDL_Quit that the module cannot call, as the host may use SDL too: a
// copy unloaded with the module would leave that state behind at every load and unload,
// and a module loaded again binds to the copy it left instead. Where the device stays open
// after an unload, the audio thread never runs code that has gone.
void PinAudioLibraries();

}  // namespace kestrune::platform
