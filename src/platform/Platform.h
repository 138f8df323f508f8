#pragma once
// The one seam between the module and the operating system. Everything in src/music,
// src/host and src/lifecycle that needs the system goes through these declarations; the
// build picks the implementation (posix/ or windows/), and tests link a fake in its place.
//
// The implementation is split into three groups so a test can replace one and keep the rest:
//   host process  QueryMainModuleImage, FindLoadedModuleExport     (PosixHostProcess.cpp)
//   user          ShowErrorBox, MonotonicSeconds                   (PosixUser.cpp)
//   system        directory listing, code memory, threads, exit,   (PosixSystem.cpp,
//                 the standard output's lock                         PosixCodeMemory.cpp)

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

// Makes ProcessIsExiting() true from the moment the process starts to exit, before any
// release step registered so far runs. Call it once, after registering them. Where the
// system tells a module at its unload whether the process is exiting, this does nothing.
void WatchForProcessExit();

// Holds the lock of the C runtime's standard output stream (recursive, the one each of its
// calls takes), so that a line written in several calls comes out whole between the lines
// of other threads. Every lock is undone by one unlock on the same thread.
void LockStandardOutput();
void UnlockStandardOutput();

// Whether the audio device may be closed when the module is unloaded from a process that
// goes on. Where closing would wait on a thread that needs a lock the unloader holds,
// this keeps the audio library loaded instead and answers false.
bool AudioDeviceMayCloseAtUnload();

// ---------------------------------------------------------------------------------------
// Code memory (hooking kit)
// ---------------------------------------------------------------------------------------

// Code memory for the hooking kit: the caller's code is never left writable. A block from
// AllocateCodeNear and any patched code are readable and executable; every write goes
// through WriteCode, which opens the pages for the copy only.

// Distance within which AllocateCodeNear places every byte of a block: a little less than
// the reach of a rel32 jump or a RIP-relative displacement (+-2 GiB).
inline constexpr std::uint64_t kCodeNearReach = 0x7FFF0000;

// Readable, executable memory (zero-filled) of at least `size` bytes, every byte of it
// within kCodeNearReach of `target`; nullptr when there is none. Fill it with WriteCode.
void* AllocateCodeNear(std::uint64_t target, std::size_t size);

// The granularity of protections in code memory: blocks and the parts of them given
// another protection are whole multiples of it.
std::size_t CodePageSize();

// Makes `size` bytes (whole pages) of a block from AllocateCodeNear readable and writable
// and no longer executable: data that the block's code updates as it runs. False when the
// system refused.
bool ProtectReadWrite(void* address, std::size_t size);

// Bytes that DescribeCodeFrame needs for its record.
inline constexpr std::size_t kCodeFrameRecordSize = 32;

// Tells the system's stack unwinder, where it needs to be told (Windows x64), about code
// the kit wrote in [begin, end): from `prologueLength` bytes after `begin` on, it has moved
// the stack pointer down by `stackAllocation` bytes and saved nothing else; outside that
// stretch (and before the prologue's end) the return address is at the stack pointer.
// `record` is kCodeFrameRecordSize bytes of writable memory that stays for the process's
// life, at most 4 GiB above `base`, as is the code. Where the system needs nothing, this
// writes nothing and succeeds. False when the system refused.
bool DescribeCodeFrame(std::uint64_t base, std::uint8_t* record, std::uint64_t begin,
                       std::uint64_t end, std::uint32_t prologueLength,
                       std::uint32_t stackAllocation);

// Releases a block from AllocateCodeNear; `size` is the size that was asked for. False
// when the system refused (the block then stays mapped).
bool FreeCode(void* block, std::size_t size);

// Writes `size` bytes at `address` in code that is mapped readable and executable (and
// maybe writable): makes the pages writable, copies, gives each page back the protection
// it had and flushes the instruction cache. A write that lies inside one aligned 8-byte
// word is a single store, so a thread running that code sees the old or the new bytes,
// never a mix. False, with nothing written, when a page is unmapped or its protection
// cannot be changed; false also when the copy was made but a page's protection could not
// be given back.
bool WriteCode(void* address, const void* bytes, std::size_t size);

// How many of the `size` bytes from `address` on can be read (mapped and readable,
// counted from `address` up to the first byte that is not); 0 when `address` itself is not.
std::size_t ReadableCodeBytes(std::uint64_t address, std::size_t size);

}  // namespace kestrune::platform
