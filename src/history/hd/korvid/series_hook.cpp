#include "history/hd/korvid/series_hook.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "address_space/ui/application.h"
#include "address_space/ui/node_records.h"
#include "history/hd/results.h"
#include "history/korvid_connector/korvid_in_out_tcp.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::korvid {

namespace {

namespace kc = korvid_connector;
namespace dvm = data_value_encoding_mask;

using RowResult = std::expected<kc::RowT, Error>;
using Ask = kc::ConnectionT::LastValueAsk;

const Series& SeriesOf(const SeriesBuild& b, SeriesIndex at) {
    return b.Endpoints[at.Endpoint].Bases[at.Base]->Series[at.Series];
}
// A series' rows are asked for in its type's class: texts (1) for a String series, 8
// value bytes (0) for every other.
Ask AskOf(const SeriesBuild& b, SeriesIndex at) {
    const Series& s = SeriesOf(b, at);
    const SeriesType* t = SeriesTypeOf(s.Type);
    return {b.Endpoints[at.Endpoint].Bases[at.Base]->Id, s.Id, t ? t->RowClass : uint8_t{0}};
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
        // The series the pass's batch asked for, in order, and their rows by position. A
        // pass samples in the order of the pass before, so the next sample's row is found
        // where the last one's was found, one further (Next); the blocks are kept from pass
        // to pass.
        std::vector<std::shared_ptr<const SeriesHook>> Asked;
        std::vector<RowResult> Rows;
        size_t Next = 0;
        // Made only in a pass whose order moved further than a short look ahead finds.
        std::unordered_map<const SeriesHook*, size_t> Moved;
        Error Lost;  // the pass's batch got no answer from the server

        // The row of `h` fetched by this pass's batch, or nullptr.
        const RowResult* RowOf(const SeriesHook* h) {
            constexpr size_t kLookAhead = 16;
            const size_t n = Asked.size();
            for (size_t k = Next, end = std::min(n, Next + kLookAhead); k < end; ++k) {
                if (Asked[k].get() != h) continue;
                Next = k + 1;
                return &Rows[k];
            }
            if (Moved.empty() && n > kLookAhead) {
                Moved.reserve(n);
                for (size_t k = 0; k < n; ++k) Moved.try_emplace(Asked[k].get(), k);
            } else if (n <= kLookAhead) {
                for (size_t k = 0; k < n; ++k)
                    if (Asked[k].get() == h) return &Rows[k];
                return nullptr;
            }
            auto it = Moved.find(h);
            if (it == Moved.end()) return nullptr;
            Next = it->second + 1;
            return &Rows[it->second];
        }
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
        std::swap(s.Asked, s.Sampled);
        std::vector<std::shared_ptr<const SeriesHook>>& last = s.Asked;
        s.Sampled.clear();
        s.Moved.clear();
        s.Next = 0;
        s.Lost = Error();
        s.Pass = pass.PollPass;
        std::erase_if(last, [&](const auto& d) { return d->Build != h->Build; });
        if (std::none_of(last.begin(), last.end(), [&](const auto& d) { return d == h; })) last.push_back(h);
        std::vector<Ask> asks;
        asks.reserve(last.size());
        for (const auto& d : last) asks.push_back(AskOf(b, d->At));
        // A sample does not wait behind another caller's reconnect: the next tick asks again.
        s.Rows = LastValues(conn, asks, false, pass);
        for (const auto& r : s.Rows) {
            if (!r && !r.error().Is(kc::ServerAnswered())) s.Lost = r.error();
        }
    }
    s.Sampled.push_back(h);
    if (const RowResult* got = s.RowOf(h.get())) return *got;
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

std::shared_ptr<const SeriesHook> NewSeriesHook(std::shared_ptr<const SeriesBuild> build, SeriesIndex at) {
    auto h = std::make_shared<SeriesHook>();
    h->Type = SeriesTypeOf(SeriesOf(*build, at).Type);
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
    // The time of the sample is the time its answer was read, whichever row is shown.
    const opc::DateTime sampled = row ? SampleTimeOf(*row) : opc::DateTime();
    if (row) *row = b.Endpoints[hook->At.Endpoint].Bases[hook->At.Base]->NewestOf(series.Id, std::move(*row));
    auto v = !row           ? std::expected<std::shared_ptr<const ua::Variant>, Error>(std::unexpected(row.error()))
             : !hook->Type ? std::unexpected(Error::Text("type " + series.Type + " not implement"))
                           : SharedRowValue(series.Convert, *hook->Type, row->Value);
    if (!v) {
        // The last value stays, marked as no longer current.
        ui::SharedDataValue cur = ns->Attribute(id.NodeId, ui::AttributeId::Value);
        cur.Status = status_code::Bad;
        ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(cur));
        return v.error();
    }
    ui::SharedDataValue dv;
    dv.EncodingMask = dvm::Value | dvm::Status | dvm::SourceTimestamp | dvm::ServerTimestamp;
    dv.Value = std::move(*v);
    dv.Status = StatusCodeDAToUA(row->Q);
    dv.SourceTimestamp = opc::DateTime::FromUnix(0, row->T);
    dv.ServerTimestamp = sampled;
    ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(dv));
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
