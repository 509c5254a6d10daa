/*
 * Keeps the time series of each node in memory and serves raw reads, updates and deletes from
 * them. A series is a run of blocks of fixed-size rows, sorted by time with one row per time; a
 * value that a row cannot give back exactly is kept whole in aside_ under the row's time. NodeRows
 * takes no lock itself, so the database methods hold mu_ around each use of it. Reads copy their
 * rows out under that lock and build the answer after releasing it.
 */
#include "history/hd/history_database_memory.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_memory {

namespace sc = status_code;

namespace {

// The scalar of built-in type I (Boolean to Double, StatusCode) as row bits and back.
template <size_t I>
bool PackScalar(const ua::Variant& v, uint64_t& bits) {
    // Just a list of exactly one element fits a row; for an empty or longer one the false result
    // makes Pack leave the value aside.
    const auto* list = v.Get<I>();
    if (!list || list->size() != 1) return false;
    const auto& x = (*list)[0];
    static_assert(sizeof(x) <= sizeof(bits));
    bits = 0;
    std::memcpy(&bits, &x, sizeof(x));
    return true;
}

template <size_t I>
ua::Variant UnpackScalar(uint64_t bits) {
    ua::ElementType<I> x{};
    static_assert(std::is_trivially_copyable_v<ua::ElementType<I>>);
    std::memcpy(static_cast<void*>(&x), &bits, sizeof(x));
    return ua::Variant(std::in_place_index<I>, x);
}

template <size_t... I>
bool PackAny(const ua::Variant& v, uint64_t& bits, std::index_sequence<I...>) {
    // The sequence counts from 0, so I + 1 is the type tried: type 6 matches at I = 5 and runs
    // PackScalar<6>. The fold stops at the first match and its own value says only that a type
    // matched, so the outcome of the packing leaves through `done`.
    bool done = false;
    (void)((v.TypeId() == I + 1 ? (done = PackScalar<I + 1>(v, bits), true) : false) || ...);
    return done;
}

template <size_t... I>
ua::Variant UnpackAny(uint8_t type, uint64_t bits, std::index_sequence<I...>) {
    ua::Variant out;
    (void)((type == I + 1 ? (out = UnpackScalar<I + 1>(bits), true) : false) || ...);
    return out;
}

// Boolean (1) to Double (11): the types a row holds besides StatusCode.
using Numbers = std::make_index_sequence<11>;
// This type lies outside the run above, so Pack and Unpack each give it a branch of its own.
constexpr uint8_t kStatusCode = 19;

}  // namespace

NodeRows::Row NodeRows::Pack(int64_t t, const ua::DataValue& v) {
    Row r{};
    r.Time = t;
    r.Mask = v.EncodingMask;
    r.Status = v.Status.Code;
    r.SourcePicoseconds = v.SourcePicoseconds;
    r.ServerPicoseconds = v.ServerPicoseconds;
    // The row counts as kept aside until every part of the value has proved to fit; each early
    // return below relies on that.
    r.Type = kAside;
    // The source time-stamp is the row's time, exactly and in UTC, or the value is kept
    // whole.
    if (v.SourceTimestamp.Offset != 0 || hd::UnixNanosExact(v.SourceTimestamp) != t) return r;
    // A value sent without a server time-stamp decodes to the zero date: the client's
    // usual form, kept in the row too.
    if (v.ServerTimestamp == opc::DateTime{}) {
        r.ServerTimeKind = kDefaultTime;
    } else if (v.ServerTimestamp == opc::ZeroDate) {
        r.ServerTimeKind = kZeroDate;
    } else {
        const auto server = hd::UnixNanosExact(v.ServerTimestamp);
        if (v.ServerTimestamp.Offset != 0 || !server) return r;
        // ServerTimeKind is left as Row r{} set it, which has to be kStoredTime, as Unpack
        // restores ServerTime for that kind alone.
        r.ServerTime = *server;
    }
    if (!v.Value) {
        // Type 0 marks a value that carries no variant at all; Unpack then leaves Value unset.
        r.Type = 0;
        return r;
    }
    const ua::Variant& x = *v.Value;
    // A scalar with nothing but its type in the type byte and no dimensions.
    if (static_cast<uint8_t>(x.EncodingMask) != x.TypeId() || x.ArrayLength != 0 || x.ArrayDimensions) return r;
    const bool packed = x.TypeId() == kStatusCode ? PackScalar<kStatusCode>(x, r.Bits) : PackAny(x, r.Bits, Numbers{});
    if (packed) r.Type = x.TypeId();
    return r;
}

