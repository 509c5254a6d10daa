#pragma once
// The address-space side of the assembly's form of the time-series back end: one folder
// per server below Objects, one object per base, one variable per series with the series
// hooks (series_hook.h), and the node index of the series.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/namespace.h"
#include "address_space/ui/history_database.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/series_hook.h"
#include "platform/error.h"

namespace velmora::hd::korvid {

// For each endpoint in order: the folder "s=" + server name organized by Objects (i=85);
// for each of its bases the base's object, organized by the folder; for each series the
// variable "s=" + server + "_" + base + "_" + series, organized by the base object, of
// type DataItemType, with access level 15, a zero value of its data type, and the series
// hooks on its Value (ReadSeries, WriteSeries). Each variable gets its index entry. An
// application without an address space or event manager, or a series of a type outside
// the table of DataTypeOf, is an error.
[[nodiscard]] Error MakeNodes(const ui::ApplicationRef& app, const std::vector<Endpoint>& endpoints,
                              NodeSeriesMap& index);

// A localized text in "en-US", the locale of every name of the series tree.
ua::LocalizedText EnUsText(const std::string& text);

// What every node of the series tree (a base's object, a series' variable) starts with:
// the id, the class, `name` as browse name in namespace 0 and as display name and
// description, and empty permission and reference lists.
template <class Node>
void NameTreeNode(Node& n, ua::NodeId id, node_class::NodeClass nodeClass, const std::string& name) {
    n.NodeId = std::move(id);
    n.NodeClass = nodeClass;
    n.BrowseName.NamespaceIndex = 0;
    n.BrowseName.Name = name;
    n.DisplayName = EnUsText(name);
    n.Description = EnUsText(name);
    n.RolePermissions.emplace();
    n.UserRolePermissions.emplace();
    n.References.emplace();
}

// The variable of one series, the one form both the project's node builder and MakeNodes
// make: node `id`, browse name `name` in namespace 0 with "en-US" display name and
// description, of type DataItemType (i=2365) and organized by `baseNode` (the inverse
// reference), a scalar holding the zero of `dataType` (1 to 12), historizing, with the
// given access level, user access level and AccessLevelEx 15, and no write masks; each of
// the three keeps only the access its type is served with (ServedAccessOf).
tns::VariableNode SeriesVariable(const ua::NodeId& id, const std::string& name, uint32_t dataType,
                                 uint8_t accessLevel, const ua::NodeId& baseNode);
// The access bits a series of `dataType` is served with: current read, current write,
// history read and history write (15), but a String series neither takes writes (no
// written value is stored as a text) nor serves its history (its rows have no 8-byte
// value): current read and history write (9).
uint8_t ServedAccessOf(uint32_t dataType);
// Puts the series variable into `ns` with its first Value (its zero, Good, value and
// status present) and gives `baseNode` the forward Organizes reference to it.
void AddSeriesVariable(ui::Namespace& ns, const tns::VariableNode& v, const ua::NodeId& baseNode);

// The zero scalar of a built-in data type (1 to 12; a String for any other number).
ua::Variant ZeroOf(uint32_t dataType);

}  // namespace velmora::hd::korvid
