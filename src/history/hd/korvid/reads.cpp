// History reads and deletes of the time-series back end: one database request per node
// and page. A raw read that stops at its limit while the server holds more rows answers
// resume bytes as the node's continuation point; the page they ask for starts at the time
// of the last row returned and skips the rows at that time already returned, so rows
// that share a time are neither repeated nor lost, and rows written meanwhile behind the
// position do not shift the pages still to come.
// A raw read sends the requests of every series node of its request at once, as one
// pipelined batch per connection, and answers each node from what came back; a node the
// batch did not cover makes its own request as it is answered.
#include "history/hd/korvid/reads.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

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

// The rows a read may still return in all when it has no such limit: a count given with
// both times is the size of each page, and the pages go on to the end of the range.
constexpr uint64_t kNoTotal = ~uint64_t{0};

// The one database request a raw read makes for one page. A fresh read's page starts at
// the near end of its range; a resumed one starts at the time of the last row returned
// and skips the rows at that time that earlier pages returned.
struct RawRequest {
    bool AtTime = false;    // a value-at-time read at Lower
    bool TwoSided = false;  // both times were set
    uint8_t Direction = kc::toMax;
    int64_t Limit = 0;  // rows asked for, those to skip included
    int64_t Lower = 0;  // this page's bounds, both included
    int64_t Upper = 0;
    int64_t RangeLower = 0;  // the first page's bounds
    int64_t RangeUpper = 0;
    uint64_t Left = kNoTotal;  // rows the read may still return over all its pages
    bool Resumed = false;
    int64_t Position = 0;  // resumed: the time of the last row returned
    uint64_t Skip = 0;     // resumed: the rows at Position already returned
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
    } else if (*start == *end) {
        r.AtTime = true;
        r.Lower = *start;
    } else {
        r.TwoSided = true;
        r.Limit = TwoSidedLimit(n, d.ReturnBounds);
        // Without a count the read's limit holds over all its pages, which a server that
        // cuts its answers short may split.
        if (n == 0) r.Left = static_cast<uint64_t>(r.Limit);
        // The later bound is excluded; it lies above the earlier one, so less 1 stays in
        // range.
        if (*end < *start) {
            r.Direction = kc::toMin;
            r.Lower = *end;
            r.Upper = *start - 1;
        } else {
            r.Direction = kc::toMax;
            r.Lower = *start;
            r.Upper = *end - 1;
        }
    }
    r.RangeLower = r.Lower;
    r.RangeUpper = r.Upper;
    return r;
}

// Resume bytes: where the next page of a raw read starts. They leave the back end as a
// result's continuation point and come back, through the session's store, in the
// request for the next page, whose details the client sends again.
//   version (1), direction (1), position (8), rows at the position already returned (8),
//   rows left of the read's limit (8, all ones for none), the first page's lower and
//   upper bound (8 each); integers big-endian.
constexpr uint8_t kResumeVersion = 1;
constexpr size_t kResumeSize = 1 + 1 + 8 + 8 + 8 + 8 + 8;
// More rows at one time than any page holds is no position a read of ours left.
constexpr uint64_t kMaxSkip = uint64_t{1} << 32;

