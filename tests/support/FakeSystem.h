#pragma once
// The system group of the platform seam, faked for a test that watches what the module
// asks of the system and when: a listing hands over the names the test set, the calling
// thread's handle is a token (the hooking kit only records it), and a watch the test sets
// hears of each of these calls as it comes. A program links it in place of the system's
// own group; the code memory stays the system's.

#include <mutex>
#include <string>
#include <vector>

#include "platform/System.h"

namespace kestrune::fake {

// What every listing hands over, whatever the folder: these names in this order, then
// this outcome.
void SetListing(std::vector<std::string> names, platform::ListingResult result);

// Hears "CurrentThreadHandle" and "ListDirectory <folder>" as each call begins.
using SystemCallWatch = void (*)(const std::string& call);
void WatchSystemCalls(SystemCallWatch watch);

// An empty folder that lists completely, and no watch.
void ResetSystem();

// The lock LockStandardOutput takes here.
std::recursive_mutex& StandardOutputLock();

}  // namespace kestrune::fake
