#pragma once
// The song library's table: song key to loaded chunk, ordered by the keys' bytes taken as
// unsigned, a key that is a prefix of another coming first. One entry per key: the first
// chunk entered under a key keeps it.
//
// The table is filled on one thread and then published; until then Find sees nothing, so
// a track switch from a host thread never reads a table that is being changed. After
// publishing, nothing is added. Its storage is released by an explicit step at unload,
// never by a destructor behind the unload order's back, so the table is constant-
// initialisable and trivially destructible.

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

struct Mix_Chunk;

namespace kestrune::state {

// Keys compared byte by byte as unsigned bytes; a proper prefix orders first.
struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

using SongMap = std::map<std::string, Mix_Chunk*, KeyLess>;

// One entry: its key (`first`) and its chunk (`second`). Entries never move while the
// table lives, so a pointer to one stays valid.
using SongEntry = SongMap::value_type;

class SongTable {
public:
    constexpr SongTable() = default;
    SongTable(const SongTable&) = delete;
    SongTable& operator=(const SongTable&) = delete;

    // Adds `key` -> `chunk` when no entry has that key and the table is not published yet.
    // Returns whether the entry was added; the caller keeps a chunk that was not.
    bool TryAdd(std::string_view key, Mix_Chunk* chunk);

    // The entry whose key equals `key` byte for byte, or nullptr: a miss is an answer (the
    // cue has no song), not a failure, on the hooks' and the frame's path. Never adds an
    // entry. Sees nothing until the table is published.
    const SongEntry* Find(std::string_view key) const;

    // Makes the entries visible to Find; from then on the table is read-only.
    void Publish();

    std::size_t Size() const;

    // Entries in key order (the published or unpublished ones alike), for the release
    // step and for tests.
    template <typename Fn>
    void ForEach(Fn&& fn) const {
        if (entries_ == nullptr) return;
        for (const SongEntry& entry : *entries_) fn(entry);
    }

    // Drops every entry and its storage; the chunks are the caller's to free first.
    // Leaves an empty, unpublished table.
    void Release();

private:
    // Created by the first TryAdd; a plain pointer keeps the table trivially destructible.
    SongMap* entries_ = nullptr;
    std::atomic<bool> published_{false};
};

}  // namespace kestrune::state
