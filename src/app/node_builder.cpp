#include "app/node_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "address_space/node/node.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/request_context.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/korvid/nodes.h"
#include "history/korvid_connector/korvid_in_out_tcp.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::node_builder {

namespace {

namespace dvm = data_value_encoding_mask;

struct TypeRow {
    std::string_view Series;
    uint32_t DataType;
    uint8_t VariantType;
};

constexpr std::array<TypeRow, 11> kTypes{{
    {"Boolean", 1, 1},
    {"Byte", 3, 3},
    {"Int16", 4, 4},
    {"UInt16", 5, 5},
    {"Int32", 6, 6},
    {"UInt32", 7, 7},
    {"Int64", 8, 8},
    {"UInt64", 9, 9},
    {"Float", 10, 10},
    {"Double", 11, 11},
    {"String", 12, 12},
}};

const TypeRow* RowOf(std::string_view series) {
    for (const auto& r : kTypes) {
        if (r.Series == series) return &r;
    }
    return nullptr;
}

uint32_t LoadBigEndian32(const std::array<uint8_t, 4>& q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
}

// What the hooks of one series share. Never changed after Init.
struct SeriesHookData {
    std::shared_ptr<hd::switcher::HistoryDatabase> Switcher;
    std::shared_ptr<hd::korvid::HistoryDatabase> BackEnd;  // holds the endpoints
    std::shared_ptr<const NodeTable> Table;
    size_t Endpoint = 0;  // index into the back end's endpoints
    int64_t BaseNumber = 0;
    int64_t SeriesId = 0;
    std::string SeriesType;
    std::string DataType;
    convert_types::ConvertT Convert;
};

std::shared_ptr<ui::Namespace> NamespaceOf(ui::Application& app) {
    auto as = app.AddressSpace();
    return as ? as->Namespace() : nullptr;
}

// A node served by the PostgreSQL back end reads its newest row from that back end's
// table. A failed read leaves the node its status alone; no row at all leaves it Bad.
Error ReadSqlSeries(history_database_postgres::HistoryDatabase& db, std::stop_token ctx, ui::Namespace& ns,
                    const ua::NodeId& node) {
    // The table name was checked to be a plain identifier when the back end was opened;
    // a back end that is not open fails the read before the statement is run.
    const std::string query = "SELECT source_timestamp, value FROM " + db.TableName() +
                              " WHERE node_id = $1 ORDER BY source_timestamp DESC LIMIT 1;";
    tns::HistoryReadValueId toRead;
    toRead.NodeId = node;
    auto read = db.Table().ReadRawModifiedOperation(ctx, ns, query, toRead, {});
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
// now when it carries no source time. A refused insert fails the write.
Error WriteSqlSeries(history_database_postgres::HistoryDatabase& db, std::stop_token ctx, const tns::WriteValue& wv) {
    ua::DataValue dv = wv.Value;
    if (!dv.EncodingMask.Has(dvm::SourceTimestamp) || dv.SourceTimestamp.Ticks() == 0) {
        dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | dvm::SourceTimestamp);
        dv.SourceTimestamp = opc::DateTime::NowUTC();
    }
    tns::UpdateDataDetails details;
    details.NodeId = wv.NodeId;
    details.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
    details.UpdateValues = std::vector<ua::DataValue>{std::move(dv)};
    auto r = db.Table().UpdateData(ctx, details);
    const auto& ops = r.OperationResults;
    if (r.StatusCode != status_code::Good || !ops || ops->empty() || ops->front() != status_code::Good) {
        return Error::Status(status_code::Bad.Code, "series write: " + db.TableName() + " refused the value of " +
                                                        wv.NodeId.String());
    }
    return {};
}

using RowResult = std::expected<korvid_connector::RowT, Error>;
using Ask = korvid_connector::ConnectionT::LastValueAsk;

// The newest rows of `asks` (series of the back end's endpoint `endpoints[i]`), one batch
// per connection, the connections asked at once, all by the deadline of the request `ctx`;
// one result per ask.
std::vector<RowResult> FetchRows(const ui::RequestContext& ctx, const hd::korvid::HistoryDatabase& backEnd,
                                 std::span<const size_t> endpoints, std::span<const Ask> asks, bool waitForReconnect) {
    struct Share {
        std::vector<size_t> At;  // the asks' places in `asks`
        std::vector<Ask> Asks;
    };
    std::vector<Share> shares(backEnd.Endpoints.size());
    for (size_t i = 0; i < asks.size(); ++i) {
        if (endpoints[i] >= shares.size()) continue;
        shares[endpoints[i]].At.push_back(i);
        shares[endpoints[i]].Asks.push_back(asks[i]);
    }
    std::vector<RowResult> out(asks.size(), std::unexpected(Error()));
    hd::korvid::AskServersAtOnce(
        shares.size(), [&](size_t e) { return !shares[e].Asks.empty(); },
        [&](size_t e) {
            auto rows = backEnd.Endpoints[e].Conn->DataGetLastValues(ctx, shares[e].Asks, waitForReconnect);
            // Each share writes only its own places of `out`.
            for (size_t k = 0; k < shares[e].At.size(); ++k) out[shares[e].At[k]] = std::move(rows[k]);
        });
    return out;
}

// What one request's Read fetched for the series of one back end among its nodes, kept in
// the request's shares. Every series read the request makes, the batch and any node read
// on its own after it, ends by the request's one deadline (from RequestContext::Begun).
struct ReadBatchRows final : ui::ContextShare {
    const hd::korvid::HistoryDatabase* BackEnd = nullptr;
    std::unordered_map<std::string, RowResult> Rows;  // by node id text
};
const char kReadBatchRowsKey = 0;

// What one poll pass fetched, kept in the shares that a poll group keeps from one of its
// passes to the next. A group samples the same items tick after tick, so the series
// sampled in one pass are fetched together at the first sample of the next; a series new
// in a pass is read on its own until then.
struct PollRows final : ui::ContextShare {
    uint64_t Pass = 0;
    std::vector<std::shared_ptr<const SeriesHookData>> Sampled;  // in the pass Pass
    std::unordered_map<const SeriesHookData*, RowResult> Rows;
    std::vector<Error> Lost;  // by endpoint: the pass's batch got no answer from it
};
const char kPollRowsKey = 0;

RowResult FetchReadBatch(const SeriesHookData& h, const ui::RequestContext& ctx, const tns::ReadValueId& self) {
    ReadBatchRows& r = ctx.Shares->Get<ReadBatchRows>(&kReadBatchRowsKey);
    if (r.BackEnd != h.BackEnd.get()) {
        r.BackEnd = h.BackEnd.get();
        r.Rows.clear();
        std::vector<Ask> asks;
        std::vector<size_t> endpoints;
        std::vector<const std::string*> names;
        for (const auto& id : ctx.Batch) {
            if (static_cast<uint32_t>(id.AttributeId) != static_cast<uint32_t>(ui::AttributeId::Value)) continue;
            auto it = h.Table->find(id.NodeId.String());
            if (it == h.Table->end() || h.Switcher->For(it->first).get() != h.BackEnd.get()) continue;
            const auto& ep = h.BackEnd->Endpoints[it->second.Endpoint];
            const auto& base = *ep.Bases[it->second.Base];
            asks.push_back({base.Id, base.Series[it->second.Series].Id, 0});
            endpoints.push_back(it->second.Endpoint);
            names.push_back(&it->first);
        }
        auto rows = FetchRows(ctx, *h.BackEnd, endpoints, asks, true);
        for (size_t i = 0; i < rows.size(); ++i) r.Rows.insert_or_assign(*names[i], std::move(rows[i]));
    }
    auto it = r.Rows.find(self.NodeId.String());
    if (it != r.Rows.end()) return it->second;
    return h.BackEnd->Endpoints[h.Endpoint].Conn->DataGetLastValue(ctx, h.BaseNumber, h.SeriesId, 0);
}

RowResult FetchPollPass(const std::shared_ptr<const SeriesHookData>& h, const ui::RequestContext& pass) {
    PollRows& p = pass.Shares->Get<PollRows>(&kPollRowsKey);
    if (p.Pass != pass.PollPass) {
        // The series of the group's last pass, of this build only: another build's
        // connections are closed and must not be dialled again by its leftovers.
        std::vector<std::shared_ptr<const SeriesHookData>> last = std::move(p.Sampled);
        p.Sampled.clear();
        p.Rows.clear();
        p.Pass = pass.PollPass;
        std::erase_if(last, [&](const auto& d) { return d->BackEnd != h->BackEnd; });
        if (std::none_of(last.begin(), last.end(), [&](const auto& d) { return d == h; })) last.push_back(h);
        std::vector<Ask> asks;
        std::vector<size_t> endpoints;
        asks.reserve(last.size());
        endpoints.reserve(last.size());
        for (const auto& d : last) {
            asks.push_back({d->BaseNumber, d->SeriesId, 0});
            endpoints.push_back(d->Endpoint);
        }
        // A sample does not wait behind another caller's reconnect: the next tick asks again.
        auto rows = FetchRows(pass, *h->BackEnd, endpoints, asks, false);
        p.Rows.reserve(last.size());
        p.Lost.assign(h->BackEnd->Endpoints.size(), Error());
        for (size_t i = 0; i < last.size(); ++i) {
            if (!rows[i] && !rows[i].error().Is(korvid_connector::ServerAnswered())) p.Lost[last[i]->Endpoint] = rows[i].error();
            p.Rows.insert_or_assign(last[i].get(), std::move(rows[i]));
        }
    }
    p.Sampled.push_back(h);
    auto it = p.Rows.find(h.get());
    if (it != p.Rows.end()) return it->second;
    // A server that gave this pass no answer is not asked again within it: a series after
    // the batch would otherwise wait out a time-out (or a reconnect) of its own, and every
    // later sample of the tick behind it.
    if (h->Endpoint < p.Lost.size() && p.Lost[h->Endpoint]) return std::unexpected(p.Lost[h->Endpoint]);
    const Ask one{h->BaseNumber, h->SeriesId, 0};
    RowResult row = std::move(h->BackEnd->Endpoints[h->Endpoint].Conn->DataGetLastValues(pass, std::span(&one, 1), false).front());
    if (!row && !row.error().Is(korvid_connector::ServerAnswered()) && h->Endpoint < p.Lost.size())
        p.Lost[h->Endpoint] = row.error();
    return row;
}

Error ReadHook(const std::shared_ptr<const SeriesHookData>& hp, const ui::RequestContext& ctx, ui::Application& app,
               const tns::ReadValueId& id) {
    const SeriesHookData& h = *hp;
    auto db = h.Switcher->For(id.NodeId.String());
    auto ns = NamespaceOf(app);
    if (!ns) return Error::Text("series read: the application has no address space");
    if (db.get() == h.BackEnd.get()) {
        auto it = h.Table->find(id.NodeId.String());
        if (it == h.Table->end()) return Error::Text("series read: node " + id.NodeId.String() + " is not a series");
        const auto& ep = h.BackEnd->Endpoints[it->second.Endpoint];
        RowResult row = std::unexpected(Error());
        if (!ctx.Batch.empty() && ctx.Shares) {
            row = FetchReadBatch(h, ctx, id);
        } else if (ctx.PollPass != 0 && ctx.Shares) {
            row = FetchPollPass(hp, ctx);
        } else {
            row = ep.Conn->DataGetLastValue(ctx, h.BaseNumber, h.SeriesId, 0);
        }
        // A value written here that has not reached the server yet is newer than its row.
        if (row) *row = ep.Bases[it->second.Base]->NewestOf(h.SeriesId, std::move(*row));
        if (!row) {
            // The last value stays, marked as no longer current.
            ui::SharedDataValue cur = ns->Attribute(id.NodeId, ui::AttributeId::Value);
            cur.Status = status_code::Bad;
            ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(cur));
            return row.error();
        }
        ui::SharedDataValue dv;
        dv.EncodingMask = dvm::Value | dvm::Status | dvm::SourceTimestamp | dvm::ServerTimestamp;
        dv.Value = std::make_shared<const ua::Variant>(NewVariantByDataType(h.Convert, h.DataType, row->Value));
        dv.Status = status_code::StatusCode{LoadBigEndian32(row->Q)};
        dv.SourceTimestamp = opc::DateTime::FromUnix(0, row->T);
        dv.ServerTimestamp = opc::DateTime::NowUTC();
        ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(dv));
        return {};
    }
    if (auto* sql = dynamic_cast<history_database_postgres::HistoryDatabase*>(db.get()))
        return ReadSqlSeries(*sql, ctx.Stop, *ns, id.NodeId);
    // Other back ends keep their own history.
    return {};
}

