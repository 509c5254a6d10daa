// History reads and deletes of the time-series back end: one database request per node.
// A raw read inside a HistoryRead's batch scope sends the requests of every series node of
// the request at its first node, as one pipelined batch per connection, and answers this
// node and the following ones from what came back; a node the batch did not cover, or a
// read outside any scope, makes its own request as it is called.
#include "history/hd/korvid/reads.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "address_space/ui/event_manager.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/results.h"
#include "history/korvid_connector/codes.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::korvid {

namespace {

namespace sc = status_code;
namespace kc = korvid_connector;

constexpr int64_t kEarliestNanos = std::numeric_limits<int64_t>::min();
constexpr int64_t kLatestNanos = std::numeric_limits<int64_t>::max();
// The rows are always asked for as numbers: 8 value bytes each.
constexpr uint8_t kNumericClass = 0;

// The most operation results a delete answers with: a longer list than any decoder
// accepts by default (ours included) could not reach the client anyway, and the count
// comes from the server, so it must not choose how much memory the answer takes.
constexpr int64_t kMaxDeleteResults = static_cast<int64_t>(opc::DecodeLimits{}.MaxArrayLength);

// The series a node's entry in NodeSeries points at.
struct SeriesAt {
    size_t Endpoint;
    kc::ConnectionT& Conn;
    const korvid::Base& TheBase;
    const korvid::Series& TheSeries;
};

std::expected<SeriesAt, Error> FindSeries(const std::vector<Endpoint>& endpoints, const NodeSeriesMap& index,
                                          const ua::NodeId& node) {
    auto it = index.find(node.String());
    if (it == index.end()) return std::unexpected(Error::Text("node is not a series variable"));
    const SeriesIndex& at = it->second;
    // The index and the records are made together by the build; an entry that points
    // past them is a fault of the build, answered like an unknown node.
    if (at.Endpoint >= endpoints.size()) return std::unexpected(Error::Text("node is not a series variable"));
    const Endpoint& ep = endpoints[at.Endpoint];
    if (at.Base >= ep.Bases.size() || !ep.Bases[at.Base] || !ep.Conn)
        return std::unexpected(Error::Text("node is not a series variable"));
    const Base& base = *ep.Bases[at.Base];
    if (at.Series >= base.Series.size()) return std::unexpected(Error::Text("node is not a series variable"));
    return SeriesAt{at.Endpoint, *ep.Conn, base, base.Series[at.Series]};
}

const Error& OutOfRangeTime() {
    static const Error e = Error::Text("time out of range");
    return e;
}

// The one database request a raw read makes.
struct RawRequest {
    bool AtTime = false;    // a value-at-time read at Lower
    bool TwoSided = false;  // both times were set
    bool Reversed = false;  // the rows arrive in descending time
    uint8_t Direction = kc::toMax;
    int64_t Limit = 0;
    int64_t Lower = 0;
    int64_t Upper = 0;
};

// The limit of a ranged read with both times set. ReturnBounds leaves room for the two
// bounding values this back end never adds; a count of 1 or 2 keeps its limit rather
// than wrapping to an unlimited read.
int64_t TwoSidedLimit(uint32_t n, bool returnBounds) {
    if (n == 0) return returnBounds ? 4294967294 : 4294967295;
    if (returnBounds && n > 2) return n - 2;
    return n;
}

std::expected<RawRequest, Error> PlanRawRequest(const tns::ReadRawModifiedDetails& d) {
    const bool hasStart = !d.StartTime.IsZero();
    const bool hasEnd = !d.EndTime.IsZero();
    const uint32_t n = d.NumValuesPerNode;
    // Fewer than two of start, end and count say nothing about which values to read;
    // that includes a count with neither time, which would otherwise read from a start
    // no nanosecond count can hold.
    if ((!hasStart || !hasEnd) && (n == 0 || (!hasStart && !hasEnd))) return std::unexpected(Error::Text("bad request"));
    std::optional<int64_t> start, end;
    if (hasStart && !(start = hd::UnixNanosExact(d.StartTime))) return std::unexpected(OutOfRangeTime());
    if (hasEnd && !(end = hd::UnixNanosExact(d.EndTime))) return std::unexpected(OutOfRangeTime());

    RawRequest r;
    if (!hasEnd) {
        r.Direction = kc::toMax;
        r.Limit = n;
        r.Lower = *start;
        r.Upper = kLatestNanos;
    } else if (!hasStart) {
        r.Direction = kc::toMin;
        r.Limit = n;
        r.Lower = kEarliestNanos;
        r.Upper = *end;
        r.Reversed = true;
    } else if (*start == *end) {
        r.AtTime = true;
        r.Lower = *start;
    } else {
        r.TwoSided = true;
        r.Limit = TwoSidedLimit(n, d.ReturnBounds);
        // The later bound is excluded; it lies above the earlier one, so less 1 stays in
        // range.
        if (*end < *start) {
            r.Direction = kc::toMin;
            r.Lower = *end;
            r.Upper = *start - 1;
            r.Reversed = true;
        } else {
            r.Direction = kc::toMax;
            r.Lower = *start;
            r.Upper = *end - 1;
        }
    }
    return r;
}

std::expected<ua::DataValue, Error> DataValueOfRow(const Series& s, const kc::RowT& row) {
    auto v = NewVariantByEndpointType(s.Convert, s.Type, row.Value);
    if (!v) return std::unexpected(v.error());
    ua::DataValue dv;
    dv.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::Status |
                      data_value_encoding_mask::SourceTimestamp | data_value_encoding_mask::ServerTimestamp;
    dv.Value = std::move(*v);
    dv.Status = StatusCodeDAToUA(row.Q);
    dv.SourceTimestamp = opc::DateTime::FromUnix(0, row.T);
    dv.ServerTimestamp = opc::DateTime::NowUTC();
    return dv;
}

using RawValues = HistoryDatabase::RawValues;

RawValues ValuesOfRow(const Series& s, const std::expected<kc::RowT, Error>& row) {
    if (!row) return {std::nullopt, row.error()};
    auto dv = DataValueOfRow(s, *row);
    if (!dv) return {std::nullopt, dv.error()};
    return {std::vector<ua::DataValue>{std::move(*dv)}, {}};
}

RawValues ValuesOfRange(const Series& s, const RawRequest& plan, const std::expected<kc::RecWitchCP, Error>& range) {
    if (!range) return {std::nullopt, range.error()};
    const std::vector<kc::RowT>& rows = range->Recs;
    const size_t n = rows.size();
    std::vector<ua::DataValue> values(n);
    for (size_t k = 0; k < n; ++k) {
        auto dv = DataValueOfRow(s, rows[k]);
        if (!dv) return {std::move(values), dv.error()};
        values[plan.Reversed ? n - 1 - k : k] = std::move(*dv);
    }
    return {std::move(values), {}};
}

// A ranged read with both times set that failed after its request went out closes the
// connection. A request that never reached the stream, or a stream already given up,
// leaves nothing to close; closing would only wait for whoever holds the connection now.
void AfterFailedRange(const RawRequest& plan, kc::ConnectionT& conn, const Error& e, kc::ConnectionT::Begun begun) {
    if (plan.TwoSided && !kc::ConnectionT::Unsent(e) && !conn.IsClose()) static_cast<void>(conn.Close(begun));
}

// What one HistoryRead's batch fetched on this thread for the series nodes of one back
// end, by node id text. Every node of the request is answered from one round of batches,
// so a stalled server costs the request one deadline, not one per node.
struct FetchedBatch {
    using Answer = std::variant<std::expected<kc::RowT, Error>, std::expected<kc::RecWitchCP, Error>>;
    struct Entry {
        Answer Got;
        // The calls still to come for the node; the entry goes with the last, so the rows
        // of a large request are not kept past it.
        size_t Uses = 0;
    };
    std::unordered_map<std::string, Entry> Nodes;
    RawRequest Plan;  // the one request every node's answer came from
    // The request's first call into this back end: the batch, and any node read on its own
    // after it, end by the deadline that runs from it.
    kc::ConnectionT::Begun Since{};
};

// The batches of the HistoryRead numbered Number, one per back end: a request whose
// nodes alternate between two back ends fetches each of them once.
struct FetchedBatches {
    uint64_t Number = 0;
    std::unordered_map<const HistoryDatabase*, FetchedBatch> ByBackEnd;
};
thread_local FetchedBatches fetchedBatches;

// One connection's share of a batch: the nodes' keys in ask order and the asks.
struct ConnectionShare {
    std::vector<const std::string*> Keys;
    std::vector<kc::ConnectionT::ValueAtTimeAsk> AtTime;
    std::vector<kc::ConnectionT::RangeAsk> Ranges;
    std::vector<std::expected<kc::RowT, Error>> Rows;
    std::vector<std::expected<kc::RecWitchCP, Error>> Got;
};

// Sends one connection's asks as one batch and closes the connection as the single reads
// would after a failed two-sided range (once: the first close serves them all).
void FetchShare(kc::ConnectionT& conn, const RawRequest& plan, ConnectionShare& share, kc::ConnectionT::Begun since) {
    if (plan.AtTime) {
        share.Rows = conn.DataGetValuesAtTime(share.AtTime, since);
        return;
    }
    share.Got = conn.DataGetRangesDirection(share.Ranges, since);
    for (const auto& r : share.Got) {
        if (!r) AfterFailedRange(plan, conn, r.error(), since);
    }
}

void Fetch(const HistoryDatabase& db, const ui::HistoryReadBatch& batch, const tns::ReadRawModifiedDetails& details,
           FetchedBatch& into) {
    // Details that plan no request fail every node with nothing sent, as the single reads
    // find for themselves.
    into.Since = tcp::Clock::now();
    auto plan = PlanRawRequest(details);
    if (!plan) return;
    into.Plan = *plan;
    std::vector<ConnectionShare> shares(db.Endpoints.size());
    for (const auto& id : batch.Ids) {
        auto at = FindSeries(db.Endpoints, db.NodeSeries, id.NodeId);
        if (!at) continue;
        auto [it, fresh] = into.Nodes.try_emplace(id.NodeId.String());
        ++it->second.Uses;
        if (!fresh) continue;
        ConnectionShare& share = shares[at->Endpoint];
        share.Keys.push_back(&it->first);
        if (plan->AtTime)
            share.AtTime.push_back({at->TheBase.Id, at->TheSeries.Id, plan->Lower, kNumericClass});
        else
            share.Ranges.push_back({at->TheBase.Id, at->TheSeries.Id, kNumericClass, plan->Direction, plan->Limit,
                                    plan->Lower, plan->Upper, 0});
    }
    AskServersAtOnce(
        shares.size(), [&](size_t e) { return !shares[e].Keys.empty(); },
        [&](size_t e) { FetchShare(*db.Endpoints[e].Conn, *plan, shares[e], into.Since); });
    for (auto& share : shares) {
        for (size_t k = 0; k < share.Keys.size(); ++k) {
            FetchedBatch::Entry& e = into.Nodes.find(*share.Keys[k])->second;
            if (plan->AtTime) e.Got.emplace<0>(std::move(share.Rows[k]));
            else e.Got.emplace<1>(std::move(share.Got[k]));
        }
    }
}

// This thread's batch for a read in the scope of its HistoryRead, fetched at the request's
// first call into this back end; nullptr outside any scope or for details the scope does
// not hold, which are read node by node.
FetchedBatch* BatchOf(const HistoryDatabase& db, const tns::ReadRawModifiedDetails& details) {
    const ui::HistoryReadBatch* batch = ui::CurrentHistoryReadBatch();
    if (!batch || batch->Details != &details) return nullptr;
    FetchedBatches& all = fetchedBatches;
    if (all.Number != batch->Number) {
        all.Number = batch->Number;
        all.ByBackEnd.clear();
    }
    auto [it, fresh] = all.ByBackEnd.try_emplace(&db);
    if (fresh) Fetch(db, *batch, details, it->second);
    return &it->second;
}

// The node's answer from the batch, turned into values as its single read would; a node
// the batch holds no answer for is read on its own.
RawValues FromBatch(const HistoryDatabase& db, FetchedBatch& f, const tns::HistoryReadValueId& node,
                    const tns::ReadRawModifiedDetails& details) {
    auto it = f.Nodes.find(node.NodeId.String());
    if (it == f.Nodes.end()) return db.ReadRawModifiedOperation(node, details, f.Since);
    // Only nodes that map to a series are in the batch, so this finds it.
    auto at = FindSeries(db.Endpoints, db.NodeSeries, node.NodeId);
    if (!at) return {std::nullopt, at.error()};
    const FetchedBatch::Answer& got = it->second.Got;
    RawValues out = f.Plan.AtTime ? ValuesOfRow(at->TheSeries, std::get<0>(got))
                                  : ValuesOfRange(at->TheSeries, f.Plan, std::get<1>(got));
    if (--it->second.Uses == 0) f.Nodes.erase(it);
    return out;
}

}  // namespace

