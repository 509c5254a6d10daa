#pragma once
// The node records: a whole node of the address space as one value, the form in which
// the nodeset loader and the node builders hand nodes to the node store.
//
// Plain data without codec or debug text. Each class record is a Node (the attributes
// every class shares) followed by the attributes of its class, so a class record can be
// passed wherever the common part is asked for.
#include <cstdint>

#include "messages/enums/node_class.h"
#include "messages/tns/browse.h"
#include "messages/tns/identity.h"
#include "types/opc/codec.h"
#include "types/ua/extension_object.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"
#include "types/ua/variant.h"

namespace velmora::value_rank {
// The value rank of a Variable or VariableType: -3 scalar or one dimension, -2 any,
// -1 scalar, 0 one or more dimensions, n > 0 exactly n dimensions.
using ValueRank = int32_t;
}  // namespace velmora::value_rank

namespace velmora::tns {

struct Node {
    ua::NodeId NodeId;
    node_class::NodeClass NodeClass = node_class::NodeClass::Unspecified;
    ua::QualifiedName BrowseName;
    ua::LocalizedText DisplayName;
    ua::LocalizedText Description;
    uint32_t WriteMask = 0;
    uint32_t UserWriteMask = 0;
    opc::List<RolePermissionType> RolePermissions;
    opc::List<RolePermissionType> UserRolePermissions;
    uint16_t AccessRestrictions = 0;
    opc::List<ReferenceNode> References;
};

struct ObjectNode : Node {
    uint8_t EventNotifier = 0;
};

struct VariableNode : Node {
    ua::Variant Value;
    ua::NodeId DataType;
    value_rank::ValueRank ValueRank = 0;
    opc::List<uint32_t> ArrayDimensions;
    uint8_t AccessLevel = 0;
    uint8_t UserAccessLevel = 0;
    double MinimumSamplingInterval = 0;
    bool Historizing = false;
    uint32_t AccessLevelEx = 0;
};

struct MethodNode : Node {
    bool Executable = false;
    bool UserExecutable = false;
};

struct ViewNode : Node {
    bool ContainsNoLoops = false;
    uint8_t EventNotifier = 0;
};

struct ObjectTypeNode : Node {
    bool IsAbstract = false;
};

struct VariableTypeNode : Node {
    ua::Variant Value;
    ua::NodeId DataType;
    value_rank::ValueRank ValueRank = 0;
    opc::List<uint32_t> ArrayDimensions;
    bool IsAbstract = false;
};

struct DataTypeNode : Node {
    bool IsAbstract = false;
    ua::ExtensionObject DataTypeDefinition;
};

struct ReferenceTypeNode : Node {
    bool IsAbstract = false;
    bool Symmetric = false;
    ua::LocalizedText InverseName;
};

}  // namespace velmora::tns
