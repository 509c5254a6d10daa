// Sending cached rows, reading rows back, and deleting them.
#include <algorithm>
#include <map>
#include <tuple>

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

// Which error each missing part of a row gives.
struct RowErrors {
    const Error& time;
    const Error& value;
    const Error& quality;
};

std::expected<RowT, Error> ReadRow(flow_buf::FlowBufT& r, ValueKind kind, const RowErrors& errs) {
    RowT row;
    auto t = r.GetInt64();
    if (!t) return std::unexpected(errs.time);
    row.T = *t;
    if (kind == ValueKind::Bytes8) {
        auto v = r.GetBytes(8);
        if (!v) return std::unexpected(errs.value);
        row.Value = std::move(*v);
    } else if (kind == ValueKind::Text) {
        auto v = r.GetString();
        if (!v) return std::unexpected(errs.value);
        row.Value.assign(v->begin(), v->end());
    }
    auto q = r.GetBytes(row.Q.size());
    if (!q) return std::unexpected(errs.quality);
    std::copy(q->begin(), q->end(), row.Q.begin());
    return row;
}

const RowErrors kSingleRow{InvalidRecFormat(), InvalidRecFormat(), InvalidRecFormat()};

}  // namespace

std::expected<RowT, Error> DecodeLastValue(std::vector<uint8_t> body, uint8_t cls) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    return ReadRow(r, ByClass(cls), kSingleRow);
}

std::expected<RowT, Error> DecodeValueAtTime(std::vector<uint8_t> body, uint8_t cls) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    return ReadRow(r, AtTimeByClass(cls), kSingleRow);
}

std::expected<RecWitchCP, Error> DecodeRange(std::vector<uint8_t> body, uint8_t cls) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    RecWitchCP out;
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
        auto row = ReadRow(r, kind, errs);
        if (!row) return std::unexpected(row.error());
        out.Recs.push_back(std::move(*row));
    }
    return out;
}

std::expected<int64_t, Error> DecodeDeleteCount(std::vector<uint8_t> body) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    auto n = r.GetInt64();
    if (!n) return std::unexpected(InvalidData());
    return *n;
}

Error ConnectionT::DataAddRows(int64_t baseId, const RowsCacheT& cache) {
    flow_buf::FlowBufT req =
        flow_buf::NewFlow(korvid_connector::DataAddRows, 8 + static_cast<int64_t>(cache.Len()));
    req.AddInt(baseId);
    req.AddBytes(cache.cache);
    auto r = Command(req, AnswerTest::NonZero, false);
    if (!r) return r.error();
    return {};
}

ConnectionT::Bodies ConnectionT::pipeline(size_t count, const std::function<flow_buf::FlowBufT(size_t)>& request,
                                          bool wait, Begun begun) {
    Bodies bodies;
    bodies.reserve(count);
    if (count == 0) return bodies;
    const tcp::Deadline d = deadlineFrom(begun);
    if (Error e = check(d, wait)) {
        bodies.assign(count, std::unexpected(e));
        return bodies;
    }
    if (!lockBy(cmd_, d)) {
        bodies.assign(count, std::unexpected(Busy()));
        return bodies;
    }
    std::lock_guard lock(cmd_, std::adopt_lock);
    stream_.SetCap(d);
    const size_t depth = std::max<size_t>(1, PipelineDepth);
    std::vector<uint8_t> wire;
    while (bodies.size() < count) {
        // A run of requests goes out in one write, and their answers come back in the
        // order they were sent.
        const size_t from = bodies.size();
        const size_t n = std::min(depth, count - from);
        wire.clear();
        for (size_t k = 0; k < n; ++k) {
            flow_buf::FlowBufT req = request(from + k);
            auto pack = req.GetPack();
            wire.insert(wire.end(), pack.begin(), pack.end());
            req.Free();
        }
        Error lost;
        if (auto w = stream_.Write(wire); !w) lost = w.error();
        for (size_t k = 0; k < n && !lost; ++k) {
            auto body = stream_.Answer(AnswerTest::NonZero, true);
            // A refusal is the server's whole answer: the next one follows it.
            if (!body && !body.error().Is(ServerAnswered())) lost = body.error();
            else bodies.push_back(std::move(body));
        }
        if (lost) {
            // No answer can be trusted to follow on this stream any more.
            if (lost.Is(tcp::Timeout())) timedOut();
            bodies.resize(count, std::unexpected(lost));
        }
    }
    stream_.SetCap(tcp::NoDeadline);
    return bodies;
}

