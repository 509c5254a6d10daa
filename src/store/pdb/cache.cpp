/*
 * Keeps a fixed array of slots linked by slot number into a doubly linked list, with a hash map
 * from key to slot and a stack of freed slots. Lookups go through the map, and up then moves the
 * entry to the start_ end; eviction takes from end_. The numbers handed out index the values that
 * CacheT keeps beside the table, so an entry must stay in its slot while its key lives, and only
 * links change.
 */
#include "store/pdb/cache.h"

namespace velmora::pdb {

// A table needs one slot at least: a full table evicts from its end.
CacheSlots::CacheSlots(int size) : slots_(static_cast<size_t>(size > 0 ? size : 1)) {
    keys_.reserve(slots_.size());
    freed_.reserve(slots_.size());
}

std::optional<int> CacheSlots::Find(std::string_view key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> CacheSlots::Touch(std::string_view key) {
    auto slot = Find(key);
    if (slot) up(*slot);
    return slot;
}

int CacheSlots::Place(std::string key) {
    if (auto slot = Find(key)) {
        up(*slot);
        return *slot;
    }
    if (Count() < Size()) {
        // Count() names an unused slot only while none is freed: with slots 0 to 2 used it gives
        // 3, but after slot 1 is dropped it gives 2, which is still taken. So the freed stack goes
        // first.
        int slot = Count();  // with no freed slot, the never-used one next in line
        if (!freed_.empty()) {
            slot = freed_.back();
            freed_.pop_back();
        }
        Slot& s = slots_[static_cast<size_t>(slot)];
        s.Down = start_;
        s.Up = -1;
        s.Used = true;
        // The map copies the key before the slot takes it by move.
        keys_.emplace(key, slot);
        s.Key = std::move(key);
        if (start_ != -1) slots_[static_cast<size_t>(start_)].Up = slot;
        if (end_ == -1) end_ = slot;
        start_ = slot;
        return slot;
    }
    // Full: the least recently used entry gives up its slot, links and all.
    int slot = end_;
    Slot& s = slots_[static_cast<size_t>(slot)];
    // Needs the old key, so it must run before s.Key is overwritten.
    keys_.erase(s.Key);
    keys_.emplace(key, slot);
    s.Key = std::move(key);
    up(slot);
    return slot;
}

std::optional<int> CacheSlots::Drop(std::string_view key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    int slot = it->second;
    freed_.push_back(slot);
    unlink(slot);
    keys_.erase(it);
    return slot;
}

std::vector<int> CacheSlots::DropAllIn(std::string_view prefix) {
    // Matching keys are copied out first, since Drop erases from the map and would invalidate this
    // loop's iterator.
    std::vector<std::string> matching;
    for (const auto& [key, slot] : keys_)
        if (key.starts_with(prefix)) matching.push_back(key);
    std::vector<int> freed;
    freed.reserve(matching.size());
    for (const auto& key : matching) freed.push_back(*Drop(key));
    return freed;
}

Error CacheSlots::Up(int slot) {
    if (slot < 0 || slot >= Size()) return Error::Text("invalid index");
    up(slot);
    return {};
}

Error CacheSlots::Unlink(int slot) {
    if (slot < 0 || slot >= Size()) return Error::Text("invalid index");
    unlink(slot);
    return {};
}

// Closes the gap at the old place, then links in at the front. With the order 2, 1, 0 (newest
// first), up(0) makes 1 the end, puts 0 above 2 and gives 0, 2, 1. Past the early return a newer
// entry exists, so start_ cannot be -1.
void CacheSlots::up(int slot) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    if (s.Up == -1) return;  // already the newest (or an empty slot, which has no links)
    slots_[static_cast<size_t>(s.Up)].Down = s.Down;
    if (s.Down != -1) slots_[static_cast<size_t>(s.Down)].Up = s.Up;
    if (end_ == slot) end_ = s.Up;
    s.Up = -1;
    s.Down = start_;
    slots_[static_cast<size_t>(start_)].Up = slot;
    start_ = slot;
}

void CacheSlots::unlink(int slot) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    if (!s.Used) return;  // an empty slot is in no order
    if (s.Up != -1) slots_[static_cast<size_t>(s.Up)].Down = s.Down;
    if (s.Down != -1) slots_[static_cast<size_t>(s.Down)].Up = s.Up;
    if (start_ == slot) start_ = s.Down;
    if (end_ == slot) end_ = s.Up;
    // Comes last because the lines above read these links; clearing Used makes a second unlink do
    // nothing.
    s = Slot{};
}

}  // namespace velmora::pdb
