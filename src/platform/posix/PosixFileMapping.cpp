// Mapped files, written-and-renamed files and the user's cache folder on Linux.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/FileMapping.h"

namespace kestrune::platform {

namespace {

// Folds the errno values that callers may tell apart into the FileError kinds. Several causes
// share one kind: a missing file and a path that runs through a non-folder (ENOTDIR) are both
// NotFound. What is not listed, such as EIO or the EXDEV of a rename across file systems, becomes
// Other.
FileError FromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return FileError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return FileError::AccessDenied;
        case ENOSPC:
        case EDQUOT:
            return FileError::DiskFull;
        case EEXIST:
        case ENOTEMPTY:
            return FileError::Exists;
        case EISDIR:
        case ELOOP:
        case ENXIO:
            return FileError::NotAFile;
        case EBUSY:
        case ETXTBSY:
            return FileError::Busy;
        default:
            return FileError::Other;
    }
}

int Descriptor(FileHandle file) {
    return static_cast<int>(file.value);
}

// O_NONBLOCK: a pipe or a device put in a file's place is refused from the open descriptor
// instead of waiting in open() for a writer.
int OpenRegular(const char* path, int& error) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        error = errno;
        return -1;
    }
    // Zeroed, so that when fstat itself fails S_ISDIR is false and the error given is ENXIO, which
    // FromErrno turns into NotAFile.
    struct stat facts {};
    if (fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        error = S_ISDIR(facts.st_mode) ? EISDIR : ENXIO;
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

// An empty file is reported as NotAFile, since mmap refuses a length of zero. On success the
// caller owns the mapping and gives it back with UnmapFile, passing the same address and size.
MapResult MapFileReadOnly(const char* path, MapOrder order) {
    MapResult result;
    int error = 0;
    const int descriptor = OpenRegular(path, error);
    if (descriptor < 0) {
        result.error = FromErrno(error);
        return result;
    }
    struct stat facts {};
    if (fstat(descriptor, &facts) != 0 || facts.st_size <= 0) {
        close(descriptor);
        result.error = FileError::NotAFile;
        return result;
    }
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    // Saved before close(), which may overwrite errno.
    const int mapError = errno;
    close(descriptor);  // the mapping holds the file
    if (data == MAP_FAILED) {
        result.error = FromErrno(mapError);
        return result;
    }
    // Read-ahead past each fault, started without waiting for it.
    if (order == MapOrder::Sequential) madvise(data, size, MADV_SEQUENTIAL);
    result.file = {static_cast<const std::uint8_t*>(data), size};
    return result;
}

bool UnmapFile(const MappedFile& file) {
    // A MappedFile that holds nothing counts as unmapped, so callers need no check of their own.
    if (file.data == nullptr) return true;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes the mapping's address
    return munmap(const_cast<std::uint8_t*>(file.data), file.size) == 0;
}

void PrefetchMapped(const void* address, std::uint64_t size) {
    if (address == nullptr || size == 0) return;
    // madvise wants a page-aligned start; the stretch grows down to the page it lies in.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    // The mask needs a page size that is a power of two. With 4096-byte pages, an address of
    // 0x12345 goes down to 0x12000, and a size of 100 grows by 0x345 (837) to 937, so the end of
    // the stretch stays where it was.
    const std::uintptr_t aligned = begin & ~(page - 1);
    // WILLNEED on a file mapping starts the system's read-ahead and returns; the reads go on
    // without this thread.
    madvise(reinterpret_cast<void*>(aligned), size + (begin - aligned), MADV_WILLNEED);
}

bool DropCachedPages(const char* path) {
    int error = 0;
    const int descriptor = OpenRegular(path, error);
    if (descriptor < 0) return false;
    // Offset 0 with length 0 means the whole file. posix_fadvise returns its error number rather
    // than setting errno. True says the advice was accepted; pages not yet written to disk can
    // stay cached.
    const bool dropped = posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(descriptor);
    return dropped;
}

FileError OpenForReading(const char* path, FileHandle& file) {
    int error = 0;
    const int descriptor = OpenRegular(path, error);
    if (descriptor < 0) return FromErrno(error);
    // Set only on success: after an error the caller's handle is as it was.
    file.value = descriptor;
    return FileError::None;
}

// One successful read, which may bring fewer bytes than asked; 0 is the end of the file. A caller
// that needs the full size has to loop.
Expected<std::size_t, FileError> ReadFromFile(FileHandle file, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = read(Descriptor(file), buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return Unexpected(FromErrno(errno));
    }
}

FileError CreateNewFile(const char* path, FileHandle& file) {
    // O_EXCL makes the creation fail with Exists when the name is taken, even by a symbolic link
    // that points nowhere, so existing content is never truncated. The process's umask may narrow
    // the 0644.
    const int descriptor =
        open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (descriptor < 0) return FromErrno(errno);
    file.value = descriptor;
    return FileError::None;
}

// Loops because write() may take only part of the bytes. The cap of 1 GiB a call splits 2.5 GiB
// into at least three writes. After an error, what was already written stays in the file.
FileError WriteToFile(FileHandle file, const void* data, std::uint64_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        constexpr std::uint64_t kMaxWrite = std::uint64_t{1} << 30;
        const ssize_t count = write(Descriptor(file), bytes, size < kMaxWrite ? size : kMaxWrite);
        if (count < 0) {
            if (errno == EINTR) continue;
            return FromErrno(errno);
        }
        if (count == 0) return FileError::DiskFull;
        bytes += count;
        size -= static_cast<std::uint64_t>(count);
    }
    return FileError::None;
}

