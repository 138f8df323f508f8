#pragma once
// A song file as the decoders read it: opened once, then judged by what the opened handle
// is, never by a look at the name before the open (a name can be swapped for a pipe between
// the two). Opening never waits: a pipe with no writer is refused, not waited on.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::platform {

enum class SongFileKind {
    File,          // a regular file, open for reading
    Folder,        // a folder: nothing is read
    PipeOrDevice,  // a pipe, socket or device: nothing is read
    NotOpened,     // the system refused the open (its text in `reason`)
};

struct SongFile {
    std::intptr_t handle = -1;  // a descriptor or a HANDLE; -1 when none is open
};

struct SongFileOpen {
    SongFile file;  // open only for SongFileKind::File
    SongFileKind kind = SongFileKind::NotOpened;
    std::string reason;
};

// Opens `path` (UTF-8) for reading, without blocking, and tells what it is.
SongFileOpen OpenSongFile(const char* path);

// Reads up to `count` bytes; the bytes read (0 at the end), or -1 on an error.
std::int64_t ReadSongFile(SongFile file, void* buffer, std::size_t count);

enum class SeekFrom { Start, Current, End };

// Moves the read position; the new position, or -1 on an error.
std::int64_t SeekSongFile(SongFile file, std::int64_t offset, SeekFrom from);

void CloseSongFile(SongFile file);

}  // namespace kestrune::platform
