// Mapped files, written-and-renamed files and the user's cache folder on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// PrefetchVirtualMemory is declared from Windows 8 on; the module's host needs no older one.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
// Has to be settled before windows.h is read, since that header picks its declarations by this
// value. The #undef lets a lower value from the build be raised without a redefinition.
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>

#include <string>

#include "platform/FileMapping.h"

namespace kestrune::platform {

namespace {

// The length of -1 makes the system count the terminator too: "ab" gives 3, and the resize takes
// it back to 2. Text that is not valid UTF-8 gives 0 and so an empty name, the same as empty text.
std::wstring Wide(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) return L"";
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// The counterpart of Wide, with the terminator counted and dropped in the same way. No flag asks
// for strictness here, so a lone surrogate becomes the replacement character instead of failing
// the conversion.
std::string Utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return "";
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}

// Takes the code as an argument so that a caller can save it before a cleanup call overwrites the
// thread's last error.
FileError FromLastError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return FileError::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return FileError::AccessDenied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FileError::DiskFull;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
        case ERROR_DIR_NOT_EMPTY:
            return FileError::Exists;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return FileError::Busy;
        default:
            return FileError::Other;
    }
}

HANDLE Handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file.value);
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // test a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Shared for deleting: a mapping keeps the file from being deleted or replaced anyway, and
// a file that is only open must not stop another game's pruning.
HANDLE OpenRegular(const char* path, FileError& error) {
    const std::wstring wide = Wide(path);
    // Writing is not shared: while another handle has the file open for writing this fails with a
    // sharing violation, which becomes Busy, and no writer can open it while this handle lives.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Read before IsFolder, whose own system call can change the last error.
        const DWORD cause = GetLastError();
        // A folder cannot be opened this way and answers "access denied".
        error = cause == ERROR_ACCESS_DENIED && IsFolder(wide) ? FileError::NotAFile
                                                               : FromLastError(cause);
        return INVALID_HANDLE_VALUE;
    }
    // The questions go to the open handle and not to the path, so the answer is about the very
    // file that was opened. The type test turns away devices and pipes. On success the caller owns
    // the handle.
    BY_HANDLE_FILE_INFORMATION facts{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &facts) ||
        (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        error = FileError::NotAFile;
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

// Windows reads clusters of pages around each fault of a mapped file by itself; the order
// asks nothing more of it.
MapResult MapFileReadOnly(const char* path, MapOrder /*order*/) {
    MapResult result;
    HANDLE file = OpenRegular(path, result.error);
    if (file == INVALID_HANDLE_VALUE) return result;
    LARGE_INTEGER size{};
    // An empty file cannot be mapped, so it is turned away here as NotAFile before
    // CreateFileMappingW would refuse it.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        result.error = FileError::NotAFile;
        return result;
    }
    // A maximum size of 0, 0 means the file's present size. The error is saved on the next line
    // because CloseHandle may change it; it counts only when the mapping is null.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD mappingError = GetLastError();
    CloseHandle(file);  // the mapping holds the file
    if (mapping == nullptr) {
        result.error = FromLastError(mappingError);
        return result;
    }
    // Offset 0 and length 0 ask for a view of the whole mapping.
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const DWORD viewError = GetLastError();
    CloseHandle(mapping);  // and the view holds the mapping
    if (view == nullptr) {
        result.error = FromLastError(viewError);
        return result;
    }
    // The caller now owns the view. The data pointer must stay exactly as it is, because UnmapFile
    // needs the address MapViewOfFile returned.
    result.file = {static_cast<const std::uint8_t*>(view),
                   static_cast<std::uint64_t>(size.QuadPart)};
    return result;
}

// A MappedFile without data counts as unmapped already, so the result of a failed mapping can be
// passed here.
bool UnmapFile(const MappedFile& file) {
    return file.data == nullptr || UnmapViewOfFile(file.data) != 0;
}

void PrefetchMapped(const void* address, std::uint64_t size) {
    if (address == nullptr || size == 0) return;
    // The system queues the reads and returns; a refusal leaves the pages to be read when
    // touched, as without the hint.
    WIN32_MEMORY_RANGE_ENTRY range{};
    range.VirtualAddress = const_cast<void*>(address);
    range.NumberOfBytes = static_cast<SIZE_T>(size);
    PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
}

bool DropCachedPages(const char* /*path*/) {
    // Windows drops one file's cached pages for no unprivileged caller.
    return false;
}

// On an error `file` is left as it was. On success the caller owns the handle and gives it back
// through CloseFile.
FileError OpenForReading(const char* path, FileHandle& file) {
    FileError error = FileError::None;
    HANDLE handle = OpenRegular(path, error);
    if (handle == INVALID_HANDLE_VALUE) return error;
    file.value = reinterpret_cast<std::intptr_t>(handle);
    return FileError::None;
}

Expected<std::size_t, FileError> ReadFromFile(FileHandle file, void* buffer, std::size_t size) {
    // ReadFile takes a 32-bit count. Without the cap a request of 4 GiB would be cast to 0 and
    // look like the end of the file. A caller may therefore get less than it asked for and has to
    // read on; a count of 0 for a nonzero request means the end.
    constexpr std::size_t kMaxRead = std::size_t{1} << 30;
    DWORD count = 0;
    if (!ReadFile(Handle(file), buffer, static_cast<DWORD>(size < kMaxRead ? size : kMaxRead),
                  &count, nullptr)) {
        return Unexpected(FromLastError(GetLastError()));
    }
    return static_cast<std::size_t>(count);
}

