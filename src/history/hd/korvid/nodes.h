#pragma once
// The series tree of the time-series back end, built by one builder for the project and
// for an assembly: one folder per server below Objects, one object per base, one variable
// per series with a read and a write hook on its Value, and the node table of the series.
// The two differ only in what the caller hands MakeTree: how a series variable is named
// (the project: the node id and access code of its series document; an assembly:
// AssemblySeriesName) and which hooks go on its Value (the project: the switcher's choice
// around the series hooks; an assembly: the series hooks as they are).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address_space/ui/application.h"
#include "address_space/ui/event_manager.h"
#include "address_space/ui/namespace.h"
#include "address_space/ui/history_database.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/series_hook.h"
#include "platform/error.h"

namespace velmora::hd::korvid {

// The node id and access level of one series variable.
struct SeriesName {
    ua::NodeId Id;
    uint8_t AccessLevel = 15;
};

// What a caller of MakeTree decides.
struct TreeRules {
    // The name of series `s` of `base` on the server named `server`, or the error that
    // ends the build.
    std::function<std::expected<SeriesName, Error>(const std::string& server, const Base& base, const Series& s)> Name;
    // Whether the time-series back end serves a node of the table at the time of a call
    // (SeriesBuild::Serves); empty: every node.
    std::function<bool(const std::string& nodeId)> Serves;
    // The read and write hooks put on a series variable's Value, made from its series
    // hook; empty: the series hooks themselves (SeriesReadEvent, SeriesWriteEvent).
    std::function<std::pair<ui::ReadEvent, ui::WriteEvent>(std::shared_ptr<const SeriesHook>)> Hooks;
    // The node table's initial room.
    size_t Room = 16;
    // Where the finished table is kept for the hooks (the back end's NodeSeries), and who
    // keeps it alive; none: the hooks keep a copy of their own.
    NodeSeriesMap* KeepIn = nullptr;
    std::shared_ptr<const void> KeepOwner;
};

// An assembly's series variable: "s=" + server + "_" + base + "_" + series in namespace
// 0, readable and writable, current value and history (access level 15): an assembly's
// series records name no node and carry no access code.
std::expected<SeriesName, Error> AssemblySeriesName(const std::string& server, const Base& base, const Series& s);

// For each endpoint in order: the folder "s=" + server name (NewFolder) organized by
// Objects (i=85); for each of its bases the base's object (Base::ObjectNode), organized by
// the folder; for each series the variable named by `rules.Name` (SeriesVariable,
// AddSeriesVariable) with the hooks of `rules.Hooks` on its Value, and its entry in the
// node table, which it returns. The hooks share one copy of the finished table and of
// `endpoints`. Fails, leaving the nodes already made in place, when the application has
// no address space or event manager, when a series' name is refused or its type lies
// outside the table of DataTypeOf, or when two nodes (or a node and one already in the
// namespace) would get one node id.
[[nodiscard]] std::expected<NodeSeriesMap, Error> MakeTree(ui::Application& app, const std::vector<Endpoint>& endpoints,
                                                          const TreeRules& rules);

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

// The variable of one series, as MakeTree makes it: node `id`, browse name `name` in namespace 0 with "en-US" display name and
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
