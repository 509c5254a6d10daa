/*
 * Typed attribute access on top of a provider, with no state of its own. A setter turns its
 * argument into a Variant with the value-level setter of the same name and passes it to Attribute,
 * the one place here that writes to the provider. A getter reads the attribute from the provider
 * and hands the result to the value-level getter. The aliases `value` and `A` are declared in both
 * halves, and `value` means the setters in one and the getters in the other. The attribute id and
 * the conversion in a line must name the same attribute, as nothing checks that they match.
 */
#include "address_space/node_attribute/get.h"
#include "address_space/node_attribute/set.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"

namespace velmora::node_attribute_provider {

namespace set {

namespace value = node_attribute::set;
using A = ui::AttributeId;

// Takes the Variant by value and moves it into a shared, const one, so a setter's temporary is not
// copied on the way. The type of `v` is not compared with what `attr` expects.
void Attribute(Provider& p, const ua::NodeId& id, ui::AttributeId attr, ua::Variant v) {
    p.SetAttributeValue(id, attr, std::make_shared<const ua::Variant>(std::move(v)));
}

// Four separate writes with nothing joining them: a concurrent reader can find the class already
// set and the names still missing. Keep NodeClass first when adding attributes here.
void BaseMandatory(Provider& p, const ua::NodeId& id, node_class::NodeClass cls, const ua::QualifiedName& browseName,
                   const ua::LocalizedText& displayName) {
    NodeClass(p, id, cls);
    NodeId(p, id);
    BrowseName(p, id, browseName);
    DisplayName(p, id, displayName);
}

// `id` serves twice, as the node to write to and as the value written.
void NodeId(Provider& p, const ua::NodeId& id) { Attribute(p, id, A::NodeId, value::NodeId(id)); }
void NodeClass(Provider& p, const ua::NodeId& id, node_class::NodeClass v) { Attribute(p, id, A::NodeClass, value::NodeClass(v)); }
void BrowseName(Provider& p, const ua::NodeId& id, const ua::QualifiedName& v) { Attribute(p, id, A::BrowseName, value::BrowseName(v)); }
void DisplayName(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v) { Attribute(p, id, A::DisplayName, value::DisplayName(v)); }
void Description(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v) { Attribute(p, id, A::Description, value::Description(v)); }
// Writes this attribute alone; UserWriteMask is neither derived from it nor limited by it, so a
// caller that wants both sets both.
void WriteMask(Provider& p, const ua::NodeId& id, uint32_t v) { Attribute(p, id, A::WriteMask, value::WriteMask(v)); }
void UserWriteMask(Provider& p, const ua::NodeId& id, uint32_t v) { Attribute(p, id, A::UserWriteMask, value::UserWriteMask(v)); }
void IsAbstract(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::IsAbstract, value::IsAbstract(v)); }
void Symmetric(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::Symmetric, value::Symmetric(v)); }
void InverseName(Provider& p, const ua::NodeId& id, const ua::LocalizedText& v) { Attribute(p, id, A::InverseName, value::InverseName(v)); }
void ContainsNoLoops(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::ContainsNoLoops, value::ContainsNoLoops(v)); }
void EventNotifier(Provider& p, const ua::NodeId& id, uint8_t v) { Attribute(p, id, A::EventNotifier, value::EventNotifier(v)); }
// Both ids have the same type, so swapping them compiles: `id` is the node written to, `v` the
// data type it refers to.
void DataType(Provider& p, const ua::NodeId& id, const ua::NodeId& v) { Attribute(p, id, A::DataType, value::DataType(v)); }
void ValueRank(Provider& p, const ua::NodeId& id, value_rank::ValueRank v) { Attribute(p, id, A::ValueRank, value::ValueRank(v)); }
// The dimensions are copied before the write, so the span may refer to a temporary buffer.
// Dimensions {2, 3} are stored as an array of two UInt32; their number is not compared with the
// node's ValueRank.
void ArrayDimensions(Provider& p, const ua::NodeId& id, std::span<const uint32_t> v) {
    Attribute(p, id, A::ArrayDimensions, value::ArrayDimensions(v));
}
void AccessLevel(Provider& p, const ua::NodeId& id, uint8_t v) { Attribute(p, id, A::AccessLevel, value::AccessLevel(v)); }
void UserAccessLevel(Provider& p, const ua::NodeId& id, uint8_t v) { Attribute(p, id, A::UserAccessLevel, value::UserAccessLevel(v)); }
// No range check at this level: a negative interval or a NaN is passed on as given.
void MinimumSamplingInterval(Provider& p, const ua::NodeId& id, double v) {
    Attribute(p, id, A::MinimumSamplingInterval, value::MinimumSamplingInterval(v));
}
void Historizing(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::Historizing, value::Historizing(v)); }
void Executable(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::Executable, value::Executable(v)); }
void UserExecutable(Provider& p, const ua::NodeId& id, bool v) { Attribute(p, id, A::UserExecutable, value::UserExecutable(v)); }
// Replaces the whole list rather than adding to it. An empty span stores an empty array and does
// not remove the attribute.
void RolePermissions(Provider& p, const ua::NodeId& id, std::span<const ua::ExtensionObject> v) {
    Attribute(p, id, A::RolePermissions, value::RolePermissions(v));
}
void UserRolePermissions(Provider& p, const ua::NodeId& id, std::span<const ua::ExtensionObject> v) {
    Attribute(p, id, A::UserRolePermissions, value::UserRolePermissions(v));
}
void AccessRestrictions(Provider& p, const ua::NodeId& id, uint16_t v) {
    Attribute(p, id, A::AccessRestrictions, value::AccessRestrictions(v));
}
// Separate from AccessLevel: the getter below reads the 8-bit attribute, so a value written only
// here does not show up there.
void AccessLevelEx(Provider& p, const ua::NodeId& id, uint32_t v) { Attribute(p, id, A::AccessLevelEx, value::AccessLevelEx(v)); }

}  // namespace set

