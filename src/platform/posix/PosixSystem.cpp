// Directory listing, threads and the standard output's lock on Linux.
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>

#include <cerrno>

#include "platform/Platform.h"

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

bool ProcessIsExiting() {
    return false;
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

}  // namespace kestrune::platform
