// Sending cached rows, reading rows back, and deleting them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/rows.h"
#include "history/korvid_connector/rows_cache.h"

namespace velmora::korvid_connector {

namespace {

const Error& InvalidRecFormat() {
    static const Error e = Error::Text("invalid rec format");
    return e;
}

const Error& InvalidData() {
    static const Error e = Error::Text("invalid data");
    return e;
}

// How the value of a row is read.
enum class ValueKind : uint8_t { Bytes8, Text, None };

// The newest row and each row of a range.
ValueKind ByClass(uint8_t cls) {
    return cls == 0 ? ValueKind::Bytes8 : cls == 1 ? ValueKind::Text : ValueKind::None;
}

// The row at a time: the server sends a text for every class but 0.
ValueKind AtTimeByClass(uint8_t cls) { return cls == 0 ? ValueKind::Bytes8 : ValueKind::Text; }

// The fewest bytes a row of this kind takes: time, an empty text's length, quality.
size_t MinRowSize(ValueKind k) { return 8 + (k == ValueKind::Bytes8 ? 8 : k == ValueKind::Text ? 4 : 0) + 4; }

// The most bytes a row of this kind takes; a text row has no bound of its own.
uint64_t MostRowSize(ValueKind k) { return k == ValueKind::Text ? KorvidInOutTCP::MostBody : MinRowSize(k); }

// The most body bytes of a one-row answer, whatever the class asked: a text where a number
// was asked is read whole, so that it fails its own request alone once its run is proven
// in step, rather than the whole run and the stream unread.
uint32_t MostRowBody() { return static_cast<uint32_t>(MostRowSize(ValueKind::Text)); }

// The most bytes of each continuation text of a range answer: a server's position is a
// handful of bytes, and this leaves room for far more.
constexpr uint64_t kMostPointText = 4096;

// The most body bytes of a range answer of `limit` rows (no bound of its own when the
// limit is 0 or less).
uint32_t MostRangeBody(ValueKind k, int64_t limit) {
    constexpr uint64_t head = 2 * (4 + kMostPointText) + 1 + 8;
    constexpr uint64_t most = KorvidInOutTCP::MostBody;
    const uint64_t row = MostRowSize(k);
    if (limit <= 0 || static_cast<uint64_t>(limit) > (most - head) / row) return KorvidInOutTCP::MostBody;
    return static_cast<uint32_t>(head + static_cast<uint64_t>(limit) * row);
}

// The error of an answer that does not fit its request.
Error Misfit(std::string words) { return Error::Text("answer unlike its request: " + std::move(words)); }

// A whole answer that left bytes unread does not fit its request.
Error NothingPast(const flow_buf::FlowBufT& r, const char* what) {
    if (r.Offset() >= r.Len()) return {};
    const size_t n = r.Len() - r.Offset();
    return Misfit(std::to_string(n) + (n == 1 ? " byte" : " bytes") + " past its " + what);
}

// Which error each missing part of a row gives.
struct RowErrors {
    const Error& time;
    const Error& value;
    const Error& quality;
};

// Reads the row into `row` in place: the value and quality bytes go straight from the
// body into the row, with no block of their own on the way.
Error ReadRowInto(flow_buf::FlowBufT& r, ValueKind kind, const RowErrors& errs, RowT& row) {
    auto t = r.GetInt64();
    if (!t) return errs.time;
    row.T = *t;
    if (kind == ValueKind::Bytes8) {
        auto v = r.GetView(8);
        if (!v) return errs.value;
        row.Value.assign(*v);
    } else if (kind == ValueKind::Text) {
        auto v = r.GetStringView();
        if (!v) return errs.value;
        row.Value.assign(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
    }
    auto q = r.GetView(row.Q.size());
    if (!q) return errs.quality;
    std::copy(q->begin(), q->end(), row.Q.begin());
    return {};
}

std::expected<RowT, Error> ReadRow(flow_buf::FlowBufT& r, ValueKind kind, const RowErrors& errs) {
    RowT row;
    if (Error e = ReadRowInto(r, kind, errs, row)) return std::unexpected(std::move(e));
    return row;
}

const RowErrors kSingleRow{InvalidRecFormat(), InvalidRecFormat(), InvalidRecFormat()};

}  // namespace

namespace {

std::expected<RowT, Error> ReadOneRow(std::vector<uint8_t> body, ValueKind kind) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    auto row = ReadRow(r, kind, kSingleRow);
    if (!row) return row;
    if (Error e = NothingPast(r, "row")) return std::unexpected(e);
    return row;
}

}  // namespace

std::expected<RowT, Error> DecodeLastValue(std::vector<uint8_t> body, uint8_t cls) {
    return ReadOneRow(std::move(body), ByClass(cls));
}

std::expected<RowT, Error> DecodeValueAtTime(std::vector<uint8_t> body, uint8_t cls) {
    return ReadOneRow(std::move(body), AtTimeByClass(cls));
}

std::expected<RangeAnswerT, Error> DecodeRange(std::vector<uint8_t> body, uint8_t cls) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    RangeAnswerT out;
    auto start = r.GetString();
    if (!start) return std::unexpected(InvalidData());
    auto end = r.GetString();
    if (!end) return std::unexpected(InvalidData());
    // GetByte cannot tell a 0 from the end of the body, so the end is looked for first.
    if (r.Offset() >= r.Len()) return std::unexpected(InvalidData());
    out.HasContinuation = r.GetBool();
    auto count = r.GetInt64();
    if (!count || *count < 0) return std::unexpected(InvalidData());
    out.StartCP = std::move(*start);
    out.EndCP = std::move(*end);

