#pragma once
// Value level of the typed attribute setters: each turns one typed value into the
// Variant its attribute holds. Scalars carry exactly one value and no dimensions;
// arrays carry the array flag, their length and no dimensions.
#include <cstdint>
#include <span>

#include "messages/enums/node_class.h"
#include "messages/tns/nodes.h"
#include "types/ua/variant.h"

namespace velmora::node_attribute::set {

// The node's own id, as NodeId.
ua::Variant NodeId(const ua::NodeId& id);
// Stored as Int32 although the enumeration is unsigned.
ua::Variant NodeClass(node_class::NodeClass v);
ua::Variant BrowseName(const ua::QualifiedName& v);
ua::Variant DisplayName(const ua::LocalizedText& v);
ua::Variant Description(const ua::LocalizedText& v);
ua::Variant WriteMask(uint32_t v);
ua::Variant UserWriteMask(uint32_t v);
ua::Variant IsAbstract(bool v);
ua::Variant Symmetric(bool v);
ua::Variant InverseName(const ua::LocalizedText& v);
ua::Variant ContainsNoLoops(bool v);
ua::Variant EventNotifier(uint8_t v);
ua::Variant DataType(const ua::NodeId& v);
ua::Variant ValueRank(value_rank::ValueRank v);
// Array of UInt32, also when empty.
ua::Variant ArrayDimensions(std::span<const uint32_t> v);
ua::Variant AccessLevel(uint8_t v);
ua::Variant UserAccessLevel(uint8_t v);
ua::Variant MinimumSamplingInterval(double v);
ua::Variant Historizing(bool v);
ua::Variant Executable(bool v);
ua::Variant UserExecutable(bool v);
// Arrays of ExtensionObject, also when empty.
ua::Variant RolePermissions(std::span<const ua::ExtensionObject> v);
ua::Variant UserRolePermissions(std::span<const ua::ExtensionObject> v);
ua::Variant AccessRestrictions(uint16_t v);
ua::Variant AccessLevelEx(uint32_t v);

}  // namespace velmora::node_attribute::set
