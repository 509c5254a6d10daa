#pragma once
// The server's one namespace: an attribute store and a reference store side by side,
// each behind its interface so that any implementation may stand in either place.
#include <cstddef>
#include <memory>

#include "address_space/ui/namespace.h"

namespace velmora::node_provider_static {

class Namespace final : public ui::Namespace {
public:
    // Any store may be handed in; Init fills only the places left empty.
    std::shared_ptr<ui::AttributeProvider> AttributeProvider;
    std::shared_ptr<ui::ReferenceDatabase> ReferenceDatabase;

    // Creates the stores that are still missing, each with room for `capacity` nodes.
    // The nodeset loader calls it with the file's node count.
    void Init(size_t capacity);

    // Each operation goes unchanged to its store. The record has no lock of its own:
    // each store locks itself, and no operation holds both stores' locks.
    ui::SharedDataValue Attribute(const ua::NodeId& id, ui::AttributeId attr) const override {
        return AttributeProvider->Attribute(id, attr);
    }
    void SetAttribute(const ua::NodeId& id, ui::AttributeId attr, ui::SharedDataValue dv) override {
        AttributeProvider->SetAttribute(id, attr, std::move(dv));
    }
    ui::NodeAttribute ReadNodeAttribute(const ua::NodeId& id, ui::AttributeId attr) const override {
        return AttributeProvider->ReadNodeAttribute(id, attr);
    }
    int32_t ReadNodeAttributes(const ua::NodeId& id, std::span<const ui::AttributeId> attrs,
                               std::span<ui::SharedDataValue> out) const override {
        return AttributeProvider->ReadNodeAttributes(id, attrs, out);
    }
    ui::NodeAttribute ReadSlotAttribute(ui::NodeSlot& slot, const ua::NodeId& id, ui::AttributeId attr) const override {
        return AttributeProvider->ReadSlotAttribute(slot, id, attr);
    }
    void SetAttributeValue(const ua::NodeId& id, ui::AttributeId attr, std::shared_ptr<const ua::Variant> v) override {
        AttributeProvider->SetAttributeValue(id, attr, std::move(v));
    }
    ui::ReferenceList References(const ua::NodeId& id) const override { return ReferenceDatabase->References(id); }
    bool TypeDefinition(const ua::NodeId& id, ua::ExpandedNodeId& out) const override {
        return ReferenceDatabase->TypeDefinition(id, out);
    }
    void AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) override {
        ReferenceDatabase->AppendReferences(id, refs);
    }
    std::optional<uint64_t> TypeHierarchyVersion() const override { return ReferenceDatabase->TypeHierarchyVersion(); }
    // Removes the node's attributes, then its own reference list.
    void Delete(const ua::NodeId& id) override;
};

// A new, empty namespace whose two stores have room for `capacity` nodes.
std::shared_ptr<Namespace> New(size_t capacity);

}  // namespace velmora::node_provider_static
