/*
 * Stands in for the host process with file-level state that tests fill and the platform functions
 * at the end read. An image query returns the stored image, an export lookup searches the stored
 * list, and both count their calls. LoaderExport gives the address of a function that hands out a
 * table whose entries record their arguments. ResetHostProcess has to run before that table is
 * used, because only it fills the entries in.
 */
#include "support/FakeHostProcess.h"

#include <cstring>
#include <map>
#include <vector>

#include "host/HostAbi.h"

namespace kestrune::fake {

namespace {

struct ExportEntry {
    std::string moduleName;
    std::string exportName;
    void* address;
};

platform::MainModuleImage fakeImage;
int imageQueries = 0;
std::vector<ExportEntry>& Exports() {
    static std::vector<ExportEntry> exports;
    return exports;
}
std::map<std::string, int>& Lookups() {
    static std::map<std::string, int> lookups;
    return lookups;
}
FakeLoader fakeLoader;

KESTRUNE_HOST_ABI std::uint64_t LoaderScan(const std::uint8_t* pattern, const char* mask) {
    fakeLoader.calls += 'S';
    fakeLoader.lastPattern = pattern;
    fakeLoader.lastMask = mask;
    return fakeLoader.scanAnswer;
}

KESTRUNE_HOST_ABI void LoaderPrepare(std::uint64_t first, std::uint64_t second) {
    fakeLoader.calls += 'P';
    fakeLoader.lastPrepareFirst = first;
    fakeLoader.lastPrepareSecond = second;
}

// 8-byte entries; the ones the module must not use are null.
void* loaderTable[12] = {};

KESTRUNE_HOST_ABI const void* LoaderGetApiPointer() {
    fakeLoader.calls += 'G';
    return fakeLoader.offersTable ? static_cast<const void*>(loaderTable) : nullptr;
}

}  // namespace

void ResetHostProcess() {
    fakeImage = {};
    imageQueries = 0;
    Exports().clear();
    Lookups().clear();
    fakeLoader = {};
    // With 8-byte entries, index 1 lies at byte offset 8 and index 11 at byte offset 88.
    loaderTable[1] = reinterpret_cast<void*>(&LoaderScan);
    loaderTable[11] = reinterpret_cast<void*>(&LoaderPrepare);
}

void SetMainModuleImage(const platform::MainModuleImage& image) {
    fakeImage = image;
}

void SetMainModuleImage(const void* base, std::size_t size) {
    platform::MainModuleImage image;
    image.base = reinterpret_cast<std::uintptr_t>(base);
    image.size = static_cast<std::uint32_t>(size);
    image.segmentCount = 1;
    // The segment's end is base plus size, one past the last byte: base 0x1000 with size 0x200
    // gives 0x1000 to 0x1200.
    image.segments[0] = {image.base, image.base + size};
    fakeImage = image;
}

int MainModuleQueries() {
    return imageQueries;
}

void AddModuleExport(const char* moduleName, const char* exportName, void* address) {
    Exports().push_back({moduleName, exportName, address});
}

int ExportLookups(const char* moduleName) {
    // Unlike operator[], find adds no entry for a module nobody asked for.
    const auto it = Lookups().find(moduleName);
    return it == Lookups().end() ? 0 : it->second;
}

FakeLoader& Loader() {
    return fakeLoader;
}

void* LoaderExport() {
    return reinterpret_cast<void*>(&LoaderGetApiPointer);
}

// The memory itself is the system's (FakeMemoryPosix.cpp, FakeMemoryWindows.cpp).
std::uint8_t* GuardedPages::Page(std::size_t index) const {
    // The added 1 skips the leading guard page: with 4096-byte pages, Page(0) is start_ + 4096.
    return start_ + (index + 1) * pageSize_;
}

// Takes an absolute address, not an offset into the mapping, and does not check Mapped().
std::uint8_t* FixedMapping::At(std::uint64_t address) const {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

}  // namespace kestrune::fake

namespace kestrune::platform {

Expected<MainModuleImage> QueryMainModuleImage() {
    ++fake::imageQueries;
    // No image set: the system's answer when it tells nothing.
    if (fake::fakeImage.size == 0) return Unexpected(Error{"no image set", "the main program"});
    return fake::fakeImage;
}

void* FindLoadedModuleExport(const char* moduleName, const char* exportName) {
    // Counted before the search, so lookups that find nothing count too.
    ++fake::Lookups()[moduleName];
    for (const fake::ExportEntry& entry : fake::Exports()) {
        // Names compare by content, and the entry added first wins when a pair is listed twice.
        if (entry.moduleName == moduleName && entry.exportName == exportName) return entry.address;
    }
    return nullptr;
}

}  // namespace kestrune::platform
