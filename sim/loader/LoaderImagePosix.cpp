/*
 * Lists the main executable's readable load segments from its program headers, as the dynamic
 * linker reports them.
 */
#include <link.h>

#include "LoaderImage.h"

namespace loader {
namespace {

struct Collect {
    Range* out;
    int capacity;
    int count;
};

int CollectMain(dl_phdr_info* info, std::size_t, void* context) {
    auto* c = static_cast<Collect*>(context);
    for (int i = 0; i < info->dlpi_phnum && c->count < c->capacity; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
        // Header addresses are relative to the load bias: bias 0x400000 and p_vaddr 0x1000 give
        // 0x401000. p_memsz also covers zero-filled data that p_filesz leaves out.
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        c->out[c->count++] = {begin, begin + ph.p_memsz};
    }
    return 1;  // the executable comes first; nothing else is searched
}

}  // namespace

int MainImageRanges(Range* out, int capacity) {
    Collect c{out, capacity, 0};
    dl_iterate_phdr(&CollectMain, &c);
    return c.count;
}

}  // namespace loader