Error WriteHook(const SeriesHookData& h, const ui::RequestContext& ctx, const tns::WriteValue& wv) {
    auto db = h.Switcher->For(wv.NodeId.String());
    if (db.get() != h.BackEnd.get()) {
        if (auto* sql = dynamic_cast<history_database_postgres::HistoryDatabase*>(db.get()))
            return WriteSqlSeries(*sql, ctx.Stop, wv);
        return {};
    }
    auto it = h.Table->find(wv.NodeId.String());
    if (it == h.Table->end()) return Error::Text("series write: node " + wv.NodeId.String() + " is not a series");
    if (!wv.Value.Value) return Error::Status(status_code::BadTypeMismatch.Code, "BadTypeMismatch");
    auto value = RowValueOf(h.SeriesType, *wv.Value.Value);
    if (!value) return value.error();
    const opc::DateTime source =
        wv.Value.EncodingMask.Has(dvm::SourceTimestamp) ? wv.Value.SourceTimestamp : opc::ZeroDate;
    const int64_t t = RowTimeOf(source, opc::DateTime::NowUTC());
    const uint32_t q = wv.Value.EncodingMask.Has(dvm::Status) ? wv.Value.Status.Code : 0;
    auto& base = *h.BackEnd->Endpoints[it->second.Endpoint].Bases[it->second.Base];
    return base.AppendRow(h.SeriesId, t, q, *value);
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
    const TypeRow* r = RowOf(seriesType);
    return r ? "i=" + std::to_string(r->DataType) : std::string();
}

