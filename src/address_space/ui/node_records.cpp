/*
 * Turns typed node records into attribute and reference writes on a namespace, and completes
 * reference pairs between nodes. Each class-specific writer runs SetNode first, which stores the
 * common attributes and appends the references, and then adds what its class has. The twin
 * builders work on what is already stored, so they belong after the nodes' references have been
 * appended. They compare node ids as plain text, so two spellings of one id count as different
 * nodes.
 */
#include "address_space/ui/node_records.h"

#include <string>
#include <unordered_set>

#include "address_space/node_attribute_provider/set.h"

namespace velmora::ui {

namespace set = node_attribute_provider::set;

namespace {
// Views an optional list as a span, an absent list as an empty one. The span borrows the list's
// storage, so the record must outlive its use.
template <class T>
std::span<const T> Items(const opc::List<T>& l) {
    return l ? std::span<const T>(*l) : std::span<const T>();
}
}  // namespace

std::vector<ua::ExtensionObject> ToExtensionObjectsDefaultBinary(const ua::ExpandedNodeId& typeId,
                                                                 ua::ExtensionObjectEncoding encoding,
                                                                 std::span<const tns::RolePermissionType> perms) {
    std::vector<ua::ExtensionObject> r;
    r.reserve(perms.size());
    for (const auto& p : perms) r.push_back(ua::NewExtensionObjectDefaultBinary(typeId, encoding, p));
    return r;
}

void SetNode(Namespace& ns, const tns::Node& n) {
    const ua::NodeId& id = n.NodeId;
    const ua::ExtensionObjectEncoding byteString = extension_object_encoding::ByteString;
    // Goes before every other write, because a new node's table is sized by the class this call
    // stores.
    set::BaseMandatory(ns, id, n.NodeClass, n.BrowseName, n.DisplayName);
    set::Description(ns, id, n.Description);
    set::WriteMask(ns, id, n.WriteMask);
    set::UserWriteMask(ns, id, n.UserWriteMask);
    // An absent permission list still writes an empty array, so writing a record again without
    // permissions clears the earlier ones.
    set::RolePermissions(ns, id,
                         ToExtensionObjectsDefaultBinary(RolePermissionTypeEncodingId, byteString, Items(n.RolePermissions)));
    set::UserRolePermissions(
        ns, id, ToExtensionObjectsDefaultBinary(RolePermissionTypeEncodingId, byteString, Items(n.UserRolePermissions)));
    set::AccessRestrictions(ns, id, n.AccessRestrictions);
    ns.AppendReferences(id, Items(n.References));
}

void SetObjectNode(Namespace& ns, const tns::ObjectNode& n) {
    SetNode(ns, n);
    set::EventNotifier(ns, n.NodeId, n.EventNotifier);
}

// The value attributes of variables and variable types, in their write order.
template <class Node>
void SetValueAttributes(Namespace& ns, const Node& n) {
    // Shared by two record types that have these fields under the same names; the template needs
    // nothing else in common between them.
    const ua::NodeId& id = n.NodeId;
    set::Attribute(ns, id, AttributeId::Value, n.Value);
    set::DataType(ns, id, n.DataType);
    set::ValueRank(ns, id, n.ValueRank);
    set::ArrayDimensions(ns, id, Items(n.ArrayDimensions));
}

void SetVariableNode(Namespace& ns, const tns::VariableNode& n) {
    SetNode(ns, n);
    SetValueAttributes(ns, n);
    const ua::NodeId& id = n.NodeId;
    set::AccessLevel(ns, id, n.AccessLevel);
    set::UserAccessLevel(ns, id, n.UserAccessLevel);
    set::MinimumSamplingInterval(ns, id, n.MinimumSamplingInterval);
    set::Historizing(ns, id, n.Historizing);
    set::AccessLevelEx(ns, id, n.AccessLevelEx);
}

void SetMethodNode(Namespace& ns, const tns::MethodNode& n) {
    SetNode(ns, n);
    set::Executable(ns, n.NodeId, n.Executable);
    set::UserExecutable(ns, n.NodeId, n.UserExecutable);
}

void SetViewNode(Namespace& ns, const tns::ViewNode& n) {
    SetNode(ns, n);
    set::ContainsNoLoops(ns, n.NodeId, n.ContainsNoLoops);
    set::EventNotifier(ns, n.NodeId, n.EventNotifier);
}

void SetObjectTypeNode(Namespace& ns, const tns::ObjectTypeNode& n) {
    SetNode(ns, n);
    set::IsAbstract(ns, n.NodeId, n.IsAbstract);
}

void SetVariableTypeNode(Namespace& ns, const tns::VariableTypeNode& n) {
    SetNode(ns, n);
    SetValueAttributes(ns, n);
    const ua::NodeId& id = n.NodeId;
    set::IsAbstract(ns, id, n.IsAbstract);
}

void SetDataTypeNode(Namespace& ns, const tns::DataTypeNode& n) {
    SetNode(ns, n);
    set::IsAbstract(ns, n.NodeId, n.IsAbstract);
    // A definition with an empty type id counts as none and is not written, so a definition stored
    // earlier for the same node stays in place.
    if (!n.DataTypeDefinition.TypeId.String().empty())
        set::Attribute(ns, n.NodeId, AttributeId::DataTypeDefinition, ua::Variant::Scalar(n.DataTypeDefinition));
}

void SetReferenceTypeNode(Namespace& ns, const tns::ReferenceTypeNode& n) {
    SetNode(ns, n);
    set::IsAbstract(ns, n.NodeId, n.IsAbstract);
    set::Symmetric(ns, n.NodeId, n.Symmetric);
    set::InverseName(ns, n.NodeId, n.InverseName);
}

void Organize(ReferenceDatabase& refs, const ua::NodeId& parent, const ua::NodeId& child) {
    // Both ends are built from the ids' text as given, so each reference names the other node by
    // the very key its list is stored under.
    const tns::ReferenceNode up = NewReference("i=35", true, ua::ExpandedNodeId(parent.String()));
    refs.AppendReferences(child, std::span(&up, 1));
    const tns::ReferenceNode down = NewReference("i=35", false, ua::ExpandedNodeId(child.String()));
    refs.AppendReferences(parent, std::span(&down, 1));
}

uint64_t AddForwardReferences(ReferenceDatabase& refs, const ua::NodeId& id) {
    uint64_t added = 0;
    // A snapshot, so the loop stays bounded even when a node refers to itself and the twin is
    // appended to this same list.
    const ReferenceList own = refs.References(id);
    for (const auto& r : own) {
        if (!r.IsInverse) continue;
        const std::string& type = r.ReferenceTypeId.String();
        if (type == "i=37" || type == "i=40") continue;
        const ua::NodeId target(r.TargetId.String());
        bool present = false;
        // The target's list is fetched afresh for every reference, so a twin added earlier in this
        // loop is found: two equal inverse references to "i=85" add one forward twin, not two.
        // Each check scans the whole list, which costs most for targets with many references.
        for (const auto& t : refs.References(target)) {
            if (!t.IsInverse && t.ReferenceTypeId.String() == type && t.TargetId.String() == id.String()) {
                present = true;
                break;
            }
        }
        if (present) continue;
        const tns::ReferenceNode twin = NewReference(r.ReferenceTypeId, false, ua::ExpandedNodeId(id.String()));
        refs.AppendReferences(target, std::span(&twin, 1));
        ++added;
    }
    return added;
}

// Collects the inverse references already listed into a hash set first, so each forward reference
// costs one lookup instead of a scan of its target's list.
uint64_t AddInverseReferences(ReferenceDatabase& refs, std::span<const ua::NodeId> ids) {
    // One key per reference a node lists: the node, the type, the direction and the other end.
    const auto key = [](const std::string& node, const std::string& type, bool inverse, const std::string& other) {
        std::string k;
        k.reserve(node.size() + type.size() + other.size() + 3);
        // The separator keeps node and type apart, and the direction sign does the same for type
        // and other end. Node "i=85" with an inverse "i=35" to "i=2253" gives "i=85", the
        // separator, then "i=35<i=2253".
        k.append(node).push_back('\x1f');
        k.append(type).push_back(inverse ? '<' : '>');
        k.append(other);
        return k;
    };
    std::unordered_set<std::string> loaded;
    loaded.reserve(ids.size());
    for (const auto& id : ids) loaded.insert(id.String());
    // Filled from all the nodes before any twin is added, so the result does not depend on whether
    // a target comes before or after its source in ids.
    std::unordered_set<std::string> listed;
    for (const auto& id : ids)
        for (const auto& r : refs.References(id))
            if (r.IsInverse) listed.insert(key(id.String(), r.ReferenceTypeId.String(), true, r.TargetId.String()));
    uint64_t added = 0;
    for (const auto& id : ids) {
        // Holding the snapshot also keeps the target text below valid while the append changes the
        // store.
        const ReferenceList own = refs.References(id);
        for (const auto& r : own) {
            if (r.IsInverse) continue;
            const std::string& target = r.TargetId.String();
            // A target outside ids was not scanned for its inverse references, so whether it
            // already has the twin is unknown here.
            if (!loaded.contains(target)) continue;
            // The insert is both the test and the record: it fails when the target already lists
            // the twin or an earlier step added it. A forward reference listed twice, or an id
            // given twice, therefore yields one twin.
            if (!listed.insert(key(target, r.ReferenceTypeId.String(), true, id.String())).second) continue;
            const tns::ReferenceNode twin = NewReference(r.ReferenceTypeId, true, ua::ExpandedNodeId(id.String()));
            refs.AppendReferences(ua::NodeId(target), std::span(&twin, 1));
            ++added;
        }
    }
    return added;
}

}  // namespace velmora::ui
