#pragma once
// Typed attribute setters over any attribute provider (in practice the namespace). Each
// builds its attribute's Variant and stores it with Attribute below, which replaces only
// the Variant of what is stored.
#include <cstdint>
#include <span>

#include "address_space/ui/namespace.h"
#include "messages/enums/node_class.h"
#include "messages/tns/nodes.h"

namespace velmora::node_attribute_provider::set {

// Every attribute provider and every namespace serves.
using Provider = ui::AttributeProvider;

// The value-replacing write: reads the stored value, puts a copy of `v` in it, sets
// the value bit 0x01 and stores it; the other mask bits, the status and both
// time-stamps stay as they were (the zero date for an attribute not yet written). Two
// locked calls, with nothing held between them: of two concurrent writers of one
// attribute the later store stands.
void Attribute(Provider& p, const ua::NodeId& id, ui::AttributeId attr, ua::Variant v);

// NodeClass first, so that a new node's attribute table is sized by its class, then
// NodeId, BrowseName and DisplayName.
void BaseMandatory(Provider& p, const ua::NodeId& id, node_class::NodeClass cls, const ua::QualifiedName& browseName,
                   const ua::LocalizedText& displayName);

// Stores the node's own id as its NodeId attribute.
void NodeId(Provider& p, const ua::NodeId& id);
void NodeClass(Provider& p, const ua::NodeId& id, node_class::NodeClass v);
void BrowseName(Provider& p, const ua::NodeId& id, const ua::QualifiedName& v);
void DisplayName(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v);
void Description(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v);
void WriteMask(Provider& p, const ua::NodeId& id, uint32_t v);
void UserWriteMask(Provider& p, const ua::NodeId& id, uint32_t v);
void IsAbstract(Provider& p, const ua::NodeId& id, bool v);
void Symmetric(Provider& p, const ua::NodeId& id, bool v);
void InverseName(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v);
void ContainsNoLoops(Provider& p, const ua::NodeId& id, bool v);
void EventNotifier(Provider& p, const ua::NodeId& id, uint8_t v);
void DataType(Provider& p, const ua::NodeId& id, const ua::NodeId& v);
void ValueRank(Provider& p, const ua::NodeId& id, value_rank::ValueRank v);
void ArrayDimensions(Provider& p, const ua::NodeId& id, std::span<const uint32_t> v);
void AccessLevel(Provider& p, const ua::NodeId& id, uint8_t v);
void UserAccessLevel(Provider& p, const ua::NodeId& id, uint8_t v);
void MinimumSamplingInterval(Provider& p, const ua::NodeId& id, double v);
void Historizing(Provider& p, const ua::NodeId& id, bool v);
void Executable(Provider& p, const ua::NodeId& id, bool v);
void UserExecutable(Provider& p, const ua::NodeId& id, bool v);
void RolePermissions(Provider& p, const ua::NodeId& id, std::span<const ua::ExtensionObject> v);
void UserRolePermissions(Provider& p, const ua::NodeId& id, std::span<const ua::ExtensionObject> v);
void AccessRestrictions(Provider& p, const ua::NodeId& id, uint16_t v);
void AccessLevelEx(Provider& p, const ua::NodeId& id, uint32_t v);

}  // namespace velmora::node_attribute_provider::set
