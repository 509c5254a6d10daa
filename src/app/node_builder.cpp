#include "app/node_builder.h"

#include <unordered_set>

#include "address_space/node/node.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/request_context.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/korvid/series_hook.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::node_builder {

namespace {


std::shared_ptr<ui::Namespace> NamespaceOf(ui::Application& app) {
    auto as = app.AddressSpace();
    return as ? as->Namespace() : nullptr;
}

// Which back end serves a node is the switcher's choice at the time of a call: a node the
// build made for the time-series back end may be handed to the PostgreSQL one.
struct Routes {
    std::shared_ptr<hd::switcher::HistoryDatabase> Switcher;
    std::shared_ptr<hd::korvid::HistoryDatabase> BackEnd;

    bool IsSeries(const std::string& node) const { return Switcher->For(node).get() == BackEnd.get(); }
};

// Another back end than the time-series one keeps the node's values its own way (the
// PostgreSQL one in its table); most keep none, and the node its value.
Error ReadHook(const Routes& r, const std::shared_ptr<const hd::korvid::SeriesHook>& series,
               const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) {
    auto db = r.Switcher->For(id.NodeId.String());
    if (db.get() == r.BackEnd.get()) return hd::korvid::ReadSeries(series, ctx, app, id);
    return db ? db->ReadNewest(ctx, app, id.NodeId) : Error();
}

Error WriteHook(const Routes& r, const hd::korvid::SeriesHook& series, const ui::RequestContext& ctx,
                const tns::WriteValue& wv) {
    auto db = r.Switcher->For(wv.NodeId.String());
    if (db.get() == r.BackEnd.get()) return hd::korvid::WriteSeries(series, wv);
    return db ? db->InsertWritten(ctx, wv) : Error();
}

// The node id of a text, or an error when the text is no node id in canonical form
// (a client's request could never name a node stored under another spelling).
bool IsNodeIdText(const std::string& text) {
    const size_t n = ua::detail::SizeNodeIdText(text);
    if (n == 0) return false;
    std::vector<uint8_t> buf(n);
    if (!ua::detail::MarshalNodeIdText(text, buf, 0)) return false;
    std::string back;
    if (!ua::detail::UnmarshalNodeIdText(buf, 0, back)) return false;
    return back == text;
}

}  // namespace

std::string DataTypeOf(std::string_view seriesType) {
    const uint32_t t = hd::korvid::DataTypeOf(seriesType);
    return t != 0 ? "i=" + std::to_string(t) : std::string();
}

// Variant and data type ids agree for 1 to 12.
uint8_t VariantTypeOf(std::string_view seriesType) { return static_cast<uint8_t>(hd::korvid::DataTypeOf(seriesType)); }

uint8_t AccessLevelOf(int64_t access) {
    switch (access) {
        case 0: return 13;
        case 1: return 15;
        case 2: return 14;
        default: return 12;
    }
}

std::expected<NodeTable, Error> Init(ui::Application& app, const std::shared_ptr<hd::korvid::HistoryDatabase>& backEnd,
                                     const std::shared_ptr<hd::switcher::HistoryDatabase>& switcher) {
    auto ns = NamespaceOf(app);
    if (!ns) return std::unexpected(Error::Text("node builder: the application has no address space"));
    auto events = app.EventManager();
    if (!events) return std::unexpected(Error::Text("node builder: the application has no event manager"));

    NodeTable table;
    table.reserve(512);
    // Ids taken by this build; the standard nodes are found in the namespace itself.
    std::unordered_set<std::string> made;
    const auto claim = [&](const ua::NodeId& id, const std::string& path) -> Error {
        if (!made.insert(id.String()).second || ns->Attribute(id, ui::AttributeId::NodeClass).EncodingMask != 0) {
            return Error::Text("duplicate node id '" + id.String() + "' on '" + path + "'");
        }
        return {};
    };

    struct Pending {
        ua::NodeId Id;
        hd::korvid::SeriesIndex At;
    };
    std::vector<Pending> hooks;

    const ua::NodeId objects = ua::NewNodeIdNumeric(0, 85);
    const auto& endpoints = backEnd->Endpoints;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const auto& ep = endpoints[i];
        const std::string server = ep.BrowseName.Name.value_or(std::string());
        tns::ObjectNode folder = node::NewFolder(ep.BrowseName);
        if (auto e = claim(folder.NodeId, server)) return std::unexpected(e);
        ui::SetObjectNode(*ns, folder);
        ui::Organize(*ns, objects, folder.NodeId);
        for (size_t j = 0; j < ep.Bases.size(); ++j) {
            const auto& base = *ep.Bases[j];
            tns::ObjectNode obj = base.ObjectNode(server);
            const std::string basePath = server + "/" + base.Name;
            if (auto e = claim(obj.NodeId, basePath)) return std::unexpected(e);
            ui::SetObjectNode(*ns, obj);
            const tns::ReferenceNode toBase = ui::NewReference("i=35", false, obj.NodeId.String());
            ns->AppendReferences(folder.NodeId, std::span(&toBase, 1));
            for (size_t k = 0; k < base.Series.size(); ++k) {
                const auto& s = base.Series[k];
                const ua::NodeId id(s.NodeId);
                if (!IsNodeIdText(s.NodeId)) {
                    return std::unexpected(
                        Error::Text("invalid node id '" + s.NodeId + "' on '" + basePath + "/" + s.Name + "'"));
                }
                if (auto e = claim(id, basePath + "/" + s.Name)) return std::unexpected(e);
                const uint8_t vt = VariantTypeOf(s.Type);
                if (vt == 0) {
                    return std::unexpected(
                        Error::Text("unsupported series type '" + s.Type + "' on '" + basePath + "/" + s.Name + "'"));
                }
                // Variant and data type ids agree for 1 to 12.
                const tns::VariableNode v =
                    hd::korvid::SeriesVariable(id, s.Name, vt, AccessLevelOf(s.Access), obj.NodeId);
                hd::korvid::AddSeriesVariable(*ns, v, obj.NodeId);

                hooks.push_back({id, hd::korvid::SeriesIndex{i, j, k}});
                table[id.String()] = hd::korvid::SeriesIndex{i, j, k};
            }
        }
    }
    // The hooks share one copy of the finished table, which never changes afterwards.
    auto build = std::make_shared<hd::korvid::SeriesBuild>();
    build->Endpoints = endpoints;
    build->Table = table;
    auto routes = std::make_shared<const Routes>(Routes{switcher, backEnd});
    build->Serves = [routes](const std::string& node) { return routes->IsSeries(node); };
    constexpr auto kValue = static_cast<uint32_t>(ui::AttributeId::Value);
    for (const auto& p : hooks) {
        std::shared_ptr<const hd::korvid::SeriesHook> h = hd::korvid::NewSeriesHook(build, p.At);
        events->SetWriteEvent(p.Id, kValue,
                              [routes, h](const ui::RequestContext& ctx, ui::Application&, const tns::WriteValue& wv) {
                                  return WriteHook(*routes, *h, ctx, wv);
                              });
        events->SetReadEvent(p.Id, kValue,
                             [routes, h](const ui::RequestContext& ctx, ui::Application& a, const tns::ReadValueId& rid) {
                                 return ReadHook(*routes, h, ctx, a, rid);
                             });
    }
    return table;
}

}  // namespace velmora::node_builder
