#pragma once
// The host-process group of the platform seam, faked: the main module's image is what the
// test says (plain memory of the test's own), and the loaded modules and their exports are
// a small list the test fills. A fake mod loader stands behind such an export: its
// CommonLoader_GetAPIPointer and its table's entries use the host's calling convention and
// count their calls.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/HostProcess.h"

namespace kestrune::fake {

// Back to no image (every query fails), no modules, a fresh fake loader.
void ResetHostProcess();

// The image the next queries report.
void SetMainModuleImage(const platform::MainModuleImage& image);
// One readable segment spanning the whole image.
void SetMainModuleImage(const void* base, std::size_t size);
// How many times QueryMainModuleImage ran.
int MainModuleQueries();

// `moduleName` counts as loaded and exports `exportName` at `address`.
void AddModuleExport(const char* moduleName, const char* exportName, void* address);
// How many times FindLoadedModuleExport asked for `moduleName`.
int ExportLookups(const char* moduleName);

// The fake mod loader. Its export hands out its table, or null when `offersTable` is
// false; the table's scan entry answers `scanAnswer` for every pattern.
struct FakeLoader {
    bool offersTable = true;
    std::uint64_t scanAnswer = 0;

    // What happened, in order: 'G' GetAPIPointer, 'P' preparatory entry, 'S' scan entry.
    std::string calls;
    std::uint64_t lastPrepareFirst = ~0ULL;
    std::uint64_t lastPrepareSecond = ~0ULL;
    const std::uint8_t* lastPattern = nullptr;
    const char* lastMask = nullptr;
};
FakeLoader& Loader();
// The loader's export, to hand to AddModuleExport.
void* LoaderExport();

// Memory for byte images with inaccessible pages around and inside it, so a scan that
// reads outside what it may read faults instead of passing by chance. Unmapped on
// destruction.
class GuardedPages {
public:
    // `pages` accessible pages, with an inaccessible page before and after them.
    explicit GuardedPages(std::size_t pages);
    ~GuardedPages();
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    std::uint8_t* Page(std::size_t index) const;
    std::size_t PageSize() const { return pageSize_; }
    // Makes page `index` inaccessible (a hole between segments).
    void RemoveAccess(std::size_t index);

private:
    std::uint8_t* start_ = nullptr;  // the leading guard page
    std::size_t pages_ = 0;
    std::size_t pageSize_ = 0;
};

// An anonymous read-write mapping at exactly `address`, or none when anything is already
// mapped there (the caller then skips). Unmapped on destruction.
class FixedMapping {
public:
    FixedMapping(std::uint64_t address, std::size_t size);
    ~FixedMapping();
    FixedMapping(const FixedMapping&) = delete;
    FixedMapping& operator=(const FixedMapping&) = delete;

    bool Mapped() const { return mapped_; }
    std::uint8_t* At(std::uint64_t address) const;

private:
    std::uint64_t address_ = 0;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace kestrune::fake
