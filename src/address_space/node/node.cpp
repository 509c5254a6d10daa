/*
 * Derives a folder's node id from its browse name and fills an in-memory object record around it,
 * leaving storage to the caller.
 */
#include "address_space/node/node.h"

#include <charconv>

#include "address_space/ui/namespace.h"

namespace velmora::node {

// Index 2 with name "Pumps" gives "ns=2;s=Pumps"; an absent name gives "s=" with nothing after it.
// Equal browse names give equal ids, wherever the folders are placed.
ua::NodeId browseNameToNodeId(const ua::QualifiedName& browseName) {
    const std::string_view name = browseName.Name ? std::string_view(*browseName.Name) : std::string_view();
    std::string text;
    if (browseName.NamespaceIndex != 0) {
        char digits[8];
        // to_chars writes no terminating zero, so the digits are appended up to `end`.
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, browseName.NamespaceIndex);
        (void)ec;  // five digits always fit
        text.append("ns=").append(digits, end).append(";");
    }
    text.append("s=").append(name);
    return ua::NodeId(std::move(text));
}

tns::ObjectNode NewFolder(const ua::QualifiedName& browseName) {
    tns::ObjectNode n;
    n.NodeId = browseNameToNodeId(browseName);
    n.NodeClass = node_class::NodeClass::Object;
    n.BrowseName = browseName;
    // No locale and no description: the texts stay absent, so nothing of them goes out.
    n.DisplayName.Text = browseName.Name.value_or(std::string());
    // Present but empty lists, unlike an optional left unset.
    n.RolePermissions.emplace();
    n.UserRolePermissions.emplace();
    n.References.emplace();
    n.References->reserve(4);
    n.References->push_back(ui::NewReference("i=40", false, "i=61"));
    return n;
}

}  // namespace velmora::node
