#pragma once
// Remembered answers of the subtype walks. Browse asks whether a reference's type is a
// subtype of the requested one for every reference it lists, and each walk reads the
// store once per step; the hierarchy itself changes only when a HasSubtype reference is
// added (or a node's list removed) or the namespace table is replaced. An answer is
// therefore kept under a stamp: the reference store's hierarchy version and this cache's
// own epoch, which the address space moves when its table changes. A stamp that moves
// empties the cache, and an answer worked out under an older stamp is not kept.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "address_space/ui/rw_mutex.h"

namespace velmora::ui {

class SubtypeCache {
public:
    struct Stamp {
        uint64_t Hierarchy = 0;  // the reference store's TypeHierarchyVersion
        uint64_t Epoch = 0;      // moved by Invalidate
        bool operator==(const Stamp&) const = default;
    };

    // The stamp to look up and store under, given the store's version read before the walk.
    Stamp Now(uint64_t hierarchy) const { return {hierarchy, epoch_.load(std::memory_order_acquire)}; }
    // Forgets every answer: the namespace table was replaced.
    void Invalidate() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

    // The answer for (subtype, supertype, step limit) under `stamp`, if one is kept.
    std::optional<bool> Find(const Stamp& stamp, std::string_view subtype, std::string_view supertype,
                             uint16_t steps) const;
    void Store(const Stamp& stamp, std::string_view subtype, std::string_view supertype, uint16_t steps, bool answer);

    // The number of answers kept, for tests.
    size_t Size() const;

    // Type pairs come from requests, so a client naming ever new types must not grow the
    // cache without end: at this many answers it starts afresh.
    static constexpr size_t kMaxAnswers = 4096;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static std::string Key(std::string_view subtype, std::string_view supertype, uint16_t steps);

    std::atomic<uint64_t> epoch_{0};
    // Lock order: a leaf lock; nothing is called while it is held.
    mutable RwMutex mu_;
    Stamp stamp_;
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> answers_;
};

}  // namespace velmora::ui
