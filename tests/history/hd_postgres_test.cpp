// The PostgreSQL back end and hd/postgres against a real PostgreSQL server in a
// throwaway cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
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
    // 100-ns OPC UA ticks past a microsecond would be rounded by the column: those values
    // are refused, the others stored exactly.
    EXPECT_EQ(Insert(*db, "ns=1;s=a",
                     {Int(1, At(1, 1'000'200)), Int(2, At(2, 1'000'700)), Int(3, At(3, 123'456'000)),
                      Int(4, At(4, 1'000))}),
              (std::vector<sc::StatusCode>{sc::Bad, sc::Bad, sc::Good, sc::Good}));
    auto r = ReadOne(*db, "ns=1;s=a", At(0), At(5));
    auto v = ValuesOf(r);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].SourceTimestamp, At(3, 123'456'000));
    EXPECT_EQ(v[1].SourceTimestamp, At(4, 1'000));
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


// Only what the column gives back exactly is stored, and it reads back as it was written;
// everything else is Bad on its own and leaves nothing behind.
TEST_F(Postgres, OnlyWhatTheTableHoldsExactlyIsStored) {
    auto db = Opened();
    auto with = [](ua::DataValue dv, auto change) {
        change(dv);
        return dv;
    };
    auto status = [&](int64_t sec, sc::StatusCode st) {
        return with(Int(sec, At(sec)), [st](ua::DataValue& dv) {
            dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | data_value_encoding_mask::Status);
            dv.Status = st;
        });
    };
    const int64_t two53 = int64_t{1} << 53;
    struct Case {
        const char* what;
        const char* node;
        ua::DataValue value;
        bool stored;
        ua::Variant readBack;  // what a read gives for a stored value
    } cases[] = {
        {"an Int64", "ns=1;s=a", Int(1, At(1)), true, ua::Variant::Scalar(int64_t{1})},
        {"a Good status said", "ns=1;s=a", status(2, sc::Good), true, ua::Variant::Scalar(int64_t{2})},
        {"Uncertain", "ns=1;s=a", status(3, sc::Uncertain), false, {}},
        {"UncertainLastUsableValue", "ns=1;s=a", status(4, sc::UncertainLastUsableValue), false, {}},
        {"Bad", "ns=1;s=a", status(5, sc::Bad), false, {}},
        {"GoodClamped", "ns=1;s=a", status(6, sc::GoodClamped), false, {}},
        {"a String of digits", "ns=1;s=dbl", Value(ua::Variant::Scalar(opc::String("042")), At(7)), false, {}},
        {"Double 1.5", "ns=1;s=dbl", Value(ua::Variant::Scalar(1.5), At(8)), false, {}},
        {"Double 42", "ns=1;s=dbl", Value(ua::Variant::Scalar(42.0), At(9)), true, ua::Variant::Scalar(42.0)},
        {"Int64 2^53 + 1 read as a Double", "ns=1;s=dbl", Int(two53 + 1, At(10)), false, {}},
        {"Int64 2^53 read as a Double", "ns=1;s=dbl", Int(two53, At(11)), true,
         ua::Variant::Scalar(static_cast<double>(two53))},
        {"Double -0", "ns=1;s=a", Value(ua::Variant::Scalar(-0.0), At(12)), false, {}},
        {"Double NaN", "ns=1;s=a", Value(ua::Variant::Scalar(std::nan("")), At(13)), false, {}},
        {"Double 2^63", "ns=1;s=a", Value(ua::Variant::Scalar(9223372036854775808.0), At(14)), false, {}},
        {"Double -2^63", "ns=1;s=a", Value(ua::Variant::Scalar(-9223372036854775808.0), At(15)), true,
         ua::Variant::Scalar(std::numeric_limits<int64_t>::min())},
        {"UInt64 2^63", "ns=1;s=a", Value(ua::Variant::Scalar(uint64_t{1} << 63), At(16)), false, {}},
        {"Float 3 read as an Int64", "ns=1;s=a", Value(ua::Variant::Scalar(3.0f), At(17)), true,
         ua::Variant::Scalar(int64_t{3})},
        {"Int64 2^40 read as an Int32", "ns=1;s=i32", Int(int64_t{1} << 40, At(18)), false, {}},
        {"Int16 -7 read as an Int32", "ns=1;s=i32", Value(ua::Variant::Scalar(int16_t{-7}), At(19)), true,
         ua::Variant::Scalar(int32_t{-7})},
        {"100 ns past a second", "ns=1;s=a", Int(20, At(20, 100)), false, {}},
        {"400 ns after that", "ns=1;s=a", Int(21, At(20, 500)), false, {}},
        {"a microsecond past a second", "ns=1;s=a", Int(22, At(20, 1000)), true, ua::Variant::Scalar(int64_t{22})},
        {"source picoseconds", "ns=1;s=a", with(Int(23, At(23)), [](ua::DataValue& dv) {
             dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | data_value_encoding_mask::SourcePicoseconds);
             dv.SourcePicoseconds = 10;
         }), false, {}},
        {"no source time", "ns=1;s=a", with(Int(24, At(24)), [](ua::DataValue& dv) {
             dv.EncodingMask = data_value_encoding_mask::Value;
         }), false, {}},
        {"the zero date", "ns=1;s=a", Int(25, opc::ZeroDate), false, {}},
        {"a time before 1677", "ns=1;s=a", Int(26, opc::DateTime::Date(1650, 1, 1)), false, {}},
        {"a Boolean", "ns=1;s=a", Value(ua::Variant::Scalar(true), At(27)), false, {}},
    };
    // One update per node, every case of it at once, with the node types known.
    for (const char* node : {"ns=1;s=a", "ns=1;s=dbl", "ns=1;s=i32"}) {
        std::vector<ua::DataValue> values;
        std::vector<const Case*> of;
        for (const auto& c : cases)
            if (std::string(c.node) == node) {
                values.push_back(c.value);
                of.push_back(&c);
            }
        auto up = db->UpdateData({}, app_, {}, Update(node, values));
        EXPECT_EQ(up.StatusCode, sc::Good);
        auto ops = up.OperationResults.value_or(std::vector<sc::StatusCode>{});
        ASSERT_EQ(ops.size(), of.size()) << node;
        std::vector<const Case*> stored;
        for (size_t i = 0; i < of.size(); ++i) {
            EXPECT_EQ(ops[i], of[i]->stored ? sc::Good : sc::Bad) << of[i]->what;
            if (of[i]->stored) stored.push_back(of[i]);
        }
        auto got = ValuesOf(ReadOne(*db, node, At(-1000), At(1000)));
        ASSERT_EQ(got.size(), stored.size()) << node << ": only the Good ones are in the table";
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].SourceTimestamp, stored[i]->value.SourceTimestamp) << stored[i]->what;
            EXPECT_EQ(got[i].Status, sc::Good) << stored[i]->what;
            EXPECT_EQ(got[i].Value, stored[i]->readBack) << stored[i]->what;
        }
    }
    EXPECT_EQ(*Sql("SELECT count(*) FROM history"), "8");
}