ua::DataValue NodeRows::Unpack(const Row& r) const {
    // at() throws for a missing key, so every kAside row needs its entry in aside_; Put and Erase
    // keep the two in step.
    if (r.Type == kAside) return aside_.at(r.Time);
    ua::DataValue v;
    v.EncodingMask = r.Mask;
    if (r.Type == kStatusCode) v.Value.emplace(UnpackScalar<kStatusCode>(r.Bits));
    else if (r.Type != 0) v.Value.emplace(UnpackAny(r.Type, r.Bits, Numbers{}));
    v.Status = r.Status;
    v.SourceTimestamp = opc::DateTime::FromUnix(0, r.Time);
    v.SourcePicoseconds = r.SourcePicoseconds;
    // kDefaultTime matches neither test and leaves the default DateTime, the very one Pack
    // compared with.
    if (r.ServerTimeKind == kZeroDate) v.ServerTimestamp = opc::ZeroDate;
    else if (r.ServerTimeKind == kStoredTime) v.ServerTimestamp = opc::DateTime::FromUnix(0, r.ServerTime);
    v.ServerPicoseconds = r.ServerPicoseconds;
    return v;
}

// The first block whose last row is at or after t, or the number of blocks if there is none. With
// blocks ending at 10, 20 and 30, t = 20 gives 1, t = 21 gives 2 and t = 31 gives 3. It reads
// back() of the blocks, so no block may stay empty.
size_t NodeRows::blockFor(int64_t t) const {
    return static_cast<size_t>(
        std::partition_point(blocks_.begin(), blocks_.end(), [t](const std::vector<Row>& b) { return b.back().Time < t; }) -
        blocks_.begin());
}

void NodeRows::Put(int64_t t, const ua::DataValue& v) {
    const Row row = Pack(t, v);
    if (row.Type == kAside) aside_.insert_or_assign(t, v);
    // Values mostly come in time order: past the last one, no search.
    if (!blocks_.empty() && t > blocks_.back().back().Time) {
        if (blocks_.back().size() >= kBlockRows) blocks_.emplace_back();
        blocks_.back().push_back(row);
        return;
    }
    size_t b = blockFor(t);
    if (b == blocks_.size()) {
        // Past every value: onto the last block, or a new one when it is full.
        if (blocks_.empty() || blocks_.back().size() >= kBlockRows) blocks_.emplace_back();
        b = blocks_.size() - 1;
    }
    std::vector<Row>* block = &blocks_[b];
    auto at = std::lower_bound(block->begin(), block->end(), t, [](const Row& r, int64_t x) { return r.Time < x; });
    if (at != block->end() && at->Time == t) {
        // The old value was kept whole and the new one fits its row, so the old entry must go. If
        // both are kept whole, insert_or_assign has already replaced it.
        if (at->Type == kAside && row.Type != kAside) aside_.erase(t);
        *at = row;
    } else {
        if (block->size() >= kBlockRows) {
            // Full: its upper half becomes a block of its own.
            const auto half = block->begin() + static_cast<ptrdiff_t>(block->size() / 2);
            std::vector<Row> upper(half, block->end());
            block->erase(half, block->end());
            blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b) + 1, std::move(upper));
            // The new value goes to the half that covers its time: 10 20 30 40 splits into 10 20
            // and 30 40, and t = 25 goes to the front of the upper half, t = 15 into the lower.
            if (t > blocks_[b].back().Time) ++b;
            // The split may have moved the blocks and has invalidated `at`, so both are looked up
            // again.
            block = &blocks_[b];
            at = std::lower_bound(block->begin(), block->end(), t, [](const Row& r, int64_t x) { return r.Time < x; });
        }
        block->insert(at, row);
    }
}

bool NodeRows::Has(int64_t t) const {
    const size_t b = blockFor(t);
    if (b == blocks_.size()) return false;
    const auto& block = blocks_[b];
    auto at = std::lower_bound(block.begin(), block.end(), t, [](const Row& r, int64_t x) { return r.Time < x; });
    return at != block.end() && at->Time == t;
}

size_t NodeRows::Erase(int64_t lower, int64_t upper) {
    if (lower > upper) return 0;
    size_t gone = 0;
    auto timeLess = [](const Row& r, int64_t x) { return r.Time < x; };
    // Both ends of the span are included. With blocks 10 20, 30 40 and 50 60, Erase(20, 50) trims
    // the first, removes the second, trims the third and returns 4. Index b does not advance after
    // a removal, because the next block has moved into its place.
    for (size_t b = blockFor(lower); b < blocks_.size();) {
        auto& block = blocks_[b];
        auto from = std::lower_bound(block.begin(), block.end(), lower, timeLess);
        auto to = std::upper_bound(block.begin(), block.end(), upper, [](int64_t x, const Row& r) { return x < r.Time; });
        // This block ends at or after `lower`, so finding nothing in it means its next row is
        // already beyond `upper`, as are all later blocks.
        if (from == to) break;
        for (auto r = from; r != to; ++r)
            if (r->Type == kAside) aside_.erase(r->Time);
        gone += static_cast<size_t>(to - from);
        // Has to be read before the erase, which invalidates `to`.
        const bool past = to != block.end();
        block.erase(from, to);
        if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(b));
        else ++b;
        if (past) break;
    }
    return gone;
}

