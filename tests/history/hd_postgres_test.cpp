// The PostgreSQL back end and hd/postgres against a real PostgreSQL server in a
// throwaway cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hd_helpers.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/postgres/pool.h"
#include "history/hd/postgres/postgres.h"
#include "history/hd/postgres/sql_text.h"
#include "pg_cluster.h"

namespace velmora::history_test {
namespace {

namespace sc = status_code;
using history_database_postgres::HistoryDatabase;

constexpr const char* kTable = "history";

class Postgres : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        cluster_ = PgCluster::Start(why);
        if (!cluster_) why_ = why;
    }
    static void TearDownTestSuite() { cluster_.reset(); }

    void SetUp() override {
        ASSERT_NE(cluster_, nullptr) << why_;
        // Each case starts without the table; the back end creates it.
        ASSERT_TRUE(Sql("DROP TABLE IF EXISTS history"));
        app_ = AppWith({{"ns=1;s=a", "i=8"},
                        {"ns=1;s=b", "i=8"},
                        {"ns=1;s=c", "i=8"},
                        {"ns=1;s=i32", "i=6"},
                        {"ns=1;s=dbl", "i=11"},
                        {"ns=1;s=range", "i=884"},
                        {"ns=1;s=struct", "i=22"}});
    }

    std::unique_ptr<HistoryDatabase> Opened(const std::string& extra = {}) {
        auto db = std::make_unique<HistoryDatabase>("postgres", cluster_->ConnInfo(extra), kTable);
        Error e = db->Open({});
        EXPECT_FALSE(e) << e.Message();
        return db;
    }

    // One statement on a connection of its own; its first row's first column, if any.
    static std::expected<std::string, Error> Sql(const std::string& sql, const std::string& extra = {}) {
        auto pool = hd::postgres::Pool::New(cluster_->ConnInfo(extra));
        auto lease = pool->Acquire();
        if (!lease) return std::unexpected(lease.error());
        auto rows = lease->Exec({}, sql);
        if (!rows) return std::unexpected(rows.error());
        return rows->Count() > 0 ? std::string(rows->Text(0, 0)) : std::string();
    }

    static std::vector<sc::StatusCode> Insert(HistoryDatabase& db, const std::string& node,
                                              std::vector<ua::DataValue> values) {
        auto r = db.UpdateData({}, nullptr, {}, Update(node, std::move(values)));
        EXPECT_EQ(r.StatusCode, sc::Good);
        return r.OperationResults.value_or(std::vector<sc::StatusCode>{});
    }
    static ua::DataValue Int(int64_t v, opc::DateTime t) { return Value(ua::Variant::Scalar(v), t); }

    tns::HistoryReadResult ReadOne(HistoryDatabase& db, const std::string& node, opc::DateTime from, opc::DateTime to) {
        auto resp = db.ReadRawModified({}, app_, ReadOf({node}), Range(from, to));
        EXPECT_EQ(resp.Results->size(), 1u);
        return resp.Results->at(0);
    }
    // (seconds after At(0), value) of a node's stored rows, in ascending time.
    std::vector<std::pair<int64_t, int64_t>> Rows(HistoryDatabase& db, const std::string& node) {
        auto r = ReadOne(db, node, At(-1000), At(1000));
        EXPECT_EQ(r.StatusCode, sc::Good);
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& v : ValuesOf(r)) out.emplace_back(v.SourceTimestamp.Sec - At(0).Sec, IntOf(v));
        return out;
    }

    static inline std::unique_ptr<PgCluster> cluster_;
    static inline std::string why_;
    std::shared_ptr<ui::Application> app_;
};

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

TEST_F(Postgres, SecondOpenKeepsTheRows) {
    auto db = Opened();
    EXPECT_EQ(Insert(*db, "ns=1;s=a", {Int(1, At(1))}), std::vector<sc::StatusCode>{sc::Good});
    EXPECT_FALSE(db->Close());
    EXPECT_FALSE(db->Open({}));
    EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}}));
    auto other = Opened();  // another back end over the same table
    EXPECT_EQ(Rows(*other, "ns=1;s=a"), (Pairs{{1, 1}}));
}

