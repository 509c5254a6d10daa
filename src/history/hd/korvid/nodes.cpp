/*
 * Turns a list of servers, their bases and their series into nodes of the application's namespace,
 * and ties each series node to the place its data lives. MakeTree walks the three levels from the
 * outside in, so a parent is in the namespace before its children are linked to it. For each
 * series it asks the caller's rules for an id, has the variable's record built and stored, and
 * notes the three indexes that lead back to the series. Only after the whole walk has succeeded
 * does a second pass attach the read and write hooks, which share one build record.
 */
#include "history/hd/korvid/nodes.h"

#include <unordered_set>

#include "address_space/node/node.h"
#include "address_space/ui/application.h"
#include "address_space/ui/event_manager.h"
#include "address_space/ui/node_records.h"

namespace velmora::hd::korvid {

namespace {

constexpr uint32_t kValueAttribute = 13;
// Value and status present.
constexpr uint8_t kValueBit = 0x01, kStatusBit = 0x02;

}  // namespace

ua::LocalizedText EnUsText(const std::string& text) {
    ua::LocalizedText t;
    t.Locale = "en-US";
    t.Text = text;
    return t;
}

// Only AccessLevel follows the caller's code; the other two start from 15. With code 1 on a type
// served with everything, AccessLevel is 1 while UserAccessLevel and AccessLevelEx stay 15.
tns::VariableNode SeriesVariable(const ua::NodeId& id, const std::string& name, uint32_t dataType,
                                 uint8_t accessLevel, const ua::NodeId& baseNode) {
    tns::VariableNode v;
    // Comes first because it creates the reference list that the next two lines append to through
    // `->`.
    NameTreeNode(v, id, node_class::NodeClass::Variable, name);
    v.References->push_back(ui::NewReference("i=40", false, "i=2365"));
    // The inverse half of the link to the base; AddSeriesVariable adds the forward half on the
    // base's side, and browsing both ways needs the two.
    v.References->push_back(ui::NewReference("i=35", true, baseNode.String()));
    v.Value = ZeroOf(dataType);
    v.DataType = ua::NewNodeIdNumeric(0, dataType);
    v.ValueRank = -1;
    v.ArrayDimensions.emplace();
    const uint8_t served = ServedAccessOf(dataType);
    v.AccessLevel = accessLevel & served;
    v.UserAccessLevel = 15 & served;
    v.MinimumSamplingInterval = 0;
    v.Historizing = true;
    v.AccessLevelEx = 15 & served;
    return v;
}

// Starts from 15 and clears bits: a type without writes leaves 13, and one without history as well
// leaves 9. The history write bit is never cleared. A type that SeriesTypeOf does not find keeps
// all four bits.
uint8_t ServedAccessOf(uint32_t dataType) {
    constexpr uint8_t kCurrentRead = 1, kCurrentWrite = 2, kHistoryRead = 4, kHistoryWrite = 8;
    const uint8_t all = kCurrentRead | kCurrentWrite | kHistoryRead | kHistoryWrite;
    // What the type table says the series' values do.
    const SeriesType* t = SeriesTypeOf(dataType);
    if (t == nullptr) return all;
    uint8_t served = all;
    if (t->Writes == SeriesWrites::Nothing) served &= static_cast<uint8_t>(~kCurrentWrite);
    if (!t->History) served &= static_cast<uint8_t>(~kHistoryRead);
    return served;
}

void AddSeriesVariable(ui::Namespace& ns, const tns::VariableNode& v, const ua::NodeId& baseNode) {
    ui::SetVariableNode(ns, v);
    // The value starts as the type's zero, Good, with value and status present.
    ua::DataValue initial;
    initial.EncodingMask = kValueBit | kStatusBit;
    initial.Value = v.Value;
    ns.SetAttribute(v.NodeId, ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(initial));
    const tns::ReferenceNode toVar = ui::NewReference("i=35", false, v.NodeId.String());
    ns.AppendReferences(baseNode, std::span(&toVar, 1));
}

// The C++ type of the argument selects the variant's type, so the casts matter: a bare 0 for case
// 3 would be an int, not a byte.
ua::Variant ZeroOf(uint32_t dataType) {
    switch (dataType) {
        case 1: return ua::Variant::Scalar(false);
        case 3: return ua::Variant::Scalar(uint8_t{0});
        case 4: return ua::Variant::Scalar(int16_t{0});
        case 5: return ua::Variant::Scalar(uint16_t{0});
        case 6: return ua::Variant::Scalar(int32_t{0});
        case 7: return ua::Variant::Scalar(uint32_t{0});
        case 8: return ua::Variant::Scalar(int64_t{0});
        case 9: return ua::Variant::Scalar(uint64_t{0});
        case 10: return ua::Variant::Scalar(0.0f);
        case 11: return ua::Variant::Scalar(0.0);
        default: return ua::Variant::Scalar(opc::String(std::string()));
    }
}

// Never fails; the return type is the one TreeRules::Name asks for. Joining with "_" can be
// ambiguous: on server "A", base "B_C" with series "D" and base "B" with series "C_D" both give
// "A_B_C_D", and MakeTree then ends with the duplicate id error.
std::expected<SeriesName, Error> AssemblySeriesName(const std::string& server, const Base& base, const Series& s) {
    return SeriesName{ua::NewNodeIdString(0, server + "_" + base.Name + "_" + s.Name), 15};
}

// An error return comes before any hook is set and before KeepIn is written, so a failed build
// leaves at most nodes without hooks.
std::expected<NodeSeriesMap, Error> MakeTree(ui::Application& app, const std::vector<Endpoint>& endpoints,
                                             const TreeRules& rules) {
    auto as = app.AddressSpace();
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return std::unexpected(Error::Text("node builder: the application has no address space"));
    auto events = app.EventManager();
    if (!events) return std::unexpected(Error::Text("node builder: the application has no event manager"));

    NodeSeriesMap table;
    table.reserve(rules.Room);
    // Ids taken by this build; the standard nodes are found in the namespace itself.
    std::unordered_set<std::string> made;
    // Must run before the node is stored: afterwards the lookup would find the node's own
    // NodeClass and report it as a duplicate. `path` serves the error text alone.
    const auto claim = [&](const ua::NodeId& id, const std::string& path) -> Error {
        if (!made.insert(id.String()).second || ns->Attribute(id, ui::AttributeId::NodeClass).EncodingMask != 0) {
            return Error::Text("duplicate node id '" + id.String() + "' on '" + path + "'");
        }
        return {};
    };

    // The hooks are set once the table is complete: they share one copy of it.
    struct Pending {
        ua::NodeId Id;
        SeriesIndex At;
    };
    std::vector<Pending> hooks;
    const ua::NodeId objects = ua::NewNodeIdNumeric(0, 85);  // the Objects folder
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& ep = endpoints[i];
        const std::string server = ep.BrowseName.Name.value_or(std::string());
        tns::ObjectNode folder = node::NewFolder(ep.BrowseName);
        if (Error e = claim(folder.NodeId, server)) return std::unexpected(e);
        ui::SetObjectNode(*ns, folder);
        ui::Organize(*ns, objects, folder.NodeId);
        for (size_t j = 0; j < ep.Bases.size(); ++j) {
            const Base& base = *ep.Bases[j];
            tns::ObjectNode obj = base.ObjectNode(server);
            const std::string basePath = server + "/" + base.Name;
            if (Error e = claim(obj.NodeId, basePath)) return std::unexpected(e);
            ui::SetObjectNode(*ns, obj);
            const tns::ReferenceNode toBase = ui::NewReference("i=35", false, obj.NodeId.String());
            ns->AppendReferences(folder.NodeId, std::span(&toBase, 1));
            for (size_t k = 0; k < base.Series.size(); ++k) {
                const Series& s = base.Series[k];
                // Called without a check, unlike Serves and Hooks, so every caller has to set
                // Name.
                auto name = rules.Name(server, base, s);
                if (!name) return std::unexpected(name.error());
                if (Error e = claim(name->Id, basePath + "/" + s.Name)) return std::unexpected(e);
                const uint32_t dataType = DataTypeOf(s.Type);
                // 0 marks a type name outside the table. Stopping here keeps ZeroOf from giving
                // such a series a String value.
                if (dataType == 0) {
                    return std::unexpected(
                        Error::Text("unsupported series type '" + s.Type + "' on '" + basePath + "/" + s.Name + "'"));
                }
                const tns::VariableNode v = SeriesVariable(name->Id, s.Name, dataType, name->AccessLevel, obj.NodeId);
                AddSeriesVariable(*ns, v, obj.NodeId);
                hooks.push_back({v.NodeId, SeriesIndex{i, j, k}});
                // The claim above has proved the id new, so this never overwrites another series'
                // entry. The third series of the first server's second base gets {0, 1, 2}.
                table[v.NodeId.String()] = SeriesIndex{i, j, k};
            }
        }
    }
    // The finished table never changes afterwards.
    auto build = std::make_shared<SeriesBuild>();
    // Copies the list, but connections and bases are shared pointers, so the hooks reach the same
    // Base objects, caches and locks as the caller.
    build->Endpoints = endpoints;
    build->Serves = rules.Serves;
    if (rules.KeepIn) {
        // One table, the keeper's, which the hooks read there while they keep its owner.
        *rules.KeepIn = std::move(table);
        build->Table = rules.KeepIn;
        build->TableOwner = rules.KeepOwner;
    } else {
        // A copy, since `table` itself is still to be returned.
        build->OwnTable = table;
    }
    for (const auto& p : hooks) {
        std::shared_ptr<const SeriesHook> hook = NewSeriesHook(build, p.At);
        auto [read, write] =
            rules.Hooks ? rules.Hooks(hook) : std::pair(SeriesReadEvent(hook), SeriesWriteEvent(hook));
        events->SetWriteEvent(p.Id, kValueAttribute, std::move(write));
        events->SetReadEvent(p.Id, kValueAttribute, std::move(read));
    }
    // The caller's copy, made last: once it is let go, nothing of it stays behind the
    // nodes and hooks made before it.
    if (rules.KeepIn) return *rules.KeepIn;
    return table;
}

}  // namespace velmora::hd::korvid
