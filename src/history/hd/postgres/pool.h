#pragma once
// A pool of libpq connections to one database. One connection runs one statement at a
// time, and history reads arrive from many service threads at once, so each statement
// borrows a connection of its own for its duration and gives it back afterwards.
//
// Close frees the idle connections at once and every borrowed one when it comes back,
// never a connection that a statement is still using; borrowing after Close fails.
//
// Every wait on the database (dialling, sending, waiting for the answer) ends by the
// statement's Budget: its deadline and whether its request is still wanted. A statement
// past its deadline is cancelled by closing its connection: the server checks every
// second whether its client is still there (client_connection_check_interval) and ends
// the statement when it is not. libpq's own cancel request cannot serve here, since it
// waits without bound for a server that has stopped answering.
//
// A connection found broken (the server restarted, its backend was terminated) is never
// lent again; an idle one is looked at before it is lent. A read, and a transaction that
// broke before its COMMIT was sent, are run once more on a fresh connection.
#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address_space/ui/request_context.h"
#include "platform/error.h"

namespace velmora::hd::postgres {

using Clock = std::chrono::steady_clock;

// What a statement may spend: it ends by Deadline, and gives up as soon as its request
// is no longer wanted (its run stopped, its client gone).
struct Budget {
    Clock::time_point Deadline = Clock::time_point::max();
    std::stop_token Stop;
    const ui::RequestWatch* Watch = nullptr;  // looked at while the statement waits

    // A request's budget: `timeOut` after its message arrived (ctx.Begun()), or
    // `hintMs` (its TimeoutHint; 0 for none) when that is shorter.
    static Budget Of(const ui::RequestContext& ctx, std::chrono::nanoseconds timeOut, uint32_t hintMs = 0);
    // `timeOut` from now, under `stop`.
    static Budget From(std::stop_token stop, std::chrono::nanoseconds timeOut);

    bool Wanted() const {
        return !Stop.stop_requested() && (Watch == nullptr || Watch->SendKeptAndStillWanted());
    }
    bool Expired() const { return Clock::now() >= Deadline; }
};

// The error of a statement that ran out of its budget's time: a BadTimeout status.
bool TimedOut(const Error& e);

// The rows of one statement's result, freed with it.
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* r) : res_(r) {}
    int Count() const { return res_ ? PQntuples(res_.get()) : 0; }
    int Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
    bool IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
    std::string_view Text(int row, int col) const {
        return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
    }

private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> res_;
};

// A statement's parameters as text; nullopt is SQL NULL. They go out untyped, so the
// server converts each one to its column's type (and refuses what does not fit) rather
// than the client choosing a type that the column would silently round into. A text
// parameter is bound whole: one holding a NUL byte, which the text form would cut short,
// fails the statement before anything is sent.
using Params = std::span<const std::optional<std::string>>;

class Pool;

// A borrowed connection; it goes back to its pool when the lease ends.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, PGconn* conn) : pool_(std::move(pool)), conn_(conn) {}
    Lease(Lease&& o) noexcept
        : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)), broken_(o.broken_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Runs one statement (several, separated by semicolons, when there are no
    // parameters); the result must be rows, a command's completion or an empty query.
    // Past the budget's deadline the error is a BadTimeout status; a request no longer
    // wanted fails at once. Either leaves the connection broken.
    std::expected<Rows, Error> Exec(const Budget& b, const std::string& sql, Params params = {});

    // Whether the connection failed, or was given up in the middle of a statement: it
    // goes back to no pool.
    bool Broken() const { return broken_ || !conn_ || PQstatus(conn_) != CONNECTION_OK; }

private:
    friend class Pool;
    std::shared_ptr<Pool> pool_;
    PGconn* conn_;
    bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // `conninfo` is a libpq connection string or URI. No connection is made yet.
    static std::shared_ptr<Pool> New(std::string conninfo, size_t maxIdle = 8);
    explicit Pool(std::string conninfo, size_t maxIdle) : conninfo_(std::move(conninfo)), maxIdle_(maxIdle) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection that is still there, or a new one (always a new one when
    // `fresh`), dialled within the budget.
    std::expected<Lease, Error> Acquire(const Budget& b = {}, bool fresh = false);

    // A statement that changes nothing: run on a lent connection and, when that
    // connection turns out broken, once more on a fresh one.
    std::expected<Rows, Error> Read(const Budget& b, const std::string& sql, Params params = {});

    // `body` between BEGIN and COMMIT on one connection; its rows are the result. When
    // the connection breaks before the COMMIT is sent, nothing took effect, and the whole
    // is run once more on a fresh connection; a COMMIT that got no answer is not repeated.
    using Body = std::function<std::expected<Rows, Error>(Lease&)>;
    std::expected<Rows, Error> Transaction(const Budget& b, const Body& body);

    // Frees the idle connections and makes the pool refuse to lend; borrowed ones are
    // freed as they come back.
    Error Close();

private:
    friend class Lease;
    std::expected<Lease, Error> dial(const Budget& b);
    void Release(PGconn* conn, bool broken);

    const std::string conninfo_;
    const size_t maxIdle_;
    // Lock order: a leaf lock; no libpq call that may wait is made while it is held.
    std::mutex mu_;
    std::vector<PGconn*> idle_;
    bool closed_ = false;
};

}  // namespace velmora::hd::postgres
