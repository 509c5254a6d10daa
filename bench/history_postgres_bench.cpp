// A raw history read of 100,000 values of one node from the PostgreSQL back end: one
// statement, 100,000 rows of text parsed into Int64 values and wrapped as history data.
// The server is a throwaway cluster that the program starts and stops itself. The
// process's peak resident size after the reads is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/postgres/pool.h"
#include "history/pg_cluster.h"

namespace {
using namespace velmora;

constexpr int kValues = 100000;

struct Fixture {
    std::unique_ptr<history_test::PgCluster> cluster;
    std::unique_ptr<history_database_postgres::HistoryDatabase> db;
    std::shared_ptr<application::Application> app;

    Fixture() {
        std::string why;
        cluster = history_test::PgCluster::Start(why);
        if (!cluster) {
            std::fprintf(stderr, "no PostgreSQL cluster: %s\n", why.c_str());
            return;
        }
        db = std::make_unique<history_database_postgres::HistoryDatabase>("postgres", cluster->ConnInfo(), "history");
        if (Error e = db->Open({})) {
            std::fprintf(stderr, "open: %s\n", e.Message().c_str());
            db.reset();
            return;
        }
        auto pool = hd::postgres::Pool::New(cluster->ConnInfo());
        auto lease = pool->Acquire();
        if (!lease || !lease->Exec({}, "INSERT INTO history SELECT 'ns=2;s=Tag', timestamptz '2026-01-01 00:00:00+00' + "
                                       "g * interval '1 millisecond', g FROM generate_series(1, " +
                                           std::to_string(kValues) + ") g")) {
            std::fprintf(stderr, "filling the table failed\n");
            db.reset();
            return;
        }
        auto ns = node_provider_static::New(4);
        node_attribute_provider::set::DataType(*ns, ua::NodeId("ns=2;s=Tag"), ua::NodeId("i=8"));
        app = application::New();
        app->SetAddressSpace(address_space::New(ns));
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

void BM_PostgresReadRaw100k(benchmark::State& state) {
    auto& f = F();
    if (!f.db) {
        state.SkipWithError("no database");
        return;
    }
    tns::HistoryReadRequest req;
    tns::HistoryReadValueId id;
    id.NodeId = ua::NodeId("ns=2;s=Tag");
    req.NodesToRead = std::vector<tns::HistoryReadValueId>{id};
    tns::ReadRawModifiedDetails d;
    d.StartTime = opc::DateTime::Date(2025, 1, 1);
    d.EndTime = opc::DateTime::Date(2027, 1, 1);
    size_t bytes = 0;
    for (auto _ : state) {
        auto resp = f.db->ReadRawModified({}, f.app, req, d);
        if (resp.Results->at(0).StatusCode.Code != 0) state.SkipWithError("read failed");
        bytes = resp.Results->at(0).HistoryData.Body ? resp.Results->at(0).HistoryData.Body->size() : 0;
        benchmark::DoNotOptimize(resp);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["values"] = kValues;
    state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_PostgresReadRaw100k)->Unit(benchmark::kMillisecond);

}  // namespace