// A node id goes whole into its statement: one with a NUL byte is never the node before
// the NUL, and one longer than the key's index takes is refused rather than shortened.
TEST_F(Postgres, NodeIdsAreBoundWholeOrRefused) {
    auto db = Opened();
    Insert(*db, "ns=1;s=a", {Int(1, At(1)), Int(2, At(2))});
    const std::string nul("ns=1;s=a\0evil", 13);
    std::string longest = "ns=1;s=";
    // Letters no compression shortens, so the index takes them as they are.
    for (uint32_t x = 12345; longest.size() < hd::postgres::kMaxNodeIdBytes; x = x * 1103515245 + 12345)
        longest += static_cast<char>('a' + (x >> 16) % 26);
    const std::string tooLong = longest + "z";

    auto range = [](const std::string& node) {
        tns::DeleteRawModifiedDetails d;
        d.NodeId = ua::NodeId(node);
        d.StartTime = At(0);
        d.EndTime = At(10);
        return d;
    };
    for (const std::string& node : {nul, tooLong}) {
        SCOPED_TRACE(node.size());
        auto up = db->UpdateData({}, app_, {}, Update(node, {Int(3, At(3))}));
        EXPECT_EQ(up.StatusCode, sc::BadNodeIdInvalid);
        EXPECT_EQ(db->DeleteRawModified({}, app_, {}, range(node)).StatusCode, sc::BadNodeIdInvalid);
        EXPECT_EQ(ReadOne(*db, node, At(0), At(10)).StatusCode, sc::BadNodeIdInvalid);
    }
    EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}, {2, 2}}));
    EXPECT_EQ(*Sql("SELECT count(*) FROM history"), "2");

    // The longest id the table takes is stored and read back whole.
    hd::postgres::HistoryDatabase& table = db->Table();
    auto up = table.UpdateData({}, Update(longest, {Int(4, At(4))}));
    EXPECT_EQ(up.OperationResults, (opc::List<sc::StatusCode>{{sc::Good}}));
    tns::HistoryReadValueId id;
    id.NodeId = ua::NodeId(longest);
    auto read = table.ReadRange({}, id, ua::NodeId("i=8"), Range(At(0), At(10)));
    ASSERT_EQ(read.StatusCode, sc::Good);
    EXPECT_EQ(ValuesOf(read).size(), 1u);
    EXPECT_EQ(*Sql("SELECT length(node_id) FROM history WHERE value = 4"), std::to_string(longest.size()));
}