    const ValueKind kind = ByClass(cls);
    const RowErrors errs{InvalidData(), InvalidRecFormat(), InvalidData()};
    // Never more room than the bytes left could fill: a false count fails below when the
    // rows run out, having cost no more memory than the body itself.
    size_t canHold = (r.Len() - r.Offset()) / MinRowSize(kind);
    out.Recs.reserve(std::min<uint64_t>(static_cast<uint64_t>(*count), canHold));
    for (int64_t i = 0; i < *count; ++i) {
        if (Error e = ReadRowInto(r, kind, errs, out.Recs.emplace_back())) return std::unexpected(std::move(e));
    }
    if (Error e = NothingPast(r, "rows")) return std::unexpected(e);
    return out;
}

std::expected<int64_t, Error> DecodeDeleteCount(std::vector<uint8_t> body) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    auto n = r.GetInt64();
    if (!n) return std::unexpected(InvalidData());
    if (Error e = NothingPast(r, "count")) return std::unexpected(e);
    return *n;
}

namespace {

// A range answer fits its request when it holds no more rows than the limit, each inside
// the asked times, in the asked direction (rows may share a time).
Error FitsRange(const RangeAnswerT& got, const ConnectionT::RangeAsk& a) {
    if (a.Limit > 0 && got.Recs.size() > static_cast<uint64_t>(a.Limit))
        return Misfit(std::to_string(got.Recs.size()) + " rows for a limit of " + std::to_string(a.Limit));
    for (size_t i = 0; i < got.Recs.size(); ++i) {
        const int64_t t = got.Recs[i].T;
        if (t < a.Min || t > a.Max)
            return Misfit("a row at " + std::to_string(t) + " outside " + std::to_string(a.Min) + ".." +
                          std::to_string(a.Max));
        if (i == 0) continue;
        const int64_t before = got.Recs[i - 1].T;
        if ((a.Direction == toMax && t < before) || (a.Direction == toMin && t > before))
            return Misfit("rows against the asked direction");
    }
    return {};
}

// A delete count fits when the range could hold that many rows: one per nanosecond.
Error FitsDelete(int64_t count, int64_t start, int64_t end) {
    if (count <= 0 || end < start) {
        if (count <= 0) return {};
        return Misfit(std::to_string(count) + " rows deleted from an empty range");
    }
    // The span less one, which always fits: the room is one more.
    const uint64_t span = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    if (static_cast<uint64_t>(count) - 1 <= span) return {};
    return Misfit(std::to_string(count) + " rows deleted from a range that holds at most " +
                  std::to_string(span + 1));
}

}  // namespace