uint8_t VariantTypeOf(std::string_view seriesType) {
    const TypeRow* r = RowOf(seriesType);
    return r ? r->VariantType : 0;
}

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
    if (dataType == "i=12") {
        return ua::Variant::Scalar(opc::String(std::string(value.begin(), value.end())));
    }
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), value.data(), std::min(value.size(), b.size()));
    const std::span<const uint8_t, 8> s(b);
    if (dataType == "i=1") return ua::Variant::Scalar(conv.ByteSliceToBool(s));
    if (dataType == "i=3") return ua::Variant::Scalar(conv.ByteSliceToUInt8(s));
    if (dataType == "i=4") return ua::Variant::Scalar(conv.ByteSliceToInt16(s));
    if (dataType == "i=5") return ua::Variant::Scalar(conv.ByteSliceToUInt16(s));
    if (dataType == "i=6") return ua::Variant::Scalar(conv.ByteSliceToInt32(s));
    if (dataType == "i=7") return ua::Variant::Scalar(conv.ByteSliceToUInt32(s));
    if (dataType == "i=8") return ua::Variant::Scalar(conv.ByteSliceToInt64(s));
    if (dataType == "i=9") return ua::Variant::Scalar(conv.ByteSliceToUInt64(s));
    if (dataType == "i=10") return ua::Variant::Scalar(conv.ByteSliceToFloat32(s));
    if (dataType == "i=11") return ua::Variant::Scalar(conv.ByteSliceToFloat64(s));
    return ua::Variant{};
}