FileError CreateNewFile(const char* path, FileHandle& file) {
    const std::wstring wide = Wide(path);
    // CREATE_NEW makes the existence test and the creation one step: of two processes asking for
    // the same name one gets the file and the other Exists. Until the handle is closed others can
    // rename or delete the file but not open it for reading or writing.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FromLastError(GetLastError());
    file.value = reinterpret_cast<std::intptr_t>(handle);
    return FileError::None;
}

// Writes in pieces of at most 1 GiB, so 2.5 GiB takes at least three calls, and goes on after a
// short write. When it fails, the earlier pieces are already in the file. A size of 0 succeeds
// without touching `data`.
FileError WriteToFile(FileHandle file, const void* data, std::uint64_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        constexpr std::uint64_t kMaxWrite = std::uint64_t{1} << 30;
        DWORD written = 0;
        if (!WriteFile(Handle(file), bytes, static_cast<DWORD>(size < kMaxWrite ? size : kMaxWrite),
                       &written, nullptr)) {
            return FromLastError(GetLastError());
        }
        // A successful write of nothing would otherwise repeat this loop for ever.
        if (written == 0) return FileError::DiskFull;
        bytes += written;
        size -= written;
    }
    return FileError::None;
}

FileError CloseFile(FileHandle& file) {
    if (!file.IsOpen()) return FileError::None;
    const BOOL closed = CloseHandle(Handle(file));
    // Reset even when the close failed, so that the same handle value is not closed a second time;
    // the system may have given it to another object by then.
    file.value = -1;
    return closed ? FileError::None : FromLastError(GetLastError());
}

FileError RenameReplacing(const char* from, const char* to) {
    const std::wstring wideTo = Wide(to);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which others could see half written.
    if (MoveFileExW(Wide(from).c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return FileError::None;
    }
    const DWORD error = GetLastError();
    // A file that another process has mapped can be neither replaced nor deleted, and the
    // system says "access denied": that process keeps its entry.
    const DWORD attributes = GetFileAttributesW(wideTo.c_str());
    // Busy needs a target that exists and is no folder. A missing target or a folder keeps the
    // plain AccessDenied.
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return FileError::Busy;
    }
    return FromLastError(error);
}

FileError RemoveFile(const char* path) {
    // A file that is mapped elsewhere comes back as AccessDenied here; only RenameReplacing turns
    // that into Busy.
    return DeleteFileW(Wide(path).c_str()) ? FileError::None : FromLastError(GetLastError());
}

FileError RemoveEmptyFolder(const char* path) {
    // A folder that still has entries is reported as Exists, through ERROR_DIR_NOT_EMPTY.
    return RemoveDirectoryW(Wide(path).c_str()) ? FileError::None : FromLastError(GetLastError());
}

FileError CreateFolders(const char* path) {
    const std::wstring whole = Wide(path);
    if (whole.empty()) return FileError::NotFound;
    // Every folder on the way; those that exist (a drive's root among them) refuse, which
    // only the last one's state decides.
    DWORD lastError = ERROR_SUCCESS;
    // For "C:\a\b" the parts are "C:", "C:\a" and the whole path, where substr takes npos as "to
    // the end". The search starts at 1 so that a leading separator does not give an empty part.
    for (std::size_t at = whole.find_first_of(L"\\/", 1);;
         at = whole.find_first_of(L"\\/", at + 1)) {
        const std::wstring part = whole.substr(0, at);
        lastError = CreateDirectoryW(part.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
        if (at == std::wstring::npos) break;
    }
    // Asking for the folder itself makes the call succeed when it was there before or another
    // process made it meanwhile. If the name exists and is no folder, a file holds it: NotAFile.
    if (IsFolder(whole)) return FileError::None;
    return lastError == ERROR_ALREADY_EXISTS ? FileError::NotAFile : FromLastError(lastError);
}

FileFacts QueryFile(const char* path) {
    FileFacts facts;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
        facts.error = FromLastError(GetLastError());
        return facts;
    }
    // The attributes are those of the link itself, not of its target, so a symbolic link is not
    // regular.
    constexpr DWORD kNotRegular =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    facts.regular = (data.dwFileAttributes & kNotRegular) == 0;
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // 100-nanosecond intervals since 1601.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    facts.modifiedNanoseconds = static_cast<std::int64_t>(ticks) * 100;
    return facts;
}

FileError MarkFileUsed(const char* path) {
    // Asks for the right to change attributes only and shares everything, so other users of the
    // file do not stand in the way.
    HANDLE file = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FromLastError(GetLastError());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two nulls leave the creation and access times alone; only the last write time moves to
    // now.
    const BOOL set = SetFileTime(file, nullptr, nullptr, &now);
    const DWORD error = GetLastError();
    CloseHandle(file);
    return set ? FileError::None : FromLastError(error);
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const std::wstring wideName = Wide(name);
    // With no buffer the answer counts the terminator, while the second call's does not: for "ab"
    // they are 3 and 2. If the value grew between the calls, `copied` is not below `length` and
    // the result is an empty string. Only a variable missing at the first call gives nullopt.
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(length, L'\0');
    const DWORD copied = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
    if (copied == 0 || copied >= length) return std::string();
    value.resize(copied);
    return Utf8(value.c_str());
}

std::string UserCacheFolder() {
    std::string folder = EnvironmentValue("LOCALAPPDATA").value_or("");
    // Stops at three characters so that "C:\" keeps its separator: "C:" alone would mean the
    // current folder of that drive. The result is empty when the variable is unset or empty.
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return folder;
}

std::uint64_t ProcessId() {
    return GetCurrentProcessId();
}

}  // namespace kestrune::platform
