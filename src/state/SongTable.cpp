/*
 * Builds the map on first use and gates lookups on one flag: Publish's release store pairs with
 * Find's acquire load, so a reader that sees true also sees the finished map.
 */
#include "state/SongTable.h"

namespace kestrune::state {

bool KeyLess::operator()(std::string_view a, std::string_view b) const {
    // char_traits<char> compares as unsigned char, and a proper prefix orders first: the
    // standard comparison is the keys' order.
    return a < b;
}

bool SongTable::TryAdd(std::string_view key, Mix_Chunk* chunk) {
    if (chunk == nullptr || published_.load(std::memory_order_relaxed)) return false;
    if (entries_ == nullptr) entries_ = new SongMap;
    return entries_->emplace(std::string(key), chunk).second;
}

const SongEntry* SongTable::Find(std::string_view key) const {
    if (!published_.load(std::memory_order_acquire)) return nullptr;
    // KeyLess is transparent, so the view is looked up without building a std::string.
    const auto found = entries_->find(key);
    return found == entries_->end() ? nullptr : &*found;
}

void SongTable::Publish() {
    // A library without songs still gets a map, because Find dereferences entries_ once the flag
    // is set.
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

}  // namespace kestrune::state
