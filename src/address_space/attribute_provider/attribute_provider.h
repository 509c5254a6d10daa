#pragma once
// The attribute store: every node's attribute values under one reader-writer lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address_space/ui/namespace.h"
#include "address_space/ui/rw_mutex.h"

namespace velmora::attribute_provider {

class AttributeProvider final : public ui::AttributeProvider {
public:
    // `capacity`: the expected number of nodes.
    explicit AttributeProvider(size_t capacity);

    ui::SharedDataValue Attribute(const ua::NodeId& id, ui::AttributeId attr) const override;
    // Removes the node's attribute table.
    void Delete(const ua::NodeId& id) override;
    void SetAttribute(const ua::NodeId& id, ui::AttributeId attr, ui::SharedDataValue dv) override;
    // One lookup of the node serves its class, its AccessLevel and the attribute.
    ui::NodeAttribute ReadNodeAttribute(const ua::NodeId& id, ui::AttributeId attr) const override;
    // Through the node's table itself while no node was removed since the slot was filled.
    ui::NodeAttribute ReadSlotAttribute(ui::NodeSlot& slot, const ua::NodeId& id, ui::AttributeId attr) const override;
    // One lookup of the node, under one hold of the lock, for all of them.
    int32_t ReadNodeAttributes(const ua::NodeId& id, std::span<const ui::AttributeId> attrs,
                               std::span<ui::SharedDataValue> out) const override;
    // Read and store of the header in one exclusive section, so a concurrent writer of the
    // same attribute cannot slip in between.
    void SetAttributeValue(const ua::NodeId& id, ui::AttributeId attr, std::shared_ptr<const ua::Variant> v) override;

    // The reserved room of the node's own attribute entries (0 when the node has none),
    // so the sizing by node class, and the sizing to what a finished node keeps of its
    // own, can be seen.
    size_t TableCapacity(const ua::NodeId& id) const;

private:
    // Not noexcept on purpose: libstdc++ then keeps each key's hash in its map entry, so a
    // lookup compares hashes before texts and never rehashes its neighbours' keys.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static constexpr uint32_t Indexed = 27;
    // The header fields but the mask, kept apart from an attribute's entry: as a rule only
    // a node's Value has a status or time-stamps.
    struct Stamps {
        status_code::StatusCode Status;
        uint16_t SourcePicoseconds = 0;
        uint16_t ServerPicoseconds = 0;
        opc::DateTime SourceTimestamp = opc::ZeroDate;
        opc::DateTime ServerTimestamp = opc::ZeroDate;
    };
    // One attribute: its mask and Variant, and its Stamps once a write was not Good
    // without time-stamps (kept, and reused in place, from then on).
    struct Entry {
        ui::AttributeId Id;
        data_value_encoding_mask::EncodingMask Mask;
        std::unique_ptr<Stamps> Head;  // null: Good, both time-stamps the zero date
        std::shared_ptr<const ua::Variant> Value;
    };
    // The constant attributes of a finished node (see Compact), shared by every node
    // whose constant attributes are the same Variants: thousands of series variables
    // have one. Never changed once made; entries without Stamps, ids up to Indexed.
    struct Constants {
        std::array<uint8_t, Indexed + 1> Slot{};  // 1 + position in Values; 0: none
        std::vector<Entry> Values;
    };
    // One node's attributes: its own entries and the shared constant ones it was given
    // once finished; its own entry of an id stands before a constant one, so a write to
    // an attribute of the shared part makes the node an own entry and leaves every other
    // node as it was. The ids a node can have (1 to 27) are found through a direct index
    // kept beside the key, so a read touches one value and not a scan of them all; any
    // other id a writer hands in is kept too and found by a scan.
    class Table {
    public:
        explicit Table(size_t capacity) { values_.reserve(capacity); }
        // The value stored under `attr` into `out`; false (out untouched) when none is.
        bool Get(ui::AttributeId attr, ui::SharedDataValue& out) const;
        // The Variant stored under `attr`, or nullptr.
        const std::shared_ptr<const ua::Variant>* VariantOf(ui::AttributeId attr) const;
        // Stores the value under `attr`, replacing an earlier one, whose Variant it hands back.
        std::shared_ptr<const ua::Variant> Put(ui::AttributeId attr, ui::SharedDataValue dv);
        // Replaces only the Variant (setting the Value bit), or adds a value holding just
        // it; hands back the replaced Variant.
        std::shared_ptr<const ua::Variant> PutVariant(ui::AttributeId attr, std::shared_ptr<const ua::Variant> v);
        size_t Capacity() const { return values_.capacity(); }
        // The NodeClass and AccessLevel as a read sees them, kept beside the table so a
        // read need not visit their Variants.
        int32_t NodeClass() const { return nodeClass_; }
        uint8_t AccessLevel() const { return accessLevel_; }