Error ConnectionT::DataAddRows(int64_t baseId, const RowsCacheT& cache) {
    flow_buf::FlowBufT req =
        flow_buf::NewFlow(korvid_connector::DataAddRows, 8 + static_cast<int64_t>(cache.Len()));
    req.AddInt(baseId);
    req.AddBytes(cache.cache);
    auto r = Command(req, AnswerTest::NonZero, false);
    if (!r) return r.error();
    return {};
}

void ConnectionT::pipeline(size_t count, const std::function<Asked(size_t)>& request, const Take& take, bool wait,
                           const ui::RequestContext& ctx) {
    if (count == 0) return;
    // The asks from `from` on fail with `e`.
    auto failFrom = [&](size_t from, const Error& e) {
        for (size_t k = from; k < count; ++k) take(k, std::unexpected(e));
    };
    const tcp::Deadline d = deadlineFrom(ctx.Begun());
    // A request that queued past its deadline, or whose run stops, sends nothing. Its
    // connection is looked at only once it has waited: a look costs system calls.
    if (d != tcp::NoDeadline && tcp::Clock::now() >= d) return failFrom(0, Busy());
    if (ctx.Stop.stop_requested()) return failFrom(0, GivenUp());
    if (Error e = check(d, wait, &ctx)) return failFrom(0, e);
    if (Error e = lockForRequest(d, ctx)) return failFrom(0, e);
    std::lock_guard lock(cmd_, std::adopt_lock);
    stream_.SetCap(d, &ctx);
    const size_t depth = std::max<size_t>(1, PipelineDepth);
    // A poll pass streams its runs: the next ones are on the stream while the answers of
    // the oldest are read, so the server never waits for the client between two runs.
    // Other batches send a run once the one before was taken, and so does every batch of
    // a connection that pipelines nothing (a depth of 1: its server reads one request at
    // a time).
    const size_t ahead = ctx.PollPass != 0 && depth > 1 ? std::max(depth, PassInFlight) : depth;
    // The most body bytes of the answers in flight, by ask modulo the window.
    const size_t window = std::min(count, ahead);
    std::vector<uint32_t> most(window);
    std::vector<uint8_t> wire;
    std::vector<std::expected<std::vector<uint8_t>, Error>> answers;
    // The asks before `taken` have had their answers taken, those before `sent` are on
    // the stream; both stand at the start of a run (run k begins at k * depth).
    size_t taken = 0, sent = 0;
    while (taken < count) {
        // Whole runs while they fit in the window, each closed by the hello, in one write;
        // at least the next one when none is in flight.
        wire.clear();
        size_t upTo = sent;
        while (upTo < count) {
            const size_t n = std::min(depth, count - upTo);
            if (upTo > taken && upTo + n - taken > ahead) break;
            for (size_t k = upTo; k < upTo + n; ++k) {
                Asked a = request(k);
                auto pack = a.Request.GetPack();
                wire.insert(wire.end(), pack.begin(), pack.end());
                a.Request.Free();
                most[k % window] = a.MostBody;
            }
            wire.push_back(KorvidInOutTCP::CloseRun);
            upTo += n;
        }
        // The answers of the oldest run in flight, by one deadline.
        stream_.HoldDeadline();
        // Bytes before the first run belong to no request of this batch; before a later
        // run, the answers before it are still coming.
        Error stray = sent == 0 ? stream_.InStep("before the requests") : Error();
        Error lost;
        if (!stray && !wire.empty()) {
            if (auto w = stream_.Write(wire); !w) lost = w.error();
            else sent = upTo;
        }
        const size_t n = std::min(depth, count - taken);
        answers.clear();
        while (!stray && !lost && answers.size() < n) {
            auto body = stream_.Answer(AnswerTest::NonZero, true, most[(taken + answers.size()) % window]);
            // A refusal is the server's whole answer: the next one follows it.
            if (!body && body.error().Is(OutOfStep())) stray = body.error();
            else if (!body && !body.error().Is(ServerAnswered())) lost = body.error();
            else answers.push_back(std::move(body));
        }
        // The answers are the run's own, one to each request in order, only when the
        // hello's answer follows the last of them: an answer too many (or one nobody
        // asked for) leaves a data answer in its place, however late the extra one came.
        if (!stray && !lost) {
            Error e = stream_.RunClosed();
            if (e.Is(OutOfStep())) stray = e;
            else lost = e;
        }
        // Past the last run in flight nothing more is due.
        if (!stray && !lost && sent == taken + n) stray = stream_.InStep("past the answers");
        if (stray) {
            // Any answer of this run may have been another request's, and the runs after
            // it follow it on the stream.
            stream_.Abort();
            failFrom(taken, stray);
            break;
        }
        if (lost) {
            // No answer of the run (nor of those after it) is known to be its own, and
            // none can be trusted to follow on this stream any more.
            if (lost.Is(tcp::Timeout())) timedOut();
            failFrom(taken, lost);
            break;
        }
        // In step: an answer that does not fit its request is that request's alone.
        runRead_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        for (size_t k = 0; k < n; ++k) take(taken + k, std::move(answers[k]));
        taken += n;
    }
    stream_.ReleaseDeadline();
    stream_.SetCap(tcp::NoDeadline);
}

