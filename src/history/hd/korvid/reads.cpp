// History reads and deletes of the time-series back end: one database request per node
// and page. A raw read that stops at its limit while the server holds more rows answers
// resume bytes as the node's continuation point; the page they ask for starts at the time
// of the last row returned and skips the rows at that time already returned, so rows
// that share a time are neither repeated nor lost, and rows written meanwhile behind the
// position do not shift the pages still to come.
// A raw read sends the requests of every series node of its request at once, as one
// pipelined batch per connection, and answers each node from what came back; a node the
// batch did not cover makes its own request as it is answered.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/series_types.h"
#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "history/korvid_connector/codes.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::korvid {

namespace {

namespace sc = status_code;
namespace kc = korvid_connector;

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

const Error& OutOfRange() {
    static const Error e = sc::BadOutOfRange.ToError();
    return e;
}

// The most a later time of a range lies past the last nanosecond the database holds and
// still stands for the end of its range: one tick of a DateTime (100 ns). The range leaves
// its later time out, so the first tick after the last nanosecond is the one that takes
// that nanosecond in; a DateTime can name no instant between.
constexpr int64_t kTickNs = 100;

// Success when the details' times are the database's: each set time inside the 64-bit
// nanosecond count (DbNanos), save the later time of a range, which may be the first
// DateTime after the count's end. BadOutOfRange otherwise: a read of times the database
// cannot hold is refused with nothing asked, never moved to the end of the range.
Error InDatabaseRange(const tns::ReadRawModifiedDetails& d) {
    const bool hasStart = !d.StartTime.IsZero(), hasEnd = !d.EndTime.IsZero();
    const auto inRange = [](const opc::DateTime& t) { return DbNanos(t).has_value(); };
    if (hasStart && hasEnd && !d.StartTime.Equal(d.EndTime)) {
        const bool endLater = d.EndTime.After(d.StartTime);
        const opc::DateTime& earlier = endLater ? d.StartTime : d.EndTime;
        const opc::DateTime& later = endLater ? d.EndTime : d.StartTime;
        if (!inRange(earlier)) return OutOfRange();
        if (inRange(later)) return {};
        constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
        constexpr opc::DateTime justPast =
            opc::DateTime::FromUnix(kLast / 1'000'000'000, kLast % 1'000'000'000 + kTickNs);
        return later.After(justPast) ? OutOfRange() : Error();
    }
    if ((hasStart && !inRange(d.StartTime)) || (hasEnd && !inRange(d.EndTime))) return OutOfRange();
    return {};
}

const Error& InvalidResume() {
    static const Error e = sc::BadContinuationPointInvalid.ToError();
    return e;
}

// The page of a node's read (hd/raw_pages.h): the details' plan, resumed by the node's
// continuation point when it carries one. Details that bound no read are "bad request";
// bytes that resume nothing fail the node BadContinuationPointInvalid.
std::expected<hd::RawPage, Error> PlanPage(const tns::ReadRawModifiedDetails& d, const tns::HistoryReadValueId& node,
                                           uint32_t maxValues) {
    if (Error e = InDatabaseRange(d)) return std::unexpected(e);
    hd::PageRules rules;
    rules.MaxValues = maxValues;
    auto page = hd::PlanRawPage(d, node.ContinuationPoint, rules);
    if (page) return *page;
    if (page.error() == sc::BadContinuationPointInvalid) return std::unexpected(InvalidResume());
    return std::unexpected(Error::Text("bad request"));
}

uint8_t DirectionOf(const hd::RawPage& page) { return page.Reverse ? kc::toMin : kc::toMax; }

// The rows a page asks the server for: the page's and the rows at the position that
// earlier pages returned, which come first and are skipped.
int64_t AskedLimit(const hd::RawPage& page) { return static_cast<int64_t>(hd::RowsToAsk(page)); }

using RawValues = HistoryDatabase::RawValues;

// The series' row of the type table when its type serves history, else nullptr.
const SeriesType* HistoryTypeOf(const Series& s) {
    const SeriesType* t = SeriesTypeOf(s.Type);
    return t && t->History ? t : nullptr;
}

// The fault of a series whose type serves no history.
Error NotImplemented(const Series& s) { return Error::Text("type " + s.Type + " not implement"); }

RawValues ValuesOfRow(const Series& s, const std::expected<kc::RowT, Error>& row) {
    if (!row) return {std::nullopt, row.error(), std::nullopt};
    const SeriesType* t = HistoryTypeOf(s);
    if (!t) return {std::nullopt, NotImplemented(s), std::nullopt};
    std::vector<ua::DataValue> values(1);
    if (Error e = FillHistoryValue(values[0], s.Convert, *t, *row, HistoryServerTime()))
        return {std::nullopt, std::move(e), std::nullopt};
    return {std::move(values), {}, std::nullopt};
}

// The page's values in the order the rows came, which is ascending time upward and
// descending time downward, after the rows at the position that earlier pages returned;
// and where the next page starts when the server holds more rows than this page took.
RawValues ValuesOfRange(const Series& s, const hd::RawPage& page, const std::expected<kc::RangeAnswerT, Error>& range) {
    if (!range) return {std::nullopt, range.error(), std::nullopt};
    const std::vector<kc::RowT>& rows = range->Recs;
    std::vector<int64_t> times(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) times[k] = rows[k].T;
    hd::PageCut cut = hd::CutPage(page, times, range->HasContinuation);
    const size_t head = cut.Head ? 1 : 0;
    std::vector<ua::DataValue> values(head + cut.Kept);
    if (cut.Head) values[0] = hd::BoundNotFound(page.StartGiven);
    // The type is looked up once for the page; each value is built where it stays, its
    // server time-stamp read per row from the cheap clock.
    const SeriesType* t = HistoryTypeOf(s);
    if (!t && cut.Kept > 0) return {std::move(values), NotImplemented(s), std::nullopt};
    for (size_t k = 0; k < cut.Kept; ++k) {
        if (Error e = FillHistoryValue(values[head + k], s.Convert, *t, rows[cut.Skip + k], HistoryServerTime()))
            return {std::move(values), std::move(e), std::nullopt};
    }
    if (cut.Tail) values.push_back(hd::BoundNotFound(page.EndGiven));
    // The server has more but sent nothing past what earlier pages returned: there is no
    // position to go on from, and answering Good would hide the rows it holds.
    if (cut.Stuck) return {std::move(values), Error::Text("the server gave no row past the position"), std::nullopt};
    if (cut.Resume.empty()) return {std::move(values), {}, std::nullopt};
    return {std::move(values), {}, std::move(cut.Resume)};
}

// A ranged read with both times set that failed after its request went out closes the
// connection. A request that never reached the stream, or a stream already given up,
// leaves nothing to close; closing would only wait for whoever holds the connection now.
void AfterFailedRange(const ui::RequestContext& ctx, const hd::RawPage& plan, kc::ConnectionT& conn, const Error& e) {
    if (plan.TwoSided && !kc::ConnectionT::Unsent(e) && !conn.IsClose()) static_cast<void>(conn.Close(ctx));
}

// What one raw read fetched for its series nodes, by node and continuation point. Every
// node of the request is answered from one round of batches, so a stalled server costs the
// request one deadline, not one per node. It lives as long as the read that made it.
struct FetchedBatch {
    using Answer = std::variant<std::expected<kc::RowT, Error>, std::expected<kc::RangeAnswerT, Error>>;
    struct Entry {
        Answer Got;
        hd::RawPage Page;  // the page the answer came for
    };
    std::unordered_map<std::string, Entry> Nodes;
    // The most values a page holds, the server's cap; a node read on its own keeps it.
    uint32_t MaxValues = 0;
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
    std::vector<std::expected<kc::RangeAnswerT, Error>> Got;
};

// Sends one connection's asks as one batch and closes the connection as the single reads
// would after a failed two-sided range (once: the first close serves them all).
void FetchShare(const ui::RequestContext& ctx, kc::ConnectionT& conn, const hd::RawPage& plan,
                ConnectionShare& share) {
    if (plan.AtTime) {
        share.Rows = conn.DataGetValuesAtTime(ctx, share.AtTime);
        return;
    }
    share.Got = conn.DataGetRangesDirection(ctx, share.Ranges);
    for (const auto& r : share.Got) {
        if (!r) AfterFailedRange(ctx, plan, conn, r.error());
    }
}

// The batch, and any node read on its own after it, end by the request's one deadline.
void Fetch(const ui::RequestContext& ctx, const HistoryDatabase& db, std::span<const tns::HistoryReadValueId> nodes,
           const tns::ReadRawModifiedDetails& details, uint32_t maxValues, FetchedBatch& into) {
    // Details that plan no request fail every node with nothing sent, as the single reads
    // find for themselves.
    into.MaxValues = maxValues;
    auto plan = PlanPage(details, {}, maxValues);
    if (!plan) return;
    std::vector<ConnectionShare> shares(db.Endpoints.size());
    for (const auto& id : nodes) {
        auto at = FindSeries(db.Endpoints, db.NodeSeries, id.NodeId);
        if (!at) continue;
        // A continuation point that resumes nothing fails its node, with nothing sent,
        // when the node reads on its own.
        auto page = PlanPage(details, id, maxValues);
        // A page that first looks for its bounding values reads on its own.
        if (!page || page->FindBounds) continue;
        auto [it, fresh] = into.Nodes.try_emplace(BatchKey(id));
        if (!fresh) continue;
        it->second.Page = *page;
        ConnectionShare& share = shares[at->Endpoint];
        share.Keys.push_back(&it->first);
        if (page->AtTime)
            share.AtTime.push_back({at->TheBase.Id, at->TheSeries.Id, page->Lower, kNumericClass});
        else
            share.Ranges.push_back({at->TheBase.Id, at->TheSeries.Id, kNumericClass, DirectionOf(*page),
                                    AskedLimit(*page), page->Lower, page->Upper, 0});
    }
    AskServersAtOnce(
        shares.size(), [&](size_t e) { return !shares[e].Keys.empty(); },
        [&](size_t e) { FetchShare(ctx, *db.Endpoints[e].Conn, *plan, shares[e]); });
    for (auto& share : shares) {
        for (size_t k = 0; k < share.Keys.size(); ++k) {
            FetchedBatch::Entry& e = into.Nodes.find(*share.Keys[k])->second;
            if (plan->AtTime) e.Got.emplace<0>(std::move(share.Rows[k]));
            else e.Got.emplace<1>(std::move(share.Got[k]));
        }
    }
}

// One node's page read on its own, pages at most `maxValues` values (0: no cap).
RawValues ReadOnePage(const ui::RequestContext& ctx, const HistoryDatabase& db, const tns::HistoryReadValueId& node,
                      const tns::ReadRawModifiedDetails& details, uint32_t maxValues) {
    auto at = FindSeries(db.Endpoints, db.NodeSeries, node.NodeId);
    if (!at) return {std::nullopt, at.error(), std::nullopt};
    auto plan = PlanPage(details, node, maxValues);
    if (!plan) return {std::nullopt, plan.error(), std::nullopt};
    const Series& series = at->TheSeries;
    if (plan->AtTime)
        return ValuesOfRow(series,
                           at->Conn.DataGetValueAtTime(ctx, at->TheBase.Id, series.Id, plan->Lower, kNumericClass));
    if (plan->FindBounds) {
        // Each bounding row is the one row of a ranged read over its probe's times.
        const hd::BoundProbes probes = hd::ProbesOf(*plan);
        std::optional<int64_t> found[2];
        const std::optional<hd::BoundProbe>* asked[2] = {&probes.Start, &probes.End};
        for (int k = 0; k < 2; ++k) {
            if (!*asked[k]) continue;
            const hd::BoundProbe& b = **asked[k];
            auto got = at->Conn.DataGetRangeDirection(ctx, at->TheBase.Id, series.Id, kNumericClass,
                                                      b.Reverse ? kc::toMin : kc::toMax, 1, b.Lower, b.Upper, 0);
            if (!got) {
                AfterFailedRange(ctx, *plan, at->Conn, got.error());
                return {std::nullopt, got.error(), std::nullopt};
            }
            if (!got->Recs.empty()) found[k] = got->Recs.front().T;
        }
        hd::WithBounds(*plan, found[0], found[1]);
    }
    auto range = at->Conn.DataGetRangeDirection(ctx, at->TheBase.Id, series.Id, kNumericClass, DirectionOf(*plan),
                                                AskedLimit(*plan), plan->Lower, plan->Upper, 0);
    if (!range) AfterFailedRange(ctx, *plan, at->Conn, range.error());
    return ValuesOfRange(series, *plan, range);
}

// The node's answer from the batch, turned into values as its single read would; a node
// the batch holds no answer for is read on its own.
RawValues FromBatch(const ui::RequestContext& ctx, const HistoryDatabase& db, const FetchedBatch& f,
                    const tns::HistoryReadValueId& node, const tns::ReadRawModifiedDetails& details) {
    auto it = f.Nodes.find(BatchKey(node));
    if (it == f.Nodes.end()) return ReadOnePage(ctx, db, node, details, f.MaxValues);
    // Only nodes that map to a series are in the batch, so this finds it.
    auto at = FindSeries(db.Endpoints, db.NodeSeries, node.NodeId);
    if (!at) return {std::nullopt, at.error(), std::nullopt};
    const FetchedBatch::Entry& e = it->second;
    return e.Page.AtTime ? ValuesOfRow(at->TheSeries, std::get<0>(e.Got))
                         : ValuesOfRange(at->TheSeries, e.Page, std::get<1>(e.Got));
}

}  // namespace