    private:
        friend class AttributeProvider;  // Compact moves the entries
        const Entry* Find(ui::AttributeId attr) const;
        // The node's own entry of `attr`, or nullptr.
        const Entry* Own(ui::AttributeId attr) const;
        Entry& Add(ui::AttributeId attr);
        void Note(ui::AttributeId attr, const ua::Variant* v);
        // The header fields of `dv` into `e` (its Variant apart).
        static void StoreHeader(Entry& e, const ui::SharedDataValue& dv);

        std::array<uint8_t, Indexed + 1> slot_{};  // 1 + position in values_; 0: not indexed
        int32_t nodeClass_ = 0;
        uint8_t accessLevel_ = 0;
        std::vector<Entry> values_;
        std::shared_ptr<const Constants> constants_;  // null: not compacted
    };

    // Whether values of `attr` are alike across many nodes (DataType, ValueRank,
    // AccessLevel, ...), unlike NodeId, BrowseName, DisplayName, Description and Value.
    static bool IsConstantKind(ui::AttributeId attr);
    // Moves the finished node's constant attributes out of its own entries into the shared
    // Constants of nodes alike, and sizes its own entries to what it keeps. A store built
    // node by node finishes a node when the next one is made. Under the exclusive lock.
    void Compact(Table& t);

    // The one stored copy of a constant attribute's value: nodes that hold equal values
    // of such an attribute (the DataType, ValueRank, AccessLevel, ... that thousands of
    // variables have alike) share one Variant. A stored Variant is never changed, and a
    // write replaces a node's pointer alone, so a shared value stays the same for the
    // other nodes. Values of attributes that differ per node (NodeId, BrowseName,
    // DisplayName, Description, Value) are left as written. Called before the lock is
    // taken; `key` receives the lookup key (empty: not to be shared).
    static void ShareKey(ui::AttributeId attr, const ua::Variant* v, std::string& key);
    // The shared copy for `key` in place of `v` (the replaced one moved to `displaced`, to
    // be let go after the lock), kept from now on when there was none and the pool has
    // room. Under the exclusive lock.
    void Share(const std::string& key, std::shared_ptr<const ua::Variant>& v,
               std::shared_ptr<const ua::Variant>& displaced);
    // A node's Description that reads as its DisplayName (or the reverse) shares the
    // other's Variant. Under the exclusive lock.
    static void ShareWithin(const Table& t, ui::AttributeId attr, std::shared_ptr<const ua::Variant>& v,
                            std::shared_ptr<const ua::Variant>& displaced);

    // The table of the node, or nullptr.
    const Table* Find(std::string_view id) const;
    // The table of the node, made (sized for `attr` and `dv`) when the node has none.
    Table& FindOrAdd(const std::string& id, ui::AttributeId attr, const ui::SharedDataValue& dv);

    // Lock order: a leaf lock; nothing is called while it is held.
    mutable ui::RwMutex mu_;
    std::unordered_map<std::string, Table, Hash, std::equal_to<>> nodes_;
    // Index: the number of a directly indexed id (ui::DirectNumber); each entry points into nodes_ (whose
    // entries never move) or is null. Every directly indexed node of nodes_ is here.
    std::vector<Table*> direct_;
    // The shared values of constant attributes by their binary form (see Share); bounded,
    // so writes of ever new values cannot grow it without end.
    std::unordered_map<std::string, std::shared_ptr<const ua::Variant>> shared_;
    // The Constants made so far by a hash of their entries; bounded as shared_ is.
    std::unordered_map<size_t, std::vector<std::shared_ptr<const Constants>>> blocks_;
    size_t blockCount_ = 0;
    // The node made last, compacted when the next one is made (null: none to compact).
    Table* last_ = nullptr;
    // The number the slots of this store's tables carry: a table's address stays valid
    // until its node is removed (nodes_ never moves its entries), and every removal takes
    // a new number, so a slot of an older one is found again.
    uint64_t epoch_;
};

// A new, empty store with room for `capacity` nodes.
std::shared_ptr<AttributeProvider> New(size_t capacity);

// The initial size of a node's attribute table when its first written attribute is
// `attr` with value `dv`: the attribute count of its node class for a NodeClass write
// whose first value is an Int32, else 19 (also for an Int32 that names no class).
size_t InitialTableSize(ui::AttributeId attr, const ui::SharedDataValue& dv);

}  // namespace velmora::attribute_provider
