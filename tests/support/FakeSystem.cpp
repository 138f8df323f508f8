/*
 * Answers the platform's system calls from one shared record of names, outcome and watch, which
 * tests set and ResetSystem puts back to its defaults. ListDirectory and CurrentThreadHandle tell
 * the watch first and then answer; the other platform functions give fixed answers, do nothing or
 * work the console lock.
 */
#include "support/FakeSystem.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/UnloadWait.h"

namespace kestrune::fake {

namespace {
struct FakeSystem {
    std::vector<std::string> names;
    platform::ListingResult result = platform::ListingResult::Complete;
    SystemCallWatch watch = nullptr;
};
FakeSystem fakeSystem;

void Tell(const std::string& call) {
    if (fakeSystem.watch != nullptr) fakeSystem.watch(call);
}
}  // namespace

void SetListing(std::vector<std::string> names, platform::ListingResult result) {
    fakeSystem.names = std::move(names);
    fakeSystem.result = result;
}

void WatchSystemCalls(SystemCallWatch watch) {
    fakeSystem.watch = watch;
}

std::recursive_mutex& StandardOutputLock() {
    // Recursive, so a thread that already holds it can lock it again without deadlock; each lock
    // needs its own unlock.
    static std::recursive_mutex lock;
    return lock;
}

void ResetSystem() {
    fakeSystem = {};
}

}  // namespace kestrune::fake

namespace kestrune::platform {

char PathSeparator() {
    return static_cast<char>(std::filesystem::path::preferred_separator);
}

ListingResult ListDirectory(const char* folder, DirectoryEntryFn onEntry, void* context) {
    fake::Tell(std::string("ListDirectory ") + folder);
    // The loop runs over a copy, so a callback that calls SetListing cannot invalidate it. The
    // watch has already run, so names it sets are the ones listed.
    const std::vector<std::string> names = fake::fakeSystem.names;
    for (const std::string& name : names) onEntry(context, name.c_str());
    return fake::fakeSystem.result;
}

void* CurrentThreadHandle() {
    fake::Tell("CurrentThreadHandle");
    static int token = 0;
    // The address of a static is non-null and the same for every calling thread.
    return &token;
}

bool ProcessIsExiting() {
    return false;
}

void WatchForProcessExit() {}
void EndProcessExitWatch() {}

// No exit watch here: an unload's wait always goes on to its end.
void BeginUnloadWait() {}
bool EndUnloadWait() {
    return true;
}

// One lock for the test program's console lines: what the real one gives, lines whole.
void LockStandardOutput() {
    fake::StandardOutputLock().lock();
}

void UnlockStandardOutput() {
    fake::StandardOutputLock().unlock();
}

bool AudioDeviceMayCloseAtUnload() {
    return true;
}

void PinAudioLibraries() {}

}  // namespace kestrune::platform