void PutU64(opc::Bytes& b, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t GetU64(std::span<const uint8_t> b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

opc::Bytes ResumeBytes(const RawRequest& plan, int64_t position, uint64_t atPosition, uint64_t left) {
    opc::Bytes b;
    b.reserve(kResumeSize);
    b.push_back(kResumeVersion);
    b.push_back(plan.Direction);
    PutU64(b, static_cast<uint64_t>(position));
    PutU64(b, atPosition);
    PutU64(b, left);
    PutU64(b, static_cast<uint64_t>(plan.RangeLower));
    PutU64(b, static_cast<uint64_t>(plan.RangeUpper));
    return b;
}

const Error& InvalidResume() {
    static const Error e = sc::BadContinuationPointInvalid.ToError();
    return e;
}

// The page that resume bytes ask for, given the plan of the details the client sent with
// them. Bytes this back end did not make for a read of these details (another length or
// version, another direction or range, a position outside the range, counts no page of
// ours leaves) resume nothing.
std::expected<RawRequest, Error> ResumePlan(RawRequest plan, std::span<const uint8_t> b) {
    if (b.size() != kResumeSize || b[0] != kResumeVersion || plan.AtTime) return std::unexpected(InvalidResume());
    const uint8_t direction = b[1];
    const auto position = static_cast<int64_t>(GetU64(b, 2));
    const uint64_t skip = GetU64(b, 10);
    const uint64_t left = GetU64(b, 18);
    const auto lower = static_cast<int64_t>(GetU64(b, 26));
    const auto upper = static_cast<int64_t>(GetU64(b, 34));
    if (direction != plan.Direction || lower != plan.RangeLower || upper != plan.RangeUpper)
        return std::unexpected(InvalidResume());
    if (position < lower || position > upper || skip == 0 || skip > kMaxSkip || left == 0 ||
        (left == kNoTotal) != (plan.Left == kNoTotal) || left > plan.Left)
        return std::unexpected(InvalidResume());
    plan.Resumed = true;
    plan.Position = position;
    plan.Skip = skip;
    plan.Left = left;
    if (plan.Direction == kc::toMax) plan.Lower = position;
    else plan.Upper = position;
    return plan;
}

// The request for a node's page: the details' plan, resumed by the node's continuation
// point when it carries one.
std::expected<RawRequest, Error> PlanPage(const tns::ReadRawModifiedDetails& d, const tns::HistoryReadValueId& node) {
    auto plan = PlanRawRequest(d);
    if (!plan) return plan;
    if (node.ContinuationPoint && !node.ContinuationPoint->empty()) return ResumePlan(*plan, *node.ContinuationPoint);
    return plan;
}

// The rows a page asks the database for: the page's share of the read's limit, and the
// rows at the position that earlier pages returned, which come first and are skipped.
int64_t AskedLimit(const RawRequest& plan) {
    uint64_t page = static_cast<uint64_t>(plan.Limit);
    if (plan.Left != kNoTotal && plan.Left < page) page = plan.Left;
    return static_cast<int64_t>(page + plan.Skip);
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
    if (!row) return {std::nullopt, row.error(), std::nullopt};
    auto dv = DataValueOfRow(s, *row);
    if (!dv) return {std::nullopt, dv.error(), std::nullopt};
    return {std::vector<ua::DataValue>{std::move(*dv)}, {}, std::nullopt};
}

// The page's values in the order the rows came, which is ascending time upward and
// descending time downward, after the rows at the position that earlier pages returned;
// and where the next page starts when the server holds more rows than this page took.
RawValues ValuesOfRange(const Series& s, const RawRequest& plan, const std::expected<kc::RecWitchCP, Error>& range) {
    if (!range) return {std::nullopt, range.error(), std::nullopt};
    const std::vector<kc::RowT>& rows = range->Recs;
    size_t from = 0;
    while (plan.Resumed && from < rows.size() && from < plan.Skip && rows[from].T == plan.Position) ++from;
    const size_t n = rows.size() - from;
    std::vector<ua::DataValue> values(n);
    for (size_t k = 0; k < n; ++k) {
        auto dv = DataValueOfRow(s, rows[from + k]);
        if (!dv) return {std::move(values), dv.error(), std::nullopt};
        values[k] = std::move(*dv);
    }
    const uint64_t left = plan.Left == kNoTotal ? kNoTotal : plan.Left - std::min<uint64_t>(plan.Left, n);
    if (!range->HasContinuation || left == 0) return {std::move(values), {}, std::nullopt};
    // The server has more but sent nothing past what earlier pages returned: there is no
    // position to go on from, and answering Good would hide the rows it holds.
    if (n == 0) return {std::move(values), Error::Text("the server gave no row past the position"), std::nullopt};
    const int64_t last = rows.back().T;
    uint64_t atLast = 0;
    for (size_t k = rows.size(); k > from && rows[k - 1].T == last; --k) ++atLast;
    // A page that stayed at the position adds to the rows an earlier page returned there.
    if (plan.Resumed && last == plan.Position) atLast += from;
    return {std::move(values), {}, ResumeBytes(plan, last, atLast, left)};
}

// A ranged read with both times set that failed after its request went out closes the
// connection. A request that never reached the stream, or a stream already given up,
// leaves nothing to close; closing would only wait for whoever holds the connection now.
void AfterFailedRange(const RawRequest& plan, kc::ConnectionT& conn, const Error& e, kc::ConnectionT::Begun begun) {
    if (plan.TwoSided && !kc::ConnectionT::Unsent(e) && !conn.IsClose()) static_cast<void>(conn.Close(begun));
}

// What one raw read fetched for its series nodes, by node and continuation point. Every
// node of the request is answered from one round of batches, so a stalled server costs the
// request one deadline, not one per node. It lives as long as the read that made it.
struct FetchedBatch {
    using Answer = std::variant<std::expected<kc::RowT, Error>, std::expected<kc::RecWitchCP, Error>>;
    struct Entry {
        Answer Got;
        RawRequest Page;  // the request the answer came from
    };
    std::unordered_map<std::string, Entry> Nodes;
    RawRequest Plan;  // the details' plan, which every page shares but for its position
    // The start of the read: the batch, and any node read on its own after it, end by the
    // deadline that runs from it.
    kc::ConnectionT::Begun Since{};
};

// The batch's key of a node's read: each page of a node is a request of its own, and one
// request may name a node twice, fresh and resumed or at two positions.
std::string BatchKey(const tns::HistoryReadValueId& id) {
    std::string key = id.NodeId.String();
    if (id.ContinuationPoint && !id.ContinuationPoint->empty()) {
        key += '\0';
        key.append(id.ContinuationPoint->begin(), id.ContinuationPoint->end());
    }
    return key;
}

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

void Fetch(const HistoryDatabase& db, std::span<const tns::HistoryReadValueId> nodes,
           const tns::ReadRawModifiedDetails& details, FetchedBatch& into) {
    // Details that plan no request fail every node with nothing sent, as the single reads
    // find for themselves.
    into.Since = tcp::Clock::now();
    auto plan = PlanRawRequest(details);
    if (!plan) return;
    into.Plan = *plan;
    std::vector<ConnectionShare> shares(db.Endpoints.size());
    for (const auto& id : nodes) {
        auto at = FindSeries(db.Endpoints, db.NodeSeries, id.NodeId);
        if (!at) continue;
        // A continuation point that resumes nothing fails its node, with nothing sent,
        // when the node reads on its own.
        auto page = PlanPage(details, id);
        if (!page) continue;
        auto [it, fresh] = into.Nodes.try_emplace(BatchKey(id));
        if (!fresh) continue;
        it->second.Page = *page;
        ConnectionShare& share = shares[at->Endpoint];
        share.Keys.push_back(&it->first);
        if (page->AtTime)
            share.AtTime.push_back({at->TheBase.Id, at->TheSeries.Id, page->Lower, kNumericClass});
        else
            share.Ranges.push_back({at->TheBase.Id, at->TheSeries.Id, kNumericClass, page->Direction,
                                    AskedLimit(*page), page->Lower, page->Upper, 0});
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

// The node's answer from the batch, turned into values as its single read would; a node
// the batch holds no answer for is read on its own.
RawValues FromBatch(const HistoryDatabase& db, const FetchedBatch& f, const tns::HistoryReadValueId& node,
                    const tns::ReadRawModifiedDetails& details) {
    auto it = f.Nodes.find(BatchKey(node));
    if (it == f.Nodes.end()) return db.ReadRawModifiedOperation(node, details, f.Since);
    // Only nodes that map to a series are in the batch, so this finds it.
    auto at = FindSeries(db.Endpoints, db.NodeSeries, node.NodeId);
    if (!at) return {std::nullopt, at.error(), std::nullopt};
    const FetchedBatch::Entry& e = it->second;
    return e.Page.AtTime ? ValuesOfRow(at->TheSeries, std::get<0>(e.Got))
                         : ValuesOfRange(at->TheSeries, e.Page, std::get<1>(e.Got));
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
    if (!at) return {std::nullopt, at.error(), std::nullopt};
    auto plan = PlanPage(details, node);
    if (!plan) return {std::nullopt, plan.error(), std::nullopt};
    const Series& series = at->TheSeries;
    if (plan->AtTime)
        return ValuesOfRow(series,
                           at->Conn.DataGetValueAtTime(at->TheBase.Id, series.Id, plan->Lower, kNumericClass, begun));
    auto range = at->Conn.DataGetRangeDirection(at->TheBase.Id, series.Id, kNumericClass, plan->Direction,
                                                AskedLimit(*plan), plan->Lower, plan->Upper, 0, begun);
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

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    resp.Results.emplace();
    if (!req.NodesToRead) return resp;
    resp.Results->reserve(req.NodesToRead->size());
    // Every series node of the request is asked for at once, one batch per connection.
    FetchedBatch fetched;
    Fetch(*this, *req.NodesToRead, details, fetched);
    for (const auto& node : *req.NodesToRead) {
        RawValues got = FromBatch(*this, fetched, node, details);
        tns::HistoryReadResult r;
        // A continuation point that resumes nothing is the client's to know of; every
        // other failure is the one Bad that tells no more.
        r.StatusCode = !got.Err                          ? sc::Good
                       : got.Err.Is(InvalidResume()) ? sc::BadContinuationPointInvalid
                                                         : sc::Bad;
        r.ContinuationPoint = std::move(got.Next);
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

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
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
