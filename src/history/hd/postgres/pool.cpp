#include "history/hd/postgres/pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "types/status_code/status_codes.h"

namespace velmora::hd::postgres {

namespace {

namespace sc = status_code;

// How often a wait looks at its request: the time-series connections look as often.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// Run on every new connection, in one round trip. Times come back as text; the ISO style
// is the one whose zone offset we parse (the session's time zone does not matter, since
// every time carries its offset). Every read of ours is served by the key in its order,
// so a sort only comes from a plan that took a range for a few rows (a table without
// statistics): sorting the whole range then costs more than the read; the setting makes
// the planner take the key. The server looks every second for a client that went away
// in the middle of a statement, which is how a statement past its deadline is cancelled;
// servers before 14 do not have the setting and are left as they are.
constexpr const char* kSetup =
    "SET DateStyle TO ISO; SET client_encoding TO 'UTF8'; SET enable_sort TO off; "
    "SELECT set_config('client_connection_check_interval', '1000', false) "
    "WHERE current_setting('server_version_num')::int >= 140000";

std::string Trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

Error TimeOut() { return Error::Status(sc::BadTimeout.Code, "postgres: the statement ran out of time"); }
Error GivenUp() { return Error::Text("postgres: request given up"); }

// Waits until the connection's socket is ready for `events`, looking at the request
// between slices: an error at the deadline, when the request is no longer wanted, or
// when the socket is gone.
Error WaitSocket(PGconn* c, short events, const Budget& b) {
    for (;;) {
        if (!b.Wanted()) return GivenUp();
        const auto now = Clock::now();
        if (now >= b.Deadline) return TimeOut();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(b.Deadline - now);
        pollfd p{PQsocket(c), events, 0};
        if (p.fd < 0) return Error::Text("postgres: the connection has no socket");
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kLookEvery).count()));
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return Error::Text(std::string("postgres: poll: ") + std::strerror(errno));
    }
}

// Whether an idle connection is still there: an idle one has nothing to read, so bytes
// waiting on it are the server's last words (a terminated backend, a shutdown) or the
// end of the stream.
bool StillThere(PGconn* c) {
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) <= 0) return true;
    return PQconsumeInput(c) != 0 && PQstatus(c) == CONNECTION_OK && !PQisBusy(c);
}

}  // namespace

Budget Budget::Of(const ui::RequestContext& ctx, std::chrono::nanoseconds timeOut, uint32_t hintMs) {
    Budget b;
    b.Stop = ctx.Stop;
    b.Watch = ctx.Watch;
    if (hintMs > 0) timeOut = std::min<std::chrono::nanoseconds>(timeOut, std::chrono::milliseconds(hintMs));
    const auto d = std::chrono::duration_cast<Clock::duration>(timeOut);
    // A time-out too long to add is as good as none.
    b.Deadline = ctx.Begun() > Clock::time_point::max() - d ? Clock::time_point::max() : ctx.Begun() + d;
    return b;
}

Budget Budget::From(std::stop_token stop, std::chrono::nanoseconds timeOut) {
    return Of(ui::RequestContext(std::move(stop)), timeOut);
}

bool TimedOut(const Error& e) { return e.AsStatus() == sc::BadTimeout.Code; }

std::shared_ptr<Pool> Pool::New(std::string conninfo, size_t maxIdle) {
    return std::make_shared<Pool>(std::move(conninfo), maxIdle);
}

Pool::~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
}

std::expected<Lease, Error> Pool::dial(const Budget& b) {
    if (!b.Wanted()) return std::unexpected(GivenUp());
    if (b.Expired()) return std::unexpected(TimeOut());
    PGconn* c = PQconnectStart(conninfo_.c_str());
    if (!c) return std::unexpected(Error::Text("postgres: connect: out of memory"));
    // The lease frees the connection on every way out.
    Lease lease(shared_from_this(), c);
    if (PQstatus(c) == CONNECTION_BAD)
        return std::unexpected(Error::Text("postgres: connect: " + Trimmed(PQerrorMessage(c))));
    // Before the first poll libpq waits to write.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED)
            return std::unexpected(Error::Text("postgres: connect: " + Trimmed(PQerrorMessage(c))));
        if (Error w = WaitSocket(c, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, b)) {
            lease.broken_ = true;
            return std::unexpected(Error::Wrap("postgres: connect: ", w));
        }
        st = PQconnectPoll(c);
    }
    // Every later wait is ours, by the budget; libpq never blocks on the socket.
    if (PQsetnonblocking(c, 1) != 0)
        return std::unexpected(Error::Text("postgres: connect: " + Trimmed(PQerrorMessage(c))));
    // The server's notices ("table exists, skipping") are no concern of the caller's.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    if (auto r = lease.Exec(b, kSetup); !r) return std::unexpected(Error::Wrap("postgres: connect: ", r.error()));
    return lease;
}

