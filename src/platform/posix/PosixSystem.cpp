// Directory listing, threads, the standard output's lock, process exit and the audio
// libraries' pinning on Linux.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/System.h"
#include "platform/UnloadWait.h"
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

// Where the exit handler goes when the process exits while an unload waits for a thread
// inside a hook's work (dlclose holding the loader's lock, which exit() would wait for
// for ever after its handlers): the process ends here with exit()'s status. The handlers
// registered before the exit watch and the libraries' finalisers do not run, as they
// could not have: their turn comes after the lock. Standard output's buffer goes out if
// no thread holds its lock.
extern "C" [[noreturn]] void KestruneEndExitDuringUnload(int status, void*) {
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
    _exit(status);
}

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
    // only one registered after this load's release steps runs before them. The kept pages
    // are its key instead of a module's handle: EndProcessExitWatch ends it at the unload.
    std::uint8_t* data = KeptProcessPages();
    if (data == nullptr) return;
    std::uint8_t* flag = data + kExitFlagOffset;
    // The last unload's end of the watch ran the handler.
    __atomic_store_n(flag, std::uint8_t{0}, __ATOMIC_SEQ_CST);
    __atomic_store_n(&exitFlag, flag, __ATOMIC_RELEASE);
    // The routine an exit taken over jumps to is this load's: the handler jumps to it only
    // while an unload of this load waits, the module still mapped.
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(data + kExitRoutineOffset),
                     reinterpret_cast<std::uint64_t>(&KestruneEndExitDuringUnload),
                     __ATOMIC_SEQ_CST);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // exit() gives the handlers registered this way the exit status too, after their
    // argument, which an exit taken over ends with.
    __cxxabiv1::__cxa_atexit(reinterpret_cast<void (*)(void*)>(data + page + kExitCodeOffset), flag,
                             data);
}

void EndProcessExitWatch() {
    // Runs the handler (it raises the flag: nothing asks after this) and frees its entry.
    // The entries of this load's release steps below it are free already, so the next
    // load takes the same slots of the exit list again instead of new ones.
    std::uint8_t* flag = __atomic_load_n(&exitFlag, __ATOMIC_ACQUIRE);
    if (flag == nullptr || ProcessIsExiting()) return;
    __cxxabiv1::__cxa_finalize(flag - kExitFlagOffset);
}

namespace {

std::uint32_t* WaitStateWord() {
    std::uint8_t* flag = __atomic_load_n(&exitFlag, __ATOMIC_ACQUIRE);
    if (flag == nullptr) return nullptr;
    return reinterpret_cast<std::uint32_t*>(flag - kExitFlagOffset + kUnloadWaitOffset);
}

}  // namespace

void BeginUnloadWait() {
    if (std::uint32_t* state = WaitStateWord()) {
        __atomic_store_n(state, std::uint32_t{kUnloadWaiting}, __ATOMIC_SEQ_CST);
    }
}

bool EndUnloadWait() {
    std::uint32_t* state = WaitStateWord();
    if (state == nullptr) return true;
    // One exchange decides against the exit handler's: either the wait ended first (the
    // exit goes on as usual once dlclose is done), or the exit took over, and the process
    // is ending on the exiting thread.
    std::uint32_t expected = kUnloadWaiting;
    return __atomic_compare_exchange_n(state, &expected, std::uint32_t{kNoUnloadWait}, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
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
    // Already loaded as the module's own dependencies: RTLD_NOLOAD only marks them never to
    // be unloaded, and the reference taken here is never given back. The resampler too:
    // the OpenMP runtime it brings leaves a little behind at each load of its own.
    for (const char* library : {"libSDL2_mixer-2.0.so.0", "libSDL2-2.0.so.0", "libsoxr.so.0"}) {
        dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace kestrune::platform
