#pragma once
// The test server's assembly and run: the default server record on one loopback
// endpoint, run once, and stopped so that no thread of it is left.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/line_logger.h"
#include "services/builder/builder.h"

namespace velmora::ua_test_server {

// The writable, historizing Double under Objects.
inline constexpr const char* TestDoubleNodeId = "ns=1;s=Test.Double";
// The series node of the time-series history (--tsdb): base "alpha", series 1, Double.
inline constexpr const char* TestSeriesNodeId = "ns=1;s=Test.Series";
// Where seeded history (--seed-history) starts: 2026-01-01T00:00:00Z, in Unix seconds.
// Row i is the Double i at that time plus i seconds, on TestDoubleNodeId.
inline constexpr int64_t SeedHistoryStart = 1767225600;

struct Options {
    std::string Host = "127.0.0.1";
    uint16_t Port = 0;  // 0: a free port
    std::string Path = "/velmora";
    std::string NodeSetPath;
    // The server's monitored-item limit; 0: the default's.
    uint32_t MaxMonitoredItems = 0;
    std::string CertPath, KeyPath;
    // The client trust list's folder (trusted/certs, issuers/certs, rejected/certs). With
    // TrustList off every valid client certificate is accepted, as peers of the tests
    // bring fresh self-signed ones.
    std::string TrustListPath;
    bool TrustList = false;
    // Message trace and errors; none: discarded.
    std::shared_ptr<const line_logger::Logger> Logger;
    // Refused connections, Hellos and user-name logins; standard error ("WARNING: ")
    // when none is given.
    std::shared_ptr<const line_logger::Logger> WarningLogger;
    // Connections the endpoint serves at once; 0: the assembly's default.
    size_t MaxConnections = 0;
    // What the unfinished messages of all connections may hold; 0: the default.
    size_t ChunkBudget = 0;
    // Installed as the history database before the run; none: the assembly's own.
    std::shared_ptr<ui::HistoryDatabase> HistoryDatabase;
    // The history continuation points a session may hold; 0: the default's.
    uint16_t MaxHistoryContinuationPoints = 0;
    // The values a raw history read returns per node and answer at most; 0: the default's.
    uint32_t MaxReturnDataValues = 0;
    // Rows written into the history database once it is open (see SeedHistoryStart).
    size_t SeedHistory = 0;
};

class Server {
public:
    Server(builder::Server s, std::string url) : s_(std::move(s)), url_(std::move(url)) {}
    ~Server();

    const std::string& Url() const { return url_; }
    const std::shared_ptr<ui::Application>& App() const { return s_.App; }
    ui::Context& Run() { return run_; }
    // Closes the application (history, sessions, endpoints and their channels), then
    // stops the run and joins every thread it started.
    [[nodiscard]] velmora::Error Stop();

private:
    builder::Server s_;
    std::string url_;
    ui::Context run_;
    bool stopped_ = false;

    friend std::expected<std::unique_ptr<Server>, velmora::Error> Start(const Options& o);
};

// The history database a built project installs, over one time-series server at
// 127.0.0.1:`tsdbPort` (user tester, password s3cret): the switcher with the time-series
// back end as Default, whose node index holds TestSeriesNodeId (base "alpha" opened as
// 101, series 1 "temp" of type Double) until the node builder makes series variables.
std::shared_ptr<ui::HistoryDatabase> NewTimeSeriesHistory(const std::string& tsdbPort);

// The PostgreSQL back end over `conninfo`, in the table "history".
// `timeOut`, when not zero, is what a request may spend on the database in place of
// the back end's own time-out.
std::shared_ptr<ui::HistoryDatabase> NewPostgresHistory(const std::string& conninfo,
                                                        std::chrono::milliseconds timeOut = {});

// Writes `rows` one-second rows from SeedHistoryStart into the history of
// TestDoubleNodeId, in batches; the error names the first row refused.
[[nodiscard]] velmora::Error SeedHistory(ui::HistoryDatabase& db, size_t rows);

// The user whose session has the ConfigureAdmin role (password "password2").
inline constexpr const char* TestAdminUser = "admin";

// The user check of the tests: user1 with password1, and TestAdminUser.
std::shared_ptr<const ui::Authenticator> NewTestAuthenticator();

// Assembles and runs the server and waits until its endpoint listens.
[[nodiscard]] std::expected<std::unique_ptr<Server>, velmora::Error> Start(const Options& o);

}  // namespace velmora::ua_test_server
