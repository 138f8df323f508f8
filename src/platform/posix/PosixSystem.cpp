// Directory listing, threads, the standard output's lock and process exit on Linux.
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/posix/PosixKeptPages.h"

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
    // long after an unload: its code and its flag lie in the kept pages, which a module
    // loaded again finds and reuses. It is registered again at each load all the same:
    // only one registered after this load's release steps runs before them.
    std::uint8_t* data = KeptProcessPages();
    if (data == nullptr) return;
    std::uint8_t* flag = data + kExitFlagOffset;
    __atomic_store_n(&exitFlag, flag, __ATOMIC_RELEASE);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    abi::__cxa_atexit(reinterpret_cast<void (*)(void*)>(data + page + kExitCodeOffset), flag,
                      nullptr);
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