TEST_F(Postgres, ReadTakesTheStartTimeNotTheEndInAscendingTimeAsMaskSevenValues) {
    auto db = Opened();
    Insert(*db, "ns=1;s=a", {Int(9, At(9)), Int(10, At(10)), Int(15, At(15)), Int(20, At(20)), Int(21, At(21))});
    Insert(*db, "ns=1;s=b", {Int(99, At(15))});
    auto r = ReadOne(*db, "ns=1;s=a", At(10), At(21));
    ASSERT_EQ(r.StatusCode, sc::Good);
    auto values = ValuesOf(r);
    ASSERT_EQ(values.size(), 3u);
    int64_t want[] = {10, 15, 20};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i].EncodingMask.Bits, 7);
        EXPECT_EQ(values[i].Status, sc::Good);
        EXPECT_EQ(values[i].SourceTimestamp, At(want[i]));
        EXPECT_TRUE(values[i].ServerTimestamp.IsZero());
        ASSERT_NE(values[i].Value->First<int64_t>(), nullptr);  // the node's DataType is Int64
        EXPECT_EQ(*values[i].Value->First<int64_t>(), want[i]);
    }
    // The start time is in and the end time out, whichever way the range is read.
    struct Way {
        opc::DateTime from, to;
        std::vector<int64_t> want;
    } ways[] = {{At(10), At(20), {10, 15}}, {At(20), At(10), {20, 15}}};
    for (const auto& w : ways) {
        std::vector<int64_t> got;
        for (const auto& v : ValuesOf(ReadOne(*db, "ns=1;s=a", w.from, w.to))) got.push_back(IntOf(v));
        EXPECT_EQ(got, w.want);
    }
    // An empty range is Good with no values.
    auto none = ReadOne(*db, "ns=1;s=a", At(11), At(14));
    EXPECT_EQ(none.StatusCode, sc::Good);
    EXPECT_TRUE(ValuesOf(none).empty());
}

TEST_F(Postgres, RefusedValuesAreBadAndTheOthersStored) {
    auto db = Opened();
    ua::DataValue empty;
    empty.EncodingMask = data_value_encoding_mask::SourceTimestamp;
    empty.SourceTimestamp = At(7);
    auto ops = Insert(*db, "ns=1;s=a",
                      {Int(1, At(1)), Int(2, At(1)),  // the same node and time again
                       Value(ua::Variant::Scalar(2.5), At(3)), Value(ua::Variant::Scalar(true), At(4)),
                       Value(ua::Variant::Scalar(3.0), At(5)), Value(ua::Variant::Scalar(int32_t{-6}), At(6)), empty,
                       Value(ua::Variant::Array(std::vector<int64_t>{8}), At(8))});
    EXPECT_EQ(ops, (std::vector<sc::StatusCode>{sc::Good, sc::BadEntryExists, sc::Bad, sc::Bad, sc::Good, sc::Good,
                                                sc::Bad, sc::Bad}));
    EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}, {5, 3}, {6, -6}}));
    // Without values there is nothing to report.
    EXPECT_TRUE(Insert(*db, "ns=1;s=a", {}).empty());
}

TEST_F(Postgres, DeleteTakesTheStartTimeNotTheEndAndFailsAsItsOwnStatus) {
    auto db = Opened();
    Insert(*db, "ns=1;s=a", {Int(10, At(10)), Int(11, At(11)), Int(19, At(19)), Int(20, At(20))});
    Insert(*db, "ns=1;s=b", {Int(15, At(15))});
    tns::DeleteRawModifiedDetails d;
    d.NodeId = ua::NodeId("ns=1;s=a");
    d.StartTime = At(10);
    d.EndTime = At(20);
    auto r = db->DeleteRawModified({}, app_, {}, d);
    EXPECT_EQ(r.StatusCode, sc::Good);
    EXPECT_TRUE(!r.OperationResults || r.OperationResults->empty());
    EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{20, 20}}));
    EXPECT_EQ(Rows(*db, "ns=1;s=b"), (Pairs{{15, 15}}));

    // A failed statement is the result's own Bad, never a Good beside a Bad of its own.
    ASSERT_TRUE(Sql("DROP TABLE history"));
    r = db->DeleteRawModified({}, app_, {}, d);
    EXPECT_EQ(r.StatusCode, sc::Bad);
    EXPECT_TRUE(!r.OperationResults || r.OperationResults->empty());
    EXPECT_EQ(ReadOne(*db, "ns=1;s=a", At(0), At(30)).StatusCode, sc::Bad);
}

