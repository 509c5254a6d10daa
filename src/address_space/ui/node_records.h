#pragma once
// Writing whole node records into a namespace, and the reference operations that node
// builders need. Records are written attribute by attribute through the typed setters,
// NodeClass first so that a new node's table is sized by its class; writing a record
// again overwrites the attributes it names and appends its references once more.
#include <cstdint>
#include <span>
#include <vector>

#include "address_space/ui/namespace.h"
#include "messages/tns/identity.h"
#include "messages/tns/nodes.h"

namespace velmora::ui {

// The binary encoding id of RolePermissionType, under which role permissions are
// stored as extension objects.
inline constexpr const char* RolePermissionTypeEncodingId = "i=128";

// The common part: NodeClass, NodeId, BrowseName, DisplayName, Description, WriteMask,
// UserWriteMask, RolePermissions and UserRolePermissions (always arrays of extension
// objects, also when empty), AccessRestrictions; then all references in one append,
// which also gives a node without references an (empty) list.
void SetNode(Namespace& ns, const tns::Node& n);
// SetNode, then the attributes of the class in the order listed.
void SetObjectNode(Namespace& ns, const tns::ObjectNode& n);           // EventNotifier
// Value (the record's Variant as it is, through the value-replacing write), DataType,
// ValueRank, ArrayDimensions, AccessLevel, UserAccessLevel, MinimumSamplingInterval,
// Historizing, AccessLevelEx.
void SetVariableNode(Namespace& ns, const tns::VariableNode& n);
void SetMethodNode(Namespace& ns, const tns::MethodNode& n);           // Executable, UserExecutable
void SetViewNode(Namespace& ns, const tns::ViewNode& n);               // ContainsNoLoops, EventNotifier
void SetObjectTypeNode(Namespace& ns, const tns::ObjectTypeNode& n);   // IsAbstract
// Value, DataType, ValueRank, ArrayDimensions, IsAbstract.
void SetVariableTypeNode(Namespace& ns, const tns::VariableTypeNode& n);
// IsAbstract, and the DataTypeDefinition when the record has one.
void SetDataTypeNode(Namespace& ns, const tns::DataTypeNode& n);
// IsAbstract, Symmetric, InverseName.
void SetReferenceTypeNode(Namespace& ns, const tns::ReferenceTypeNode& n);

// One extension object per entry, in order, each body exactly the entry's binary form.
std::vector<ua::ExtensionObject> ToExtensionObjectsDefaultBinary(const ua::ExpandedNodeId& typeId,
                                                                 ua::ExtensionObjectEncoding encoding,
                                                                 std::span<const tns::RolePermissionType> perms);

// The child's inverse Organizes reference to the parent, then the parent's forward one
// to the child; nothing is checked, so a second call lists both twice.
void Organize(ReferenceDatabase& refs, const ua::NodeId& parent, const ua::NodeId& child);

// For each inverse reference of the node (except HasModellingRule "i=37" and
// HasTypeDefinition "i=40"), adds the forward twin to its target unless the target
// already lists one of that type pointing back. Targets are keyed by their text as it
// stands. Gives the number of twins added.
uint64_t AddForwardReferences(ReferenceDatabase& refs, const ua::NodeId& id);

// For each forward reference of the nodes `ids` to one of them, adds the inverse twin to
// its target unless the target already lists one of that type pointing back, so that
// every reference among them is found from both ends. Gives the number of twins added.
uint64_t AddInverseReferences(ReferenceDatabase& refs, std::span<const ua::NodeId> ids);

}  // namespace velmora::ui
