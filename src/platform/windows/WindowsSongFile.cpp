// Song files and sample memory on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/SampleMemory.h"
#include "platform/SongFile.h"

namespace kestrune::platform {

namespace {

// The length is passed explicitly, so no terminator is counted and nothing has to be cut off
// afterwards. Empty text and invalid UTF-8 both come back empty.
std::wstring Wide(const char* text) {
    const int length = static_cast<int>(std::strlen(text));
    const int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (wideLength <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide.data(), wideLength);
    return wide;
}

std::string SystemText(DWORD error) {
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for a message's placeholders. A failure,
    // or a text too long for the buffer, returns 0 and leads to the "error 5" form below.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages usually end in a full stop and a line break, which would not fit inside a
    // caller's own sentence.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

HANDLE HandleOf(SongFile file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

}  // namespace

// Only the File kind hands its handle to the caller, who closes it with CloseSongFile. The other
// outcomes close it here and leave a kind or a reason.
SongFileOpen OpenSongFile(const char* path) {
    SongFileOpen open;
    const std::wstring wide = Wide(path);
    if (wide.empty()) {
        open.reason = "the name is not valid UTF-8";
        return open;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so the handle can tell it apart.
    HANDLE handle = CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        open.reason = SystemText(GetLastError());
        return open;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    // Asked first, because the file information below is for files on a disk.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        open.kind = SongFileKind::PipeOrDevice;
    } else if (!GetFileInformationByHandle(handle, &information)) {
        open.reason = SystemText(GetLastError());
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        open.kind = SongFileKind::Folder;
    } else {
        open.kind = SongFileKind::File;
        open.file.handle = reinterpret_cast<std::intptr_t>(handle);
        return open;
    }
    CloseHandle(handle);
    return open;
}

std::int64_t ReadSongFile(SongFile file, void* buffer, std::size_t count) {
    // ReadFile counts in 32 bits, so one call reads at most 1 GiB. The result may be less than
    // asked, 0 at the end of the file and -1 on failure.
    const DWORD asked = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(HandleOf(file), buffer, asked, &got, nullptr)) return -1;
    return got;
}

// Returns the new position counted from the start, so an offset of 0 from Current just tells where
// the file stands. A position past the end is accepted; one before the start gives -1.
std::int64_t SeekSongFile(SongFile file, std::int64_t offset, SeekFrom from) {
    const DWORD method = from == SeekFrom::Start     ? FILE_BEGIN
                         : from == SeekFrom::Current ? FILE_CURRENT
                                                     : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(HandleOf(file), distance, &position, method)) return -1;
    return position.QuadPart;
}

void CloseSongFile(SongFile file) {
    // The handle comes by value: the caller's copy keeps its number and must not be used again.
    if (file.handle != -1) CloseHandle(HandleOf(file));
}

std::size_t SamplePageBytes() {
    SYSTEM_INFO information{};
    GetSystemInfo(&information);
    return information.dwPageSize;
}

void* ReserveSampleMemory(std::size_t bytes) {
    // Takes address space only; touching a page before CommitSampleMemory has covered it faults.
    // Null means failure.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitSampleMemory(void* block, std::size_t offset, std::size_t bytes) {
    // Whole pages are committed: with 4096-byte pages, offset 5000 and 100 bytes commit 4096 to
    // 8191. New pages are zeroed; pages already committed keep their contents.
    return VirtualAlloc(static_cast<char*>(block) + offset, bytes, MEM_COMMIT, PAGE_READWRITE) !=
           nullptr;
}

void DecommitSampleMemory(void* block, std::size_t offset, std::size_t bytes) {
    // Every page the range touches loses its contents, even one touched in part, so the bounds
    // should lie on pages. Zero bytes at offset 0 would decommit the whole block.
    VirtualFree(static_cast<char*>(block) + offset, bytes, MEM_DECOMMIT);
}

void ReleaseSampleMemory(void* block, std::size_t /*reservedBytes*/) {
    // MEM_RELEASE demands size 0 and the address ReserveSampleMemory returned; committed pages go
    // with it.
    VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace kestrune::platform
