// The fake host process's memory on Linux: guarded pages and fixed mappings with mmap.
#include <sys/mman.h>
#include <unistd.h>

#include "support/FakeHostProcess.h"

namespace kestrune::fake {

GuardedPages::GuardedPages(std::size_t pages)
    : pages_(pages), pageSize_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    // The whole span starts inaccessible and only the middle is opened below, so the first and
    // last pages stay as guards. Three pages of 4096 bytes map 5 * 4096 = 20480 bytes.
    const std::size_t total = (pages + 2) * pageSize_;
    void* mapping = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // start_ stays null here, which tells the destructor that there is nothing to unmap.
    if (mapping == MAP_FAILED) return;
    start_ = static_cast<std::uint8_t*>(mapping);
    mprotect(start_ + pageSize_, pages * pageSize_, PROT_READ | PROT_WRITE);
}

GuardedPages::~GuardedPages() {
    if (start_ != nullptr) munmap(start_, (pages_ + 2) * pageSize_);
}

void GuardedPages::RemoveAccess(std::size_t index) {
    mprotect(Page(index), pageSize_, PROT_NONE);
}

FixedMapping::FixedMapping(std::uint64_t address, std::size_t size)
    : address_(address), size_(size) {
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    void* mapping = mmap(wanted, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping == MAP_FAILED) return;
    if (mapping != wanted) {  // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
        // This mapping is the object's own but in the wrong place, so it is given back and mapped_
        // stays false.
        munmap(mapping, size);
        return;
    }
    mapped_ = true;
}

FixedMapping::~FixedMapping() {
    // Without the check this could unmap memory that something else holds at the address.
    if (mapped_) munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address_)), size_);
}

}  // namespace kestrune::fake
