#pragma once
// The time-series history back end: one endpoint per time-series database server, each
// with its connection and its bases, and one worker thread per base that sends the rows
// the series write hooks put into the base's cache, every 100 milliseconds.
//
// A worker takes the rows out of the cache under the base's lock and sends them without
// it, so a writer of that base never waits for the server. What happens to the rows of a
// send depends on whether the server answered:
// - accepted: the cache is emptied;
// - refused by the server: the rows are dropped with a WARNING naming the base and the
//   row count, since sending them again would be refused again;
// - no answer (dial, write or read failure, "reconnecting", "connection lost"): the rows
//   go back into the cache and go with the next tick's send, ahead of the rows written
//   since.
//   At most KeepLimit bytes are kept this way; past it the oldest rows are dropped with a
//   WARNING.
// The last send of a run (when the run context ends) follows the same rules, so rows
// accepted then are not sent again by the next run, and rows that found no server are.
//
// The project's build fills the endpoints, and its node builder the node table (MakeTree,
// nodes.h); Open starts the workers. An assembly's record makes AssemblyForm (assembly.h),
// this back end with the tree built and the workers started in Init instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address_space/ui/history_database.h"
#include "history/convert_types/convert_types.h"
#include "history/hd/korvid/worker_clock.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/rows_cache.h"
#include "messages/tns/nodes.h"
#include "platform/line_logger.h"

namespace velmora::hd::korvid {

// One series of a base.
struct Series {
    int64_t Id = 0;    // the series' identifier in its base
    std::string Name;
    std::string Type;  // "Boolean", "Byte", "Int16", ... "Double" or "String"
    int64_t Access = 1;      // the access code of the series document
    std::string NodeId;      // the node id the series document names
    std::string TimeFormat;  // "ms" or "ns"
    convert_types::ConvertT Convert;  // big-endian for every series the project builds
};

// One base of a server. Lock and Unlock guard Cache and the written rows.
class Base {
public:
    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    std::string Name;  // the base's name on the server
    int64_t Id = 0;    // the number under which the base is opened on the connection
    korvid_connector::RowsCacheT Cache;
    std::vector<korvid::Series> Series;

    // The object that stands for the base in the address space: "s=" + endpoint name +
    // "_" + base name in namespace 0, named by the base with "en-US" texts.
    tns::ObjectNode ObjectNode(std::string_view endpointName) const;

    // Appends one numeric (class 0) row of the series to Cache under the lock and, when
    // it was appended, remembers it as the series' last written row.
    [[nodiscard]] velmora::Error AppendRow(int64_t seriesId, int64_t t, uint32_t q, const ua::PlainValue& v);
    // The row a read of the series reports, given the newest row the server holds: the
    // series' last written row while the server has none as new (it may still wait in
    // Cache or in a send), else the server's. A read after a write thus never shows an
    // older value than the one written.
    korvid_connector::RowT NewestOf(int64_t seriesId, korvid_connector::RowT fromServer);

    // For the base's sender. Held around a whole send so that sends of one base never
    // overlap. Lock order: the send lock, then the base's lock, then the connection's
    // locks; the base's lock is never held across a send.
    std::mutex& SendLock() { return sendMu_; }
    // Under the lock: the number of rows AppendRow appended so far.
    uint64_t WriteCount() const { return writes_; }
    // Under the lock: forgets the written rows of the first `upTo` appends, whose send the
    // server refused, so reads report what the server holds again.
    void ForgetWritten(uint64_t upTo);

private:
    struct WrittenRow {
        korvid_connector::RowT Row;
        uint64_t Seq = 0;  // the append that wrote it, counted from 1
    };