void ConnectionT::noteShape(int64_t baseId, int64_t seriesId, int asked, const Error& e) {
    if (!e && misshapenCount_.load(std::memory_order_relaxed) == 0) return;
    bool fresh = false;
    {
        std::lock_guard lock(shapeMu_);
        const std::tuple key{baseId, seriesId, asked};
        if (!e) misshapen_.erase(key);
        else fresh = misshapen_.insert(key).second;
        misshapenCount_.store(misshapen_.size(), std::memory_order_relaxed);
    }
    // Once per series until it reads well again: a series sampled every tick would
    // otherwise repeat the line as often.
    if (fresh)
        Warnings->Println("series server " + Address + ":" + Port + ": base " + std::to_string(baseId) + " series " +
                          std::to_string(seriesId) + ": " + e.Message());
}

template <class T, class Request, class Decode, class Named>
std::vector<std::expected<T, Error>> ConnectionT::batch(size_t count, const Request& request, const Decode& decode,
                                                        const Named& named, bool wait, const ui::RequestContext& ctx) {
    std::vector<std::expected<T, Error>> out(count);
    pipeline(
        count, request,
        [&](size_t k, std::expected<std::vector<uint8_t>, Error> answer) {
            if (!answer) {
                out[k] = std::unexpected(std::move(answer.error()));
                return;
            }
            out[k] = decode(k, std::move(*answer));
            const auto [baseId, seriesId, asked] = named(k);
            // The server answered, in step, with what its request did not ask for (a text
            // where a number was asked, a row outside the range): that series' failure,
            // which asking again would not mend.
            if (!out[k]) out[k] = std::unexpected(Error::Wrap(out[k].error().Message(), ServerAnswered()));
            noteShape(baseId, seriesId, asked, out[k] ? Error() : out[k].error());
        },
        wait, ctx);
    return out;
}

namespace {

flow_buf::FlowBufT LastValueRequest(const ConnectionT::LastValueAsk& a) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(korvid_connector::DataGetLastValue, 16);
    req.AddInt(a.BaseId);
    req.AddInt(a.SeriesId);
    return req;
}