void NodeRows::Take(bool reverse, int64_t lower, int64_t upper, uint64_t n, std::vector<int64_t>& times,
                    std::vector<ua::DataValue>& values) const {
    auto take = [&](const Row& r) {
        times.push_back(r.Time);
        values.push_back(Unpack(r));
        // Counts down the values still wanted and gives false after the last. An n of 0 would wrap
        // around here, hence the early return below.
        return --n > 0;
    };
    auto timeLess = [](const Row& r, int64_t x) { return r.Time < x; };
    if (n == 0 || lower > upper || blocks_.empty()) return;
    if (!reverse) {
        for (size_t b = blockFor(lower); b < blocks_.size(); ++b) {
            const auto& block = blocks_[b];
            for (auto r = std::lower_bound(block.begin(), block.end(), lower, timeLess); r != block.end(); ++r)
                if (r->Time > upper || !take(*r)) return;
        }
        return;
    }
    // Newest first: from the last row at or before `upper`.
    size_t b = blockFor(upper);
    if (b == blocks_.size()) --b;  // every row lies before `upper` (blocks_ is not empty here)
    // The block of `upper` may start after it: with blocks 10 20 and 40 50 and upper = 30, the
    // second yields nothing and the first gives 20, then 10.
    for (size_t k = b + 1; k-- > 0;) {
        const auto& block = blocks_[k];
        auto end = std::upper_bound(block.begin(), block.end(), upper, [](int64_t x, const Row& r) { return x < r.Time; });
        for (auto r = end; r != block.begin();) {
            --r;
            if (r->Time < lower || !take(*r)) return;
        }
    }
}

size_t NodeRows::Size() const {
    size_t n = 0;
    for (const auto& b : blocks_) n += b.size();
    return n;
}

