// Song files and sample memory on Linux.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SampleMemory.h"
#include "platform/SongFile.h"

namespace kestrune::platform {

SongFileOpen OpenSongFile(const char* path) {
    SongFileOpen open;
    // O_NONBLOCK: a FIFO with no writer opens at once instead of waiting for one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        open.reason = std::strerror(errno);
        return open;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        open.reason = std::strerror(errno);
        ::close(fd);
        return open;
    }
    if (S_ISDIR(status.st_mode)) {
        open.kind = SongFileKind::Folder;
    } else if (!S_ISREG(status.st_mode)) {
        open.kind = SongFileKind::PipeOrDevice;
    } else {
        // A regular file never blocks; the flag goes so reads behave as usual.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        open.kind = SongFileKind::File;
        open.file.handle = fd;
        return open;
    }
    ::close(fd);
    return open;
}

std::int64_t ReadSongFile(SongFile file, void* buffer, std::size_t count) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(file.handle), buffer, count);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

std::int64_t SeekSongFile(SongFile file, std::int64_t offset, SeekFrom from) {
    const int whence = from == SeekFrom::Start     ? SEEK_SET
                       : from == SeekFrom::Current ? SEEK_CUR
                                                   : SEEK_END;
    return ::lseek(static_cast<int>(file.handle), offset, whence);
}

void CloseSongFile(SongFile file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
}

std::size_t SamplePageBytes() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void* ReserveSampleMemory(std::size_t bytes) {
    void* block =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

bool CommitSampleMemory(void* block, std::size_t offset, std::size_t bytes) {
    return mprotect(static_cast<char*>(block) + offset, bytes, PROT_READ | PROT_WRITE) == 0;
}

void DecommitSampleMemory(void* block, std::size_t offset, std::size_t bytes) {
    // A fresh inaccessible mapping in place frees the pages and keeps the range reserved, so
    // no other mapping can land inside the block before it is released.
    // Should it fail, the pages stay as they were: still the block's, freed with it.
    static_cast<void>(mmap(static_cast<char*>(block) + offset, bytes, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0));
}

void ReleaseSampleMemory(void* block, std::size_t reservedBytes) {
    munmap(block, reservedBytes);
}

}  // namespace kestrune::platform
