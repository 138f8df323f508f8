/*
 * Walks the main executable's image region by region and stores its readable stretches in the
 * caller's array, in address order. A failed module lookup gives zero ranges; a failed region
 * query ends the walk with those found so far.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "LoaderImage.h"

namespace loader {

int MainImageRanges(Range* out, int capacity) {
    MODULEINFO info{};
    if (K32GetModuleInformation(GetCurrentProcess(), GetModuleHandleW(nullptr), &info,
                                sizeof info) == 0) {
        return 0;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    const std::uintptr_t end = base + info.SizeOfImage;
    int count = 0;
    for (std::uintptr_t at = base; at < end && count < capacity;) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
        std::uintptr_t next =
            reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (next > end) next = end;
        const DWORD bad = PAGE_GUARD | PAGE_NOACCESS;
        if (region.State == MEM_COMMIT && (region.Protect & bad) == 0 && region.Protect != 0) {
            // A region starting where the last range ends extends it and takes no new slot, so a
            // search can match across a protection change.
            if (count > 0 && out[count - 1].end == at) {
                out[count - 1].end = next;
            } else {
                out[count++] = {at, next};
            }
        }
        at = next;
    }
    return count;
}

}  // namespace loader
