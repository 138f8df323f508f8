// Directory listing, threads, the standard output's lock and process exit on Linux.
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/System.h"

namespace kestrune::platform {

char PathSeparator() {
    return '/';
}

ListingResult ListDirectory(const char* folder, DirectoryEntryFn onEntry, void* context) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) return ListingResult::NotListable;
    ListingResult result = ListingResult::Complete;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            // readdir gives null both at the end and on an error; only errno tells them apart.
            if (errno != 0) result = ListingResult::FailedPartWay;
            break;
        }
        onEntry(context, entry->d_name);
    }
    closedir(listing);
    return result;
}

void* CurrentThreadHandle() {
    // The kit only needs a token for the calling thread; pthread_t is an integer here.
    return reinterpret_cast<void*>(pthread_self());
}

namespace {

// The byte that says the process is exiting; it lies in a page of its own that stays
// mapped after the module has gone.
std::uint8_t* exitFlag = nullptr;

}  // namespace

bool ProcessIsExiting() {
    const std::uint8_t* flag = __atomic_load_n(&exitFlag, __ATOMIC_ACQUIRE);
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

void WatchForProcessExit() {
    // exit() runs the handlers registered without a module, last registered first, and
    // dlclose never runs them: one registered after the release steps runs before them at
    // exit and not at all at an unload. It must outlive the module, since exit() may come
    // long after an unload, so it is four bytes of code in a page that is never unmapped:
    //   C6 07 01   mov byte ptr [rdi], 1   ; rdi: the flag, the handler's argument
    //   C3         ret
    static constexpr std::uint8_t kSetFlag[] = {0xC6, 0x07, 0x01, 0xC3};
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* data = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return;
    void* code = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) {
        munmap(data, page);
        return;
    }
    std::memcpy(code, kSetFlag, sizeof kSetFlag);
    if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) {
        munmap(code, page);
        munmap(data, page);
        return;
    }
    auto* flag = static_cast<std::uint8_t*>(data);
    __atomic_store_n(&exitFlag, flag, __ATOMIC_RELEASE);
    abi::__cxa_atexit(reinterpret_cast<void (*)(void*)>(code), flag, nullptr);
}

void LockStandardOutput() {
    flockfile(stdout);
}

void UnlockStandardOutput() {
    funlockfile(stdout);
}

bool AudioDeviceMayCloseAtUnload() {
    return true;
}

void PinAudioLibraries() {
    // The device is closed at unload: nothing of the audio libraries runs afterwards.
}

}  // namespace kestrune::platform
