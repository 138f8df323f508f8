#pragma once
// Transitional: the seam is split into its groups (HostProcess.h, User.h, System.h,
// CodeMemory.h), and code includes the group it uses. This header only gathers them for the
// includers that are still being changed on another branch (the hooking kit and its tests,
// the console lines); it goes once they include their groups. Include no more from here.

#include "platform/CodeMemory.h"
#include "platform/HostProcess.h"
#include "platform/System.h"
#include "platform/User.h"