// The page statement is served by the key, read in its order up to the LIMIT, on a table
// that was never analysed as on one that was: no sort of the rest of the range.
TEST_F(Postgres, PagesAreReadByTheKeyWithoutStatistics) {
    auto db = Opened();
    ASSERT_TRUE(Sql("ALTER TABLE history SET (autovacuum_enabled = false)"));
    ASSERT_TRUE(Sql("INSERT INTO history SELECT 'ns=1;s=a', timestamptz '2026-01-01 00:00:00+00' + "
                    "g * interval '1 second', g FROM generate_series(0, 199999) g"));
    ASSERT_TRUE(Sql("INSERT INTO history SELECT 'ns=1;s=b', timestamptz '2026-01-01 00:00:00+00' + "
                    "g * interval '1 second', g FROM generate_series(0, 9999) g"));
    auto pool = hd::postgres::Pool::New(cluster_->ConnInfo());
    for (const char* when : {"before ANALYZE", "after ANALYZE"}) {
        // A page of a few thousand, and one of everything (a read without a count or cap).
        for (auto [reverse, limit] : {std::pair{false, "2501"}, {true, "2501"}, {false, "4294967296"}}) {
            SCOPED_TRACE(std::string(when) + (reverse ? ", newest first, " : ", oldest first, ") + limit);
            const std::optional<std::string> params[] = {"ns=1;s=a", "2026-01-01 06:00:00+00",
                                                         "2026-03-01 00:00:00+00", limit};
            auto plan = pool->Read({}, "EXPLAIN " + hd::postgres::PageStatement(kTable, reverse), params);
            ASSERT_TRUE(plan) << plan.error().Message();
            std::string text;
            for (int i = 0; i < plan->Count(); ++i) text += std::string(plan->Text(i, 0)) + "\n";
            EXPECT_NE(text.find("Index Scan"), std::string::npos) << text;
            EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
            EXPECT_EQ(text.find("Bitmap"), std::string::npos) << text;
        }
        ASSERT_TRUE(Sql("ANALYZE history"));
    }
}

// A stand-in for a client's connection that is gone from a given instant.
class GoneAt final : public ui::RequestWatch {
public:
    std::atomic<std::chrono::steady_clock::time_point> At{std::chrono::steady_clock::time_point::max()};
    bool SendKeptAndStillWanted() const override { return std::chrono::steady_clock::now() < At.load(); }
};

