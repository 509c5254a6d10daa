#pragma once
// One client connection to a time-series database server: login, session resume,
// reconnect, and the commands that list, describe and open bases and series.
//
// The login is the server's challenge-response: LoginGetKeys with the user name answers
// a salt and a key; LoginValidPass sends md5hex(md5hex(password + salt) + key) and
// answers the session key. The hash and the clear session key are what the server
// speaks; neither the password, the digests nor the key are ever logged.
//
// A broken connection is restored by the first command that finds it down (when
// ReConnectTime is above zero): first by resuming the session with its key, which keeps
// the bases opened in it; otherwise by a new login, after which every base this
// connection remembers is opened again. Each connection remembers its own: the bases of
// another server mean nothing to this one. While that re-open runs, every other command
// fails with "reconnecting" at once instead of queueing behind it.
//
// Every request has one deadline, TimeOut after it began (none when TimeOut is zero): its
// wait for the locks, a reconnect it runs or waits for, the base re-openings and its
// exchange all spend from it, also when the server stops answering but keeps its socket
// open. The reads take the request's context (ui::RequestContext), whose Begun is the
// instant its message arrived (a poll pass: the pass's start), so that every command of
// a request ends by that one deadline, and a request that queued behind a slow one has
// only what is left of its time. While a read waits (for a lock or for an answer) it
// looks at its request every WatchEvery: a request whose client is gone, or whose run
// stops, gives up at once ("request given up"); the look also notes what arrived on the
// client's connection meanwhile (ui::RequestWatch). One reconnect runs at a time: a command that finds another one
// dialling waits for it at most until its own deadline and then fails with
// "reconnecting"; it never dials a second time behind it. A command that ran out of time
// fails as a lost answer does: the stream is given up, so no later command can read the
// late answer as its own.
//
// A server that let a request run out of time has gone silent: it may well still accept
// connections (its kernel does) and never answer the hello. The connection remembers
// that until a login or resume succeeds. Requests that find it so do not queue behind
// the dial, each spending a time-out of its own: the reconnect runs in the background, by
// the deadline of the request that started it, and the others wait for it only while it
// is young (QuickRecovery after it began, never past their own deadline), so that a
// server that is back at once is used at once, and one that is not costs each request
// next to nothing. A client that sends its requests one after the other on one channel
// then gets each answer within a time-out of its sending, not one time-out per request
// queued before it.
//
// The reads of many series go out as one pipelined batch: newest rows, rows at a time,
// ranges and deletes alike. The requests go out PipelineDepth at a time, each run closed
// by a hello, and their answers are read back in order under one hold of the command
// lock, all by one deadline (taken once per run: the stream holds it for the run's
// reads). A batch sends its next run once it has taken the answers of the one before,
// but a poll pass's batch streams (unless PipelineDepth is 1, for a server that reads one
// request at a time): it keeps up to PassInFlight requests on the stream, the runs after
// the oldest written while the oldest's answers are read, so a pass of many series takes
// the server's time for its requests and not a round trip per run, and ends within an
// interval that a round trip per run would overrun. Each run is still proven in step on
// its own before its answers are used. An error answer is the
// server's whole answer, so the next one follows it and only its ask fails; a transport
// failure or the deadline leaves no answer of the run known to be its own, nor any to
// trust on the stream, so every ask of the run and after it (those in flight too) fails
// and the stream is given up. The single reads are batches of one, closed the same way.
//
// Nothing on the wire ties an answer to its request but their order, so no answer of a
// run is used before the run is proven in step: the hello's answer, which has the shape
// of no data answer, must follow the run's last answer exactly (KorvidInOutTCP::RunClosed).
// An answer sent twice, or one nobody asked for, however late it comes, leaves a data
// answer where the hello's should be. That, a length past the most its request's answer
// can hold, or bytes waiting before a run goes out or after its hello's answer, mean the
// stream is out of step: every ask of that run fails (any of its answers may be another's),
// so do those not yet sent, and the stream is given up, so the next request dials afresh
// and no stale byte is ever read as its answer. In a run proven in step each answer is
// then decoded and checked against its own request: a single row with nothing past it, of
// the value class asked (a text where a number was asked is no number), a range of no more
// rows than its limit, each inside the asked times and in the asked direction, a delete
// count no larger than its range. An answer that fails is that request's failure alone,
// marked ServerAnswered(), and logged once with its series until the series reads well
// again; the other asks of the run and the stream go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "address_space/ui/request_context.h"
#include "history/korvid_connector/korvid_in_out_tcp.h"
#include "history/korvid_connector/records.h"
#include "history/korvid_connector/rows.h"
#include "platform/error.h"
#include "platform/line_logger.h"

