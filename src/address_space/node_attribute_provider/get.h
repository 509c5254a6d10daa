#pragma once
// Typed attribute getters over any attribute provider: the attribute read through the
// provider, converted by the value-level getter (the type's zero when absent or of
// another type).
#include <cstdint>

#include "address_space/ui/namespace.h"
#include "messages/enums/node_class.h"
#include "messages/tns/nodes.h"

namespace velmora::node_attribute_provider::get {

using Provider = ui::AttributeProvider;

// 0 for a node that does not exist.
node_class::NodeClass NodeClass(const Provider& p, const ua::NodeId& id);
ua::QualifiedName BrowseName(const Provider& p, const ua::NodeId& id);
ua::LocalizedText DisplayName(const Provider& p, const ua::NodeId& id);
ua::NodeId DataType(const Provider& p, const ua::NodeId& id);
value_rank::ValueRank ValueRank(const Provider& p, const ua::NodeId& id);
uint8_t AccessLevel(const Provider& p, const ua::NodeId& id);
double MinimumSamplingInterval(const Provider& p, const ua::NodeId& id);
bool Historizing(const Provider& p, const ua::NodeId& id);

}  // namespace velmora::node_attribute_provider::get
