// The module's two exports and its load sequence. Nothing else is exported: the version
// script (Linux) and the export list (Windows) hold exactly Init and OnFrame.
#include <cstdlib>

#include "host/HostHooks.h"
#include "host/SignatureTable.h"
#include "lifecycle/Lifecycle.h"
#include "platform/System.h"
#include "platform/User.h"

#if defined(_WIN32)
#define KESTRUNE_EXPORT extern "C" __declspec(dllexport)
#elif defined(__linux__)
#define KESTRUNE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#error "Kestrune exports are defined for Windows and Linux only"
#endif

namespace {

using namespace kestrune;

// The load sequence. These initialisers run in the order they are written, on the thread
// that loads the module, before the loader calls Init. The release steps are registered
// with atexit, which for a loaded module runs them when it is unloaded, last registered
// first: so the hooks go before the current song key, and that before the song table.
[[maybe_unused]] const bool worldSlotResolved = (host::ResolveWorldSlot(), true);
// First registered, so last at an unload, after every release step that asks whether the
// process exits.
[[maybe_unused]] const bool exitWatchEnds = (std::atexit(platform::EndProcessExitWatch), true);
[[maybe_unused]] const bool songsCreated = (lifecycle::CreateSongs(std::atexit), true);
[[maybe_unused]] const bool hookTargetsResolved =
    (host::ResolveHookTargets(), std::atexit(host::RemoveHooks), true);
// Last, so that at process exit it runs before every release step above and they know.
[[maybe_unused]] const bool exitWatched = (platform::WatchForProcessExit(), true);

lifecycle::FrameClock frameClock;

}  // namespace

KESTRUNE_EXPORT void Init() {
    lifecycle::RunInit();
}

KESTRUNE_EXPORT void OnFrame() {
    lifecycle::RunFrame(lifecycle::NextFrameTime(frameClock, platform::MonotonicSeconds()));
}