namespace get {

namespace value = node_attribute::get;
using A = ui::AttributeId;

// The provider's answer lives until the conversion has returned its copy, so the caller holds
// nothing that points into the provider.
node_class::NodeClass NodeClass(const Provider& p, const ua::NodeId& id) { return value::NodeClass(p.Attribute(id, A::NodeClass)); }
ua::QualifiedName BrowseName(const Provider& p, const ua::NodeId& id) { return value::BrowseName(p.Attribute(id, A::BrowseName)); }
ua::LocalizedText DisplayName(const Provider& p, const ua::NodeId& id) { return value::DisplayName(p.Attribute(id, A::DisplayName)); }
ua::NodeId DataType(const Provider& p, const ua::NodeId& id) { return value::DataType(p.Attribute(id, A::DataType)); }
// 0 may be a stored rank or a missing attribute; a caller that must know which has to look at the
// provider's data value itself.
value_rank::ValueRank ValueRank(const Provider& p, const ua::NodeId& id) { return value::ValueRank(p.Attribute(id, A::ValueRank)); }
// Needs a stored uint8_t: a level of 3 held as a UInt32 reads as 0 here.
uint8_t AccessLevel(const Provider& p, const ua::NodeId& id) { return value::AccessLevel(p.Attribute(id, A::AccessLevel)); }
double MinimumSamplingInterval(const Provider& p, const ua::NodeId& id) {
    return value::MinimumSamplingInterval(p.Attribute(id, A::MinimumSamplingInterval));
}
// false also covers a missing attribute and one that holds something other than a Boolean.
bool Historizing(const Provider& p, const ua::NodeId& id) { return value::Historizing(p.Attribute(id, A::Historizing)); }

}  // namespace get

}  // namespace velmora::node_attribute_provider
