#include "app/node_builder.h"

#include <utility>

#include "address_space/node/node.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/request_context.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/korvid/series_hook.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::node_builder {

namespace {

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
    auto routes = std::make_shared<const Routes>(Routes{switcher, backEnd});
    hd::korvid::TreeRules rules;
    rules.Room = 512;
    // The back end keeps the one table, and the hooks read it there.
    rules.KeepIn = &backEnd->NodeSeries;
    rules.KeepOwner = backEnd;
    // A series variable is the node its series document names, with the access level of
    // the document's access code.
    rules.Name = [](const std::string& server, const hd::korvid::Base& base,
                    const hd::korvid::Series& s) -> std::expected<hd::korvid::SeriesName, Error> {
        if (!IsNodeIdText(s.NodeId)) {
            return std::unexpected(
                Error::Text("invalid node id '" + s.NodeId + "' on '" + server + "/" + base.Name + "/" + s.Name + "'"));
        }
        return hd::korvid::SeriesName{ua::NodeId(s.NodeId), AccessLevelOf(s.Access)};
    };
    rules.Serves = [routes](const std::string& node) { return routes->IsSeries(node); };
    rules.Hooks = [routes](std::shared_ptr<const hd::korvid::SeriesHook> h) {
        ui::ReadEvent read = [routes, h](const ui::RequestContext& ctx, ui::Application& a,
                                         const tns::ReadValueId& rid) { return ReadHook(*routes, h, ctx, a, rid); };
        ui::WriteEvent write = [routes, h](const ui::RequestContext& ctx, ui::Application&,
                                           const tns::WriteValue& wv) { return WriteHook(*routes, *h, ctx, wv); };
        return std::pair(std::move(read), std::move(write));
    };
    return hd::korvid::MakeTree(app, backEnd->Endpoints, rules);
}

}  // namespace velmora::node_builder