// The capacity counts nodes, not values, and is room set aside rather than a limit.
HistoryDatabase::HistoryDatabase(size_t capacity) { db_.reserve(capacity == 0 ? DefaultCapacity : capacity); }

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef& app,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    if (!req.NodesToRead) {
        resp.Results = std::move(results);
        return resp;
    }
    const size_t n = req.NodesToRead->size();
    // Results and `found` are both indexed like NodesToRead, so a node that fails keeps its place
    // and the others go on.
    results.resize(n);
    hd::PageRules rules;
    rules.MaxValues = hd::MaxValuesOf(app);
    // Each node's page is copied out under the lock; the encoding happens after it.
    struct Found {
        hd::RawPage Page;
        std::vector<int64_t> Times;
        std::vector<ua::DataValue> Values;
    };
    std::vector<std::optional<Found>> found(n);
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < n; ++i) {
            const tns::HistoryReadValueId& id = (*req.NodesToRead)[i];
            auto it = db_.find(id.NodeId);
            if (it == db_.end()) {
                // Meant for a node that never had a value stored. One whose values were all
                // deleted keeps its empty series and does not end up here.
                results[i].StatusCode = sc::BadHistoryOperationInvalid;
                continue;
            }
            auto page = hd::PlanRawPage(details, id.ContinuationPoint, rules);
            if (!page) {
                results[i].StatusCode = page.error();
                continue;
            }
            Found& f = found[i].emplace();
            const NodeRows& rows = it->second;
            if (page->FindBounds) {
                const hd::BoundProbes probes = hd::ProbesOf(*page);
                auto probe = [&rows](const std::optional<hd::BoundProbe>& p) -> std::optional<int64_t> {
                    if (!p) return std::nullopt;
                    std::vector<int64_t> t;
                    std::vector<ua::DataValue> v;
                    // One row in the probe's direction is enough, as only its time is used to
                    // settle the bound.
                    rows.Take(p->Reverse, p->Lower, p->Upper, 1, t, v);
                    return t.empty() ? std::nullopt : std::optional<int64_t>(t[0]);
                };
                hd::WithBounds(*page, probe(probes.Start), probe(probes.End));
            }
            f.Page = *page;
            // Capped by the rows the node has, so that a huge page limit does not reserve memory
            // for values that do not exist.
            const uint64_t want = std::min<uint64_t>(hd::RowsToRead(*page), it->second.Size());
            f.Times.reserve(want);
            f.Values.reserve(want);
            it->second.Take(page->Reverse, page->Lower, page->Upper, want, f.Times, f.Values);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        tns::HistoryReadResult& r = results[i];
        // The status was set under the lock; only the empty body is still to be filled in.
        if (!found[i]) {
            r.HistoryData = ua::NewExtensionObjectEmpty();
            continue;
        }
        Found& f = *found[i];
        hd::PageCut cut = hd::CutPage(f.Page, f.Times);
        // The look-ahead row and the rows an earlier page returned go; no copy is made.
        f.Values.erase(f.Values.begin() + static_cast<ptrdiff_t>(cut.Skip + cut.Kept), f.Values.end());
        // The tail was cut first because Skip + Kept counts from the old front: of five values
        // with Skip 1 and Kept 3, the fifth goes, then the first. The bound markers are added only
        // afterwards, as they would shift these positions.
        f.Values.erase(f.Values.begin(), f.Values.begin() + static_cast<ptrdiff_t>(cut.Skip));
        if (cut.Head) f.Values.insert(f.Values.begin(), hd::BoundNotFound(f.Page.StartGiven));
        if (cut.Tail) f.Values.push_back(hd::BoundNotFound(f.Page.EndGiven));
        r.StatusCode = sc::Good;
        r.HistoryData = hd::WrapHistoryData(std::move(f.Values));
        if (!cut.Resume.empty()) r.ContinuationPoint = std::move(cut.Resume);
    }
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const ui::RequestContext&, const ui::ApplicationRef&,
                                                     const tns::HistoryUpdateRequest&,
                                                     const tns::UpdateDataDetails& details) {
    if (!hd::UpdatesValues(details.PerformInsertReplace)) return hd::UpdateResult(sc::BadInvalidArgument);
    tns::HistoryUpdateResult r;
    r.StatusCode = sc::Good;
    std::vector<status_code::StatusCode> ops;
    if (details.UpdateValues && !details.UpdateValues->empty()) {
        ops.reserve(details.UpdateValues->size());
        // Held for the whole list, so a read sees all of an update or none of it; it also guards
        // lastStamp_.
        std::lock_guard lock(mu_);
        // A value without a source time-stamp (or with the zero date) is kept under the
        // time of the update, stamped with it, rather than at the far end of the range;
        // each gets a time of its own, a tick of the wire form apart, so none replaces
        // another and clients tell them apart.
        constexpr int64_t kTick = 100;
        const int64_t now = hd::UnixNanos(opc::DateTime::NowUTC());
        auto it = db_.find(details.NodeId);
        NodeRows* rows = it == db_.end() ? nullptr : &it->second;
        for (const auto& v : *details.UpdateValues) {
            const bool timed = hd::HasSourceTime(v);
            // With now = 1000 and an older lastStamp_, three untimed values get 1000, 1100 and
            // 1200. The stamps keep rising even if the clock steps back.
            const int64_t t = timed ? hd::UnixNanos(v.SourceTimestamp) : std::max(now, lastStamp_ + kTick);
            // Has sees the values stored earlier in this same list, so a repeated time counts as
            // existing the second time. A value without a time counts as new.
            const hd::UpdateStep step = hd::StepOf(details.PerformInsertReplace, timed && rows && rows->Has(t));
            // Recorded before the Store test, so that refused values also have their status and
            // the list lines up with UpdateValues.
            ops.push_back(step.Status);
            if (!step.Store) continue;
            // The series is created only once a value is really to be stored; an update refused in
            // full leaves the node unknown to reads.
            if (!rows) rows = &db_[details.NodeId];
            if (timed) {
                rows->Put(t, v);
                continue;
            }
            lastStamp_ = t;
            ua::DataValue stamped = v;
            // The mask has to announce the time-stamp as well, since it is kept with the row and
            // returned by reads.
            stamped.EncodingMask = stamped.EncodingMask | data_value_encoding_mask::SourceTimestamp;
            stamped.SourceTimestamp = opc::DateTime::FromUnix(0, t);
            rows->Put(t, stamped);
        }
    }
    r.OperationResults = std::move(ops);
    return r;
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest&,
                                                            const tns::DeleteRawModifiedDetails& details) {
    const hd::TimeSpan span = hd::DeleteSpan(details);
    std::lock_guard lock(mu_);
    auto it = db_.find(details.NodeId);
    // An unknown node and a span without rows both count 0 and answer BadNoData.
    const size_t gone = it == db_.end() ? 0 : it->second.Erase(span.Lower, span.Upper);
    return hd::UpdateResult(gone > 0 ? sc::Good : sc::BadNoData);
}

}  // namespace velmora::history_database_memory
