#pragma once
// Between DllMain and the system group of the seam: DllMain is compiled into the module
// only, while ProcessIsExiting serves every program that links the seam.

namespace kestrune::platform::windows {

// Called from DllMain at DLL_PROCESS_DETACH when the process is exiting.
void MarkProcessExiting();

}  // namespace kestrune::platform::windows