std::expected<ua::Variant, Error> NewVariantByEndpointType(const convert_types::ConvertT& conv,
                                                           std::string_view typeName,
                                                           std::span<const uint8_t> value) {
    // The node side's table has no SByte series, the history side reads them all the same.
    const uint32_t dataType = typeName == "SByte" ? 2 : DataTypeOf(typeName);
    if (dataType == 0 || dataType == 12)
        return std::unexpected(Error::Text("type " + std::string(typeName) + " not implement"));
    return NewVariantByDataType(conv, dataType, value);
}

status_code::StatusCode StatusCodeDAToUA(std::span<const uint8_t, 4> q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
}

HistoryDatabase::RawValues HistoryDatabase::ReadRawModifiedOperation(const tns::HistoryReadValueId& node,
                                                                     const tns::ReadRawModifiedDetails& details,
                                                                     kc::ConnectionT::Begun begun) const {
    auto at = FindSeries(Endpoints, NodeSeries, node.NodeId);
    if (!at) return {std::nullopt, at.error()};
    auto plan = PlanRawRequest(details);
    if (!plan) return {std::nullopt, plan.error()};
    const Series& series = at->TheSeries;
    if (plan->AtTime)
        return ValuesOfRow(series,
                           at->Conn.DataGetValueAtTime(at->TheBase.Id, series.Id, plan->Lower, kNumericClass, begun));
    auto range = at->Conn.DataGetRangeDirection(at->TheBase.Id, series.Id, kNumericClass, plan->Direction, plan->Limit,
                                                plan->Lower, plan->Upper, 0, begun);
    if (!range) AfterFailedRange(*plan, at->Conn, range.error(), begun);
    return ValuesOfRange(series, *plan, range);
}