std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v) {
    const auto mismatch = [] {
        return std::unexpected(Error::Status(status_code::BadTypeMismatch.Code, "BadTypeMismatch"));
    };
    const ua::PlainValue first = ua::ScalarValue(&v);
    if (std::holds_alternative<std::monostate>(first)) return mismatch();
    const uint8_t t = v.TypeId();
    const bool floating = t == 10 || t == 11;
    const bool integral = t >= 1 && t <= 9;  // Boolean, SByte and the integer types
    if (seriesType == "Float" || seriesType == "Double") {
        if (!floating) return mismatch();
        if (t == 10) return ua::PlainValue(static_cast<double>(std::get<float>(first)));
        return first;
    }
    if (seriesType == "String" || RowOf(seriesType) == nullptr || !integral) return mismatch();
    return first;
}

int64_t RowTimeOf(const opc::DateTime& source, const opc::DateTime& now) {
    const opc::DateTime& t = source.Ticks() == 0 ? now : source;
    return t.Sec * 1000000000 + t.Nsec;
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
        std::shared_ptr<SeriesHookData> Data;
    };
    std::vector<Pending> hooks;
    auto tablePtr = std::make_shared<NodeTable>();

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

                auto data = std::make_shared<SeriesHookData>();
                data->Switcher = switcher;
                data->BackEnd = backEnd;
                data->Table = tablePtr;
                data->Endpoint = i;
                data->BaseNumber = base.Id;
                data->SeriesId = s.Id;
                data->SeriesType = s.Type;
                data->DataType = DataTypeOf(s.Type);
                data->Convert = s.Convert;
                hooks.push_back({id, std::move(data)});
                table[id.String()] = hd::korvid::SeriesIndex{i, j, k};
            }
        }
    }
    // The hooks share one copy of the finished table, which never changes afterwards.
    *tablePtr = table;
    for (auto& p : hooks) {
        std::shared_ptr<const SeriesHookData> d = p.Data;
        events->SetWriteEvent(p.Id, static_cast<uint32_t>(ui::AttributeId::Value),
                              [d](const ui::RequestContext& ctx, ui::Application&, const tns::WriteValue& wv) {
                                  return WriteHook(*d, ctx, wv);
                              });
        events->SetReadEvent(p.Id, static_cast<uint32_t>(ui::AttributeId::Value),
                             [d](const ui::RequestContext& ctx, ui::Application& a, const tns::ReadValueId& rid) {
                                 return ReadHook(d, ctx, a, rid);
                             });
    }
    return table;
}

}  // namespace velmora::node_builder
