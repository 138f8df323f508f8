#pragma once
// The one seam between the module and the operating system. Everything in src/music,
// src/host and src/lifecycle that needs the system goes through these declarations; the
// build picks the implementation (posix/ or windows/), and tests link a fake in its place.
//
// The implementation is split into three groups so a test can replace one and keep the rest:
//   host process  QueryMainModuleImage, FindLoadedModuleExport     (PosixHostProcess.cpp)
//   user          ShowErrorBox, MonotonicSeconds                   (PosixUser.cpp)
//   system        directory listing, threads, exit, the standard     (PosixSystem.cpp,
//                 output's lock, the code-memory primitives          PosixCodeMemory.cpp)

#include <cstddef>
#include <cstdint>
#include <optional>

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
// goes on: not where closing would wait on a thread that needs a lock the unloader holds.
bool AudioDeviceMayCloseAtUnload();

// Where the device stays open after an unload, keeps the audio libraries mapped for the
// process's life, so the audio thread never runs code that has gone. Does nothing where
// the device is closed at unload.
void PinAudioLibraries();

// ---------------------------------------------------------------------------------------
// Code memory (the hooking kit's primitives)
// ---------------------------------------------------------------------------------------

// The system's own operations on the address space, and nothing more: where to place a
// block, how to write into code and how far code can be read are decided once, above
// them, in src/hookkit/CodeMemory.cpp. None of them allocates: the kit calls them while it
// holds its lock and from paths that must not touch the heap.

// What a page allows. A page that raises on the first touch (a guard page) allows nothing.
struct PageProtection {
    bool readable = false;
    bool writable = false;
    bool executable = false;
    friend bool operator==(const PageProtection&, const PageProtection&) = default;
};

inline constexpr PageProtection kPageNoAccess{};
inline constexpr PageProtection kPageReadExecute{true, false, true};
inline constexpr PageProtection kPageReadWrite{true, true, false};

enum class RegionState : std::uint8_t {
    Free,       // nothing there: a mapping may be placed
    Reserved,   // taken, but nothing can be done with it (no access)
    Committed,  // mapped; `protection` says what it allows
};

// A stretch [base, base + size) of the address space whose pages share state and
// protection, as the system reports it. Neighbouring regions may have the same state.
struct MemoryRegion {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    RegionState state = RegionState::Free;
    PageProtection protection;  // kPageNoAccess unless committed
};

// The shape of the address space: the granularity of protections (`pageSize`), where a
// mapping may begin (multiples of `granularity`), and the stretch [lowest, end) that the
// process's own mappings may take.
struct AddressSpace {
    std::uint64_t pageSize = 0x1000;
    std::uint64_t granularity = 0x1000;
    std::uint64_t lowest = 0;
    std::uint64_t end = 0;
};

AddressSpace QueryAddressSpace();

// Hands the regions that cover [from, to) to `onRegion`, in increasing order and without
// gaps (the first may begin below `from`, the last end past `to`), until it returns false;
// nothing past the end of the address space. False when the system could not list them
// (the ones handed over stand). One call is one pass over the system's list: on Linux a
// single region costs a read of the whole list, so callers ask for a stretch at once.
using RegionFn = bool (*)(void* context, const MemoryRegion& region);
bool QueryRegions(std::uint64_t from, std::uint64_t to, RegionFn onRegion, void* context);

// Maps `size` bytes (whole pages), zero-filled, exactly at `address` (a multiple of the
// granularity) with `protection`. False when any of it is taken, or the system refused;
// then nothing was mapped.
bool MapAt(std::uint64_t address, std::uint64_t size, PageProtection protection);

// Unmaps a whole mapping made by MapAt, with the address and size it was made with. False
// when the system refused (the mapping then stays).
bool Unmap(std::uint64_t address, std::uint64_t size);

// Gives the `size` bytes (whole pages) from `address` on the protection `protection`; the
// protection the first of them had before, or nothing when the system refused (then the
// pages may be partly changed: protect one page at a time to know which).
std::optional<PageProtection> Protect(std::uint64_t address, std::uint64_t size,
                                      PageProtection protection);

// Makes the processor run the bytes now in [address, address + size).
void FlushCode(std::uint64_t address, std::uint64_t size);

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

}  // namespace kestrune::platform