template <class T, class Request, class Decode>
std::vector<std::expected<T, Error>> ConnectionT::batch(size_t count, const Request& request, const Decode& decode,
                                                        bool wait, Begun begun) {
    Bodies bodies = pipeline(count, request, wait, begun);
    std::vector<std::expected<T, Error>> out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        if (!bodies[k]) out.emplace_back(std::unexpected(std::move(bodies[k].error())));
        else out.push_back(decode(k, std::move(*bodies[k])));
    }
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

std::expected<RowT, Error> ConnectionT::DataGetLastValue(int64_t baseId, int64_t seriesId, uint8_t cls,
                                                         Begun begun) {
    const LastValueAsk ask{baseId, seriesId, cls};
    return Only(DataGetLastValues(std::span(&ask, 1), true, begun));
}

std::vector<std::expected<RowT, Error>> ConnectionT::DataGetLastValues(std::span<const LastValueAsk> asks,
                                                                       bool waitForReconnect, Begun begun) {
    // One request per series: `of[i]` is the request that answers ask i.
    std::vector<size_t> of(asks.size());
    std::vector<const LastValueAsk*> sent;
    sent.reserve(asks.size());
    {
        std::map<std::tuple<int64_t, int64_t, uint8_t>, size_t> seen;
        for (size_t i = 0; i < asks.size(); ++i) {
            auto [it, fresh] = seen.try_emplace({asks[i].BaseId, asks[i].SeriesId, asks[i].Class}, sent.size());
            if (fresh) sent.push_back(&asks[i]);
            of[i] = it->second;
        }
    }
    auto rows = batch<RowT>(
        sent.size(), [&](size_t k) { return LastValueRequest(*sent[k]); },
        [&](size_t k, std::vector<uint8_t> body) { return DecodeLastValue(std::move(body), sent[k]->Class); },
        waitForReconnect, begun);
    std::vector<std::expected<RowT, Error>> out;
    out.reserve(asks.size());
    for (size_t i = 0; i < asks.size(); ++i) out.push_back(rows[of[i]]);
    return out;
}

std::expected<RowT, Error> ConnectionT::DataGetValueAtTime(int64_t baseId, int64_t seriesId, int64_t t, uint8_t cls,
                                                           Begun begun) {
    const ValueAtTimeAsk ask{baseId, seriesId, t, cls};
    return Only(DataGetValuesAtTime(std::span(&ask, 1), begun));
}

std::vector<std::expected<RowT, Error>> ConnectionT::DataGetValuesAtTime(std::span<const ValueAtTimeAsk> asks,
                                                                         Begun begun) {
    return batch<RowT>(
        asks.size(), [&](size_t k) { return ValueAtTimeRequest(asks[k]); },
        [&](size_t k, std::vector<uint8_t> body) { return DecodeValueAtTime(std::move(body), asks[k].Class); }, true,
        begun);
}

std::expected<RecWitchCP, Error> ConnectionT::DataGetRangeDirection(int64_t baseId, int64_t seriesId, uint8_t cls,
                                                                    uint8_t direct, int64_t limit, int64_t min,
                                                                    int64_t max, int16_t dpi, Begun begun) {
    const RangeAsk ask{baseId, seriesId, cls, direct, limit, min, max, dpi};
    return Only(DataGetRangesDirection(std::span(&ask, 1), begun));
}

std::vector<std::expected<RecWitchCP, Error>> ConnectionT::DataGetRangesDirection(std::span<const RangeAsk> asks,
                                                                                  Begun begun) {
    return batch<RecWitchCP>(
        asks.size(), [&](size_t k) { return RangeRequest(asks[k]); },
        [&](size_t k, std::vector<uint8_t> body) { return DecodeRange(std::move(body), asks[k].Class); }, true,
        begun);
}

std::expected<int64_t, Error> ConnectionT::DataDeleteRows(int64_t baseId, int64_t seriesId, int64_t TimeStart,
                                                          int64_t TimeEnd) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(korvid_connector::DataDeleteRows, 32);
    req.AddInt(baseId);
    req.AddInt(seriesId);
    req.AddInt(TimeStart);
    req.AddInt(TimeEnd);
    auto body = Command(req, AnswerTest::NonZero, true);
    if (!body) return std::unexpected(body.error());
    return DecodeDeleteCount(std::move(*body));
}

}  // namespace velmora::korvid_connector
