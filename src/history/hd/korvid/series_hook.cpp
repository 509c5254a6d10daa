#include "history/hd/korvid/series_hook.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "address_space/ui/application.h"
#include "address_space/ui/node_records.h"
#include "history/hd/korvid/reads.h"
#include "history/hd/results.h"
#include "history/korvid_connector/korvid_in_out_tcp.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::korvid {

namespace {

namespace kc = korvid_connector;
namespace dvm = data_value_encoding_mask;

constexpr uint32_t kStringType = 12;

struct TypeRow {
    std::string_view Series;
    uint32_t DataType;
};
// Variant and data type ids agree for 1 to 12, so the one number names both.
constexpr TypeRow kTypes[] = {{"Boolean", 1}, {"Byte", 3},    {"Int16", 4},   {"UInt16", 5},
                              {"Int32", 6},   {"UInt32", 7},  {"Int64", 8},   {"UInt64", 9},
                              {"Float", 10},  {"Double", 11}, {"String", kStringType}};

using RowResult = std::expected<kc::RowT, Error>;
using Ask = kc::ConnectionT::LastValueAsk;

const Series& SeriesOf(const SeriesBuild& b, SeriesIndex at) {
    return b.Endpoints[at.Endpoint].Bases[at.Base]->Series[at.Series];
}
// A String series' rows hold texts (class 1); every other series' 8 value bytes (class 0).
Ask AskOf(const SeriesBuild& b, SeriesIndex at) {
    const Series& s = SeriesOf(b, at);
    return {b.Endpoints[at.Endpoint].Bases[at.Base]->Id, s.Id, DataTypeOf(s.Type) == kStringType ? uint8_t{1} : uint8_t{0}};
}

// ---- The series hooks' only requests to a connection. Each ends by the deadline of the
// request or pass that `ctx` stands for, which runs from the instant it began.

std::vector<RowResult> LastValues(kc::ConnectionT& conn, std::span<const Ask> asks, bool waitForReconnect,
                                  const ui::RequestContext& ctx) {
    return conn.DataGetLastValues(ctx, asks, waitForReconnect);
}

RowResult LastValue(kc::ConnectionT& conn, const Ask& ask, bool waitForReconnect, const ui::RequestContext& ctx) {
    return std::move(LastValues(conn, std::span(&ask, 1), waitForReconnect, ctx).front());
}

// The newest rows of `asks` (series of the build's endpoint `endpoints[i]`), one batch per
// connection, the connections asked at once; one result per ask.
std::vector<RowResult> FetchRows(const SeriesBuild& b, std::span<const size_t> endpoints, std::span<const Ask> asks,
                                 bool waitForReconnect, const ui::RequestContext& ctx) {
    struct Share {
        std::vector<size_t> At;  // the asks' places in `asks`
        std::vector<Ask> Asks;
    };
    std::vector<Share> shares(b.Endpoints.size());
    for (size_t i = 0; i < asks.size(); ++i) {
        if (endpoints[i] >= shares.size()) continue;
        shares[endpoints[i]].At.push_back(i);
        shares[endpoints[i]].Asks.push_back(asks[i]);
    }
    std::vector<RowResult> out(asks.size(), std::unexpected(Error()));
    AskServersAtOnce(
        shares.size(), [&](size_t e) { return !shares[e].Asks.empty(); },
        [&](size_t e) {
            auto rows = LastValues(*b.Endpoints[e].Conn, shares[e].Asks, waitForReconnect, ctx);
            // Each share writes only its own places of `out`.
            for (size_t k = 0; k < shares[e].At.size(); ++k) out[shares[e].At[k]] = std::move(rows[k]);
        });
    return out;
}

// What one request's Read fetched for the series of one build among its nodes, kept in the
// request's shares.
struct ReadBatchRows final : ui::ContextShare {
    const SeriesBuild* Build = nullptr;
    std::unordered_map<std::string, RowResult> Rows;  // by node id text
};
const char kReadBatchRowsKey = 0;

// What one poll pass fetched, per server, kept in the shares that a poll group keeps from
// one of its passes to the next. A group samples the same items tick after tick, so the
// series of one server sampled in one pass are fetched together at the first sample of
// that server in the next; each server's batch is its own, so a pass never waits on a
// server for the samples of another.
struct PollRows final : ui::ContextShare {
    struct Server {
        uint64_t Pass = 0;
        std::vector<std::shared_ptr<const SeriesHook>> Sampled;  // in the pass Pass
        std::unordered_map<const SeriesHook*, RowResult> Rows;
        Error Lost;  // the pass's batch got no answer from the server
    };
    std::vector<Server> Servers;  // by endpoint
};
const char kPollRowsKey = 0;

RowResult FetchReadBatch(const SeriesHook& h, const ui::RequestContext& ctx, const tns::ReadValueId& self) {
    ReadBatchRows& r = ctx.Shares->Get<ReadBatchRows>(&kReadBatchRowsKey);
    const SeriesBuild& b = *h.Build;
    if (r.Build != &b) {
        r.Build = &b;
        r.Rows.clear();
        std::vector<Ask> asks;
        std::vector<size_t> endpoints;
        std::vector<const std::string*> names;
        for (const auto& id : ctx.Batch) {
            if (static_cast<uint32_t>(id.AttributeId) != static_cast<uint32_t>(ui::AttributeId::Value)) continue;
            auto it = b.Table->find(id.NodeId.String());
            if (it == b.Table->end() || (b.Serves && !b.Serves(it->first))) continue;
            asks.push_back(AskOf(b, it->second));
            endpoints.push_back(it->second.Endpoint);
            names.push_back(&it->first);
        }
        auto rows = FetchRows(b, endpoints, asks, true, ctx);
        for (size_t i = 0; i < rows.size(); ++i) r.Rows.insert_or_assign(*names[i], std::move(rows[i]));
    }
    auto it = r.Rows.find(self.NodeId.String());
    if (it != r.Rows.end()) return it->second;
    return LastValue(*b.Endpoints[h.At.Endpoint].Conn, AskOf(b, h.At), true, ctx);
}

RowResult FetchPollPass(const std::shared_ptr<const SeriesHook>& h, const ui::RequestContext& pass) {
    PollRows& p = pass.Shares->Get<PollRows>(&kPollRowsKey);
    const SeriesBuild& b = *h->Build;
    const size_t endpoint = h->At.Endpoint;
    if (p.Servers.size() <= endpoint) p.Servers.resize(std::max(b.Endpoints.size(), endpoint + 1));
    PollRows::Server& s = p.Servers[endpoint];
    kc::ConnectionT& conn = *b.Endpoints[endpoint].Conn;
    if (s.Pass != pass.PollPass) {
        // The series of this server in the group's last pass, of this build only: another
        // build's connections are closed and must not be dialled again by its leftovers.
        std::vector<std::shared_ptr<const SeriesHook>> last = std::move(s.Sampled);
        s.Sampled.clear();
        s.Rows.clear();
        s.Lost = Error();
        s.Pass = pass.PollPass;
        std::erase_if(last, [&](const auto& d) { return d->Build != h->Build; });
        if (std::none_of(last.begin(), last.end(), [&](const auto& d) { return d == h; })) last.push_back(h);
        std::vector<Ask> asks;
        asks.reserve(last.size());
        for (const auto& d : last) asks.push_back(AskOf(b, d->At));
        // A sample does not wait behind another caller's reconnect: the next tick asks again.
        auto rows = LastValues(conn, asks, false, pass);
        s.Rows.reserve(last.size());
        for (size_t i = 0; i < last.size(); ++i) {
            if (!rows[i] && !rows[i].error().Is(kc::ServerAnswered())) s.Lost = rows[i].error();
            s.Rows.insert_or_assign(last[i].get(), std::move(rows[i]));
        }
    }
    s.Sampled.push_back(h);
    auto it = s.Rows.find(h.get());
    if (it != s.Rows.end()) return it->second;
    // A server that gave this pass no answer is not asked again within it: a series after
    // the batch would otherwise wait out a time-out (or a reconnect) of its own, and every
    // later sample of the tick behind it.
    if (s.Lost) return std::unexpected(s.Lost);
    RowResult row = LastValue(conn, AskOf(b, h->At), false, pass);
    if (!row && !row.error().Is(kc::ServerAnswered())) s.Lost = row.error();
    return row;
}

RowResult FetchRow(const std::shared_ptr<const SeriesHook>& h, const ui::RequestContext& ctx,
                   const tns::ReadValueId& id) {
    if (!ctx.Batch.empty() && ctx.Shares) return FetchReadBatch(*h, ctx, id);
    if (ctx.PollPass != 0 && ctx.Shares) return FetchPollPass(h, ctx);
    return LastValue(*h->Build->Endpoints[h->At.Endpoint].Conn, AskOf(*h->Build, h->At), true, ctx);
}

}  // namespace