// A paused server holds no request past its deadline: TimeOut after the request arrived,
// or its TimeoutHint when shorter, or until its client is gone. Each is answered
// BadTimeout (or Bad, given up) in time, and once the server runs again the next requests
// are Good on connections that work.
TEST_F(Postgres, APausedServerHoldsNoRequestPastItsDeadline) {
    using namespace std::chrono_literals;
    auto db = Opened();
    db->Table().TimeOut = 1500ms;
    Insert(*db, "ns=1;s=a", {Int(1, At(1))});
    ASSERT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}}));  // a connection waits in the pool

    ASSERT_TRUE(cluster_->Pause());
    // Should a fix be missing, the server runs again after a while and the test fails on
    // its times rather than hanging.
    std::mutex mu;
    std::condition_variable_any resumed;
    std::jthread safety([&](std::stop_token st) {
        std::unique_lock l(mu);
        resumed.wait_for(l, st, 20s, [] { return false; });
        (void)cluster_->Resume();
    });

    tns::HistoryReadRequest hinted = ReadOf({"ns=1;s=a"});
    hinted.RequestHeader.TimeoutHint = 700;
    tns::HistoryUpdateRequest hintedUpdate;
    hintedUpdate.RequestHeader.TimeoutHint = 700;
    tns::DeleteRawModifiedDetails del;
    del.NodeId = ua::NodeId("ns=1;s=a");
    del.StartTime = At(0);
    del.EndTime = At(10);
    GoneAt gone;
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* what;
        Clock::duration ago;      // how long before the call the request arrived
        Clock::duration budget;   // when it must be answered, from its arrival
        sc::StatusCode want;
        std::function<sc::StatusCode(const ui::RequestContext&)> run;
    } cases[] = {
        {"a read with TimeoutHint 700 ms", 0ms, 700ms, sc::BadTimeout,
         [&](const ui::RequestContext& ctx) {
             return db->ReadRawModified(ctx, app_, hinted, Range(At(0), At(10))).Results->at(0).StatusCode;
         }},
        {"a read without a hint: TimeOut", 0ms, 1500ms, sc::BadTimeout,
         [&](const ui::RequestContext& ctx) {
             return db->ReadRawModified(ctx, app_, ReadOf({"ns=1;s=a"}), Range(At(0), At(10))).Results->at(0).StatusCode;
         }},
        {"a read that arrived 500 ms ago", 500ms, 1500ms, sc::BadTimeout,
         [&](const ui::RequestContext& ctx) {
             return db->ReadRawModified(ctx, app_, ReadOf({"ns=1;s=a"}), Range(At(0), At(10))).Results->at(0).StatusCode;
         }},
        {"an update", 0ms, 700ms, sc::BadTimeout,
         [&](const ui::RequestContext& ctx) {
             auto r = db->UpdateData(ctx, app_, hintedUpdate, Update("ns=1;s=a", {Int(2, At(2)), Int(3, At(3))}));
             EXPECT_EQ(r.OperationResults, (opc::List<sc::StatusCode>{{sc::BadTimeout, sc::BadTimeout}}));
             return r.StatusCode;
         }},
        {"a delete", 0ms, 700ms, sc::BadTimeout,
         [&](const ui::RequestContext& ctx) { return db->DeleteRawModified(ctx, app_, hintedUpdate, del).StatusCode; }},
        {"a read whose client is gone after 300 ms", 0ms, 300ms, sc::Bad,
         [&](const ui::RequestContext& ctx) {
             gone.At = ctx.Begun() + 300ms;
             const ui::RequestContext watched(ctx.Stop, ctx.Begun(), &gone);
             return db->ReadRawModified(watched, app_, ReadOf({"ns=1;s=a"}), Range(At(0), At(10)))
                 .Results->at(0)
                 .StatusCode;
         }},
        {"opening another back end", 0ms, 1500ms, sc::Bad,
         [&](const ui::RequestContext&) {
             HistoryDatabase other("postgres", cluster_->ConnInfo(), kTable);
             other.Table().TimeOut = 1500ms;
             return other.Open({}) ? sc::Bad : sc::Good;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto arrived = Clock::now() - c.ago;
        const ui::RequestContext ctx(std::stop_token{}, arrived);
        EXPECT_EQ(c.run(ctx), c.want);
        const auto took = Clock::now() - arrived;
        EXPECT_LT(took, c.budget + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_GE(took, c.budget - 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    safety.request_stop();
    safety.join();
    ASSERT_TRUE(cluster_->Resume());
    // Running again: what timed out was never stored, and what comes now is served.
    EXPECT_EQ(Insert(*db, "ns=1;s=a", {Int(4, At(4))}), std::vector<sc::StatusCode>{sc::Good});
    EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}, {4, 4}}));
}

