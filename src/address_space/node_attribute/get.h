#pragma once
// Value level of the typed attribute getters: the first value of a data value's
// Variant when it is of exactly the getter's built-in type, else the type's zero. The
// mask, the status and the array flag are not looked at, so an array gives its first
// element; a wider or narrower number gives the zero.
#include <cstdint>

#include "address_space/ui/namespace.h"
#include "messages/enums/node_class.h"
#include "messages/tns/nodes.h"

namespace velmora::node_attribute::get {

// From an Int32; 0 otherwise. The services take 0 for "no such node".
node_class::NodeClass NodeClass(const ui::SharedDataValue& dv);
ua::QualifiedName BrowseName(const ui::SharedDataValue& dv);
ua::LocalizedText DisplayName(const ui::SharedDataValue& dv);
// The empty text when absent.
ua::NodeId DataType(const ui::SharedDataValue& dv);
// 0 when absent, not -1.
value_rank::ValueRank ValueRank(const ui::SharedDataValue& dv);
uint8_t AccessLevel(const ui::SharedDataValue& dv);
double MinimumSamplingInterval(const ui::SharedDataValue& dv);
bool Historizing(const ui::SharedDataValue& dv);

}  // namespace velmora::node_attribute::get
