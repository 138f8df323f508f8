#pragma once
// Files that outlive the process and are mapped instead of read: whole files mapped
// read-only, read-ahead and page-drop hints, a new file written and renamed into place, the
// facts a size bound needs, and the user's cache folder. The system's primitives only: what
// is kept, how it is checked and what goes first are decided above them (music/SongCache).
// Paths are UTF-8 on every system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Expected.h"

namespace kestrune::platform {

enum class FileError : std::uint8_t {
    None,
    NotFound,      // the file or a folder on its path does not exist
    NotAFile,      // a folder, pipe, device or link where a regular file was asked for
    AccessDenied,  // refused by permissions or a read-only file system
    DiskFull,      // no space (or quota) left for what was written
    Busy,          // in use by another process, which the system protects (a mapped file)
    Exists,        // the name is taken
    Other,
};

// A short text for the error, for a console line: the same on every system.
constexpr const char* FileErrorText(FileError error) {
    switch (error) {
        case FileError::None:
            return "no error";
        case FileError::NotFound:
            return "path not found";
        case FileError::NotAFile:
            return "not a file";
        case FileError::AccessDenied:
            return "access denied";
        case FileError::DiskFull:
            return "disk full";
        case FileError::Busy:
            return "in use";
        case FileError::Exists:
            return "name taken";
        case FileError::Other:
            break;
    }
    return "system error";
}

// A whole file mapped read-only. The pages are read from the file when first touched.
struct MappedFile {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

struct MapResult {
    MappedFile file;
    FileError error = FileError::None;
};

// How a mapping will be read: in no order known, or from its start to its end (a song as it
// plays), where the system then reads ahead of each page touched without being asked again.
enum class MapOrder : std::uint8_t { Any, Sequential };

// Maps the regular, non-empty file at `path`. The kind is checked on the opened file, and
// the open never waits (a pipe swapped in is refused, not waited on). The file need not
// stay open, nor keep its name: the mapping holds it.
MapResult MapFileReadOnly(const char* path, MapOrder order = MapOrder::Any);

// Unmaps what MapFileReadOnly gave. False when the system refused.
bool UnmapFile(const MappedFile& file);

// Asks the system to start reading [address, address + size) of a mapping into memory;
// returns at once and never waits for the reads. Nothing happens where it cannot.
void PrefetchMapped(const void* address, std::uint64_t size);

// Drops the system's cached pages of the file at `path` that no mapping is using, so the
// next touch reads the disk. False where the system cannot.
bool DropCachedPages(const char* path);

// A file opened by OpenForReading or CreateNewFile.
struct FileHandle {
    std::intptr_t value = -1;
    bool IsOpen() const { return value != -1; }
};

// Opens a regular file for reading without waiting on it (NotAFile for anything else).
FileError OpenForReading(const char* path, FileHandle& file);

// Reads up to `size` bytes; the count read (0 at the end), or the system's refusal.
Expected<std::size_t, FileError> ReadFromFile(FileHandle file, void* buffer, std::size_t size);

// Creates the file `path`, which must not exist yet (Exists otherwise), for writing.
FileError CreateNewFile(const char* path, FileHandle& file);

// Writes all `size` bytes or reports why not.
FileError WriteToFile(FileHandle file, const void* data, std::uint64_t size);

// Closes the file; a write error that the system reports only here (a full disk) comes back.
FileError CloseFile(FileHandle& file);

// Renames `from` to `to`, replacing a file there. Busy where `to` is a file that another
// process has mapped and the system will not replace (Windows); the other one keeps it.
FileError RenameReplacing(const char* from, const char* to);

// Removes the file at `path` (never a folder).
FileError RemoveFile(const char* path);

// Removes the folder at `path` when it is empty; nothing else.
FileError RemoveEmptyFolder(const char* path);

// Creates the folder at `path` and the folders on its way; None when it exists already.
FileError CreateFolders(const char* path);

// What a size bound needs to know about one entry; links are not followed.
struct FileFacts {
    FileError error = FileError::None;
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;  // since an origin fixed on this system
};
FileFacts QueryFile(const char* path);

// Sets the file's modification time to now: an entry in use counts as new.
FileError MarkFileUsed(const char* path);

// The user's own cache folder (UTF-8, no separator at its end), or empty when the system
// does not say: $XDG_CACHE_HOME where it is absolute, else $HOME/.cache on Linux;
// %LOCALAPPDATA% on Windows.
std::string UserCacheFolder();

// The value of the environment variable `name` (UTF-8), or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

// The calling process's id, for names no other process picks.
std::uint64_t ProcessId();

}  // namespace kestrune::platform