TEST_F(Postgres, NodeDataTypeDecidesTheValuesAndStructuresAreBad) {
    auto db = Opened();
    for (const char* n : {"ns=1;s=i32", "ns=1;s=dbl", "ns=1;s=range", "ns=1;s=struct", "ns=1;s=unknown"})
        Insert(*db, n, {Int(5, At(1))});
    struct Case {
        const char* node;
        sc::StatusCode status;
        uint8_t type;
    } cases[] = {
        {"ns=1;s=i32", sc::Good, 6},    {"ns=1;s=dbl", sc::Good, 11},     {"ns=1;s=range", sc::Bad, 0},
        {"ns=1;s=struct", sc::Bad, 0},  {"ns=1;s=unknown", sc::Bad, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto r = ReadOne(*db, c.node, At(0), At(2));
        EXPECT_EQ(r.StatusCode, c.status);
        if (c.status == sc::Good) {
            auto v = ValuesOf(r);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].Value->TypeId(), c.type);
        } else {
            EXPECT_FALSE(r.HistoryData.Body.has_value());
        }
    }
}

TEST_F(Postgres, TimesKeepMicrosecondsWhateverTheSessionZone) {
    // The session's zone is five and a half hours east of UTC: the times still go in and
    // come out as the same instants.
    auto db = Opened("options='-c TimeZone=Asia/Kolkata'");
    ASSERT_EQ(*Sql("SHOW TimeZone", "options='-c TimeZone=Asia/Kolkata'"), "Asia/Kolkata");
    // 100-ns OPC UA ticks: the server rounds them to whole microseconds.
    Insert(*db, "ns=1;s=a", {Int(1, At(1, 1'000'200)), Int(2, At(2, 1'000'700)), Int(3, At(3, 123'456'000))});
    auto r = ReadOne(*db, "ns=1;s=a", At(0), At(4));
    auto v = ValuesOf(r);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].SourceTimestamp, At(3, 123'456'000));
    EXPECT_EQ(v[1].SourceTimestamp, At(2, 1'001'000));  // .0010007 rounds up
    EXPECT_EQ(v[0].SourceTimestamp, At(1, 1'000'000));  // .0010002 rounds down
    // In UTC as stored by the server.
    EXPECT_EQ(*Sql("SELECT to_char(source_timestamp AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM history "
                   "WHERE value = 3"),
              "2023-11-14 22:13:23.123456");
}

// A few thousand rows read in pages of 7, 1 and all, both ways and one-sided, come whole
// and in order, each page within its limit.
TEST_F(Postgres, PagesJoinToTheWholeReadInEitherDirection) {
    auto db = Opened();
    std::vector<ua::DataValue> rows;
    for (int64_t i = 0; i < 2000; ++i) rows.push_back(Int(i, At(i)));
    Insert(*db, "ns=1;s=a", std::move(rows));
    Insert(*db, "ns=1;s=b", {Int(-1, At(500)), Int(-2, At(501))});  // another node's rows in the range
    ExpectPaging(*db, app_, "ns=1;s=a", 2000);
    ExpectForeignResumeBytesRefused(*db, app_, "ns=1;s=a");
}

TEST_F(Postgres, RowsWrittenWhileAReadPagesAreNeitherRepeatedNorSkipped) {
    auto db = Opened();
    const std::string nodes[2] = {"ns=1;s=a", "ns=1;s=c"};
    // The rewrite of a stored time is refused by the key: the row stays as it was.
    ExpectWritesMeanwhileNeitherRepeatedNorSkipped(*db, app_, nodes, [&](const std::string& n, opc::DateTime t, int64_t v) {
        (void)Insert(*db, n, {Int(v, t)});
    });
}

TEST_F(Postgres, PagesStopAtTheServersCap) {
    auto db = Opened();
    std::vector<ua::DataValue> rows;
    for (int64_t i = 0; i < 100; ++i) rows.push_back(Int(i, At(i)));
    Insert(*db, "ns=1;s=a", std::move(rows));
    ExpectPagesStopAtTheCap(*db, WithCap(app_, 7), "ns=1;s=a", 100);
}

// Its pages and continuation points are the memory back end's over the same rows, byte
// for byte.
TEST_F(Postgres, PagesAndResumesAsTheMemoryBackEndDoes) {
    auto db = Opened();
    std::vector<ua::DataValue> rows;
    for (int64_t i = 0; i < 20; ++i) rows.push_back(Int(i, At(i)));
    Insert(*db, "ns=1;s=a", std::move(rows));
    ExpectTheMemoryBackEndsPoints(*db, app_, "ns=1;s=a", 20);
}

TEST_F(Postgres, EachUpdateModeDoesWhatItAsks) {
    auto db = Opened();
    ExpectUpdateModes(*db, app_, "ns=1;s=a");
}

TEST_F(Postgres, DeletesRemoveWhatAReadOfTheirRangeReturns) {
    auto db = Opened();
    ExpectDeletesAsReads(*db, app_, "ns=1;s=a", [&](int64_t sec, int64_t v) { Insert(*db, "ns=1;s=a", {Int(v, At(sec))}); });
}

