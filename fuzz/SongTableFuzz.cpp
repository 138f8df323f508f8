// Song keys from random paths, and the song table under random keys, against a std::map
// that does by the book what the table must do: first key wins, byte order (as unsigned
// bytes, a proper prefix first), nothing visible before publishing, nothing added after.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "music/SongLibrary.h"
#include "state/SongTable.h"

namespace {

using kestrune::state::SongEntry;
using kestrune::state::SongTable;

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckKeyDerivation(std::string_view path) {
    const std::string_view fileName = kestrune::music::FileNameOfPath(path);
    const std::string_view key = kestrune::music::SongKeyFromFileName(path);

    // Both are views into the path: the file name its end, the key the file name's start.
    Check(Inside(fileName, path) && fileName.data() + fileName.size() == path.data() + path.size());
    Check(Inside(key, fileName) && key.data() == fileName.data());
    // The file name follows the last separator of either kind; the key stops at its first dot.
    Check(fileName.find_first_of("/\\") == std::string_view::npos);
    const std::size_t lastSeparator = path.find_last_of("/\\");
    Check(
        fileName.size() ==
        (lastSeparator == std::string_view::npos ? path.size() : path.size() - lastSeparator - 1));
    Check(key.find('.') == std::string_view::npos);
    Check(key.size() == fileName.size() || fileName[key.size()] == '.');
    // A key is its own key: deriving again changes nothing.
    Check(kestrune::music::SongKeyFromFileName(key) == key);
}

// Chunks are never touched by the table; a tag number stands in for one.
Mix_Chunk* Tag(std::uint32_t n) {
    return reinterpret_cast<Mix_Chunk*>(static_cast<std::uintptr_t>(0x1000 + 16 * n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    SongTable table;
    std::map<std::string, Mix_Chunk*> reference;  // std::string orders as unsigned bytes
    std::vector<std::string> keys;
    std::map<std::string, const SongEntry*> addresses;
    bool published = false;
    std::uint32_t tags = 0;

    while (input.remaining_bytes() > 0) {
        const int operation = input.ConsumeIntegralInRange(0, 5);
        // Keys often repeat, so first-wins and prefixes get exercised.
        std::string key = !keys.empty() && input.ConsumeBool()
                              ? keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]
                              : input.ConsumeRandomLengthString(64);
        if (input.ConsumeBool() && !key.empty()) key.resize(key.size() - 1);  // a prefix
        switch (operation) {
            case 0:
            case 1: {  // a path's key goes in, as LoadSong enters it
                CheckKeyDerivation(key);
                const std::string songKey(kestrune::music::SongKeyFromFileName(key));
                const bool added = table.TryAdd(songKey, Tag(++tags));
                const bool expected = !published && reference.count(songKey) == 0;
                Check(added == expected);
                if (added) reference.emplace(songKey, Tag(tags));
                keys.push_back(songKey);
                break;
            }
            case 2: {  // a raw key, the empty one and NULs included
                const bool added = table.TryAdd(key, Tag(++tags));
                Check(added == (!published && reference.count(key) == 0));
                if (added) reference.emplace(key, Tag(tags));
                keys.push_back(key);
                break;
            }
            case 3: {  // a lookup never adds, and sees nothing before publishing
                const SongEntry* found = table.Find(key);
                const auto expected = reference.find(key);
                if (!published || expected == reference.end()) {
                    Check(found == nullptr);
                } else {
                    Check(found != nullptr && found->first == key &&
                          found->second == expected->second);
                }
                Check(table.Size() == reference.size());
                break;
            }
            case 4:
                table.Publish();
                published = true;
                break;
            default:
                CheckKeyDerivation(key);
                break;
        }
        // Order, contents, and entries that never move.
        Check(table.Size() == reference.size());
        auto expected = reference.begin();
        table.ForEach([&](const SongEntry& entry) {
            Check(expected != reference.end());
            Check(entry.first == expected->first && entry.second == expected->second);
            const auto [at, isNew] = addresses.emplace(entry.first, &entry);
            Check(isNew || at->second == &entry);
            ++expected;
        });
        Check(expected == reference.end());
    }
    table.Release();
    Check(table.Size() == 0 && table.Find("") == nullptr);
    return 0;
}