uint32_t DataTypeOf(std::string_view seriesType) {
    for (const auto& t : kTypes)
        if (t.Series == seriesType) return t.DataType;
    return 0;
}

std::expected<ua::Variant, Error> NewVariantByDataType(const convert_types::ConvertT& conv, uint32_t dataType,
                                                       std::span<const uint8_t> value) {
    if (dataType == kStringType) return ua::Variant::Scalar(opc::String(std::string(value.begin(), value.end())));
    if (value.size() != 8) return std::unexpected(Error::Text("time-series history: a value of other than 8 bytes"));
    std::span<const uint8_t, 8> b(value.data(), 8);
    switch (dataType) {
        case 1: return ua::Variant::Scalar(conv.ByteSliceToBool(b));
        case 2: return ua::Variant::Scalar(conv.ByteSliceToInt8(b));
        case 3: return ua::Variant::Scalar(conv.ByteSliceToUInt8(b));
        case 4: return ua::Variant::Scalar(conv.ByteSliceToInt16(b));
        case 5: return ua::Variant::Scalar(conv.ByteSliceToUInt16(b));
        case 6: return ua::Variant::Scalar(conv.ByteSliceToInt32(b));
        case 7: return ua::Variant::Scalar(conv.ByteSliceToUInt32(b));
        case 8: return ua::Variant::Scalar(conv.ByteSliceToInt64(b));
        case 9: return ua::Variant::Scalar(conv.ByteSliceToUInt64(b));
        case 10: return ua::Variant::Scalar(conv.ByteSliceToFloat32(b));
        case 11: return ua::Variant::Scalar(conv.ByteSliceToFloat64(b));
        default: return std::unexpected(Error::Text("time-series history: unknown data type"));
    }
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
    const uint32_t type = DataTypeOf(seriesType);
    if (type == 0 || type == kStringType || !integral) return mismatch();
    return first;
}

