#pragma once
// The reference store: every node's reference list under one reader-writer lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "address_space/ui/direct_number.h"
#include "address_space/ui/namespace.h"
#include "address_space/ui/rw_mutex.h"

namespace velmora::reference_database_map {

class ReferenceDatabase final : public ui::ReferenceDatabase {
public:
    // `capacity`: the expected number of nodes.
    explicit ReferenceDatabase(size_t capacity);

    void AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) override;
    // Removes the node's own list; references of other nodes that point to it stay.
    void Delete(const ua::NodeId& id) override;
    ui::ReferenceList References(const ua::NodeId& id) const override;
    // Kept at hand per node: Browse asks it of every Object and Variable it lists.
    bool TypeDefinition(const ua::NodeId& id, ua::ExpandedNodeId& out) const override;
    // Moves on every append that holds a HasSubtype reference and on every Delete.
    std::optional<uint64_t> TypeHierarchyVersion() const override {
        return hierarchyVersion_.load(std::memory_order_acquire);
    }

private:
    // Not noexcept on purpose: libstdc++ then keeps each key's hash in its map entry, so a
    // lookup compares hashes before texts and never rehashes its neighbours' keys.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // A list only grows at its end. Appends that fit the reserved room construct the new
    // entries in place, behind every snapshot's view; a list that is full moves to a
    // larger block, and snapshots keep the old block alive. Snapshots are therefore
    // O(1) and appends amortised O(1).
    using List = std::shared_ptr<std::vector<tns::ReferenceNode>>;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // A node's list and the position in it of its first forward "i=40" reference (kNone
    // while it has none). Entries are only appended and a list is only removed whole, so
    // the position, once found, stays right until the entry goes.
    struct Entry {
        List Refs;
        size_t TypeDefinition = kNone;
    };

    // The node's entry, or nullptr (under mu_).
    const Entry* Find(std::string_view id) const;

    // Lock order: a leaf lock; nothing is called while it is held.
    mutable ui::RwMutex mu_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> references_;
    // Index: the number of a directly indexed id (ui::DirectNumber); each entry points into references_
    // (whose entries never move) or is null. Every directly indexed node is here.
    std::vector<Entry*> direct_;
    // Moved under mu_ (exclusive), after the change it announces.
    std::atomic<uint64_t> hierarchyVersion_{0};
};

// A new, empty store with room for `capacity` nodes.
std::shared_ptr<ReferenceDatabase> New(size_t capacity);

}  // namespace velmora::reference_database_map
