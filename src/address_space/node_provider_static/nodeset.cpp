#include "address_space/node_provider_static/nodeset.h"

#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/node_records.h"
#include "address_space/uanodeset_to_variants/uanodeset_to_variants.h"

namespace velmora::node_provider_static {
namespace {

namespace conv = uanodeset_to_variants;

// Converts each node of one list with `convert` and stores the record with `store`.
// With a list it may change, it keeps only each stored node's id (in `ids`) and
// releases the rest of the node's record at once. A node whose failure is its own is
// left out and its error kept in `skipped`; any other failure ends the load.
template <class List, class Convert, class Store>
Error SetAll(ui::Namespace& ns, List& nodes, Convert convert, Store store, std::vector<ua::NodeId>* ids,
             std::vector<Error>& skipped) {
    constexpr bool releasing = !std::is_const_v<List>;
    for (auto& n : nodes) {
        auto record = convert(n);
        if (!record && conv::IsNodeLocal(record.error())) {
            skipped.push_back(record.error());
            if constexpr (releasing) n = {};
            continue;
        }
        if (!record) return record.error();
        store(ns, *record);
        if constexpr (releasing) {
            ids->emplace_back(std::move(n.NodeId));
            n = {};
        }
    }
    if constexpr (releasing) std::remove_const_t<List>().swap(nodes);
    return {};
}

// Each DataType's binary encoding object, joined by a HasEncoding reference given at
// either end.
conv::BinaryEncodings BinaryEncodingsOf(const uanodesetxsd::UANodeSet& s) {
    constexpr std::string_view hasEncoding = "i=38";
    conv::BinaryEncodings out;
    std::unordered_set<std::string_view> binary;
    for (const auto& o : s.UAObject) {
        const std::string_view name = o.BrowseName;
        if (name != "Default Binary" && !name.ends_with(":Default Binary")) continue;
        binary.insert(o.NodeId);
        for (const auto& r : o.References.Reference)
            if (r.ReferenceType == hasEncoding && !r.IsForward.value_or(true)) out.emplace(r.NodeId, o.NodeId);
    }
    for (const auto& t : s.UADataType)
        for (const auto& r : t.References.Reference)
            if (r.ReferenceType == hasEncoding && r.IsForward.value_or(true) && binary.contains(r.NodeId))
                out.emplace(t.NodeId, r.NodeId);
    return out;
}

// The classes in the order they are stored, each list in document order.
template <class NodeSet>
Error SetClasses(ui::Namespace& ns, NodeSet& s, std::vector<ua::NodeId>* ids, std::vector<Error>& skipped) {
    const conv::BinaryEncodings encodings = BinaryEncodingsOf(s);
    const auto newDataTypeNode = [&encodings](const uanodesetxsd::UADataType& n) {
        return conv::NewDataTypeNodeWith(n, &encodings);
    };
    if (Error e = SetAll(ns, s.UAObject, conv::NewObjectNode, ui::SetObjectNode, ids, skipped)) return e;
    if (Error e = SetAll(ns, s.UAVariable, conv::NewVariableNode, ui::SetVariableNode, ids, skipped)) return e;
    if (Error e = SetAll(ns, s.UAMethod, conv::NewMethodNode, ui::SetMethodNode, ids, skipped)) return e;
    if (Error e = SetAll(ns, s.UAView, conv::NewViewNode, ui::SetViewNode, ids, skipped)) return e;
    if (Error e = SetAll(ns, s.UAObjectType, conv::NewObjectTypeNode, ui::SetObjectTypeNode, ids, skipped)) return e;
    if (Error e = SetAll(ns, s.UAVariableType, conv::NewVariableTypeNode, ui::SetVariableTypeNode, ids, skipped))
        return e;
    if (Error e = SetAll(ns, s.UADataType, newDataTypeNode, ui::SetDataTypeNode, ids, skipped)) return e;
    return SetAll(ns, s.UAReferenceType, conv::NewReferenceTypeNode, ui::SetReferenceTypeNode, ids, skipped);
}

}  // namespace

Error Set(ui::Namespace& ns, const uanodesetxsd::UANodeSet& s) {
    std::vector<Error> skipped;
    if (Error e = SetClasses(ns, s, nullptr, skipped)) return e;
    return Error::Join(std::move(skipped));
}

uint64_t Add(ui::Namespace& ns, const uanodesetxsd::UANodeSet& s) {
    uint64_t added = 0;
    auto addAll = [&](const auto& nodes) {
        for (const auto& n : nodes) added += ui::AddForwardReferences(ns, ua::NodeId(n.NodeId));
    };
    addAll(s.UAObject);
    addAll(s.UAVariable);
    addAll(s.UAMethod);
    addAll(s.UAView);
    addAll(s.UAObjectType);
    addAll(s.UAVariableType);
    addAll(s.UADataType);
    addAll(s.UAReferenceType);
    return added;
}

Error Load(ui::Namespace& ns, uanodesetxsd::UANodeSet s) {
    s.Default();
    s.ReplaceAliases();
    // Another implementation of the namespace brings its own stores.
    if (auto* own = dynamic_cast<Namespace*>(&ns)) own->Init(s.NodeLength());
    std::vector<ua::NodeId> ids;  // in the order of Set, for the twins
    ids.reserve(s.NodeLength());
    std::vector<Error> skipped;
    if (Error e = SetClasses(ns, s, &ids, skipped)) return e;
    for (const auto& id : ids) (void)ui::AddForwardReferences(ns, id);
    // A client walks up as well as down: a reference given at one end only is found from
    // the other too.
    (void)ui::AddInverseReferences(ns, ids);
    // Everything else is in place; the nodes left out are still a failure of the load.
    return Error::Join(std::move(skipped));
}

Error UnmarshalXML(ui::Namespace& ns, std::string_view document) {
    auto set = uanodesetxsd::Unmarshal(document);
    if (!set) return set.error();
    return Load(ns, std::move(*set));
}

}  // namespace velmora::node_provider_static