    // Lock order: see SendLock. Nothing takes a connection lock and then a base lock.
    std::mutex mu_;
    std::mutex sendMu_;
    uint64_t writes_ = 0;
    std::unordered_map<int64_t, WrittenRow> written_;  // by series id
};

// One time-series database server.
struct Endpoint {
    std::shared_ptr<korvid_connector::ConnectionT> Conn = std::make_shared<korvid_connector::ConnectionT>();
    ua::QualifiedName BrowseName;  // namespace 0, the server's name
    std::vector<std::shared_ptr<korvid::Base>> Bases;
};

// Where a series variable's series is: indexes into Endpoints, that endpoint's Bases and
// that base's Series.
struct SeriesIndex {
    size_t Endpoint = 0;
    size_t Base = 0;
    size_t Series = 0;
};

// Series variable node id (text form) -> its series.
using NodeSeriesMap = std::unordered_map<std::string, SeriesIndex>;

// The loggers the back end writes to; the program gives its own, tests their recorders.
struct Loggers {
    std::shared_ptr<const line_logger::Logger> Debug = line_logger::Discard();
    std::shared_ptr<const line_logger::Logger> Warning = line_logger::Discard();
};

class HistoryDatabase : public ui::HistoryDatabase {
public:
    struct Options {
        struct Loggers Loggers;
        std::shared_ptr<const WorkerClock> Clock = SteadyWorkerClock();
        std::chrono::nanoseconds Period = std::chrono::milliseconds(100);
        // A second send in the same tick when more than this piled up during the first.
        size_t SecondSendBytes = 29000;
        // The most bytes a base keeps for a later tick when its sends find no server:
        // 4 MiB, about 145,000 numeric rows, some minutes of a busy base.
        size_t KeepLimit = size_t{4} << 20;
        // Each connection's time-out during a run.
        std::chrono::nanoseconds ConnTimeOut = std::chrono::seconds(10);
    };

    HistoryDatabase() : HistoryDatabase(Options{}) {}
    explicit HistoryDatabase(Options options);
    // Stops and joins the workers (each makes its last send first).
    ~HistoryDatabase() override;
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    // Filled before the first run; only read afterwards.
    std::vector<Endpoint> Endpoints;
    NodeSeriesMap NodeSeries;

    // Reads and deletes of ranges; rows reach the servers through the series' write
    // hooks, never through UpdateData.
    ui::HistoryCapabilities Capabilities() const override { return {.AccessData = true, .DeleteRaw = true}; }
    // Joins the workers (after the run context was cancelled, each has made its last
    // send), then closes every endpoint's connection in order, also after one failed, and
    // returns the join of their errors.
    [[nodiscard]] velmora::Error Close() override;
    // Nothing: the build made the nodes and hooks.
    [[nodiscard]] velmora::Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override;
    // Joins the workers of a run that got no Close, then connects each server with the
    // 10-second time-out and opens its bases, in order, starting each base's worker (with
    // the DEBUG line "enter worker" and the base's index) as soon as its base is open. The
    // first error returns at once; workers started before it run until `ctx` ends.
    [[nodiscard]] velmora::Error Open(std::stop_token ctx) override;

    // History of the series variables in NodeSeries, one database request per node on its
    // server's connection. A raw read sends the requests of every series node of its
    // request at once, one pipelined batch per connection, the connections at once, and
    // answers each node from what came back: a stalled server costs the request one
    // time-out, not one per node. A node the batch did not cover makes its request on the
    // calling thread as it is answered, by the same deadline. Every read answers one result per
    // node in request order, Good or Bad (0x80000000), with its values wrapped as
    // HistoryData (a null list when the node failed) and no diagnostic infos. Only raw
    // reads are served: the other read kinds answer each node Bad with a null list, and
    // UpdateData answers BadHistoryOperationUnsupported (rows reach the database through
    // the write hooks and the base caches).
    //
    // A raw read reads and pages by the rules of ui::HistoryDatabase::ReadRawModified
    // (hd/raw_pages), each page one request to the server:
    // - start and end: a ranged read of the range, upward when the end is later,
    //   downward otherwise, for the page's values: N, or, for N = 0, what is left of
    //   4294967295 over all pages; with ReturnBounds a first page reads on its own and
    //   asks first for each bounding row (a ranged read of limit 1 from the start back,
    //   from the end on), which count as values of the page;
    // - start equal to end: the value at that time;
    // - start alone: upward from the start, limit N; end alone: downward to the end,
    //   limit N;
    // - a time missing and N = 0, or neither time: "bad request", nothing sent.
    // No page asks for more than the server's MaxReturnDataValues, nor for more rows than
    // it keeps and skips. A page ends with resume bytes when it stopped at its limit
    // while the server says it holds more rows. Bytes that resume nothing fail the node
    // with BadContinuationPointInvalid and nothing sent. A failed ranged read with both
    // times set closes the server's connection (a later request re-establishes it); in a
    // batch, once its answers are all in. Any other failure leaves it open.
    // The request's TimestampsToReturn, ReleaseContinuationPoints, index ranges and data
    // encodings, and IsReadModified, are not looked at.
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;