TEST_F(Postgres, ReadsWithBoundsGiveTheValuesAtOrBeyondEachEnd) {
    auto db = Opened();
    Insert(*db, "ns=1;s=b", {Int(-1, At(0)), Int(-2, At(50))});  // another node's rows around the range
    ExpectBounds(*db, app_, "ns=1;s=a", [&](int64_t sec, int64_t v) { Insert(*db, "ns=1;s=a", {Int(v, At(sec))}); });
}

TEST_F(Postgres, DoesWhatItSaysItDoes) {
    auto db = Opened();
    EXPECT_TRUE(db->Capabilities().DeleteRaw);
    ExpectCapabilitiesAsDone(*db, app_, "ns=1;s=a", [&](int64_t sec, int64_t v) { Insert(*db, "ns=1;s=a", {Int(v, At(sec))}); });
}

TEST_F(Postgres, EveryReadKindAnswersEachNodeInOrder) {
    auto db = Opened();
    Insert(*db, "ns=1;s=a", {Int(1, At(1))});
    Insert(*db, "ns=1;s=c", {Int(3, At(1)), Int(4, At(2))});
    Insert(*db, "ns=1;s=struct", {Int(5, At(1))});
    ExpectOneResultPerNode(*db, app_, {"ns=1;s=a", "ns=1;s=struct", "ns=1;s=c"}, {sc::Good, sc::Bad, sc::Good},
                           Range(At(0), At(5)));
    auto resp = db->ReadRawModified({}, app_, ReadOf({"ns=1;s=a", "ns=1;s=struct", "ns=1;s=c"}), Range(At(0), At(5)));
    EXPECT_EQ(ValuesOf(resp.Results->at(0)).size(), 1u);
    EXPECT_EQ(ValuesOf(resp.Results->at(2)).size(), 2u);
    // Without an address space no node's type is known.
    auto bare = db->ReadRawModified({}, nullptr, ReadOf({"ns=1;s=a", "ns=1;s=c"}), Range(At(0), At(5)));
    ASSERT_EQ(bare.Results->size(), 2u);
    EXPECT_EQ(bare.Results->at(0).StatusCode, sc::Bad);
}

TEST_F(Postgres, OpenFailsAndReadsAreBadWhenClosed) {
    struct Case {
        const char* name;
        std::string driver, dsn, table;
    } cases[] = {
        {"no server", "postgres", "host=" + cluster_->Dir() + "/none dbname=postgres user=postgres", kTable},
        {"unknown driver", "mysql", cluster_->ConnInfo(), kTable},
        {"table name with SQL", "postgres", cluster_->ConnInfo(), "history; DROP TABLE x"},
        {"quoted table name", "postgres", cluster_->ConnInfo(), "\"history\""},
    };
    for (const auto& c : cases) {
        HistoryDatabase db(c.driver, c.dsn, c.table);
        EXPECT_TRUE(db.Open({})) << c.name;
        EXPECT_EQ(ReadOne(db, "ns=1;s=a", At(0), At(1)).StatusCode, sc::Bad) << c.name;
    }
    HistoryDatabase schema("postgres", cluster_->ConnInfo(), "public.history");
    EXPECT_FALSE(schema.Open({}));
    EXPECT_FALSE(schema.Close());
    EXPECT_EQ(Insert(schema, "ns=1;s=a", {Int(1, At(1))}), std::vector<sc::StatusCode>{sc::Bad});
}

TEST_F(Postgres, CloseWhileEightThreadsReadEndsCleanly) {
    auto db = Opened();
    std::vector<ua::DataValue> values;
    for (int i = 0; i < 200; ++i) values.push_back(Int(i, At(i)));
    Insert(*db, "ns=1;s=a", std::move(values));
    std::atomic<int> reads{0}, good{0};
    std::atomic<bool> closed{false};
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&](std::stop_token st) {
            while (!st.stop_requested()) {
                auto r = ReadOne(*db, "ns=1;s=a", At(0), At(1000));
                ++reads;
                if (r.StatusCode == sc::Good) {
                    ++good;
                    // A read that succeeds always has all its values.
                    EXPECT_EQ(ValuesOf(r).size(), 200u);
                }
                if (closed && reads > 400) return;
            }
        });
    while (good < 40) std::this_thread::yield();
    EXPECT_FALSE(db->Close());
    closed = true;
    for (auto& r : readers) r.join();
    // After Close every read is Bad; the back end can be opened again.
    EXPECT_EQ(ReadOne(*db, "ns=1;s=a", At(0), At(1000)).StatusCode, sc::Bad);
    EXPECT_FALSE(db->Open({}));
    EXPECT_EQ(Rows(*db, "ns=1;s=a").size(), 200u);
}

