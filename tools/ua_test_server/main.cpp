// The default OPC UA server as the end-to-end tests meet it: one endpoint on 127.0.0.1
// (a free port, or the one given), path "/velmora", the standard nodeset, a certificate
// made in a temporary folder, and a test user check. It prints
//     ready opc.tcp://127.0.0.1:<port>/velmora
// once it listens, and exits 0 on SIGTERM or SIGINT after closing everything it started.
//
//     ua_test_server [--port N] [--nodeset FILE] [--pki DIR] [--trust-list] [--log] [--tsdb PORT]
//                    [--max-connections N] [--chunk-budget BYTES] [--seed-history N]
//                    [--history-postgres CONNINFO|temporary] [--history-postgres-timeout MS]
//                    [--max-history-continuation-points N]
//                    [--max-return-data-values N]
//
// --pki: the folder of the server's cert.pem and key.pem, and of the client trust list
// (trusted/certs, issuers/certs, rejected/certs). --trust-list: only trusted client
// certificates are accepted; without it every valid one is.
// --max-monitored-items N: the server's limit on monitored items, in place of the default's.
// --tsdb: the history database is the project's, over the time-series server (or its
// simulator) at 127.0.0.1:PORT, with ns=1;s=Test.Series as its one series node.
// --max-connections: the connections the endpoint serves at once (256 by default).
// --chunk-budget: what the unfinished chunked messages of all connections may hold.
// --seed-history N: N one-second rows of ns=1;s=Test.Double from 2026-01-01T00:00:00Z
// (row i holds the Double i) written into the history database before "ready".
// --history-postgres: the PostgreSQL back end (table "history") over the connection
// string, or over a throwaway cluster of this process's own for "temporary", whose
// folder is printed ("postgres-cluster DIR") before "ready", for tests that stop, pause
// or restart it. --history-postgres-timeout: what a request may spend on that database.
// --max-history-continuation-points N: a session's limit, in place of the default's.
// --max-return-data-values N: the server's MaxReturnDataValues, in place of the default's.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "history/pg_cluster.h"
#include "platform/signals.h"
#include "platform/tcp.h"
#include "services/def/def.h"
#include "ua_test_server/server.h"

using namespace velmora;

namespace {

int Fail(const std::string& what) {
    std::cerr << "ua_test_server: " << what << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    signals::IgnoreBrokenPipe();
    if (auto e = signals::BlockTermination()) return Fail(e.Message());

    ua_test_server::Options o;
    o.NodeSetPath = std::string(VELMORA_SOURCE_DIR) + "/third_party/Opc.Ua.NodeSet2.xml";
    std::string pki, postgres;
    std::chrono::milliseconds postgresTimeOut{0};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--port") {
            o.Port = static_cast<uint16_t>(std::stoi(value()));
        } else if (a == "--nodeset") {
            o.NodeSetPath = value();
        } else if (a == "--max-monitored-items") {
            o.MaxMonitoredItems = static_cast<uint32_t>(std::stoul(value()));
        } else if (a == "--pki") {
            pki = value();
        } else if (a == "--tsdb") {
            o.HistoryDatabase = ua_test_server::NewTimeSeriesHistory(value());
        } else if (a == "--trust-list") {
            o.TrustList = true;
        } else if (a == "--max-connections") {
            o.MaxConnections = static_cast<size_t>(std::stoul(value()));
        } else if (a == "--chunk-budget") {
            o.ChunkBudget = static_cast<size_t>(std::stoull(value()));
        } else if (a == "--seed-history") {
            o.SeedHistory = static_cast<size_t>(std::stoull(value()));
        } else if (a == "--history-postgres") {
            postgres = value();
        } else if (a == "--history-postgres-timeout") {
            postgresTimeOut = std::chrono::milliseconds(std::stoll(value()));
        } else if (a == "--max-history-continuation-points") {
            o.MaxHistoryContinuationPoints = static_cast<uint16_t>(std::stoul(value()));
        } else if (a == "--max-return-data-values") {
            o.MaxReturnDataValues = static_cast<uint32_t>(std::stoul(value()));
        } else if (a == "--log") {
            o.Logger = def::StandardLogger();
        } else {
            return Fail("unknown argument " + a);
        }
    }
    // Started before any thread of the server: the cluster's watchdog is a forked child.
    std::unique_ptr<history_test::PgCluster> cluster;
    if (postgres == "temporary") {
        std::string why;
        cluster = history_test::PgCluster::Start(why);
        if (!cluster) return Fail("no PostgreSQL cluster: " + why);
        postgres = cluster->ConnInfo();
        std::cout << "postgres-cluster " << cluster->Dir() << std::endl;
    }
    if (!postgres.empty()) o.HistoryDatabase = ua_test_server::NewPostgresHistory(postgres, postgresTimeOut);
    bool ownPki = pki.empty();
    if (ownPki) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ua_test_server.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return Fail("cannot make a temporary folder");
        pki = tmpl;
    }
    o.CertPath = pki + "/cert.pem";
    o.KeyPath = pki + "/key.pem";
    o.TrustListPath = pki;

    auto server = ua_test_server::Start(o);
    if (!server) {
        if (ownPki) std::filesystem::remove_all(pki);
        return Fail(server.error().Message());
    }
    std::cout << "ready " << (*server)->Url() << std::endl;

    auto sig = signals::WaitTermination();
    velmora::Error e = (*server)->Stop();
    server->reset();
    if (ownPki) {
        std::error_code ec;
        std::filesystem::remove_all(pki, ec);
    }
    if (!sig) return Fail(sig.error().Message());
    if (e) return Fail(e.Message());
    return 0;
}
