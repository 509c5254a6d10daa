#include "history/hd/korvid/korvid.h"

#include <algorithm>
#include <utility>

#include "history/hd/korvid/nodes.h"
#include "history/korvid_connector/korvid_in_out_tcp.h"
#include "platform/threads.h"

namespace velmora::hd::korvid {

namespace kc = korvid_connector;

namespace {

// The encoded size of the row at `off`, or 0 when the bytes there hold no whole row.
// Class 0: series id, class, time, 8 value bytes, quality; class 1: the same with a text
// (4-byte length and bytes) as value.
size_t RowSize(const std::vector<uint8_t>& b, size_t off) {
    constexpr size_t head = 8 + 1 + 8;
    if (b.size() - off < head) return 0;
    size_t n = 0;
    if (b[off + 8] == 0) {
        n = head + 8 + 4;
    } else {
        if (b.size() - off < head + 4) return 0;
        size_t len = 0;
        for (size_t i = 0; i < 4; ++i) len = (len << 8) | b[off + head + i];
        n = head + 4 + len + 4;
    }
    return n <= b.size() - off ? n : 0;
}

}  // namespace

void AskServersAtOnce(size_t count, const std::function<bool(size_t)>& has, const std::function<void(size_t)>& ask) {
    std::vector<std::jthread> others;  // joined when they go out of scope, before the return
    // Servers whose thread the system refused are asked on this thread after the first:
    // the request waits longer, but every node gets the answer it would have got.
    std::vector<size_t> here;
    for (size_t e = 0; e < count; ++e) {
        if (!has(e)) continue;
        if (here.empty()) {
            here.push_back(e);
            continue;
        }
        auto t = threads::StartThread([&ask, e] { ask(e); });
        if (t) others.push_back(std::move(*t));
        else here.push_back(e);
    }
    for (size_t e : here) ask(e);
}

int64_t DropOldestRows(kc::RowsCacheT& cache, size_t limit) {
    if (cache.Len() <= limit) return 0;
    size_t off = 0;
    int64_t dropped = 0;
    while (cache.Len() - off > limit) {
        size_t n = RowSize(cache.cache, off);
        if (n == 0) {
            // Bytes that are no whole row cannot be sent usefully either.
            off = cache.Len();
            dropped = cache.count;
            break;
        }
        off += n;
        ++dropped;
    }
    cache.cache.erase(cache.cache.begin(), cache.cache.begin() + static_cast<std::ptrdiff_t>(off));
    cache.count = std::max<int64_t>(0, cache.count - dropped);
    return dropped;
}

tns::ObjectNode Base::ObjectNode(std::string_view endpointName) const {
    tns::ObjectNode n;
    std::string id(endpointName);
    id += '_';
    id += Name;
    NameTreeNode(n, ua::NewNodeIdString(0, id), node_class::NodeClass::Object, Name);
    return n;
}

Error Base::AppendRow(int64_t seriesId, int64_t t, uint32_t q, const ua::PlainValue& v) {
    std::lock_guard lock(mu_);
    if (Error e = Cache.DataAddRow(seriesId, 0, t, q, v)) return e;
    // The value bytes as the row carries them: 8 bytes before the 4 quality bytes at its end.
    constexpr size_t kValueFromEnd = 8 + 4;
    kc::RowT row;
    row.T = t;
    row.Value.assign(Cache.cache.end() - kValueFromEnd, Cache.cache.end() - 4);
    std::copy(Cache.cache.end() - 4, Cache.cache.end(), row.Q.begin());
    written_.insert_or_assign(seriesId, WrittenRow{std::move(row), ++writes_});
    return {};
}

kc::RowT Base::NewestOf(int64_t seriesId, kc::RowT fromServer) {
    std::lock_guard lock(mu_);
    auto it = written_.find(seriesId);
    if (it == written_.end() || it->second.Row.T < fromServer.T) return fromServer;
    return it->second.Row;
}

void Base::ForgetWritten(uint64_t upTo) {
    std::erase_if(written_, [upTo](const auto& kv) { return kv.second.Seq <= upTo; });
}

HistoryDatabase::HistoryDatabase(Options options) : options_(std::move(options)) {
    if (!options_.Clock) options_.Clock = SteadyWorkerClock();
    if (!options_.Loggers.Debug) options_.Loggers.Debug = line_logger::Discard();
    if (!options_.Loggers.Warning) options_.Loggers.Warning = line_logger::Discard();
}

HistoryDatabase::~HistoryDatabase() { joinWorkers(); }

size_t HistoryDatabase::WorkerCount() const {
    std::lock_guard lock(workersMu_);
    return workers_.size();
}

void HistoryDatabase::joinWorkers() {
    std::vector<std::jthread> old;
    {
        std::lock_guard lock(workersMu_);
        old.swap(workers_);
    }
    for (auto& w : old) w.request_stop();
    // Joined outside the lock: a worker's last send may take a connection's time-out.
    old.clear();
}

Error HistoryDatabase::startWorker(std::stop_token ctx, size_t endpoint, size_t base) {
    std::lock_guard lock(workersMu_);
    auto t = threads::StartThread(
        [this, ctx, endpoint, base](std::stop_token own) { worker(own, ctx, endpoint, base); });
    if (!t) return Error::Wrap("base " + Endpoints[endpoint].Bases[base]->Name + ": no sending worker: ", t.error());
    workers_.push_back(std::move(*t));
    return {};
}

bool HistoryDatabase::send(Base& base, kc::ConnectionT& conn) {
    // One send of a base at a time, so that rows leave in the order they were written.
    std::lock_guard sending(base.SendLock());
    kc::RowsCacheT out;
    uint64_t upTo = 0;
    {
        // The rows leave the cache before the send, which then runs without the base's
        // lock: a write hook of this base appends at once instead of waiting for the server.
        std::lock_guard lock(base);
        if (base.Cache.Len() == 0) return true;
        out = std::exchange(base.Cache, kc::RowsCacheT{});
        upTo = base.WriteCount();
    }
    Error e = conn.DataAddRows(base.Id, out);
    if (e.Ok()) return true;
    if (e.Is(kc::ServerAnswered())) {
        options_.Loggers.Warning->Println("base " + base.Name + ": " + std::to_string(out.count) +
                                          " rows refused by the server and dropped: " + e.Message());
        std::lock_guard lock(base);
        base.ForgetWritten(upTo);
        return true;
    }
    std::lock_guard lock(base);
    // No answer: the rows go back ahead of those written during the send.
    out.cache.insert(out.cache.end(), base.Cache.cache.begin(), base.Cache.cache.end());
    out.count += base.Cache.count;
    base.Cache = std::move(out);
    if (int64_t n = DropOldestRows(base.Cache, options_.KeepLimit); n > 0) {
        options_.Loggers.Warning->Println("base " + base.Name + ": " + std::to_string(n) +
                                          " oldest unsent rows dropped, more than " +
                                          std::to_string(options_.KeepLimit) + " bytes wait for the server");
    }
    return false;
}

void HistoryDatabase::worker(std::stop_token own, std::stop_token ctx, size_t endpoint, size_t baseIndex) {
    // The run context ends the worker, and so do Close and the destructor.
    std::stop_source both;
    std::stop_callback onCtx(ctx, [&both] { both.request_stop(); });
    std::stop_callback onOwn(own, [&both] { both.request_stop(); });
    const std::stop_token stop = both.get_token();

    Endpoint& ep = Endpoints[endpoint];
    Base& base = *ep.Bases[baseIndex];
    kc::ConnectionT& conn = *ep.Conn;
    const WorkerClock& clock = *options_.Clock;

    auto next = clock.Now() + options_.Period;
    while (clock.SleepUntil(stop, next)) {
        // Re-armed before the send, so the time a send takes does not stretch the period.
        next = clock.Now() + options_.Period;
        if (!send(base, conn)) continue;  // no server now: no second try in this tick
        bool more = false;
        {
            std::lock_guard lock(base);
            more = base.Cache.Len() > options_.SecondSendBytes;
        }
        if (more) static_cast<void>(send(base, conn));
    }
    options_.Loggers.Debug->Println("close worker  " + std::to_string(baseIndex));
    static_cast<void>(send(base, conn));
}

Error HistoryDatabase::openBases(const std::function<Error(size_t endpoint, size_t base)>& opened) {
    for (size_t i = 0; i < Endpoints.size(); ++i) {
        Endpoint& ep = Endpoints[i];
        ep.Conn->TimeOut = options_.ConnTimeOut;
        ep.Conn->Warnings = options_.Loggers.Warning;
        if (Error e = ep.Conn->Connect()) return e;
        for (size_t j = 0; j < ep.Bases.size(); ++j) {
            if (Error e = ep.Conn->OpenBase(ep.Bases[j]->Id, ep.Bases[j]->Name)) return e;
            if (Error e = opened(i, j)) return e;
        }
    }
    return {};
}

Error HistoryDatabase::Open(std::stop_token ctx) {
    joinWorkers();
    return openBases([&](size_t endpoint, size_t base) {
        options_.Loggers.Debug->Println("enter worker " + std::to_string(base));
        return startWorker(ctx, endpoint, base);
    });
}

Error HistoryDatabase::Init(std::stop_token, const ui::ApplicationRef&) { return {}; }

Error HistoryDatabase::Close() {
    joinWorkers();
    // Every connection is closed whatever the one before it answered: one that fails must
    // not leave the later ones open.
    std::vector<Error> errs;
    for (auto& ep : Endpoints) {
        if (Error e = ep.Conn->Close()) errs.push_back(std::move(e));
    }
    return Error::Join(std::move(errs));
}

}  // namespace velmora::hd::korvid