flow_buf::FlowBufT ValueAtTimeRequest(const ConnectionT::ValueAtTimeAsk& a) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(korvid_connector::DataGetValueAtTime, 24);
    req.AddInt(a.BaseId);
    req.AddInt(a.SeriesId);
    req.AddInt(a.T);
    return req;
}

flow_buf::FlowBufT RangeRequest(const ConnectionT::RangeAsk& a) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(DateGetRangeDirection, 43);
    req.AddInt(a.BaseId);
    req.AddInt(a.SeriesId);
    req.AddByte(a.Direction);
    req.AddInt(a.Limit);
    req.AddInt(a.Min);
    req.AddInt(a.Max);
    req.AddInt16(a.Dpi);
    return req;
}

// The one result of a batch of one.
template <class T>
std::expected<T, Error> Only(std::vector<std::expected<T, Error>> v) {
    return std::move(v.front());
}

}  // namespace

std::expected<RowT, Error> ConnectionT::DataGetLastValue(const ui::RequestContext& ctx, int64_t baseId,
                                                         int64_t seriesId, uint8_t cls) {
    const LastValueAsk ask{baseId, seriesId, cls};
    return Only(DataGetLastValues(ctx, std::span(&ask, 1), true));
}

namespace {

// The asks that share a request with an earlier ask of the same series, found with one
// open-addressed table of ask positions: one block for the whole batch, where a tree of
// the series would take one per series. `of[i]` is the request that answers ask i, in the
// order the requests go out; the result is the asks that go out, one per request.
std::vector<uint32_t> DistinctAsks(std::span<const ConnectionT::LastValueAsk> asks, std::vector<uint32_t>& of) {
    using Ask = ConnectionT::LastValueAsk;
    const auto same = [](const Ask& a, const Ask& b) {
        return a.BaseId == b.BaseId && a.SeriesId == b.SeriesId && a.Class == b.Class;
    };
    const auto hash = [](const Ask& a) {
        uint64_t h = static_cast<uint64_t>(a.BaseId) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint64_t>(a.SeriesId) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= a.Class;
        return h * 0xFF51AFD7ED558CCDull;
    };
    size_t cap = 16;
    while (cap < 2 * asks.size()) cap *= 2;
    constexpr uint32_t kEmpty = UINT32_MAX;
    std::vector<uint32_t> slots(cap, kEmpty);  // the first ask of each series
    std::vector<uint32_t> sent;
    of.resize(asks.size());
    for (size_t i = 0; i < asks.size(); ++i) {
        size_t at = hash(asks[i]) & (cap - 1);
        while (slots[at] != kEmpty && !same(asks[slots[at]], asks[i])) at = (at + 1) & (cap - 1);
        if (slots[at] == kEmpty) {
            slots[at] = static_cast<uint32_t>(i);
            of[i] = static_cast<uint32_t>(sent.size());
            sent.push_back(static_cast<uint32_t>(i));
        } else {
            of[i] = of[slots[at]];
        }
    }
    return sent;
}

}  // namespace

std::vector<std::expected<RowT, Error>> ConnectionT::DataGetLastValues(const ui::RequestContext& ctx,
                                                                       std::span<const LastValueAsk> asks,
                                                                       bool waitForReconnect) {
    // One request per series.
    std::vector<uint32_t> of;
    const std::vector<uint32_t> sent = DistinctAsks(asks, of);
    auto rows = batch<RowT>(
        sent.size(),
        [&](size_t k) { return Asked{LastValueRequest(asks[sent[k]]), MostRowBody()}; },
        [&](size_t k, std::vector<uint8_t> body) {
            auto row = DecodeLastValue(std::move(body), asks[sent[k]].Class);
            if (row) row->Sampled = runRead_;
            return row;
        },
        [&](size_t k) {
            const LastValueAsk& a = asks[sent[k]];
            return std::tuple{a.BaseId, a.SeriesId, int{a.Class}};
        },
        waitForReconnect, ctx);
    // Every series asked once: the answers stand in the asks' own order.
    if (sent.size() == asks.size()) return rows;
    std::vector<std::expected<RowT, Error>> out;
    out.reserve(asks.size());
    for (size_t i = 0; i < asks.size(); ++i) out.push_back(rows[of[i]]);
    return out;
}

