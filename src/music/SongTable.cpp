/*
 * Collects songs through TryAdd, then Publish freezes the map and opens it to Find, which answers
 * nothing before that or after Release.
 */
#include "music/SongTable.h"

#include <algorithm>
#include <cstring>

namespace kestrune::music {

bool KeyLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t common = std::min(a.size(), b.size());
    // memcmp compares as unsigned char, which is the order the keys need.
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (order != 0) return order < 0;
    // Keys equal over the common length sort shorter first: "ab" before "abc".
    return a.size() < b.size();
}

bool SongTable::TryAdd(std::string_view key, Mix_Chunk* chunk) {
    if (chunk == nullptr || published_.load(std::memory_order_relaxed)) return false;
    if (entries_ == nullptr) entries_ = new SongMap;
    // A duplicate key keeps its first chunk and returns false.
    return entries_->emplace(std::string(key), chunk).second;
}

const SongEntry* SongTable::Find(std::string_view key) const {
    // Pairs with the release store in Publish, so a reader that sees the flag also sees the
    // finished map.
    if (!published_.load(std::memory_order_acquire)) return nullptr;
    const auto found = entries_->find(key);
    return found == entries_->end() ? nullptr : &*found;
}

void SongTable::Publish() {
    // Find dereferences the map once the flag is set, so even an empty table needs one.
    if (entries_ == nullptr) entries_ = new SongMap;
    published_.store(true, std::memory_order_release);
}

std::size_t SongTable::Size() const {
    return entries_ == nullptr ? 0 : entries_->size();
}

void SongTable::Release() {
    published_.store(false, std::memory_order_release);
    delete entries_;
    entries_ = nullptr;
}

}  // namespace kestrune::music
