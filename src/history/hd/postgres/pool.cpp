#include "history/hd/postgres/pool.h"

namespace velmora::hd::postgres {

namespace {

std::string Trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::shared_ptr<Pool> Pool::New(std::string conninfo, size_t maxIdle) {
    return std::make_shared<Pool>(std::move(conninfo), maxIdle);
}

Pool::~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
}

std::expected<Lease, Error> Pool::Acquire() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(Error::Text("postgres: database is closed"));
        if (!idle_.empty()) {
            PGconn* c = idle_.back();
            idle_.pop_back();
            return Lease(shared_from_this(), c);
        }
    }
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (!c) return std::unexpected(Error::Text("postgres: connect: out of memory"));
    if (PQstatus(c) != CONNECTION_OK) {
        auto err = Error::Text("postgres: connect: " + Trimmed(PQerrorMessage(c)));
        PQfinish(c);
        return std::unexpected(err);
    }
    // The server's notices ("table exists, skipping") are no concern of the caller's.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // Times come back as text; the ISO style is the one whose zone offset we parse. The
    // session's time zone does not matter, since every time carries its offset.
    if (PQsetClientEncoding(c, "UTF8") != 0) {
        auto err = Error::Text("postgres: set encoding: " + Trimmed(PQerrorMessage(c)));
        PQfinish(c);
        return std::unexpected(err);
    }
    Lease lease(shared_from_this(), c);
    auto r = lease.Exec({}, "SET DateStyle TO ISO");
    if (!r) return std::unexpected(Error::Wrap("postgres: ", r.error()));
    return lease;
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

void Pool::Release(PGconn* conn) {
    // A connection that broke (the server restarted, say) is not lent again.
    bool keep = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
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
    if (conn_) pool_->Release(conn_);
}

std::expected<Rows, Error> Lease::Exec(std::stop_token ctx, const std::string& sql, Params params) {
    if (ctx.stop_requested()) return std::unexpected(Error::Text("context canceled"));
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGcancel* cancel = ctx.stop_possible() ? PQgetCancel(conn_) : nullptr;
    PGresult* res = nullptr;
    {
        std::stop_callback onStop(ctx, [cancel] {
            if (!cancel) return;
            char buf[256];
            (void)PQcancel(cancel, buf, sizeof buf);  // best effort: the statement may be done already
        });
        // Parameter types are left to the server (nullptr) and every value is text.
        res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0);
    }
    if (cancel) PQfreeCancel(cancel);
    Rows rows(res);
    if (!res) return std::unexpected(Error::Text(Trimmed(PQerrorMessage(conn_))));
    switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            return rows;
        default:
            return std::unexpected(Error::Text(Trimmed(PQresultErrorMessage(res))));
    }
}

}  // namespace velmora::hd::postgres