std::expected<RowT, Error> ConnectionT::DataGetValueAtTime(const ui::RequestContext& ctx, int64_t baseId,
                                                           int64_t seriesId, int64_t t, uint8_t cls) {
    const ValueAtTimeAsk ask{baseId, seriesId, t, cls};
    return Only(DataGetValuesAtTime(ctx, std::span(&ask, 1)));
}

std::vector<std::expected<RowT, Error>> ConnectionT::DataGetValuesAtTime(const ui::RequestContext& ctx,
                                                                         std::span<const ValueAtTimeAsk> asks) {
    return batch<RowT>(
        asks.size(),
        [&](size_t k) { return Asked{ValueAtTimeRequest(asks[k]), MostRowBody()}; },
        [&](size_t k, std::vector<uint8_t> body) { return DecodeValueAtTime(std::move(body), asks[k].Class); },
        [&](size_t k) { return std::tuple{asks[k].BaseId, asks[k].SeriesId, int{asks[k].Class}}; }, true, ctx);
}

std::expected<RangeAnswerT, Error> ConnectionT::DataGetRangeDirection(const ui::RequestContext& ctx, int64_t baseId,
                                                                      int64_t seriesId, uint8_t cls, uint8_t direct,
                                                                      int64_t limit, int64_t min, int64_t max,
                                                                      int16_t dpi) {
    const RangeAsk ask{baseId, seriesId, cls, direct, limit, min, max, dpi};
    return Only(DataGetRangesDirection(ctx, std::span(&ask, 1)));
}

std::vector<std::expected<RangeAnswerT, Error>> ConnectionT::DataGetRangesDirection(const ui::RequestContext& ctx,
                                                                                    std::span<const RangeAsk> asks) {
    return batch<RangeAnswerT>(
        asks.size(),
        [&](size_t k) { return Asked{RangeRequest(asks[k]), MostRangeBody(ByClass(asks[k].Class), asks[k].Limit)}; },
        [&](size_t k, std::vector<uint8_t> body) -> std::expected<RangeAnswerT, Error> {
            auto got = DecodeRange(std::move(body), asks[k].Class);
            if (!got) return got;
            if (Error e = FitsRange(*got, asks[k])) return std::unexpected(e);
            return got;
        },
        [&](size_t k) { return std::tuple{asks[k].BaseId, asks[k].SeriesId, int{asks[k].Class}}; }, true, ctx);
}

std::expected<int64_t, Error> ConnectionT::DataDeleteRows(const ui::RequestContext& ctx, int64_t baseId,
                                                          int64_t seriesId, int64_t TimeStart, int64_t TimeEnd) {
    auto request = [&](size_t) {
        flow_buf::FlowBufT req = flow_buf::NewFlow(korvid_connector::DataDeleteRows, 32);
        req.AddInt(baseId);
        req.AddInt(seriesId);
        req.AddInt(TimeStart);
        req.AddInt(TimeEnd);
        return Asked{std::move(req), 8};
    };
    auto decode = [&](size_t, std::vector<uint8_t> body) -> std::expected<int64_t, Error> {
        auto n = DecodeDeleteCount(std::move(body));
        if (!n) return n;
        if (Error e = FitsDelete(*n, TimeStart, TimeEnd)) return std::unexpected(e);
        return n;
    };
    return Only(batch<int64_t>(1, request, decode, [&](size_t) { return std::tuple{baseId, seriesId, -1}; }, true, ctx));
}

}  // namespace velmora::korvid_connector
