// Directory listing, threads, process exit and the standard output's lock on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <stdio.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/System.h"
#include "platform/UnloadWait.h"
#include "platform/windows/WindowsProcessExit.h"

namespace kestrune::platform {

namespace {

std::atomic<bool> processExiting{false};

// `folder` (UTF-8) as a wide search pattern "folder\*"; null when it is not valid UTF-8
// or memory is short.
std::unique_ptr<wchar_t[]> SearchPattern(const char* folder) {
    const int length = static_cast<int>(std::strlen(folder));
    if (length == 0) return nullptr;
    const int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder, length, nullptr, 0);
    if (wideLength <= 0) return nullptr;
    // "\*" and the terminator.
    std::unique_ptr<wchar_t[]> pattern(new (std::nothrow) wchar_t[wideLength + 3]);
    if (!pattern) return nullptr;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder, length, pattern.get(), wideLength);
    int end = wideLength;
    const wchar_t last = pattern[end - 1];
    if (last != L'\\' && last != L'/') pattern[end++] = L'\\';
    pattern[end++] = L'*';
    pattern[end] = L'\0';
    return pattern;
}

bool IsFolder(const wchar_t* pattern) {
    // The pattern without its final "*" names the folder (with its separator).
    const std::size_t length = std::wcslen(pattern);
    std::unique_ptr<wchar_t[]> folder(new (std::nothrow) wchar_t[length]);
    if (!folder) return false;
    std::memcpy(folder.get(), pattern, (length - 1) * sizeof(wchar_t));
    folder[length - 1] = L'\0';
    const DWORD attributes = GetFileAttributesW(folder.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// cFileName holds at most MAX_PATH UTF-16 units; each becomes at most 3 bytes of UTF-8
// (a surrogate pair, two units, becomes 4).
constexpr int kMaxUtf8Name = MAX_PATH * 3 + 1;

}  // namespace

char PathSeparator() {
    return '\\';
}

ListingResult ListDirectory(const char* folder, DirectoryEntryFn onEntry, void* context) {
    if (folder == nullptr || onEntry == nullptr) return ListingResult::NotListable;
    const std::unique_ptr<wchar_t[]> pattern = SearchPattern(folder);
    if (!pattern) return ListingResult::NotListable;

    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.get(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // A folder with no entry at all (a drive's root can be one) answers "file not
        // found", and so may a folder that does not exist: only its attributes tell.
        if (GetLastError() == ERROR_FILE_NOT_FOUND && IsFolder(pattern.get())) {
            return ListingResult::Complete;
        }
        return ListingResult::NotListable;
    }

    ListingResult result = ListingResult::Complete;
    char name[kMaxUtf8Name];
    for (;;) {
        // A name that is not valid UTF-16 (a lone surrogate) has no UTF-8 form: nothing
        // could open it by a UTF-8 path, so it is passed over and the listing goes on.
        const int converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, found.cFileName,
                                                  -1, name, kMaxUtf8Name, nullptr, nullptr);
        if (converted > 0) onEntry(context, name);
        if (!FindNextFileW(search, &found)) {
            if (GetLastError() != ERROR_NO_MORE_FILES) result = ListingResult::FailedPartWay;
            break;
        }
    }
    FindClose(search);
    return result;
}

void* CurrentThreadHandle() {
    // The pseudo handle: it means "the calling thread" wherever it is used, and needs no
    // closing.
    return GetCurrentThread();
}

bool ProcessIsExiting() {
    return processExiting.load(std::memory_order_acquire);
}

void WatchForProcessExit() {
    // DllMain learns it from the loader at the detach (see WindowsDllMain.cpp).
}

void EndProcessExitWatch() {}

// Windows ends every other thread before it detaches the module at exit: no exit can come
// while an unload waits.
void BeginUnloadWait() {}

bool EndUnloadWait() {
    return true;
}

void LockStandardOutput() {
    _lock_file(stdout);
}

void UnlockStandardOutput() {
    _unlock_file(stdout);
}

bool AudioDeviceMayCloseAtUnload() {
    // The unload runs under the loader lock, and closing the device waits for SDL's audio
    // thread, which needs that lock to end: it would never return. The device stays open
    // and silent instead.
    return false;
}

void PinAudioLibraries() {
    for (const wchar_t* library : {L"SDL2_mixer.dll", L"SDL2.dll"}) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, library, &pinned);
    }
}

namespace windows {

void MarkProcessExiting() {
    processExiting.store(true, std::memory_order_release);
}

}  // namespace windows

}  // namespace kestrune::platform