std::expected<int64_t, Error> DbNanos(const opc::DateTime& t) {
    if (auto ns = hd::UnixNanosExact(t)) return *ns;
    return std::unexpected(status_code::BadOutOfRange.ToError());
}

std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now) {
    return DbNanos(source.Ticks() == 0 ? now : source);
}

std::shared_ptr<const SeriesHook> NewSeriesHook(std::shared_ptr<const SeriesBuild> build, SeriesIndex at) {
    auto h = std::make_shared<SeriesHook>();
    h->DataType = DataTypeOf(SeriesOf(*build, at).Type);
    h->Build = std::move(build);
    h->At = at;
    return h;
}

Error ReadSeries(const std::shared_ptr<const SeriesHook>& hook, const ui::RequestContext& ctx, ui::Application& app,
                 const tns::ReadValueId& id) {
    auto as = app.AddressSpace();
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return Error::Text("series read: the application has no address space");
    const SeriesBuild& b = *hook->Build;
    const Series& series = SeriesOf(b, hook->At);
    // The sample of a poll group waits on this server alone: the group samples its
    // series with the others of the same server.
    if (ctx.Source) ctx.Source->Note(b.Endpoints[hook->At.Endpoint].Conn.get());
    RowResult row = FetchRow(hook, ctx, id);
    // A value written here that has not reached the server yet is newer than its row.
    if (row) *row = b.Endpoints[hook->At.Endpoint].Bases[hook->At.Base]->NewestOf(series.Id, std::move(*row));
    auto v = row ? NewVariantByDataType(series.Convert, hook->DataType, row->Value)
                 : std::expected<ua::Variant, Error>(std::unexpected(row.error()));
    if (!v) {
        // The last value stays, marked as no longer current.
        ui::SharedDataValue cur = ns->Attribute(id.NodeId, ui::AttributeId::Value);
        cur.Status = status_code::Bad;
        ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(cur));
        return v.error();
    }
    ns->SetAttribute(id.NodeId, ui::AttributeId::Value,
                     ui::SharedDataValue::FromDataValue(DataValueOfRow(std::move(*v), *row)));
    return {};
}

Error WriteSeries(const SeriesHook& hook, const tns::WriteValue& wv) {
    if (!wv.Value.Value) return Error::Status(status_code::BadTypeMismatch.Code, "BadTypeMismatch");
    const SeriesBuild& b = *hook.Build;
    const Series& series = SeriesOf(b, hook.At);
    auto value = RowValueOf(series.Type, *wv.Value.Value);
    if (!value) return value.error();
    const opc::DateTime source =
        wv.Value.EncodingMask.Has(dvm::SourceTimestamp) ? wv.Value.SourceTimestamp : opc::ZeroDate;
    const auto t = RowTimeOf(source, opc::DateTime::NowUTC());
    if (!t) return t.error();
    const uint32_t q = wv.Value.EncodingMask.Has(dvm::Status) ? wv.Value.Status.Code : 0;
    return b.Endpoints[hook.At.Endpoint].Bases[hook.At.Base]->AppendRow(series.Id, *t, q, *value);
}

ui::ReadEvent SeriesReadEvent(std::shared_ptr<const SeriesHook> hook) {
    return [hook = std::move(hook)](const ui::RequestContext& ctx, ui::Application& app,
                                    const tns::ReadValueId& id) { return ReadSeries(hook, ctx, app, id); };
}

ui::WriteEvent SeriesWriteEvent(std::shared_ptr<const SeriesHook> hook) {
    return [hook = std::move(hook)](const ui::RequestContext&, ui::Application&, const tns::WriteValue& wv) {
        return WriteSeries(*hook, wv);
    };
}

}  // namespace velmora::hd::korvid