TEST(PostgresText, TimesAndValues) {
    using hd::postgres::ParseTime;
    struct Case {
        const char* text;
        opc::DateTime want;
    } cases[] = {
        {"2026-12-15 15:52:22+00", opc::DateTime::Date(2026, 12, 15, 15, 52, 22)},
        {"2026-12-15 21:22:22.5+05:30", opc::DateTime::Date(2026, 12, 15, 15, 52, 22, 500'000'000)},
        {"1890-01-01 00:00:00-00:25:21", opc::DateTime::Date(1890, 1, 1, 0, 25, 21)},
        {"0001-01-01 00:00:00.000001+00", opc::DateTime::Date(1, 1, 1, 0, 0, 0, 1000)},
        {"12026-01-01 00:00:00", opc::DateTime::Date(12026, 1, 1)},
    };
    for (const auto& c : cases) {
        auto t = ParseTime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.want) << c.text;
    }
    for (const char* bad : {"infinity", "2026-12-15 15:52:22+00 BC", "2026-13-15 15:52:22+00", "2026-12-15", ""})
        EXPECT_FALSE(ParseTime(bad)) << bad;
    EXPECT_EQ(hd::postgres::TimeText(opc::DateTime::Date(2026, 12, 15, 21, 22, 22, 1, 19800)),
              "2026-12-15 15:52:22.000000001+00:00");

    using hd::postgres::ParseValue;
    EXPECT_EQ(*ParseValue("127", 2)->First<int8_t>(), 127);
    EXPECT_FALSE(ParseValue("128", 2));
    EXPECT_FALSE(ParseValue("-1", 9));
    EXPECT_FALSE(ParseValue("1.5", 8));
    EXPECT_EQ(*ParseValue("1.5", 11)->First<double>(), 1.5);
    EXPECT_FALSE(ParseValue("1", 13));
}

TEST_F(Postgres, CallerQueryReadKeepsValuesBeforeAFailure) {
    hd::postgres::HistoryDatabase db("postgres", cluster_->ConnInfo(), kTable);
    ASSERT_FALSE(db.Open({}));
    auto ns = node_provider_static::New(4);
    node_attribute_provider::set::DataType(*ns, ua::NodeId("ns=1;s=q"), ua::NodeId("i=6"));
    tns::HistoryReadValueId node;
    node.NodeId = ua::NodeId("ns=1;s=q");
    // The node id is the query's one parameter.
    const std::string query =
        "SELECT t, v FROM (VALUES (1, '2026-01-01 00:00:02+00'::timestamptz, $1::text), "
        "(2, '2026-01-01 00:00:01+00', '5'), (3, '2026-01-01 00:00:00+00', 'oops')) AS r(n, t, v) ORDER BY n";
    auto r = db.ReadRawModifiedOperation({}, *ns, query, node, {});
    EXPECT_EQ(r.Result.StatusCode, sc::Bad);
    EXPECT_FALSE(r.Result.HistoryData.Body.has_value());
    EXPECT_TRUE(r.Values.empty()) << "the node id is not an Int32";

    const std::string good =
        "SELECT t, v FROM (VALUES (1, '2026-01-01 00:00:02+00'::timestamptz, length($1::text)::text), "
        "(2, '2026-01-01 00:00:01+00', '5'), (3, '2026-01-01 00:00:00+00', 'oops')) AS r(n, t, v) ORDER BY n";
    r = db.ReadRawModifiedOperation({}, *ns, good, node, {});
    EXPECT_EQ(r.Result.StatusCode, sc::Bad);
    ASSERT_EQ(r.Values.size(), 2u);
    EXPECT_EQ(*r.Values[0].Value->First<int32_t>(), 8);  // "ns=1;s=q"
    EXPECT_EQ(*r.Values[1].Value->First<int32_t>(), 5);

    auto ok = db.ReadRawModifiedOperation({}, *ns, "SELECT now(), length($1::text)", node, {});
    EXPECT_EQ(ok.Result.StatusCode, sc::Good);
    EXPECT_EQ(ValuesOf(ok.Result).size(), 1u);
    auto failed = db.ReadRawModifiedOperation({}, *ns, "SELECT nonsense", node, {});
    EXPECT_EQ(failed.Result.StatusCode, sc::Bad);
    EXPECT_FALSE(db.Close());
}

}  // namespace
}  // namespace velmora::history_test
