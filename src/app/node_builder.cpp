#include "app/node_builder.h"

#include <charconv>
#include <unordered_set>

#include "address_space/node/node.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/request_context.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/korvid/series_hook.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::node_builder {

namespace {

namespace dvm = data_value_encoding_mask;

std::shared_ptr<ui::Namespace> NamespaceOf(ui::Application& app) {
    auto as = app.AddressSpace();
    return as ? as->Namespace() : nullptr;
}

// A node served by the PostgreSQL back end reads its newest row from that back end's
// table. A failed read leaves the node its status alone; no row at all leaves it Bad.
Error ReadSqlSeries(history_database_postgres::HistoryDatabase& db, const ui::RequestContext& ctx, ui::Namespace& ns,
                    const ua::NodeId& node) {
    // The table name was checked to be a plain identifier when the back end was opened;
    // a back end that is not open fails the read before the statement is run.
    const std::string query = "SELECT source_timestamp, value FROM " + db.TableName() +
                              " WHERE node_id = $1 ORDER BY source_timestamp DESC LIMIT 1;";
    tns::HistoryReadValueId toRead;
    toRead.NodeId = node;
    auto read = db.Table().ReadRawModifiedOperation(db.Table().BudgetOf(ctx), ns, query, toRead, {});
    ui::SharedDataValue dv;
    const bool failed = read.Result.StatusCode != status_code::Good;
    if (failed || read.Values.empty()) {
        dv.EncodingMask = dvm::Status;
        dv.Status = failed ? read.Result.StatusCode : status_code::Bad;
        ns.SetAttribute(node, ui::AttributeId::Value, std::move(dv));
        const std::string why = failed ? " could not be read from " : " has no row in ";
        return Error::Status(status_code::Bad.Code, "series read: " + node.String() + why + db.TableName());
    }
    dv = ui::SharedDataValue::FromDataValue(std::move(read.Values.front()));
    dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | dvm::ServerTimestamp);
    dv.ServerTimestamp = opc::DateTime::NowUTC();
    ns.SetAttribute(node, ui::AttributeId::Value, std::move(dv));
    return {};
}

// A value written to a node served by the PostgreSQL back end is inserted there, stamped
// now (to the microsecond the table keeps) when it carries no source time. A refused
// insert fails the write.
Error WriteSqlSeries(history_database_postgres::HistoryDatabase& db, const ui::RequestContext& ctx,
                     const tns::WriteValue& wv) {
    ua::DataValue dv = wv.Value;
    if (!dv.EncodingMask.Has(dvm::SourceTimestamp) || dv.SourceTimestamp.Ticks() == 0) {
        dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | dvm::SourceTimestamp);
        dv.SourceTimestamp = opc::DateTime::NowUTC();
        dv.SourceTimestamp.Nsec -= dv.SourceTimestamp.Nsec % 1000;
    }
    tns::UpdateDataDetails details;
    details.NodeId = wv.NodeId;
    details.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
    details.UpdateValues = std::vector<ua::DataValue>{std::move(dv)};
    auto r = db.Table().UpdateData(db.Table().BudgetOf(ctx), details);
    const auto& ops = r.OperationResults;
    if (r.StatusCode != status_code::Good || !ops || ops->empty() || ops->front() != status_code::Good) {
        return Error::Status(status_code::Bad.Code, "series write: " + db.TableName() + " refused the value of " +
                                                        wv.NodeId.String());
    }
    return {};
}

// Which back end serves a node is the switcher's choice at the time of a call: a node the
// build made for the time-series back end may be handed to the PostgreSQL one.
struct Routes {
    std::shared_ptr<hd::switcher::HistoryDatabase> Switcher;
    std::shared_ptr<hd::korvid::HistoryDatabase> BackEnd;

    bool IsSeries(const std::string& node) const { return Switcher->For(node).get() == BackEnd.get(); }
};

Error ReadHook(const Routes& r, const std::shared_ptr<const hd::korvid::SeriesHook>& series,
               const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) {
    auto db = r.Switcher->For(id.NodeId.String());
    if (db.get() == r.BackEnd.get()) return hd::korvid::ReadSeries(series, ctx, app, id);
    if (auto* sql = dynamic_cast<history_database_postgres::HistoryDatabase*>(db.get())) {
        auto ns = NamespaceOf(app);
        if (!ns) return Error::Text("series read: the application has no address space");
        return ReadSqlSeries(*sql, ctx, *ns, id.NodeId);
    }
    // Other back ends keep their own history.
    return {};
}

Error WriteHook(const Routes& r, const hd::korvid::SeriesHook& series, const ui::RequestContext& ctx,
                const tns::WriteValue& wv) {
    auto db = r.Switcher->For(wv.NodeId.String());
    if (db.get() == r.BackEnd.get()) return hd::korvid::WriteSeries(series, wv);
    if (auto* sql = dynamic_cast<history_database_postgres::HistoryDatabase*>(db.get()))
        return WriteSqlSeries(*sql, ctx, wv);
    return {};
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

ua::Variant NewVariantByDataType(const convert_types::ConvertT& conv, std::string_view dataType,
                                 std::span<const uint8_t> value) {
    uint32_t type = 0;
    if (dataType.starts_with("i=")) {
        const auto digits = dataType.substr(2);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
        if (ec != std::errc() || end != digits.data() + digits.size()) type = 0;
    }
    return hd::korvid::NewVariantByDataType(conv, type, value).value_or(ua::Variant{});
}

std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v) {
    return hd::korvid::RowValueOf(seriesType, v);
}

std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now) {
    return hd::korvid::RowTimeOf(source, now);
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
    // The back end gets the finished table, which never changes afterwards, and the hooks
    // share it there: the build keeps the back end, and with it the one table.
    backEnd->NodeSeries = std::move(table);
    auto build = std::make_shared<hd::korvid::SeriesBuild>();
    build->Endpoints = endpoints;
    build->Table = &backEnd->NodeSeries;
    build->TableOwner = backEnd;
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
    // The caller's copy, made last: once it is let go, nothing of it stays behind the
    // nodes and hooks made before it.
    return backEnd->NodeSeries;
}

}  // namespace velmora::node_builder
