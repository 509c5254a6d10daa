// The PostgreSQL back end against a throwaway cluster that the program starts and stops
// itself:
// - a raw history read of 100,000 values of one node: one statement, 100,000 rows of text
//   parsed into Int64 values and wrapped as history data; the process's peak resident
//   size after the reads is reported as a counter;
// - one HistoryUpdate of 2,000 values of one node (new times each time);
// - a million rows of one node paged through by their resume bytes, 10,000 values a page,
//   in a table that was never analysed (autovacuum off, so no statistics) and in one that
//   was: the page statement's plan must not depend on them.
// The tables are filled with libpq itself, so the program builds against any version of
// the back end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "history/hd/history_database_postgres.h"
#include "history/pg_cluster.h"

namespace {
using namespace velmora;

constexpr int kValues = 100000;
constexpr int kMillion = 1000000;
constexpr int kUpdateValues = 2000;
constexpr uint32_t kPage = 10000;

// Runs `sql` on a connection of its own; false (with a line on stderr) when it fails.
bool Sql(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
        PQclear(r);
    } else {
        std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    }
    PQfinish(c);
    return ok;
}

std::string Fill(const std::string& table, const std::string& node, int rows) {
    return "INSERT INTO " + table + " SELECT '" + node +
           "', timestamptz '2026-01-01 00:00:00+00' + g * interval '1 millisecond', g FROM generate_series(1, " +
           std::to_string(rows) + ") g";
}

struct Fixture {
    std::unique_ptr<history_test::PgCluster> cluster;
    std::unique_ptr<history_database_postgres::HistoryDatabase> db, plain, analysed;
    std::shared_ptr<application::Application> app;

    std::unique_ptr<history_database_postgres::HistoryDatabase> Open(const std::string& table) {
        auto d = std::make_unique<history_database_postgres::HistoryDatabase>("postgres", cluster->ConnInfo(), table);
        if (Error e = d->Open({})) {
            std::fprintf(stderr, "open: %s\n", e.Message().c_str());
            return nullptr;
        }
        return d;
    }

    Fixture() {
        std::string why;
        cluster = history_test::PgCluster::Start(why);
        if (!cluster) {
            std::fprintf(stderr, "no PostgreSQL cluster: %s\n", why.c_str());
            return;
        }
        const std::string ci = cluster->ConnInfo();
        // The key's index has one name, so each table of the same layout has a schema.
        if (!Sql(ci, "CREATE SCHEMA plain; CREATE SCHEMA analysed")) return;
        db = Open("history");
        plain = Open("plain.history");
        analysed = Open("analysed.history");
        if (!db || !plain || !analysed || !Sql(ci, Fill("history", "ns=2;s=Tag", kValues)) ||
            !Sql(ci, "ALTER TABLE plain.history SET (autovacuum_enabled = false)") ||
            !Sql(ci, Fill("plain.history", "ns=2;s=Million", kMillion)) ||
            !Sql(ci, Fill("plain.history", "ns=2;s=Other", kValues)) ||
            !Sql(ci, Fill("analysed.history", "ns=2;s=Million", kMillion)) ||
            !Sql(ci, Fill("analysed.history", "ns=2;s=Other", kValues)) || !Sql(ci, "ANALYZE analysed.history")) {
            std::fprintf(stderr, "filling the tables failed\n");
            db.reset();
            return;
        }
        auto ns = node_provider_static::New(4);
        for (const char* n : {"ns=2;s=Tag", "ns=2;s=Million", "ns=2;s=Up"})
            node_attribute_provider::set::DataType(*ns, ua::NodeId(n), ua::NodeId("i=8"));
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

// One HistoryUpdate of 2,000 Int64 values, each at a new time.
void BM_PostgresUpdate2000(benchmark::State& state) {
    auto& f = F();
    if (!f.db) {
        state.SkipWithError("no database");
        return;
    }
    static int64_t next = 0;  // the times of every run of this benchmark in the process differ
    for (auto _ : state) {
        tns::UpdateDataDetails d;
        d.NodeId = ua::NodeId("ns=2;s=Up");
        d.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
        std::vector<ua::DataValue> values(kUpdateValues);
        for (auto& v : values) {
            v.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
            v.Value = ua::Variant::Scalar(next);
            v.SourceTimestamp = opc::DateTime::FromUnix(1'700'000'000 + next++);
        }
        d.UpdateValues = std::move(values);
        auto r = f.db->UpdateData({}, f.app, {}, d);
        const auto& ops = r.OperationResults;
        if (!ops || ops->size() != kUpdateValues || ops->back().Code != 0) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations() * kUpdateValues);
}
BENCHMARK(BM_PostgresUpdate2000)->Unit(benchmark::kMillisecond);

// A million rows of one node, page after page by the resume bytes, in one of the tables.
void PageMillion(benchmark::State& state, history_database_postgres::HistoryDatabase* db) {
    auto& f = F();
    if (!f.db) {
        state.SkipWithError("no database");
        return;
    }
    tns::ReadRawModifiedDetails d;
    d.StartTime = opc::DateTime::Date(2025, 1, 1);
    d.EndTime = opc::DateTime::Date(2027, 1, 1);
    d.NumValuesPerNode = kPage;
    for (auto _ : state) {
        tns::HistoryReadRequest req;
        tns::HistoryReadValueId id;
        id.NodeId = ua::NodeId("ns=2;s=Million");
        req.NodesToRead = std::vector<tns::HistoryReadValueId>{id};
        size_t pages = 0;
        for (;;) {
            auto resp = db->ReadRawModified({}, f.app, req, d);
            auto& r = resp.Results->at(0);
            if (r.StatusCode.Code != 0) {
                state.SkipWithError("read failed");
                break;
            }
            ++pages;
            if (!r.ContinuationPoint || r.ContinuationPoint->empty()) break;
            (*req.NodesToRead)[0].ContinuationPoint = std::move(r.ContinuationPoint);
        }
        if (pages != kMillion / kPage) state.SkipWithError("not every page was read");
    }
    state.SetItemsProcessed(state.iterations() * kMillion);
}

void BM_PostgresPageMillionBeforeAnalyze(benchmark::State& state) { PageMillion(state, F().plain.get()); }
BENCHMARK(BM_PostgresPageMillionBeforeAnalyze)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PostgresPageMillionAfterAnalyze(benchmark::State& state) { PageMillion(state, F().analysed.get()); }
BENCHMARK(BM_PostgresPageMillionAfterAnalyze)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