namespace velmora::korvid_connector {

struct ReconnectT {
    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }

    // The wait after a failed reconnect before the next attempt; zero or less: the
    // connection never reconnects by itself. Set before the connection is shared.
    std::chrono::nanoseconds ReConnectTime{0};
    // Unix time in whole seconds of the earliest next attempt. Atomic: the check before
    // every command reads it without a lock.
    std::atomic<int64_t> TimeStamp{0};
    // 1 while a reconnect re-opens the remembered bases, otherwise 0. Atomic, as above.
    std::atomic<int64_t> State{0};

private:
    // Offered to callers; no operation of the connection takes it.
    std::mutex mu_;
};

struct RowsCacheT;

// Base id -> base name.
using BaseListT = std::map<int64_t, std::string>;

// A lock that a waiter gives up at a deadline. Built on a mutex and a condition variable
// rather than std::timed_mutex, whose timed wait ThreadSanitizer cannot follow.
class DeadlineLock {
public:
    void lock();
    void unlock();
    bool try_lock();
    // False when `d` passed first.
    bool try_lock_until(tcp::Deadline d);

private:
    std::mutex mu_;  // guards held_ alone
    std::condition_variable free_;
    bool held_ = false;
};

class ConnectionT {
public:
    // The instant a request began; its deadline is Begun plus TimeOut.
    using Begun = tcp::Clock::time_point;
    // How often a read that waits looks at its request.
    static constexpr tcp::Clock::duration WatchEvery = BufferedReader::WatchEvery;
    // How long after a background reconnect began the requests of a silent connection
    // still wait for it: a server that is back answers a dial and a login well within it.
    static constexpr tcp::Clock::duration QuickRecovery = std::chrono::milliseconds(200);

    ConnectionT() = default;
    ConnectionT(const ConnectionT&) = delete;
    ConnectionT& operator=(const ConnectionT&) = delete;