std::expected<Lease, Error> Pool::Acquire(const Budget& b, bool fresh) {
    for (;;) {
        PGconn* c = nullptr;
        {
            std::lock_guard lock(mu_);
            if (closed_) return std::unexpected(Error::Text("postgres: database is closed"));
            if (!fresh && !idle_.empty()) {
                c = idle_.back();
                idle_.pop_back();
            }
        }
        if (!c) return dial(b);
        if (StillThere(c)) return Lease(shared_from_this(), c);
        PQfinish(c);
    }
}

std::expected<Rows, Error> Pool::Read(const Budget& b, const std::string& sql, Params params) {
    auto lease = Acquire(b);
    if (!lease) return std::unexpected(lease.error());
    auto rows = lease->Exec(b, sql, params);
    // A connection that broke under a read is tried once more afresh: the read changed
    // nothing. Not after the deadline, nor for a request no longer wanted.
    if (rows || !lease->Broken() || TimedOut(rows.error()) || !b.Wanted() || b.Expired()) return rows;
    auto again = Acquire(b, true);
    if (!again) return std::unexpected(again.error());
    return again->Exec(b, sql, params);
}

std::expected<Rows, Error> Pool::Transaction(const Budget& b, const Body& body) {
    for (int attempt = 0;; ++attempt) {
        auto lease = Acquire(b, attempt > 0);
        if (!lease) return std::unexpected(lease.error());
        bool committing = false;
        auto run = [&]() -> std::expected<Rows, Error> {
            if (auto r = lease->Exec(b, "BEGIN"); !r) return std::unexpected(r.error());
            auto rows = body(*lease);
            if (!rows) return rows;
            committing = true;
            if (auto r = lease->Exec(b, "COMMIT"); !r) return std::unexpected(r.error());
            return rows;
        };
        auto out = run();
        if (out) return out;
        if (!lease->Broken()) {
            // The server refused a statement: the transaction is rolled back and the
            // connection can serve again (or is dropped when even that fails).
            (void)lease->Exec(b, "ROLLBACK");
            return out;
        }
        // A broken connection rolled back what the transaction did, unless the COMMIT
        // was on its way: then nobody knows, and the transaction is not repeated.
        if (committing || attempt > 0 || TimedOut(out.error()) || !b.Wanted() || b.Expired()) return out;
    }
}

Error Pool::Close() {
    std::vector<PGconn*> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
    }
    for (PGconn* c : idle) PQfinish(c);
    return {};
}

void Pool::Release(PGconn* conn, bool broken) {
    // A connection that broke (the server restarted, say), or that a statement gave up
    // on, is not lent again.
    bool keep = !broken && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (keep) {
        std::lock_guard lock(mu_);
        if (!closed_ && idle_.size() < maxIdle_) {
            idle_.push_back(conn);
            return;
        }
    }
    PQfinish(conn);
}

Lease::~Lease() {
    if (conn_) pool_->Release(conn_, broken_);
}

std::expected<Rows, Error> Lease::Exec(const Budget& b, const std::string& sql, Params params) {
    if (Broken()) return std::unexpected(Error::Text("postgres: the connection is broken"));
    // Nothing is sent for a request that has already ended.
    if (!b.Wanted()) return std::unexpected(GivenUp());
    if (b.Expired()) return std::unexpected(TimeOut());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        if (p && p->find('\0') != std::string::npos)
            return std::unexpected(Error::Text("postgres: a parameter holds a NUL byte"));
        values.push_back(p ? p->c_str() : nullptr);
    }
    // Parameter types are left to the server (nullptr) and every value is text.
    const int sent = params.empty() ? PQsendQuery(conn_, sql.c_str())
                                    : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) {
        broken_ = true;
        return std::unexpected(Error::Text(Trimmed(PQerrorMessage(conn_))));
    }
    // From here on a failure leaves the connection in the middle of a statement: broken.
    auto fail = [this](Error e) {
        broken_ = true;
        return std::unexpected(std::move(e));
    };
    for (;;) {
        const int f = PQflush(conn_);
        if (f == 0) break;
        if (f < 0) return fail(Error::Text(Trimmed(PQerrorMessage(conn_))));
        // The server may be answering already; reading keeps it from waiting on us.
        if (Error w = WaitSocket(conn_, POLLOUT | POLLIN, b)) return fail(w);
        if (!PQconsumeInput(conn_)) return fail(Error::Text(Trimmed(PQerrorMessage(conn_))));
    }
    PGresult* last = nullptr;
    Error refused;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (Error w = WaitSocket(conn_, POLLIN, b)) {
                PQclear(last);
                return fail(w);
            }
            if (!PQconsumeInput(conn_)) {
                PQclear(last);
                return fail(Error::Text(Trimmed(PQerrorMessage(conn_))));
            }
        }
        PGresult* res = PQgetResult(conn_);
        if (!res) break;
        switch (PQresultStatus(res)) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                PQclear(last);
                last = res;
                break;
            default:
                if (!refused) refused = Error::Text(Trimmed(PQresultErrorMessage(res)));
                PQclear(res);
                break;
        }
    }
    Rows rows(last);
    if (refused) return std::unexpected(refused);
    if (!last) return std::unexpected(Error::Text(Trimmed(PQerrorMessage(conn_))));
    return rows;
}

}  // namespace velmora::hd::postgres
