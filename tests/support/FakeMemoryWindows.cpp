// The fake host process's memory on Windows: guarded pages and fixed mappings with
// VirtualAlloc.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "support/FakeHostProcess.h"

namespace kestrune::fake {

namespace {
std::size_t SystemPageSize() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}
}  // namespace

GuardedPages::GuardedPages(std::size_t pages) : pages_(pages), pageSize_(SystemPageSize()) {
    const std::size_t total = (pages + 2) * pageSize_;
    void* mapping = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (mapping == nullptr) return;
    start_ = static_cast<std::uint8_t*>(mapping);
    DWORD old = 0;
    VirtualProtect(start_ + pageSize_, pages * pageSize_, PAGE_READWRITE, &old);
}

GuardedPages::~GuardedPages() {
    if (start_ != nullptr) VirtualFree(start_, 0, MEM_RELEASE);
}

void GuardedPages::RemoveAccess(std::size_t index) {
    DWORD old = 0;
    VirtualProtect(Page(index), pageSize_, PAGE_NOACCESS, &old);
}

FixedMapping::FixedMapping(std::uint64_t address, std::size_t size)
    : address_(address), size_(size) {
    // VirtualAlloc never replaces what is there: at an address in use it fails. A
    // reservation starts on the allocation granularity, so an unaligned address may be
    // served from below it; that does not count.
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    void* mapping = VirtualAlloc(wanted, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (mapping == nullptr) return;
    if (mapping != wanted) {
        VirtualFree(mapping, 0, MEM_RELEASE);
        return;
    }
    mapped_ = true;
}

FixedMapping::~FixedMapping() {
    if (mapped_)
        VirtualFree(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address_)), 0, MEM_RELEASE);
}

}  // namespace kestrune::fake
