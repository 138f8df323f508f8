// The module's entry point. The runtime's own entry (which calls this) runs the static
// initialisers before DLL_PROCESS_ATTACH reaches here and the static destructors, where
// the release steps run, after DLL_PROCESS_DETACH has returned from here. So this only
// records whether the detach is the process exiting: the release steps must then skip
// everything that can block, since the other threads are already gone and the loader
// lock is held.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/windows/WindowsProcessExit.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // lpReserved is null for FreeLibrary and non-null when the process terminates.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        kestrune::platform::windows::MarkProcessExiting();
    }
    return TRUE;
}
