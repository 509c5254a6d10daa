#pragma once
// The node store's interfaces: attribute values and references of every node of every
// namespace index, keyed by the node id's canonical text exactly as given (no
// normalisation: "ns=0;i=85" and "i=85" are two keys).
//
// Nothing here fails. An absent node or attribute reads as the empty value, an absent
// reference list as an empty one, and writes create what they need.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "messages/enums/attribute_id.h"
#include "messages/tns/browse.h"
#include "types/ua/data_value.h"
#include "types/ua/node_id.h"
#include "types/ua/variant.h"

namespace velmora::ui {

using attribute_id::AttributeId;

// A data value as the store keeps it: the header fields by value, the Variant shared.
// The Variant is never changed once stored; a writer that changes a value stores a new
// one, so every reader may keep the pointer as long as it likes without a lock.
struct SharedDataValue {
    data_value_encoding_mask::EncodingMask EncodingMask;
    std::shared_ptr<const ua::Variant> Value;  // null: no Variant
    status_code::StatusCode Status;
    opc::DateTime SourceTimestamp = opc::ZeroDate;
    uint16_t SourcePicoseconds = 0;
    opc::DateTime ServerTimestamp = opc::ZeroDate;
    uint16_t ServerPicoseconds = 0;

    // The Variant, or nullptr when there is none.
    const ua::Variant* Variant() const { return Value.get(); }

    // A codec value; copies the Variant.
    ua::DataValue ToDataValue() const;
    // The same value for the codec, pointing at the shared Variant instead of copying it;
    // valid while this value lives.
    ua::DataValueParts Parts() const {
        return {EncodingMask, Value.get(), Status, SourceTimestamp, SourcePicoseconds, ServerTimestamp, ServerPicoseconds};
    }
    // Takes the data value's Variant over without copying it.
    static SharedDataValue FromDataValue(ua::DataValue dv);
};

// A snapshot of one node's reference list: the references as they were when it was
// taken. Later appends to the node never show in it, and it stays valid without a lock.
class ReferenceList {
public:
    ReferenceList() = default;
    ReferenceList(std::shared_ptr<const void> owner, std::span<const tns::ReferenceNode> refs)
        : owner_(std::move(owner)), refs_(refs) {}

    const tns::ReferenceNode* begin() const { return refs_.data(); }
    const tns::ReferenceNode* end() const { return refs_.data() + refs_.size(); }
    size_t size() const { return refs_.size(); }
    bool empty() const { return refs_.empty(); }
    const tns::ReferenceNode& operator[](size_t i) const { return refs_[i]; }
    std::span<const tns::ReferenceNode> Span() const { return refs_; }

private:
    std::shared_ptr<const void> owner_;  // keeps the storage of refs_ alive
    std::span<const tns::ReferenceNode> refs_;
};

// One reference, built in one expression.
tns::ReferenceNode NewReference(ua::NodeId referenceTypeId, bool isInverse, ua::ExpandedNodeId targetId);

// What a read of one attribute needs of its node: the node's class (0 when it does not
// exist), its AccessLevel (0 when absent), and the attribute as Attribute gives it.
struct NodeAttribute {
    int32_t NodeClass = 0;
    uint8_t AccessLevel = 0;
    SharedDataValue Value;
};

// A node found once by a reader that reads it again and again (a monitored item samples
// its node every interval), so that its reads need not look the node up by its text. It
// stands for the node while the store that found it has removed no node: a store takes a
// number no store had before when it is made and whenever it removes a node, and a slot
// of another number is found again by the node's text. Filled only by the store.
struct NodeSlot {
    const void* Node = nullptr;  // the store's record of the node; null: not found
    uint64_t Epoch = 0;          // 0: never found
};

class AttributeProvider {
public:
    virtual ~AttributeProvider() = default;
    // The stored value (sharing its Variant), or the empty value: mask 0, no Variant,
    // status Good, both time-stamps at the zero date, both picoseconds 0.
    virtual SharedDataValue Attribute(const ua::NodeId& id, AttributeId attr) const = 0;
    virtual void Delete(const ua::NodeId& id) = 0;
    // Replaces the attribute's value whole.
    virtual void SetAttribute(const ua::NodeId& id, AttributeId attr, SharedDataValue dv) = 0;

    // The node's class and AccessLevel with one attribute. A store that finds a node once
    // for all three overrides this; the default asks Attribute three times.
    virtual NodeAttribute ReadNodeAttribute(const ua::NodeId& id, AttributeId attr) const;
    // ReadNodeAttribute through the caller's slot for the node `id`, which it fills or
    // renews when it does not stand for the node (a node not found is looked for by its
    // text on every read, since it may be added). The default reads by `id` alone.
    virtual NodeAttribute ReadSlotAttribute(NodeSlot& slot, const ua::NodeId& id, AttributeId attr) const {
        (void)slot;
        return ReadNodeAttribute(id, attr);
    }
    // The node's class (0 when it does not exist) with several of its attributes, out[i]
    // for attrs[i] (the shorter of the two spans counts), so that one lookup serves a
    // caller that needs them all. The default asks ReadNodeAttribute and then Attribute.
    // Pass empty values in `out`: a store may overwrite them while it holds its lock.
    virtual int32_t ReadNodeAttributes(const ua::NodeId& id, std::span<const AttributeId> attrs,
                                       std::span<SharedDataValue> out) const {
        const size_t n = std::min(attrs.size(), out.size());
        if (n == 0) return ReadNodeAttribute(id, AttributeId::NodeClass).NodeClass;
        NodeAttribute first = ReadNodeAttribute(id, attrs[0]);
        out[0] = std::move(first.Value);
        for (size_t i = 1; i < n; ++i) out[i] = Attribute(id, attrs[i]);
        return first.NodeClass;
    }
    // Replaces only the attribute's Variant and sets the Value bit of its mask, keeping its
    // status and time-stamps. The default reads and stores in two steps; a store that can
    // do it in one overrides it.
    virtual void SetAttributeValue(const ua::NodeId& id, AttributeId attr, std::shared_ptr<const ua::Variant> v);
};

class ReferenceDatabase {
public:
    virtual ~ReferenceDatabase() = default;
    // Appends in order, keeping duplicates; creates the node's (possibly empty) list.
    virtual void AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) = 0;
    virtual void Delete(const ua::NodeId& id) = 0;
    virtual ReferenceList References(const ua::NodeId& id) const = 0;
    // The target of the node's first stored forward reference whose type is exactly
    // "i=40" (HasTypeDefinition), copied into `out`; false, with `out` untouched, when the
    // node has none. A store that keeps this at hand overrides it; the default scans.
    virtual bool TypeDefinition(const ua::NodeId& id, ua::ExpandedNodeId& out) const {
        for (const auto& r : References(id)) {
            if (!r.IsInverse && r.ReferenceTypeId.Text == "i=40") {
                out = r.TargetId;
                return true;
            }
        }
        return false;
    }
    // A number that moves whenever a node's supertype may have changed (a HasSubtype
    // reference appended, a list removed), so answers drawn from the type hierarchy can be
    // kept until it moves. A store that does not keep one gives nothing, and its answers
    // are worked out afresh every time.
    virtual std::optional<uint64_t> TypeHierarchyVersion() const { return std::nullopt; }
};

// Exactly the union of the two stores.
class Namespace : public AttributeProvider, public ReferenceDatabase {
public:
    // Both stores declare it; one override serves both.
    void Delete(const ua::NodeId& id) override = 0;
};

}  // namespace velmora::ui
