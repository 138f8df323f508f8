#pragma once
// The one seam between the module and the operating system. Everything in src/music,
// src/host and src/lifecycle that needs the system goes through these declarations; the
// build picks the implementation (posix/ or windows/), and tests link a fake in its place.
//
// The implementation is split into three groups so a test can replace one and keep the rest:
//   host process  QueryMainModuleImage, FindLoadedModuleExport     (PosixHostProcess.cpp)
//   user          ShowErrorBox, MonotonicSeconds                   (PosixUser.cpp)
//   system        directory listing, code memory, threads, exit    (PosixSystem.cpp,
//                                                                    PosixCodeMemory.cpp)

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

// ---------------------------------------------------------------------------------------
// Host process
// ---------------------------------------------------------------------------------------

// A readable stretch [begin, end) of the main module's image.
struct ImageSegment {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

inline constexpr std::size_t kMaxImageSegments = 32;

// The main module (the process's executable) as it lies in memory. `base` and `size` span
// the whole image; `segments` are the parts that can be read, in increasing order. On
// Windows the image is one segment; on Linux each loaded segment is one, and the holes
// between them must never be read. `size` is 0 when the query failed.
struct MainModuleImage {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::size_t segmentCount = 0;
    ImageSegment segments[kMaxImageSegments] = {};
};

// One query of the main module's image; no caching here.
MainModuleImage QueryMainModuleImage();

// The address of `exportName` in a module that is already loaded under `moduleName`
// ("d3d9.dll"), or nullptr. Never loads anything.
void* FindLoadedModuleExport(const char* moduleName, const char* exportName);

// ---------------------------------------------------------------------------------------
// User
// ---------------------------------------------------------------------------------------

// A modal error box with the caption "Kestrune", an error icon and a single OK button;
// returns when the user has dismissed it. Where no box can be shown, the text goes to
// standard error instead.
void ShowErrorBox(const char* text);

// Seconds on a monotonic clock with an arbitrary origin.
double MonotonicSeconds();

// ---------------------------------------------------------------------------------------
// System
// ---------------------------------------------------------------------------------------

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

// Whether the audio device may be closed when the module is unloaded from a process that
// goes on. Where closing would wait on a thread that needs a lock the unloader holds,
// this keeps the audio library loaded instead and answers false.
bool AudioDeviceMayCloseAtUnload();

// ---------------------------------------------------------------------------------------
// Code memory (hooking kit)
// ---------------------------------------------------------------------------------------

// Executable, writable memory of at least `size` bytes whose every byte lies within
// +-2 GiB - `size` of `target`, so a rel32 jump from the target reaches it; nullptr when
// there is none.
void* AllocateCodeNear(std::uint64_t target, std::size_t size);

// Releases memory from AllocateCodeNear; `size` is the size it was asked for.
bool FreeCode(void* block, std::size_t size);

// Writes `size` bytes at `address` in code that may be mapped read-only and executable:
// makes the pages writable, copies, restores their protection and flushes the
// instruction cache. False (with nothing written) when the protection cannot be changed.
bool WriteCode(void* address, const void* bytes, std::size_t size);

}  // namespace kestrune::platform