std::expected<int64_t, Error> HistoryDatabase::DeleteRawModifiedOperation(
    const tns::DeleteRawModifiedDetails& details) const {
    auto at = FindSeries(Endpoints, NodeSeries, details.NodeId);
    if (!at) return std::unexpected(at.error());
    const std::optional<int64_t> start = hd::UnixNanosExact(details.StartTime);
    const std::optional<int64_t> end = hd::UnixNanosExact(details.EndTime);
    if (!start || !end) return std::unexpected(OutOfRangeTime());
    return at->Conn.DataDeleteRows(at->TheBase.Id, at->TheSeries.Id, *start, *end);
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(std::stop_token, const ui::ApplicationRef&,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    resp.Results.emplace();
    if (!req.NodesToRead) return resp;
    resp.Results->reserve(req.NodesToRead->size());
    FetchedBatch* fetched = BatchOf(*this, details);
    // One deadline for the whole request, also when its nodes are read one by one.
    const kc::ConnectionT::Begun since = tcp::Clock::now();
    for (const auto& node : *req.NodesToRead) {
        RawValues got =
            fetched ? FromBatch(*this, *fetched, node, details) : ReadRawModifiedOperation(node, details, since);
        tns::HistoryReadResult r;
        r.StatusCode = got.Err ? sc::Bad : sc::Good;
        r.HistoryData = hd::WrapHistoryData(std::move(got.Values));
        resp.Results->push_back(std::move(r));
    }
    return resp;
}

tns::HistoryReadResponse HistoryDatabase::UnsupportedRead(const tns::HistoryReadRequest& req) const {
    tns::HistoryReadResponse resp = hd::ResultPerNode(req, sc::Bad);
    for (auto& r : *resp.Results) r.HistoryData = hd::WrapHistoryData(std::nullopt);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UnsupportedUpdate() const { return hd::UpdateResult(sc::Bad); }

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(std::stop_token, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest&,
                                                            const tns::DeleteRawModifiedDetails& details) {
    auto n = DeleteRawModifiedOperation(details);
    // A count below zero or beyond any list a client could read is no answer to trust;
    // the rows may or may not be gone, so the delete is not reported done.
    if (!n || *n < 0 || *n > kMaxDeleteResults) return hd::UpdateResult(sc::Bad);
    tns::HistoryUpdateResult r = hd::UpdateResult(sc::Good);
    r.OperationResults.emplace(static_cast<size_t>(*n), sc::Good);
    return r;
}

}  // namespace velmora::hd::korvid