HistoryDatabase::RawValues HistoryDatabase::ReadRawModifiedOperation(const ui::RequestContext& ctx,
                                                                     const tns::HistoryReadValueId& node,
                                                                     const tns::ReadRawModifiedDetails& details) const {
    return ReadOnePage(ctx, *this, node, details, 0);
}

std::expected<int64_t, Error> HistoryDatabase::DeleteRawModifiedOperation(
    const ui::RequestContext& ctx, const tns::DeleteRawModifiedDetails& details) const {
    auto at = FindSeries(Endpoints, NodeSeries, details.NodeId);
    if (!at) return std::unexpected(at.error());
    if (details.StartTime.IsZero() || details.EndTime.IsZero()) return std::unexpected(Error::Text("time unset"));
    if (!DbNanos(details.StartTime) || !DbNanos(details.EndTime)) return std::unexpected(OutOfRange());
    // The server deletes from its first time to its second, both included: the span of
    // the read's time domain.
    const hd::TimeSpan span = hd::DeleteSpan(details);
    return at->Conn.DataDeleteRows(ctx, at->TheBase.Id, at->TheSeries.Id, span.Lower, span.Upper);
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    resp.Results.emplace();
    if (!req.NodesToRead) return resp;
    resp.Results->reserve(req.NodesToRead->size());
    // Every series node of the request is asked for at once, one batch per connection.
    FetchedBatch fetched;
    Fetch(ctx, *this, *req.NodesToRead, details, hd::MaxValuesOf(app), fetched);
    for (const auto& node : *req.NodesToRead) {
        RawValues got = FromBatch(ctx, *this, fetched, node, details);
        tns::HistoryReadResult r;
        // A continuation point that resumes nothing is the client's to know of; every
        // other failure is the one Bad that tells no more.
        r.StatusCode = !got.Err                          ? sc::Good
                       : got.Err.Is(InvalidResume()) ? sc::BadContinuationPointInvalid
                       : got.Err.Is(OutOfRange())    ? sc::BadOutOfRange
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

tns::HistoryUpdateResult HistoryDatabase::UnsupportedUpdate() const {
    return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest&,
                                                            const tns::DeleteRawModifiedDetails& details) {
    auto n = DeleteRawModifiedOperation(ctx, details);
    // A count below zero or beyond any list a client could read is no answer to trust;
    // the rows may or may not be gone, so the delete is not reported done.
    if (!n && n.error().Is(OutOfRange())) return hd::UpdateResult(sc::BadOutOfRange);
    if (!n || *n < 0 || *n > kMaxDeleteResults) return hd::UpdateResult(sc::Bad);
    if (*n == 0) return hd::UpdateResult(sc::BadNoData);
    tns::HistoryUpdateResult r = hd::UpdateResult(sc::Good);
    r.OperationResults.emplace(static_cast<size_t>(*n), sc::Good);
    return r;
}

}  // namespace velmora::hd::korvid