FileError CloseFile(FileHandle& file) {
    if (!file.IsOpen()) return FileError::None;
    const int result = close(Descriptor(file));
    // Cleared whatever close() returned, so a second CloseFile does nothing and cannot close a
    // descriptor number that has since been reused.
    file.value = -1;
    // close() is not retried on EINTR: the descriptor is gone either way on Linux.
    return result == 0 || errno == EINTR ? FileError::None : FromErrno(errno);
}

// rename() swaps the name in one step: another process opening `to` finds the old file or the new
// one, never a gap. Both paths must lie on the same file system.
FileError RenameReplacing(const char* from, const char* to) {
    return rename(from, to) == 0 ? FileError::None : FromErrno(errno);
}

// Only the name goes at once: open descriptors and mappings of the file keep working until they
// are released.
FileError RemoveFile(const char* path) {
    return unlink(path) == 0 ? FileError::None : FromErrno(errno);
}

FileError RemoveEmptyFolder(const char* path) {
    return rmdir(path) == 0 ? FileError::None : FromErrno(errno);
}

FileError CreateFolders(const char* path) {
    const std::string whole = path;
    if (whole.empty()) return FileError::NotFound;
    // Each folder on the way, from the first below the root.
    for (std::size_t at = whole.find('/', 1);; at = whole.find('/', at + 1)) {
        // For "/a/b" the parts are "/a", then "/a/b": at the last one `at` is npos and substr
        // takes the whole path.
        const std::string part = whole.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
        if (at == std::string::npos) break;
    }
    // EEXIST above also comes when a plain file has the name, so the end result is checked. stat
    // follows links: a link to a folder is accepted.
    struct stat facts {};
    if (stat(path, &facts) != 0) return FromErrno(errno);
    return S_ISDIR(facts.st_mode) ? FileError::None : FileError::NotAFile;
}

FileFacts QueryFile(const char* path) {
    FileFacts facts;
    struct stat status {};
    // lstat looks at a symbolic link itself, so a link to a regular file is reported as not
    // regular.
    if (lstat(path, &status) != 0) {
        facts.error = FromErrno(errno);
        return facts;
    }
    facts.regular = S_ISREG(status.st_mode);
    facts.size = static_cast<std::uint64_t>(status.st_size);
    // Widened to 64 bits before multiplying: 5 s and 20 ns give 5000000020.
    facts.modifiedNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return facts;
}

FileError MarkFileUsed(const char* path) {
    // Null times set both the access and the modification time to now, so modifiedNanoseconds from
    // QueryFile moves too. A symbolic link is stamped itself, not its target.
    return utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? FileError::None
                                                                        : FromErrno(errno);
}

namespace {

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// An absolute XDG_CACHE_HOME wins, then HOME: "/home/u/" gives "/home/u/.cache". An empty string
// means neither is usable. The folder is not created here.
std::string UserCacheFolder() {
    // A relative XDG_CACHE_HOME is to be ignored, as if unset.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return WithoutTrailingSeparators(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return WithoutTrailingSeparators(home) + "/.cache";
    return "";
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, because a later change to the environment may overwrite what getenv returned. A
    // variable set to nothing gives an empty string, not nullopt.
    return std::string(value);
}

std::uint64_t ProcessId() {
    return static_cast<std::uint64_t>(getpid());
}

}  // namespace kestrune::platform