    // What a raw read of one node returns: the values in the read's order, the error
    // that failed the node, and the resume bytes of the next page when there is one. A
    // conversion error keeps the list of a ranged read as far as it was filled (one entry
    // per row received, the rest empty data values); any other error gives no list.
    struct RawValues {
        opc::List<ua::DataValue> Values;
        velmora::Error Err;
        opc::ByteString Next;
    };
    // Ends by the deadline of the request `ctx`.
    RawValues ReadRawModifiedOperation(const ui::RequestContext& ctx, const tns::HistoryReadValueId& node,
                                       const tns::ReadRawModifiedDetails& details) const;
    // Deletes the node's rows that a raw read of the same times returns (hd::DeleteSpan),
    // the server's two times both included: the count it reports deleted (0: BadNoData). A time outside the 64-bit nanosecond range (the unset
    // zero date among them) is refused with nothing sent.
    [[nodiscard]] std::expected<int64_t, velmora::Error> DeleteRawModifiedOperation(
        const ui::RequestContext& ctx, const tns::DeleteRawModifiedDetails& details) const;

    // The number of worker threads not yet joined.
    size_t WorkerCount() const;

protected:
    // The read kinds other than raw answer each node Bad with a null list, and UpdateData
    // answers BadHistoryOperationUnsupported.
    tns::HistoryReadResponse UnsupportedRead(const tns::HistoryReadRequest& req) const override;
    tns::HistoryUpdateResult UnsupportedUpdate() const override;

    // Connects each server with the run's time-out and opens its bases in order, calling
    // `opened` after each base; the first error returns at once.
    Error openBases(const std::function<Error(size_t endpoint, size_t base)>& opened);
    // Starts the base's sending worker; the error when the system refuses its thread.
    Error startWorker(std::stop_token ctx, size_t endpoint, size_t base);
    // Stops and joins every worker.
    void joinWorkers();

private:
    void worker(std::stop_token own, std::stop_token ctx, size_t endpoint, size_t base);
    // One send of the base's cache when it holds any bytes: the rows are taken out under
    // the base's lock and sent without it; rows that found no server go back ahead of
    // those written meanwhile. True when nothing needed sending or the server answered.
    bool send(korvid::Base& base, korvid_connector::ConnectionT& conn);

    Options options_;
    // Guards workers_ alone; never held while a worker runs its sends.
    mutable std::mutex workersMu_;
    std::vector<std::jthread> workers_;
};

// Drops the oldest whole rows of `cache` until it holds at most `limit` bytes; the count
// of rows dropped.
int64_t DropOldestRows(korvid_connector::RowsCacheT& cache, size_t limit);

// Runs `ask(e)` for every endpoint index e in [0, count) that `has(e)` names, all at
// once: the first on the calling thread, each other one on a thread of its own, joined
// before it returns. A request whose series lie on several servers then waits for the
// slowest of them, and servers that stall cost it one time-out between them, not one each.
// A server whose thread the system refuses is asked on the calling thread instead.
void AskServersAtOnce(size_t count, const std::function<bool(size_t)>& has, const std::function<void(size_t)>& ask);

}  // namespace velmora::hd::korvid