    // Set before the connection is used.
    std::string Address;
    std::string Port;
    std::string Login;
    std::string Pass;
    // Copied into the stream at every dial, and the most a command waits in all. Atomic:
    // commands read it for their deadlines while a run may set it.
    std::atomic<std::chrono::nanoseconds> TimeOut{std::chrono::nanoseconds{0}};
    // The most requests of a batch on the stream before their answers are read; 1 sends
    // each request after the answer of the one before. Set before the connection is used.
    // A poll pass's batch sends them in runs of this many, and keeps up to PassInFlight
    // on the stream when this is above 1.
    size_t PipelineDepth = 1;
    // The most requests of a poll pass on the stream before their answers are read: the
    // answers of that many (newest rows, 25 bytes each for a number) fit well within what
    // the sockets buffer, so neither side's write waits for the other to read.
    static constexpr size_t PassInFlight = 1024;
    ReconnectT Reconnect;
    // Where a background reconnect that got no thread says so. Set before the connection
    // is used.
    std::shared_ptr<const line_logger::Logger> Warnings = line_logger::Discard();
    // The wall clock of the reconnect back-off; tests put their own in.
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };

    // The key of the last successful login; empty when there is none. Read and written
    // under the connection lock.
    std::string SessionKey;

    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }

    // Dials, exchanges the hello and logs in. Changes neither Reconnect nor the
    // remembered bases and opens no base.
    [[nodiscard]] Error Connect();
    // Resumes the session, or logs in again and re-opens the remembered bases.
    [[nodiscard]] Error ReConnect();
    // The check every command makes before it builds its request.
    [[nodiscard]] Error checkConnect();
    // Marks the stream not connected and closes its socket; no request is sent. The wait
    // for the locks ends by the deadline of the request `ctx` (without one: a time-out
    // from now); a stream still held then is shut down instead.
    [[nodiscard]] Error Close();
    [[nodiscard]] Error Close(const ui::RequestContext& ctx);
    bool IsClose() const { return !stream_.IsConnect.load(); }

    // ---- bases and series
    [[nodiscard]] std::expected<std::vector<BaseT>, Error> GetBaseList();
    [[nodiscard]] std::expected<BaseT, Error> GetBase(const std::string& name);
    [[nodiscard]] std::expected<std::vector<SeriesT>, Error> GetAllSeries(const std::string& baseName);
    [[nodiscard]] std::expected<SeriesT, Error> GetSeries(const std::string& baseName, const std::string& name);
    // Opens the server's base `name` under the client's own `id`, by which the data
    // commands name it afterwards. The id is remembered in TryBaseList first, and moves
    // to OpenBaseList once the server accepted it.
    [[nodiscard]] Error OpenBase(int64_t id, const std::string& name);
    // The bases this connection remembers: those whose opening succeeded, and those asked
    // for whose opening has not. A reconnect that logs in afresh opens all of them again,
    // on this connection's server alone. Each call is one guarded copy.
    BaseListT OpenBaseList() const;
    BaseListT TryBaseList() const;

    // ---- rows of an opened base (named by the id given to OpenBase); series are named
    // by their server id. The class given to a read is not sent: it says how each row's
    // value is decoded (rows.h).
    // Sends the cache's bytes as they are, without its count, and leaves the cache alone:
    // after a failure its owner decides whether to keep the rows.
    [[nodiscard]] Error DataAddRows(int64_t baseId, const RowsCacheT& cache);
    [[nodiscard]] std::expected<RowT, Error> DataGetLastValue(const ui::RequestContext& ctx, int64_t baseId,
                                                              int64_t seriesId, uint8_t cls);
    // The newest rows of many series in one batch: one result per ask, in order. Asks of
    // one series share one request. An error answer fails its series alone; a transport
    // failure (or the deadline) fails every series whose answer had not been read.
    struct LastValueAsk {
        int64_t BaseId = 0;
        int64_t SeriesId = 0;
        uint8_t Class = 0;
    };
    // `waitForReconnect` false (periodic sampling, whose next tick asks again): a stream
    // that is down is reconnected in the background while this batch fails at once with
    // "reconnecting", so a sample never waits for a dial and a hello.
    [[nodiscard]] std::vector<std::expected<RowT, Error>> DataGetLastValues(const ui::RequestContext& ctx,
                                                                          std::span<const LastValueAsk> asks,
                                                                          bool waitForReconnect = true);
    [[nodiscard]] std::expected<RowT, Error> DataGetValueAtTime(const ui::RequestContext& ctx, int64_t baseId,
                                                                int64_t seriesId, int64_t t, uint8_t cls);
    // The rows at a time of many series in one batch: one request and one result per ask,
    // in order, under the rules of DataGetLastValues (but no two asks share a request).
    struct ValueAtTimeAsk {
        int64_t BaseId = 0;
        int64_t SeriesId = 0;
        int64_t T = 0;
        uint8_t Class = 0;
    };
    [[nodiscard]] std::vector<std::expected<RowT, Error>> DataGetValuesAtTime(const ui::RequestContext& ctx,
                                                                            std::span<const ValueAtTimeAsk> asks);
    // At most `limit` rows with min <= time <= max: `direct` toMax reads upward from min,
    // toMin downward from max; the lower bound goes first in both directions. `dpi` is
    // sent as given.
    [[nodiscard]] std::expected<RangeAnswerT, Error> DataGetRangeDirection(const ui::RequestContext& ctx, int64_t baseId,
                                                                           int64_t seriesId, uint8_t cls, uint8_t direct,
                                                                           int64_t limit, int64_t min, int64_t max,
                                                                           int16_t dpi);
    // The ranges of many series in one batch, each ask as DataGetRangeDirection takes it:
    // one request and one result per ask, in order, under the rules of DataGetLastValues.
    struct RangeAsk {
        int64_t BaseId = 0;
        int64_t SeriesId = 0;
        uint8_t Class = 0;
        uint8_t Direction = 0;
        int64_t Limit = 0;
        int64_t Min = 0;
        int64_t Max = 0;
        int16_t Dpi = 0;
    };
    [[nodiscard]] std::vector<std::expected<RangeAnswerT, Error>> DataGetRangesDirection(
        const ui::RequestContext& ctx, std::span<const RangeAsk> asks);
    // The count of the rows deleted in the range.
    [[nodiscard]] std::expected<int64_t, Error> DataDeleteRows(const ui::RequestContext& ctx, int64_t baseId,
                                                               int64_t seriesId, int64_t TimeStart, int64_t TimeEnd);

    // One exchange under the command lock: checkConnect first, then the request and its
    // answer (with its body when `withBody`), by a time-out from now. The commands that
    // serve no client's request (listings, openings, the workers' sends) use it.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> Command(flow_buf::FlowBufT& req, AnswerTest test,
                                                                     bool withBody);
    // The deadline of a request begun at `begun`: begun plus TimeOut, or none when TimeOut
    // is zero.
    tcp::Deadline deadlineFrom(Begun begun) const;

    // The error of a command that gave up waiting for the command lock.
    static const Error& Busy();
    // The mark of a read that stopped waiting because its request is no longer wanted
    // (its client is gone, its run stops).
    static const Error& GivenUp();
    // Whether a command failed before its request reached the stream ("reconnecting",
    // "connection lost", its wait for the command lock ran out or was given up): the
    // stream itself is as it was.
    static bool Unsent(const Error& e);

