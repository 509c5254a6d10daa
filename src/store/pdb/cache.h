#pragma once
// The store's caches of folder listings and documents: a fixed table of slots with text
// keys, kept in least-recently-used order, evicting the least recently used entry when
// full.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

// The slots of every cache the store makes.
inline constexpr int DefaultCacheSize = 1000;

// The slot table and its links, without the cached values and without a lock: CacheT
// holds the values beside it and serialises every call.
//
// Invariants: each key of the map names a used slot bearing that key; every other slot is
// empty and either freed (its number is on the free stack) or never used; used and freed
// slots together are the slots 0 up to their count minus one. Following Down from Start
// visits every entry once, newest first, and ends at End; following Up from End visits
// them oldest first.
class CacheSlots {
public:
    struct Slot {
        int Down = -1;  // the next older entry; -1 at the oldest
        int Up = -1;    // the next newer entry; -1 at the newest
        std::string Key;
        bool Used = false;
    };

    explicit CacheSlots(int size);

    int Size() const { return static_cast<int>(slots_.size()); }
    int Count() const { return static_cast<int>(keys_.size()); }
    int Start() const { return start_; }
    int End() const { return end_; }
    const std::vector<Slot>& Slots() const { return slots_; }
    const std::vector<int>& Freed() const { return freed_; }  // the top is the last element
    // The slot of a key, without making it the newest.
    std::optional<int> Find(std::string_view key) const;

    // The slot of a key, made the newest; nothing when absent.
    std::optional<int> Touch(std::string_view key);
    // The slot for `key`, made the newest: its own slot when present, else a freed slot,
    // else the never-used slot next in line, else the slot of the least recently used
    // entry, whose key is dropped.
    int Place(std::string key);
    // Unlinks and frees the slot of a key; nothing when absent.
    std::optional<int> Drop(std::string_view key);
    // Drops every key that begins with `prefix`, byte for byte; the freed slots.
    std::vector<int> DropAllIn(std::string_view prefix);

    // The two inner steps, for slots in range; any other slot number fails with
    // "invalid index" and changes nothing. Up moves an entry to the front; Unlink takes an
    // entry out of the order and empties its slot, leaving the key map and free stack to
    // the caller.
    Error Up(int slot);
    Error Unlink(int slot);

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::vector<Slot> slots_;
    std::unordered_map<std::string, int, KeyHash, std::equal_to<>> keys_;
    std::vector<int> freed_;
    int start_ = -1;  // most recently used
    int end_ = -1;    // least recently used

    void up(int slot);
    void unlink(int slot);
};

// A cache of values of type T. Every public operation holds the cache's lock for its
// whole run; values go in and come out as copies, so no caller shares a value with the
// cache or with another caller.
template <class T>
class CacheT {
public:
    explicit CacheT(int size = DefaultCacheSize) : slots_(size), items_(static_cast<size_t>(slots_.Size())) {}

    // A copy of the item under `key`, which becomes the newest entry.
    std::optional<T> Get(std::string_view key) {
        std::lock_guard lock(mu_);
        auto slot = slots_.Touch(key);
        if (!slot) return std::nullopt;
        return items_[static_cast<size_t>(*slot)];
    }

    // Stores `item` under `key` as the newest entry; a full cache evicts its least recently
    // used entry. Always true.
    bool Put(std::string key, T item) {
        std::lock_guard lock(mu_);
        int slot = slots_.Place(std::move(key));
        items_[static_cast<size_t>(slot)] = std::move(item);
        return true;
    }

    // Whether the key was there.
    bool Remove(std::string_view key) {
        std::lock_guard lock(mu_);
        auto slot = slots_.Drop(key);
        if (!slot) return false;
        items_[static_cast<size_t>(*slot)].reset();
        return true;
    }

    // Drops every entry whose key begins with `prefix` (all of them for an empty prefix);
    // how many were dropped.
    int RemoveAllIn(std::string_view prefix) {
        std::lock_guard lock(mu_);
        auto freed = slots_.DropAllIn(prefix);
        for (int slot : freed) items_[static_cast<size_t>(slot)].reset();
        return static_cast<int>(freed.size());
    }

    // A copy of the slot table, for checks of its invariants.
    CacheSlots Slots() const {
        std::lock_guard lock(mu_);
        return slots_;
    }

private:
    // Taken last: the store takes its own lock before a cache's, and a cache takes no
    // other lock while it holds this one.
    mutable std::mutex mu_;
    CacheSlots slots_;
    std::vector<std::optional<T>> items_;
};

// What the document cache keeps of a document: its bytes as stored (sealed when its folder
// is sealed) and, once a read has decoded them, the document.
struct CacheDocItemT {
    std::string Raw;
    std::optional<Map> Doc;
};

using FileListCache = CacheT<std::vector<std::string>>;
using DocumentCache = CacheT<CacheDocItemT>;

}  // namespace velmora::pdb
