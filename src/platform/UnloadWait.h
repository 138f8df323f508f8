#pragma once
// An unload's unbounded wait for the threads inside a hook's work, told to the system room
// so that a process exit during it can end. On Linux dlclose holds the loader's lock while
// the module's release steps run, and exit() needs that lock after its handlers: exit on
// another thread during the wait would block for ever. The exit watch (see
// WatchForProcessExit) takes such an exit over: it ends the process at once, and the
// waiting unload, whatever becomes of its wait, never returns into dlclose, so the
// module's code stays mapped for a thread that may still run it. Windows ends every other
// thread before it detaches the module: there these do nothing.

namespace kestrune::platform {

// Before the wait: an exit from now on is taken over.
void BeginUnloadWait();

// After it: true when no exit came (the unload goes on), false when an exit took over:
// then the caller must never return into the unload (the process is ending).
bool EndUnloadWait();

}  // namespace kestrune::platform