private:
    // Dial, hello and login; the caller holds both locks. Every failure after the dial
    // closes the socket.
    [[nodiscard]] Error loginLocked();
    // Dial and hello into a fresh stream; the caller holds both locks.
    [[nodiscard]] Error dialLocked();
    // ReConnect with the connection lock held, ending by `deadline`.
    [[nodiscard]] Error reconnectLocked(tcp::Deadline deadline, const ui::RequestContext* ctx);
    // checkConnect for a command that must end by `deadline`. Without `wait`, a reconnect
    // that is due runs in the background and the command fails with "reconnecting"; on a
    // silent connection it runs there too, and the command waits for it only while it is
    // young (QuickRecovery).
    [[nodiscard]] Error check(tcp::Deadline deadline, bool wait = true, const ui::RequestContext* ctx = nullptr);
    // The reconnect of a command that must end by `deadline`, under the connection lock,
    // unless another one restored the stream or failed within the back-off meanwhile;
    // "connection lost" when it fails.
    [[nodiscard]] Error redial(tcp::Deadline deadline, const ui::RequestContext* ctx);
    // Starts the background reconnect, ending by `deadline`, unless one runs; the instant
    // the running one began. Nothing runs when the system has no thread to give: then the
    // instant is long past and the caller waits for nothing.
    tcp::Clock::time_point reconnectInBackground(tcp::Deadline deadline);
    // Close by `d`, looking at `ctx` while it waits for the locks.
    [[nodiscard]] Error closeBy(tcp::Deadline d, const ui::RequestContext* ctx);
    // Waits until the background reconnect has ended or `until`: success when the stream
    // is connected then, "reconnecting" while the reconnect still runs, otherwise
    // "connection lost".
    [[nodiscard]] Error awaitBackground(tcp::Deadline until);
    // One request of a batch: its packet, and the most body bytes its answer can hold.
    struct Asked {
        flow_buf::FlowBufT Request;
        uint32_t MostBody = KorvidInOutTCP::MostBody;
    };
    // Takes the answer of request k, under the command lock: a body to decode and check
    // against its request, or the error that stands for it.
    using Take = std::function<void(size_t k, std::expected<std::vector<uint8_t>, Error> answer)>;
    // The answers of `count` requests, each handed to `take` once, in order: check first
    // (see `check` for `wait`), then the requests `request(k)` builds go out PipelineDepth
    // at a time, each run closed by the hello, and their answers are read back under one
    // hold of the command lock, all by one deadline; a run's answers are taken only once
    // the run is proven in step. A poll pass (ctx.PollPass) keeps up to PassInFlight
    // requests on the stream (at a PipelineDepth above 1); the others one run. Every batch runs through here, so they
    // all share one set of rules.
    void pipeline(size_t count, const std::function<Asked(size_t)>& request, const Take& take, bool wait,
                  const ui::RequestContext& ctx);
    // `pipeline`, with each body that came decoded (and checked) by `decode(k, body)`; a
    // failure of that is marked ServerAnswered() and noted for the series `named(k)`
    // names (its base id, series id and the class asked of it, -1 for a delete).
    template <class T, class Request, class Decode, class Named>
    [[nodiscard]] std::vector<std::expected<T, Error>> batch(size_t count, const Request& request, const Decode& decode,
                                                             const Named& named, bool wait,
                                                             const ui::RequestContext& ctx);
    // Logs `e`, an answer that did not fit its request, with its series the first time
    // that series answers so to what was `asked` of it; success (`e` empty) forgets it.
    void noteShape(int64_t baseId, int64_t seriesId, int asked, const Error& e);
    // The exchange alone, without the check.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> exchange(flow_buf::FlowBufT& req, AnswerTest test,
                                                                      bool withBody, tcp::Deadline deadline,
                                                                      const ui::RequestContext* ctx = nullptr);
    // OpenBase, with the check before the request only when `check`.
    [[nodiscard]] Error openBase(int64_t id, const std::string& name, bool check, tcp::Deadline deadline,
                                 const ui::RequestContext* ctx = nullptr);
    int64_t nowSeconds() const;
    // Now plus TimeOut, or no deadline when TimeOut is zero.
    tcp::Deadline deadline() const { return deadlineFrom(tcp::Clock::now()); }
    // Takes `m` by `d` (without a deadline: whenever it is free), looking at `ctx` (when
    // there is one) every WatchEvery: success, tcp::Timeout() when the time ran out, or
    // GivenUp() when the request is no longer wanted.
    [[nodiscard]] static Error lockBy(DeadlineLock& m, tcp::Deadline d, const ui::RequestContext* ctx = nullptr);
    // Takes cmd_ for a read of the context `ctx` by `d`, looking at `ctx` every WatchEvery:
    // Busy() when the time runs out, GivenUp() when the request is no longer wanted, and
    // "reconnecting" once it has waited behind the background reconnect of a silent
    // connection until QuickRecovery after that began.
    [[nodiscard]] Error lockForRequest(tcp::Deadline d, const ui::RequestContext& ctx);
    // After a command that ran out of time: the stream is given up, and nothing may use
    // it again before a reconnect; the connection is silent.
    void timedOut();

    // Lock order: mu_ (the connection lock) before cmd_ (the command lock), never the
    // reverse. Connect, ReConnect and Close hold both while they dial, talk or close; a
    // command holds cmd_ alone for its exchange; the re-open of a reconnect holds mu_
    // alone while its base openings take cmd_ one exchange at a time. Both are waited for
    // only until the waiting command's deadline.
    DeadlineLock mu_;
    DeadlineLock cmd_;
    // When the answers of the run being taken were read (Unix nanoseconds), read once per
    // run: the sample time of the newest rows among them. Under cmd_.
    int64_t runRead_ = 0;
    // Its Silent flag tells the connection that a request (or a reconnect) ran out of time
    // on the server; a login or resume that succeeds clears it.
    KorvidInOutTCP stream_;
    // Guards openBases_ and triedBases_; taken alone, for one read, update or copy. The
    // re-open of a reconnect walks copies, so its openings can update the lists.
    mutable std::mutex basesMu_;
    BaseListT openBases_;
    BaseListT triedBases_;
    // Guards misshapen_, the series whose last answer did not fit its request; taken
    // alone, and only while some series is noted (misshapenCount_, read without it).
    std::mutex shapeMu_;
    std::set<std::tuple<int64_t, int64_t, int>> misshapen_;
    std::atomic<size_t> misshapenCount_{0};
    // Guards background_, backgroundBegan_ and the wait on backgroundDone_; never held
    // while another lock is taken (starting the next background reconnect joins the one
    // before under it, which has already let go of it for good).
    std::mutex backgroundMu_;
    std::condition_variable backgroundDone_;
    std::atomic<bool> backgroundRuns_{false};
    tcp::Clock::time_point backgroundBegan_{};
    // Last, so that it is joined before the members it uses go.
    std::jthread background_;
};

// The login answer md5hex(md5hex(password + salt) + key), 32 lower-case digits.
[[nodiscard]] std::string LoginAnswer(std::string_view password, std::string_view salt, std::string_view key);

}  // namespace velmora::korvid_connector