// After the server ended the back end's connections (a terminated backend, a restart),
// the next read, insert and delete are Good: a dead connection is never lent again.
TEST_F(Postgres, TheNextRequestAfterLostConnectionsIsGood) {
    struct Case {
        const char* what;
        std::function<bool()> lose;
    } cases[] = {
        {"backends terminated", [] { return cluster_->TerminateClients() > 0; }},
        {"a restart", [] { return cluster_->Stop() && cluster_->Start(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Sql("DROP TABLE IF EXISTS history"));
        auto db = Opened();
        Insert(*db, "ns=1;s=a", {Int(1, At(1)), Int(2, At(2))});
        ASSERT_EQ(Rows(*db, "ns=1;s=a").size(), 2u);
        ASSERT_TRUE(c.lose());
        EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{1, 1}, {2, 2}}));
        ASSERT_TRUE(c.lose());
        EXPECT_EQ(Insert(*db, "ns=1;s=a", {Int(3, At(3))}), std::vector<sc::StatusCode>{sc::Good});
        ASSERT_TRUE(c.lose());
        tns::DeleteRawModifiedDetails d;
        d.NodeId = ua::NodeId("ns=1;s=a");
        d.StartTime = At(0);
        d.EndTime = At(3);
        auto del = db->DeleteRawModified({}, app_, {}, d);
        EXPECT_EQ(del.StatusCode, sc::Good);
        EXPECT_TRUE(!del.OperationResults || del.OperationResults->empty());
        EXPECT_EQ(Rows(*db, "ns=1;s=a"), (Pairs{{3, 3}}));
    }

    // Four idle connections lost at once cost no request.
    auto pool = hd::postgres::Pool::New(cluster_->ConnInfo());
    {
        std::vector<hd::postgres::Lease> held;
        for (int i = 0; i < 4; ++i) held.push_back(*pool->Acquire());
    }
    ASSERT_GE(cluster_->TerminateClients(), 4);
    for (int i = 0; i < 4; ++i) {
        auto r = pool->Read({}, "SELECT 1");
        ASSERT_TRUE(r) << i << ": " << r.error().Message();
    }
}

// A connection that breaks under a statement: a read, and a transaction whose COMMIT was
// not sent, run once more on a fresh connection, and take effect once.
TEST_F(Postgres, AStatementBrokenUnderItRunsOnceMoreOnAFreshConnection) {
    ASSERT_TRUE(Sql("DROP SEQUENCE IF EXISTS once; CREATE SEQUENCE once; DROP TABLE IF EXISTS done; "
                    "CREATE TABLE done (n int)"));
    // The first run of it ends its own connection; a sequence is outside any transaction.
    const std::string dieOnce =
        "SELECT CASE WHEN nextval('once') = 1 THEN pg_terminate_backend(pg_backend_pid())::int ELSE 7 END";
    auto pool = hd::postgres::Pool::New(cluster_->ConnInfo());
    auto read = pool->Read({}, dieOnce);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Text(0, 0), "7");

    ASSERT_TRUE(Sql("ALTER SEQUENCE once RESTART"));
    auto tx = pool->Transaction({}, [&](hd::postgres::Lease& l) -> std::expected<hd::postgres::Rows, Error> {
        if (auto r = l.Exec({}, "INSERT INTO done VALUES (1)"); !r) return r;
        return l.Exec({}, dieOnce);
    });
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(*Sql("SELECT count(*) FROM done"), "1");
}

}  // namespace
}  // namespace velmora::history_test
