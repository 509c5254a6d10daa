#pragma once
// A pool of libpq connections to one database. One connection runs one statement at a
// time, and history reads arrive from many service threads at once, so each statement
// borrows a connection of its own for its duration and gives it back afterwards.
//
// Close frees the idle connections at once and every borrowed one when it comes back,
// never a connection that a statement is still using; borrowing after Close fails.
#include <libpq-fe.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace velmora::hd::postgres {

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
// than the client choosing a type that the column would silently round into.
using Params = std::span<const std::optional<std::string>>;

class Pool;

// A borrowed connection; it goes back to its pool when the lease ends.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, PGconn* conn) : pool_(std::move(pool)), conn_(conn) {}
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Runs one statement; the result must be rows, a command's completion or an empty
    // query. Cancelling `ctx` cancels the statement on the server.
    std::expected<Rows, Error> Exec(std::stop_token ctx, const std::string& sql, Params params = {});

private:
    std::shared_ptr<Pool> pool_;
    PGconn* conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // `conninfo` is a libpq connection string or URI. No connection is made yet.
    static std::shared_ptr<Pool> New(std::string conninfo, size_t maxIdle = 8);
    explicit Pool(std::string conninfo, size_t maxIdle) : conninfo_(std::move(conninfo)), maxIdle_(maxIdle) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection, or a new one when none is idle.
    std::expected<Lease, Error> Acquire();
    // Frees the idle connections and makes the pool refuse to lend; borrowed ones are
    // freed as they come back.
    Error Close();

private:
    friend class Lease;
    void Release(PGconn* conn);

    const std::string conninfo_;
    const size_t maxIdle_;
    // Lock order: a leaf lock; no libpq call is made while it is held.
    std::mutex mu_;
    std::vector<PGconn*> idle_;
    bool closed_ = false;
};

}  // namespace velmora::hd::postgres
