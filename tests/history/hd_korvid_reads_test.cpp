// History reads and deletes of the time-series back end against the simulator: for each
// choice of start, end and count, the one request the simulator logged (direction,
// limit, bounds) and the values that came back, in order; the pages of a read that stops
// at its limit and the continuation points between them; the row conversions; what a
// refusal does to the shared connection; deletes and the counts a server may answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "hd_helpers.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/series_types.h"
#include "history/hd/results.h"
#include "history/hd/switcher/switcher.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/rows_cache.h"
#include "sim_fixture.h"
#include "tsdb_sim.h"

namespace velmora::history_test {
namespace {

namespace hk = hd::korvid;
namespace kc = korvid_connector;
using namespace std::chrono_literals;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kTemp = "ns=1;s=temp";

int64_t Ns(int64_t sec, int64_t nsec = 0) { return hd::UnixNanos(At(sec, nsec)); }

// The fields of a logged data request, read from its hex after the type byte and length.
class HexFields {
public:
    explicit HexFields(const std::string& hex) : hex_(hex), at_(10) {}
    int64_t Int(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i, at_ += 2) v = (v << 8) | std::stoul(hex_.substr(at_, 2), nullptr, 16);
        return bytes == 2 ? static_cast<int16_t>(v) : static_cast<int64_t>(v);
    }

private:
    std::string hex_;
    size_t at_;
};

// What a read asked the server.
struct Asked {
    std::string Name;  // DateGetRangeDirection or DataGetValueAtTime
    int64_t Base = 0, Series = 0;
    int64_t Direction = 0, Limit = 0, Lower = 0, Upper = 0, Dpi = 0;
    int64_t At = 0;
};

Asked Decode(const TsdbSim::Request& r) {
    Asked a;
    a.Name = r.name;
    HexFields f(r.hex);
    a.Base = f.Int(8);
    a.Series = f.Int(8);
    if (r.name == "DateGetRangeDirection") {
        a.Direction = f.Int(1);
        a.Limit = f.Int(8);
        a.Lower = f.Int(8);
        a.Upper = f.Int(8);
        a.Dpi = f.Int(2);
    } else if (r.name == "DataGetValueAtTime") {
        a.At = f.Int(8);
    } else if (r.name == "DataDeleteRows") {
        a.Lower = f.Int(8);
        a.Upper = f.Int(8);
    }
    return a;
}

// The list a result's history data holds; nullopt for a null list.
opc::List<ua::DataValue> ListOf(const tns::HistoryReadResult& r) {
    EXPECT_EQ(r.HistoryData.TypeId.Text, "i=658");
    EXPECT_EQ(static_cast<int>(r.HistoryData.Encoding), 1);
    tns::HistoryData hd;
    if (!r.HistoryData.Body) {
        ADD_FAILURE() << "no history data body";
        return std::nullopt;
    }
    auto ok = hd.UnmarshalDefaultBinary(*r.HistoryData.Body, 0);
    EXPECT_TRUE(ok.has_value());
    return hd.DataValues;
}

std::string HexInt(int64_t v) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4) out += d[(static_cast<uint64_t>(v) >> shift) & 15];
    return out;
}

class KorvidReads : public SimTest {
protected:
    static hk::Series SeriesOf(int64_t id, std::string name = {}) {
        hk::Series s;
        s.Id = id;
        s.Name = std::move(name);
        s.Type = "Int64";
        return s;
    }
    static std::shared_ptr<hk::Base> BaseOf(int64_t id, std::string name, hk::Series series) {
        auto base = std::make_shared<hk::Base>();
        base->Id = id;
        base->Name = std::move(name);
        base->Series.push_back(std::move(series));
        return base;
    }

    void SetUp() override {
        SimTest::SetUp();
        db_ = std::make_unique<hk::HistoryDatabase>();
        hk::Endpoint ep;
        ep.BrowseName.Name = "one";
        ep.Conn = NewConn();
        ep.Bases.push_back(BaseOf(101, "alpha", SeriesOf(1, "temp")));
        db_->Endpoints.push_back(std::move(ep));
        db_->NodeSeries[kTemp] = hk::SeriesIndex{0, 0, 0};
        ASSERT_TRUE(Conn().Connect().Ok());
        ASSERT_TRUE(Conn().OpenBase(101, "alpha").Ok());
        // Rows outlive a case in the simulator: every case starts from its own.
        ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
        // A row per second from At(0) to At(10), value i.
        kc::RowsCacheT rows;
        for (int64_t i = 0; i <= 10; ++i) ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(i), 0, ua::PlainValue(i)).Ok());
        ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
        from_ = sim_->Log().size();
    }
    void TearDown() override {
        if (db_) static_cast<void>(Conn().Close());
        SimTest::TearDown();
    }

    kc::ConnectionT& Conn() { return *db_->Endpoints[0].Conn; }
    hk::Series& TempSeries() { return db_->Endpoints[0].Bases[0]->Series[0]; }

    // The reads and deletes logged since the last call (the case's start at first); the
    // hello, login and base openings of a reconnect are left out.
    std::vector<Asked> AskedSince() {
        std::vector<Asked> out;
        auto log = sim_->Log();
        for (size_t i = from_; i < log.size(); ++i) {
            const std::string& n = log[i].name;
            if (n == "DateGetRangeDirection" || n == "DataGetValueAtTime" || n == "DataDeleteRows" ||
                n == "DataGetLastValue" || n == "DataAddRows")
                out.push_back(Decode(log[i]));
        }
        from_ = log.size();
        return out;
    }

    tns::HistoryReadResult ReadOne(const tns::ReadRawModifiedDetails& d, const std::string& node = kTemp) {
        auto resp = db_->ReadRawModified({}, nullptr, ReadOf({node}), d);
        EXPECT_EQ(resp.Results->size(), 1u);
        EXPECT_FALSE(resp.DiagnosticInfos.has_value());
        return resp.Results->empty() ? tns::HistoryReadResult{} : (*resp.Results)[0];
    }

    std::unique_ptr<hk::HistoryDatabase> db_;
    size_t from_ = 0;
};

tns::ReadRawModifiedDetails Raw(opc::DateTime s, opc::DateTime e, uint32_t n, bool bounds = false) {
    tns::ReadRawModifiedDetails d = Range(s, e);
    d.NumValuesPerNode = n;
    d.ReturnBounds = bounds;
    return d;
}

TEST_F(KorvidReads, EachChoiceOfTimesAndCountMakesItsOneRequestAndAnswersInItsDirection) {
    const opc::DateTime unset = opc::ZeroDate;
    const opc::DateTime y1650 = opc::DateTime::Date(1650, 6, 1);
    const opc::DateTime y2300 = opc::DateTime::Date(2300, 6, 1);
    // The last nanosecond the database holds, and the first and second DateTime ticks past it.
    const opc::DateTime yLastNs = opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854775807);
    const opc::DateTime yLastTick = opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854775900);
    const opc::DateTime yTwoTicks = opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854776000);
    enum class Sent { None, Range, AtTime };
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        Sent sent;
        int64_t direction, limit, lower, upper;  // for AtTime: lower is the time
        bool good;
        std::vector<int64_t> values;  // empty with !good: a null list
        bool more = false;            // the server holds more: a continuation point
        uint32_t bad = 0x80000000u;   // the status when not good
    };
    const Case cases[] = {
        {"later end, 5", Raw(At(0), At(10), 5), Sent::Range, 1, 5, Ns(0), Ns(10) - 1, true, {0, 1, 2, 3, 4}, true},
        {"earlier end, 5: newest first", Raw(At(10), At(0), 5), Sent::Range, 2, 5, Ns(0) + 1, Ns(10), true,
         {10, 9, 8, 7, 6}, true},
        {"the later bound is left out", Raw(At(0), At(3), 0), Sent::Range, 1, 4294967295, Ns(0), Ns(3) - 1, true,
         {0, 1, 2}},
        {"a nanosecond past a row takes it in", Raw(At(0), At(3, 1), 0), Sent::Range, 1, 4294967295, Ns(0), Ns(3),
         true, {0, 1, 2, 3}},
        {"reversed, the start kept and the end left out", Raw(At(3), At(1), 0), Sent::Range, 2, 4294967295,
         Ns(1) + 1, Ns(3), true, {3, 2}},
        {"the limit meets the rows exactly", Raw(At(0), At(10), 10), Sent::Range, 1, 10, Ns(0), Ns(10) - 1, true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"both, 0: no limit", Raw(At(0), At(10), 0), Sent::Range, 1, 4294967295, Ns(0), Ns(10) - 1, true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"start equal to end", Raw(At(3), At(3), 7, true), Sent::AtTime, 0, 0, Ns(3), 0, true, {3}},
        {"end only, 3: newest first", Raw(unset, At(5), 3), Sent::Range, 2, 3, kMin, Ns(5), true, {5, 4, 3}, true},
        {"start only, 2", Raw(At(7), unset, 2), Sent::Range, 1, 2, Ns(7), kMax, true, {7, 8}, true},
        {"start only, past the newest row", Raw(At(9), unset, 5), Sent::Range, 1, 5, Ns(9), kMax, true, {9, 10}},
        {"start only, 0", Raw(At(7), unset, 0), Sent::None, 0, 0, 0, 0, false, {}},
        {"end only, 0", Raw(unset, At(7), 0), Sent::None, 0, 0, 0, 0, false, {}},
        {"neither time, 4", Raw(unset, unset, 4), Sent::None, 0, 0, 0, 0, false, {}},
        {"neither time, 0", Raw(unset, unset, 0), Sent::None, 0, 0, 0, 0, false, {}},
        // A time no nanosecond count holds is refused, with nothing asked; the later time of
        // a range may be the first instant a DateTime names past the last nanosecond, which
        // takes that nanosecond in.
        {"start in 1650", Raw(y1650, At(3), 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"end in 2300", Raw(At(3), y2300, 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"start only in 2300", Raw(y2300, unset, 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"end only in 1650", Raw(unset, y1650, 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"the year one", Raw(opc::DateTime{}, At(3), 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"end a tick past the last nanosecond", Raw(At(3), yLastTick, 5), Sent::Range, 1, 5, Ns(3), kMax, true,
         {3, 4, 5, 6, 7}, true},
        {"end two ticks past it", Raw(At(3), yTwoTicks, 5), Sent::None, 0, 0, 0, 0, false, {}, false, 0x803C0000u},
        {"start at the last nanosecond", Raw(yLastNs, unset, 5), Sent::Range, 1, 5, kMax, kMax, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ReadOne(c.details);
        EXPECT_EQ(r.StatusCode.Code, c.good ? 0u : c.bad);
        EXPECT_EQ(r.ContinuationPoint.has_value(), c.more);
        auto asked = AskedSince();
        if (c.sent == Sent::None) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            const Asked& a = asked[0];
            EXPECT_EQ(a.Base, 101);
            EXPECT_EQ(a.Series, 1);
            if (c.sent == Sent::AtTime) {
                EXPECT_EQ(a.Name, "DataGetValueAtTime");
                EXPECT_EQ(a.At, c.lower);
            } else {
                EXPECT_EQ(a.Name, "DateGetRangeDirection");
                EXPECT_EQ(a.Direction, c.direction);
                EXPECT_EQ(a.Limit, c.limit);
                EXPECT_EQ(a.Lower, c.lower);
                EXPECT_EQ(a.Upper, c.upper);
                EXPECT_EQ(a.Dpi, 0);
            }
        }
        auto list = ListOf(r);
        if (!c.good) {
            EXPECT_FALSE(list.has_value());
            continue;
        }
        ASSERT_TRUE(list.has_value());
        std::vector<int64_t> got;
        for (const auto& dv : *list) {
            got.push_back(IntOf(dv));
            EXPECT_EQ(static_cast<uint8_t>(dv.EncodingMask), 15);
            EXPECT_EQ(dv.Status.Code, 0u);
            EXPECT_TRUE(dv.SourceTimestamp.Equal(At(IntOf(dv))));
            EXPECT_TRUE(dv.ServerTimestamp.After(At(0)));
        }
        EXPECT_EQ(got, c.values);
    }
}

TEST_F(KorvidReads, EveryNodeGetsItsOwnResultAndOnlySeriesVariablesAreAsked) {
    // The server's CurrentTime is no series variable: Bad, and nothing is sent for it.
    // Bytes that this back end never made resume nothing: BadContinuationPointInvalid,
    // nothing sent. ReleaseContinuationPoints is the service's to act on, not the back end's.
    auto req = ReadOf({kTemp, "i=2258", kTemp, kTemp});
    (*req.NodesToRead)[2].ContinuationPoint = opc::Bytes{1, 2, 3};
    (*req.NodesToRead)[3].ContinuationPoint = opc::Bytes{};  // empty: a fresh read
    req.ReleaseContinuationPoints = true;
    req.TimestampsToReturn = 1;
    auto resp = db_->ReadRawModified({}, nullptr, req, Raw(At(0), At(10), 2));
    ASSERT_EQ(resp.Results->size(), 4u);
    EXPECT_FALSE(resp.DiagnosticInfos.has_value());
    const uint32_t want[] = {0, 0x80000000, 0x804A0000, 0};
    for (size_t i = 0; i < 4; ++i) {
        const auto& r = (*resp.Results)[i];
        EXPECT_EQ(r.StatusCode.Code, want[i]) << i;
        // The rows past the first two are there: a point to the next page.
        EXPECT_EQ(r.ContinuationPoint.has_value(), want[i] == 0) << i;
        auto list = ListOf(r);
        EXPECT_EQ(list.has_value(), want[i] == 0) << i;
        if (want[i] == 0 && list) {
            ASSERT_EQ(list->size(), 2u);
            EXPECT_EQ(IntOf((*list)[0]), 0);
            EXPECT_EQ(IntOf((*list)[1]), 1);
            // Both time-stamps whatever TimestampsToReturn asks.
            EXPECT_EQ(static_cast<uint8_t>((*list)[1].EncodingMask), 15);
        }
    }
    // The two fresh reads of one node share one request.
    EXPECT_EQ(AskedSince().size(), 1u);

    // A read of no nodes answers an empty list.
    auto none = db_->ReadRawModified({}, nullptr, tns::HistoryReadRequest{}, Raw(At(0), At(10), 2));
    ASSERT_TRUE(none.Results.has_value());
    EXPECT_TRUE(none.Results->empty());
}

TEST_F(KorvidReads, QualityBytesAreTheStatusAndFloatsAreRoundedToSingle) {
    ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
    kc::RowsCacheT rows;
    ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(1), 0x80000000, ua::PlainValue(0.1)).Ok());
    ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(2), 0x00000000, ua::PlainValue(-2.5)).Ok());
    ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(3), 0x40920000, ua::PlainValue(1e300)).Ok());
    ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
    TempSeries().Type = "Float";
    auto r = ReadOne(Raw(At(0), At(10), 0));
    EXPECT_EQ(r.StatusCode.Code, 0u);
    auto list = ListOf(r);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Status.Code, 0x80000000u);
    EXPECT_EQ((*list)[1].Status.Code, 0u);
    EXPECT_EQ((*list)[2].Status.Code, 0x40920000u);
    EXPECT_EQ((*list)[0].Value, ua::Variant::Scalar(0.1f));
    EXPECT_NE((*list)[0].Value, ua::Variant::Scalar(0.1));
    EXPECT_EQ((*list)[1].Value, ua::Variant::Scalar(-2.5f));
    EXPECT_EQ((*list)[2].Value, ua::Variant::Scalar(std::numeric_limits<float>::infinity()));
    // A Float on the wire: the type byte and 4 bytes.
    EXPECT_EQ((*list)[0].Value->SizeDefaultBinary(), 5u);

    TempSeries().Type = "Double";
    list = ListOf(ReadOne(Raw(At(0), At(10), 0)));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Value, ua::Variant::Scalar(0.1));
    EXPECT_EQ((*list)[0].Value->SizeDefaultBinary(), 9u);
}

TEST_F(KorvidReads, AStringSeriesReadsOnlyWhenNoRowComesBack) {
    TempSeries().Type = "String";
    // Rows came, none could be converted: Bad, with one empty data value per row received.
    auto r = ReadOne(Raw(At(0), At(3), 0));
    EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
    auto list = ListOf(r);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    for (const auto& dv : *list) EXPECT_EQ(static_cast<uint8_t>(dv.EncodingMask), 0);
    // The same from the other end.
    list = ListOf(ReadOne(Raw(At(3), At(0), 0)));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 3u);
    // The value at a time gives no list.
    r = ReadOne(Raw(At(2), At(2), 0));
    EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(ListOf(r).has_value());
    // No row in the range: Good and an empty list, not a null one.
    r = ReadOne(Raw(At(100), At(200), 0));
    EXPECT_EQ(r.StatusCode.Code, 0u);
    list = ListOf(r);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(AskedSince().size(), 4u);
}

TEST_F(KorvidReads, OnlyAFailedTwoSidedRangedReadClosesTheConnection) {
    ASSERT_TRUE(sim_->Control("refuse DateGetRangeDirection"));
    ASSERT_TRUE(sim_->Control("refuse DataGetValueAtTime"));
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        bool closes;
    };
    const Case cases[] = {
        {"start only", Raw(At(0), opc::ZeroDate, 3), false},
        {"end only", Raw(opc::ZeroDate, At(5), 3), false},
        {"value at a time", Raw(At(3), At(3), 0), false},
        {"both times", Raw(At(0), At(5), 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ReadOne(c.details);
        EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
        EXPECT_FALSE(ListOf(r).has_value());
        EXPECT_EQ(AskedSince().size(), 1u);
        EXPECT_EQ(Conn().IsClose(), c.closes);
    }
    // A value-at-time read that finds no row is Bad and keeps the connection too.
    ASSERT_TRUE(sim_->Control("clear"));
    ASSERT_TRUE(Conn().Connect().Ok());
    ASSERT_TRUE(Conn().OpenBase(101, "alpha").Ok());
    AskedSince();
    EXPECT_EQ(ReadOne(Raw(At(3, 5), At(3, 5), 0)).StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(Conn().IsClose());
    // A damaged answer that came whole fails its node alone, whichever read it was: its
    // run was proven in step, so the stream goes on. The next read is Good again.
    ASSERT_TRUE(sim_->Control("falsecount DateGetRangeDirection 50"));
    EXPECT_EQ(ReadOne(Raw(At(0), opc::ZeroDate, 3)).StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(Conn().IsClose());
    ASSERT_TRUE(sim_->Control("clear"));
    ASSERT_TRUE(Conn().Connect().Ok());
    ASSERT_TRUE(Conn().OpenBase(101, "alpha").Ok());
    EXPECT_EQ(ReadOne(Raw(At(0), opc::ZeroDate, 3)).StatusCode.Code, 0u);
}

TEST_F(KorvidReads, TheOtherReadKindsAndUpdatesAreBadAndSendNothing) {
    auto req = ReadOf({kTemp, "i=2258"});
    struct Kind {
        const char* name;
        tns::HistoryReadResponse resp;
    } kinds[] = {
        {"ReadEvent", db_->ReadEvent({}, nullptr, req, {})},
        {"ReadProcessed", db_->ReadProcessed({}, nullptr, req, {})},
        {"ReadAtTime", db_->ReadAtTime({}, nullptr, req, {})},
        {"ReadAnnotationData", db_->ReadAnnotationData({}, nullptr, req, {})},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.resp.Results.has_value());
        ASSERT_EQ(k.resp.Results->size(), 2u);
        EXPECT_FALSE(k.resp.DiagnosticInfos.has_value());
        for (const auto& r : *k.resp.Results) {
            EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
            EXPECT_FALSE(ListOf(r).has_value());
        }
    }
    auto u = db_->UpdateData({}, nullptr, {}, Update(kTemp, {Value(ua::Variant::Scalar(int64_t{1}), At(50))}));
    EXPECT_EQ(u.StatusCode, status_code::BadHistoryOperationUnsupported);
    EXPECT_FALSE(u.OperationResults.has_value());
    EXPECT_FALSE(u.DiagnosticInfos.has_value());
    EXPECT_TRUE(AskedSince().empty());
}

TEST_F(KorvidReads, BehindTheSwitcherEveryReadKindAnswersOneResultPerNodeInOrder) {
    // The running system's pair: the switcher with the time-series back end as Default.
    std::shared_ptr<hk::HistoryDatabase> shared = std::move(db_);
    hd::switcher::HistoryDatabase sw;
    sw.Default = shared;
    auto req = ReadOf({kTemp, "i=2258", kTemp});
    const auto raw = sw.ReadRawModified({}, nullptr, req, Raw(At(4), At(1), 0));
    ASSERT_EQ(raw.Results->size(), 3u);
    ASSERT_TRUE(raw.DiagnosticInfos.has_value());
    EXPECT_TRUE(raw.DiagnosticInfos->empty());
    const uint32_t want[] = {0, 0x80000000, 0};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*raw.Results)[i].StatusCode.Code, want[i]) << i;
    auto list = ListOf((*raw.Results)[2]);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(IntOf((*list)[0]), 4);  // the start in, the end out
    EXPECT_EQ(IntOf((*list)[2]), 2);
    // The series node named twice, fresh both times, cost one request.
    auto asked = AskedSince();
    EXPECT_EQ(asked.size(), 1u);
    for (const auto& resp : {sw.ReadEvent({}, nullptr, req, {}), sw.ReadProcessed({}, nullptr, req, {}),
                             sw.ReadAtTime({}, nullptr, req, {}), sw.ReadAnnotationData({}, nullptr, req, {})}) {
        ASSERT_EQ(resp.Results->size(), 3u);
        for (const auto& r : *resp.Results) EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
    }
    EXPECT_TRUE(AskedSince().empty());
    static_cast<void>(shared->Endpoints[0].Conn->Close());
}

TEST_F(KorvidReads, ReadsFromManyThreadsShareTheConnectionAndEachGetsItsOwnRows) {
    // Connection threads read at once; every read waits its turn on the one connection
    // and gets the rows of its own details.
    auto reader = [this](int64_t from) {
        for (int k = 0; k < 20; ++k) {
            auto r = ReadOne(Raw(At(from), At(from + 3), 0));
            auto list = ListOf(r);
            if (r.StatusCode.Code != 0 || !list || list->size() != 3 || IntOf((*list)[0]) != from) return false;
        }
        return true;
    };
    std::vector<std::future<bool>> readers;
    for (int64_t from = 0; from < 4; ++from) readers.push_back(std::async(std::launch::async, reader, from));
    for (auto& f : readers) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    EXPECT_EQ(AskedSince().size(), 80u);
}

// ---- pages: a read that stops at its limit goes on where it stopped

// Every page of a read of `node` with `d`, continuation points followed to the last page.
struct PagesRead {
    std::vector<int64_t> Values;
    std::vector<ua::DataValue> Rows;  // the values of all pages as they came
    std::vector<size_t> Sizes;  // values per page
    std::vector<std::vector<Asked>> Requests;  // the requests of each page
    uint32_t Status = 0;  // the first status other than Good, else Good
};

class KorvidPages : public KorvidReads {
protected:
    // `between(k)` runs after page k when another page follows.
    PagesRead ReadAllPages(const tns::ReadRawModifiedDetails& d, const std::function<void(size_t)>& between = {},
                           const ui::ApplicationRef& app = nullptr) {
        PagesRead out;
        opc::ByteString cp;
        for (size_t page = 0; page < 100; ++page) {
            auto req = ReadOf({kTemp});
            (*req.NodesToRead)[0].ContinuationPoint = cp;
            auto resp = db_->ReadRawModified({}, app, req, d);
            const auto& r = (*resp.Results)[0];
            out.Requests.push_back(AskedSince());
            if (r.StatusCode.Code != 0) {
                out.Status = r.StatusCode.Code;
                EXPECT_FALSE(r.ContinuationPoint.has_value());
                break;
            }
            auto list = ListOf(r);
            out.Sizes.push_back(list ? list->size() : 0);
            if (list) {
                for (const auto& dv : *list) out.Values.push_back(IntOf(dv));
                out.Rows.insert(out.Rows.end(), list->begin(), list->end());
            }
            if (!r.ContinuationPoint) break;
            EXPECT_EQ(r.ContinuationPoint->size(), 42u);
            cp = r.ContinuationPoint;
            if (between) between(page);
        }
        return out;
    }
};

std::vector<int64_t> Seq(int64_t from, int64_t to) {  // from .. to, either way, both included
    std::vector<int64_t> out;
    for (int64_t i = from;; i += from <= to ? 1 : -1) {
        out.push_back(i);
        if (i == to) break;
    }
    return out;
}

// Each page is one request that starts at the previous page's last row, skips that row,
// and keeps the first page's direction, far bound and count; the values of all pages are
// those of one unlimited read, in its order, none twice; the last page has no point.
TEST_F(KorvidPages, PagesFollowTheReadToItsEndInItsDirection) {
    const opc::DateTime unset = opc::ZeroDate;
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        int64_t rangeCap;  // the server's own cap of an answer, 0 for none
        std::vector<size_t> sizes;
        std::vector<int64_t> values;
        int64_t pageLimit;  // the limit of a first page
        bool total;         // the limit holds over all pages (no count given)
    };
    const Case cases[] = {
        {"forward, 3", Raw(At(0), At(10), 3), 0, {3, 3, 3, 1}, Seq(0, 9), 3, false},
        {"forward, the last page full", Raw(At(0), At(10), 5), 0, {5, 5}, Seq(0, 9), 5, false},
        {"forward, 1", Raw(At(0), At(10), 1), 0, std::vector<size_t>(10, 1), Seq(0, 9), 1, false},
        {"reverse, 3", Raw(At(10), At(0), 3), 0, {3, 3, 3, 1}, Seq(10, 1), 3, false},
        {"start only, 4", Raw(At(2), unset, 4), 0, {4, 4, 1}, Seq(2, 10), 4, false},
        {"start only, the rows fill one page", Raw(At(7), unset, 4), 0, {4}, Seq(7, 10), 4, false},
        {"end only, 4", Raw(unset, At(5), 4), 0, {4, 2}, Seq(5, 0), 4, false},
        // The server's cut counts the row at the position that a later page skips.
        {"no count, the server cuts at 4", Raw(At(0), At(10), 0), 4, {4, 3, 3}, Seq(0, 9), 4294967295, true},
        {"no count, reverse, cut at 4", Raw(At(10), At(0), 0), 4, {4, 3, 3}, Seq(10, 1), 4294967295, true},
        {"a count above the server's cut", Raw(unset, At(10), 6), 4, {4, 3, 3, 1}, Seq(10, 0), 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("rangecap " + std::to_string(c.rangeCap)));
        const PagesRead p = ReadAllPages(c.details);
        EXPECT_EQ(p.Status, 0u);
        EXPECT_EQ(p.Sizes, c.sizes);
        EXPECT_EQ(p.Values, c.values);
        ASSERT_EQ(p.Requests.size(), c.sizes.size());
        ASSERT_EQ(p.Requests[0].size(), 1u);
        const Asked first = p.Requests[0][0];
        size_t returned = 0;
        for (size_t k = 0; k < p.Requests.size(); ++k) {
            SCOPED_TRACE("page " + std::to_string(k));
            ASSERT_EQ(p.Requests[k].size(), 1u);
            const Asked& a = p.Requests[k][0];
            EXPECT_EQ(a.Name, "DateGetRangeDirection");
            EXPECT_EQ(a.Direction, first.Direction);
            const int64_t page = c.total ? c.pageLimit - static_cast<int64_t>(returned) : c.pageLimit;
            EXPECT_EQ(a.Limit, page + (k > 0 ? 1 : 0));
            if (k > 0) {
                // The near bound is the time of the previous page's last row, the far one stays.
                const int64_t last = c.values[returned - 1];
                EXPECT_EQ(first.Direction == 1 ? a.Lower : a.Upper, Ns(last));
                EXPECT_EQ(first.Direction == 1 ? a.Upper : a.Lower, first.Direction == 1 ? first.Upper : first.Lower);
            }
            returned += c.sizes[k];
        }
    }
}

// The server's cap bounds every page and what it asks the server for: a read without a
// count, or with one above the cap, pages at the cap, each page one request for no more
// rows than it keeps and skips; a count below the cap keeps its own pages.
// Each row is decoded in place, straight from its answer into the page's value: every byte
// of each row's value and quality and its time reach the client as they were stored, the
// rows on both sides of every page boundary among them, forward and reverse, at every
// page size that puts a boundary after each row.
TEST_F(KorvidPages, EveryByteOfEachRowCrossesItsPageBoundaryExactly) {
    ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
    // No two rows share a byte of value or quality at the same place.
    auto valueOf = [](int64_t i) {
        uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v = v << 8 | static_cast<uint8_t>(0x11 * (b + 1) + 3 * i);
        return static_cast<int64_t>(v);
    };
    auto qualityOf = [](int64_t i) { return static_cast<uint32_t>(0x40000000u | (i + 1) << 16 | (0xA0 + i)); };
    kc::RowsCacheT rows;
    for (int64_t i = 0; i <= 10; ++i)
        ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(i, 700 * i), qualityOf(i), ua::PlainValue(valueOf(i))).Ok());
    ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
    for (bool reverse : {false, true}) {
        for (uint32_t perPage : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(reverse ? "reverse" : "forward") + ", pages of " + std::to_string(perPage));
            const auto d = reverse ? Raw(At(11), At(-1), perPage) : Raw(At(0), At(11), perPage);
            const PagesRead p = ReadAllPages(d);
            ASSERT_EQ(p.Status, 0u);
            for (size_t size : p.Sizes) EXPECT_LE(size, perPage);
            const std::vector<ua::DataValue>& got = p.Rows;
            ASSERT_EQ(got.size(), 11u);
            for (size_t k = 0; k < got.size(); ++k) {
                const int64_t i = reverse ? 10 - static_cast<int64_t>(k) : static_cast<int64_t>(k);
                const ua::DataValue& dv = got[k];
                EXPECT_EQ(static_cast<uint8_t>(dv.EncodingMask), 15) << "row " << i;
                ASSERT_TRUE(dv.Value.has_value()) << "row " << i;
                EXPECT_EQ(*dv.Value, ua::Variant::Scalar(valueOf(i))) << "row " << i;
                EXPECT_EQ(dv.Status.Code, qualityOf(i)) << "row " << i;
                EXPECT_EQ(dv.SourceTimestamp, At(i, 700 * i)) << "row " << i;
                EXPECT_FALSE(dv.ServerTimestamp.IsZero()) << "row " << i;
            }
        }
    }
}

TEST_F(KorvidPages, TheServersCapBoundsEveryPageAndWhatItAsksFor) {
    const opc::DateTime unset = opc::ZeroDate;
    const auto app = WithCap(application::New(), 3);
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        std::vector<size_t> sizes;
        std::vector<int64_t> values;
        int64_t page;  // the limit a first page asks for
    };
    const Case cases[] = {
        {"no count", Raw(At(0), At(10), 0), {3, 3, 3, 1}, Seq(0, 9), 3},
        {"no count, reverse", Raw(At(10), At(0), 0), {3, 3, 3, 1}, Seq(10, 1), 3},
        {"a count above the cap", Raw(At(0), At(10), 8), {3, 3, 3, 1}, Seq(0, 9), 3},
        {"a count below the cap", Raw(At(0), At(10), 2), {2, 2, 2, 2, 2}, Seq(0, 9), 2},
        {"start only above the cap", Raw(At(2), unset, 5), {3, 3, 3}, Seq(2, 10), 3},
        {"end only above the cap", Raw(unset, At(5), 4), {3, 3}, Seq(5, 0), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PagesRead p = ReadAllPages(c.details, {}, app);
        EXPECT_EQ(p.Status, 0u);
        EXPECT_EQ(p.Sizes, c.sizes);
        EXPECT_EQ(p.Values, c.values);
        ASSERT_EQ(p.Requests.size(), c.sizes.size());
        for (size_t k = 0; k < p.Requests.size(); ++k) {
            SCOPED_TRACE("page " + std::to_string(k));
            ASSERT_EQ(p.Requests[k].size(), 1u);
            // A later page also asks for the row at its position, which it skips.
            EXPECT_EQ(p.Requests[k][0].Limit, c.page + (k > 0 ? 1 : 0));
        }
    }
}

TEST_F(KorvidReads, DoesWhatItSaysItDoes) {
    ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
    ExpectCapabilitiesAsDone(*db_, nullptr, kTemp, [&](int64_t sec, int64_t v) {
        kc::RowsCacheT rows;
        ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(sec), 0, ua::PlainValue(v)).Ok());
        ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
    });
}

// Rows written into the range while a client pages: a row ahead of the position comes in
// its place, one behind it does not come, and no row already returned comes again, also
// when the row at the position itself is written anew.
TEST_F(KorvidPages, RowsWrittenBetweenPagesNeitherRepeatNorShiftThePages) {
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        std::vector<std::pair<int64_t, int64_t>> written;  // (milliseconds after At(0), value)
        std::vector<int64_t> values;
    };
    const Case cases[] = {
        {"forward", Raw(At(0), At(10), 3), {{1500, 1001}, {5500, 1005}, {2000, 2002}},
         {0, 1, 2, 3, 4, 5, 1005, 6, 7, 8, 9}},
        {"reverse", Raw(At(10), At(0), 3), {{8500, 1008}, {3500, 1003}, {8000, 2008}},
         {10, 9, 8, 7, 6, 5, 4, 1003, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
        kc::RowsCacheT rows;
        for (int64_t i = 0; i <= 10; ++i) ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(i), 0, ua::PlainValue(i)).Ok());
        ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
        AskedSince();
        const PagesRead p = ReadAllPages(c.details, [&](size_t page) {
            if (page != 0) return;
            kc::RowsCacheT more;
            for (const auto& [ms, v] : c.written)
                ASSERT_TRUE(more.DataAddRow(1, 0, Ns(ms / 1000, (ms % 1000) * 1'000'000), 0, ua::PlainValue(v)).Ok());
            ASSERT_TRUE(Conn().DataAddRows(101, more).Ok());
        });
        EXPECT_EQ(p.Status, 0u);
        EXPECT_EQ(p.Values, c.values);
    }
}

// A range answer for the simulator's raw switch: rows of (second, value), and the
// continuation byte.
std::string RangeAnswer(const std::vector<std::pair<int64_t, int64_t>>& rows, bool more) {
    std::string body = TextHex("") + TextHex("") + (more ? "01" : "00") + Int64Hex(static_cast<int64_t>(rows.size()));
    for (const auto& [sec, v] : rows) body += Int64Hex(Ns(sec)) + Int64Hex(v) + "00000000";
    return Answer(body);
}

// A server may hold several rows at one time: a page that ends inside them goes on with
// the rest of them, however many pages they span, and a server that says it holds more
// but sends nothing past the position fails the read rather than end it Good.
TEST_F(KorvidPages, RowsThatShareATimeAreSkippedByTheirCount) {
    struct Step {
        std::vector<std::pair<int64_t, int64_t>> answer;
        bool more;
        int64_t limit, lower;  // asked of the server
        std::vector<int64_t> values;
        bool point;
    };
    const Step steps[] = {
        {{{1, 1}, {2, 2}, {2, 22}}, true, 3, Ns(0), {1, 2, 22}, true},
        // Two rows at 2 were returned: the page asks for 3 more past them.
        {{{2, 2}, {2, 22}, {2, 23}}, true, 5, Ns(2), {23}, true},
        // The page stayed at 2: now three rows there are skipped.
        {{{2, 2}, {2, 22}, {2, 23}, {3, 3}, {4, 4}}, true, 6, Ns(2), {3, 4}, true},
        {{{4, 4}, {5, 5}}, false, 4, Ns(4), {5}, false},
    };
    opc::ByteString cp;
    const auto d = Raw(At(0), At(10), 3);
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        const Step& s = steps[k];
        ASSERT_TRUE(sim_->Control("raw DateGetRangeDirection " + RangeAnswer(s.answer, s.more)));
        auto req = ReadOf({kTemp});
        (*req.NodesToRead)[0].ContinuationPoint = cp;
        const auto r = (*db_->ReadRawModified({}, nullptr, req, d).Results)[0];
        auto asked = AskedSince();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Limit, s.limit);
        EXPECT_EQ(asked[0].Lower, s.lower);
        EXPECT_EQ(r.StatusCode.Code, 0u);
        std::vector<int64_t> got;
        if (auto list = ListOf(r)) {
            for (const auto& dv : *list) got.push_back(IntOf(dv));
        }
        EXPECT_EQ(got, s.values);
        EXPECT_EQ(r.ContinuationPoint.has_value(), s.point);
        cp = r.ContinuationPoint;
    }
    // Back at the page that stayed at 2: a server that again sends only the rows there
    // and says it has more leaves no way on.
    auto req = ReadOf({kTemp});
    ASSERT_TRUE(sim_->Control("raw DateGetRangeDirection " + RangeAnswer({{1, 1}, {2, 2}, {2, 22}}, true)));
    (*req.NodesToRead)[0].ContinuationPoint = (*db_->ReadRawModified({}, nullptr, req, d).Results)[0].ContinuationPoint;
    ASSERT_TRUE((*req.NodesToRead)[0].ContinuationPoint.has_value());
    ASSERT_TRUE(sim_->Control("raw DateGetRangeDirection " + RangeAnswer({{2, 2}, {2, 22}}, true)));
    const auto r = (*db_->ReadRawModified({}, nullptr, req, d).Results)[0];
    EXPECT_EQ(r.StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(r.ContinuationPoint.has_value());
}

void PutU64At(opc::Bytes& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The pages of a series and their continuation points are the memory back end's over the
// same rows, byte for byte.
TEST_F(KorvidPages, PagesAndResumesAsTheMemoryBackEndDoes) {
    ExpectTheMemoryBackEndsPoints(*db_, application::New(), kTemp, 11);
}

// Bytes that no page of these details left resume nothing: the node is
// BadContinuationPointInvalid with a null list and nothing is sent; the other nodes of
// the request are read.
TEST_F(KorvidPages, ContinuationPointsThatResumeNothingAreInvalidAndSendNothing) {
    const auto d = Raw(At(0), At(10), 3);
    const auto first = (*db_->ReadRawModified({}, nullptr, ReadOf({kTemp}), d).Results)[0];
    ASSERT_TRUE(first.ContinuationPoint.has_value());
    const opc::Bytes good = *first.ContinuationPoint;
    ASSERT_EQ(good.size(), 42u);
    AskedSince();
    auto with = [&](size_t at, uint64_t v) {
        opc::Bytes b = good;
        PutU64At(b, at, v);
        return b;
    };
    auto byteAt = [&](size_t at, uint8_t v) {
        opc::Bytes b = good;
        b[at] = v;
        return b;
    };
    opc::Bytes shorter(good.begin(), good.end() - 1);
    opc::Bytes longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        opc::Bytes point;
        tns::ReadRawModifiedDetails details;
    };
    const Case cases[] = {
        {"one byte short", shorter, d},
        {"one byte long", longer, d},
        {"another version", byteAt(0, 2), d},
        {"the other direction", byteAt(1, 2), d},
        {"an unknown direction", byteAt(1, 7), d},
        {"a position before the range", with(2, static_cast<uint64_t>(Ns(0) - 1)), d},
        {"a position past the range", with(2, static_cast<uint64_t>(Ns(10))), d},
        {"no row returned at the position", with(10, 0), d},
        {"more rows at one time than a page holds", with(10, uint64_t{1} << 40), d},
        {"nothing left of the limit", with(18, 0), d},
        {"a limit left where the read has none", with(18, 5), d},
        {"another range", good, Raw(At(1), At(10), 3)},
        {"the reverse read", good, Raw(At(10), At(0), 3)},
        {"a read without a count", good, Raw(At(0), At(10), 0)},
        {"a value at a time", good, Raw(At(3), At(3), 3)},
        {"a client's token", opc::Bytes(16, 0xA5), d},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = ReadOf({kTemp, kTemp});
        (*req.NodesToRead)[0].ContinuationPoint = c.point;
        auto resp = db_->ReadRawModified({}, nullptr, req, c.details);
        const auto& r = (*resp.Results)[0];
        EXPECT_EQ(r.StatusCode.Code, 0x804A0000u);
        EXPECT_FALSE(r.ContinuationPoint.has_value());
        EXPECT_FALSE(ListOf(r).has_value());
        EXPECT_EQ((*resp.Results)[1].StatusCode.Code, 0u);
        EXPECT_EQ(AskedSince().size(), 1u) << "only the fresh node is read";
    }
    // The point as made resumes, also with another count: the count is each page's size.
    for (uint32_t n : {3u, 5u}) {
        auto req = ReadOf({kTemp});
        (*req.NodesToRead)[0].ContinuationPoint = good;
        const auto r = (*db_->ReadRawModified({}, nullptr, req, Raw(At(0), At(10), n)).Results)[0];
        EXPECT_EQ(r.StatusCode.Code, 0u) << n;
        auto list = ListOf(r);
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), n);
        EXPECT_EQ(IntOf((*list)[0]), 3);
    }
}

// ---- the series nodes of one HistoryRead in one batch

const std::string kFlow = "ns=1;s=flow";        // the series of the second base
const std::string kMissing = "ns=1;s=missing";  // a series the server does not have

// Two bases on the one connection, rows in both (the second base's series every second
// second, value 100 + the second), and a node whose series the server refuses, as a
// project with several bases has them; reconnects on, as the project's connections are.
class KorvidBatchReads : public KorvidReads {
protected:
    void SetUp() override {
        KorvidReads::SetUp();
        if (HasFatalFailure()) return;
        db_->Endpoints[0].Bases[0]->Series.push_back(SeriesOf(999));
        db_->Endpoints[0].Bases.push_back(BaseOf(102, "beta", SeriesOf(3)));
        db_->NodeSeries[kMissing] = hk::SeriesIndex{0, 0, 1};
        db_->NodeSeries[kFlow] = hk::SeriesIndex{0, 1, 0};
        Conn().Reconnect.ReConnectTime = 1s;
        ASSERT_TRUE(Conn().OpenBase(102, "beta").Ok());
        ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 102, 3, kMin, kMax).has_value());
        kc::RowsCacheT rows;
        for (int64_t i = 0; i <= 10; i += 2) ASSERT_TRUE(rows.DataAddRow(3, 0, Ns(i), 0, ua::PlainValue(100 + i)).Ok());
        ASSERT_TRUE(Conn().DataAddRows(102, rows).Ok());
        from_ = sim_->Log().size();
    }
};

// A result as the wire carries it, but with every server time-stamp cleared: those say
// when the answer was made, not what it holds.
std::string WireOf(tns::HistoryReadResult r) {
    if (r.HistoryData.Body) {
        tns::HistoryData hd;
        EXPECT_TRUE(hd.UnmarshalDefaultBinary(*r.HistoryData.Body, 0).has_value());
        if (hd.DataValues) {
            for (auto& dv : *hd.DataValues) dv.ServerTimestamp = opc::DateTime{};
        }
        r.HistoryData = hd::WrapHistoryData(std::move(hd.DataValues));
    }
    std::vector<uint8_t> bytes(r.SizeDefaultBinary());
    EXPECT_TRUE(r.MarshalDefaultBinary(bytes, 0).has_value());
    return HexOf(std::string(bytes.begin(), bytes.end()));
}

std::string AskedText(const std::vector<Asked>& asked) {
    std::string out;
    for (const auto& a : asked) {
        out += a.Name + " " + std::to_string(a.Base) + "/" + std::to_string(a.Series) + " " +
               std::to_string(a.Direction) + " " + std::to_string(a.Limit) + " " + std::to_string(a.Lower) + ".." +
               std::to_string(a.Upper) + " @" + std::to_string(a.At) + "\n";
    }
    return out;
}

// A HistoryRead of many nodes in one call, as the switcher makes it: it asks for every
// series node what each node's read alone asks for, and each node answers what that read
// answers: status, values, order (also reversed), the refused and the unknown node, the
// read that plans no request.
TEST_F(KorvidBatchReads, OneCallAsksForAllAndEveryNodeAnswersAsItsOwnReadWould) {
    const opc::DateTime unset = opc::ZeroDate;
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
    };
    const Case cases[] = {
        {"start only", Raw(At(3), unset, 3)},
        {"end only", Raw(unset, At(5), 3)},
        {"both times", Raw(At(1), At(9), 4)},
        {"both times, reversed", Raw(At(9), At(1), 3)},
        {"at a time: a row in one series only", Raw(At(3), At(3), 0)},
        {"no request: a time missing and no count", Raw(At(3), unset, 0)},
    };
    const std::vector<std::string> nodes = {kTemp, "i=2258", kMissing, kFlow};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tns::HistoryReadResult> alone;
        std::string askedAlone;
        for (const auto& node : nodes) {
            auto part = db_->ReadRawModified({}, nullptr, ReadOf({node}), c.details);
            ASSERT_EQ(part.Results->size(), 1u);
            alone.push_back((*part.Results)[0]);
            askedAlone += AskedText(AskedSince());
        }

        auto together = db_->ReadRawModified({}, nullptr, ReadOf(nodes), c.details);
        ASSERT_EQ(together.Results->size(), nodes.size());
        EXPECT_EQ(AskedText(AskedSince()), askedAlone) << "the request did not ask what its nodes ask alone";
        for (size_t i = 0; i < nodes.size(); ++i)
            EXPECT_EQ(WireOf((*together.Results)[i]), WireOf(alone[i])) << nodes[i];
    }
}

// A server that takes requests and never answers them: a HistoryRead of many series
// nodes through the switcher answers every node Bad within one time-out, not one per node.
TEST_F(KorvidBatchReads, AStalledServerCostsAHistoryReadOfManyNodesOneTimeOut) {
    constexpr size_t kNodes = 8;
    std::vector<std::string> nodes;
    for (size_t i = 0; i < kNodes; ++i) {
        nodes.push_back("ns=1;s=stalled" + std::to_string(i));
        db_->NodeSeries[nodes.back()] = i % 2 ? hk::SeriesIndex{0, 1, 0} : hk::SeriesIndex{0, 0, 0};
    }
    hd::switcher::HistoryDatabase sw;
    sw.Default = std::shared_ptr<hk::HistoryDatabase>(db_.get(), [](hk::HistoryDatabase*) {});
    Conn().TimeOut = 300ms;
    struct Case {
        const char* name;
        const char* stall;
        tns::ReadRawModifiedDetails details;
    };
    const Case cases[] = {
        {"ranges", "silent DateGetRangeDirection", Raw(At(0), At(10), 1)},
        {"rows at a time", "silent DataGetValueAtTime", Raw(At(4), At(4), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("clear"));
        ASSERT_TRUE(sim_->Control(c.stall));
        const auto req = ReadOf(nodes);
        const auto t0 = std::chrono::steady_clock::now();
        tns::HistoryReadResponse resp = sw.ReadRawModified({}, nullptr, req, c.details);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(ms.count(), 700) << "the read waited a time-out per node";
        ASSERT_EQ(resp.Results->size(), kNodes);
        for (size_t i = 0; i < kNodes; ++i) EXPECT_EQ((*resp.Results)[i].StatusCode.Code, 0x80000000u) << i;
    }
    // Once the server answers again, so does the next read, with its own rows.
    ASSERT_TRUE(sim_->Control("clear"));
    const auto req = ReadOf(nodes);
    const auto d = Raw(At(4), At(4), 0);
    auto resp = sw.ReadRawModified({}, nullptr, req, d);
    ASSERT_EQ(resp.Results->size(), kNodes);
    for (size_t i = 0; i < kNodes; ++i) {
        auto list = ListOf((*resp.Results)[i]);
        ASSERT_TRUE(list.has_value()) << i;
        ASSERT_EQ(list->size(), 1u) << i;
        EXPECT_EQ(IntOf((*list)[0]), i % 2 ? 104 : 4) << i;
    }
}

// Pages inside the batch: each node of a request resumes at its own position, all nodes'
// pages go out at the first node as one round trip, a node named twice at two positions
// is asked for twice, and every node answers what its read alone answers, continuation
// point included.
TEST_F(KorvidBatchReads, EachNodeResumesAtItsOwnPositionInOneRoundTrip) {
    // Pages of two by the count, and by the server's cap of a read without one.
    struct Case {
        const char* name;
        tns::ReadRawModifiedDetails details;
        ui::ApplicationRef app;
    };
    const Case cases[] = {{"a count of 2", Raw(At(0), At(10), 2), nullptr},
                          {"no count, a cap of 2", Raw(At(0), At(10), 0), WithCap(application::New(), 2)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& d = c.details;
        std::vector<tns::HistoryReadValueId> ids = ReadOf({kTemp, kFlow, kTemp}).NodesToRead.value();
        std::map<size_t, std::vector<int64_t>> values;  // by position in the first request
        std::vector<size_t> origin = {0, 1, 2};
        for (size_t round = 0; !ids.empty() && round < 10; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            tns::HistoryReadRequest req;
            req.NodesToRead = ids;
            std::vector<tns::HistoryReadResult> alone;
            for (const auto& id : ids) {
                tns::HistoryReadRequest one;
                one.NodesToRead = std::vector<tns::HistoryReadValueId>{id};
                alone.push_back((*db_->ReadRawModified({}, c.app, one, d).Results)[0]);
            }
            AskedSince();
            const std::vector<tns::HistoryReadResult> batched = *db_->ReadRawModified({}, c.app, req, d).Results;
            ASSERT_EQ(batched.size(), ids.size());
            // The same node twice, fresh both times, is one request; at two positions, two.
            std::set<std::pair<std::string, opc::Bytes>> distinct;
            for (const auto& x : ids) distinct.emplace(x.NodeId.String(), x.ContinuationPoint.value_or(opc::Bytes{}));
            EXPECT_EQ(AskedSince().size(), distinct.size());
            std::vector<tns::HistoryReadValueId> next;
            std::vector<size_t> nextOrigin;
            for (size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(WireOf(batched[i]), WireOf(alone[i])) << i;
                if (auto list = ListOf(batched[i])) {
                    for (const auto& dv : *list) values[origin[i]].push_back(IntOf(dv));
                }
                if (batched[i].ContinuationPoint) {
                    tns::HistoryReadValueId id = ids[i];
                    id.ContinuationPoint = batched[i].ContinuationPoint;
                    next.push_back(std::move(id));
                    nextOrigin.push_back(origin[i]);
                }
            }
            // The third node starts over in the second round, at another position than the first.
            if (round == 0) {
                ASSERT_EQ(next.size(), 3u);
                next[2].ContinuationPoint.reset();
            }
            ids = std::move(next);
            origin = std::move(nextOrigin);
        }
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(values[0], Seq(0, 9));
        EXPECT_EQ(values[1], (std::vector<int64_t>{100, 102, 104, 106, 108}));
        // Its first page twice, then the rest.
        std::vector<int64_t> third = {0, 1};
        for (int64_t v : Seq(0, 9)) third.push_back(v);
        EXPECT_EQ(values[2], third);
    }
}

tns::DeleteRawModifiedDetails Delete(const std::string& node, opc::DateTime s, opc::DateTime e) {
    tns::DeleteRawModifiedDetails d;
    d.NodeId = ua::NodeId(node);
    d.StartTime = s;
    d.EndTime = e;
    return d;
}

TEST_F(KorvidReads, ADeleteAnswersOneGoodResultPerRowTheServerDeleted) {
    // What a read of the times returns is what goes, the server's two times both included.
    struct Case {
        const char* name;
        opc::DateTime start, end;
        int64_t lower, upper;
        std::vector<int64_t> gone, left;
    } cases[] = {
        {"forward: the start in, the end out", At(2), At(4), Ns(2), Ns(4) - 1, {2, 3}, {0, 1, 4, 5, 6, 7, 8, 9, 10}},
        {"reverse: the start in, the end out", At(7), At(5), Ns(5) + 1, Ns(7), {7, 6}, {0, 1, 4, 5, 8, 9, 10}},
        {"start equal to end", At(9), At(9), Ns(9), Ns(9), {9}, {0, 1, 4, 5, 8, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = [&](opc::DateTime from, opc::DateTime to) {
            std::vector<int64_t> out;
            auto list = ListOf(ReadOne(Raw(from, to, 0)));
            if (list)
                for (const auto& v : *list) out.push_back(IntOf(v));
            return out;
        };
        std::vector<int64_t> before = read(c.start, c.end);
        std::sort(before.begin(), before.end());
        std::vector<int64_t> gone = c.gone;
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(before, gone);
        AskedSince();
        auto r = db_->DeleteRawModified({}, nullptr, {}, Delete(kTemp, c.start, c.end));
        EXPECT_EQ(r.StatusCode.Code, 0u);
        ASSERT_TRUE(r.OperationResults.has_value());
        EXPECT_EQ(*r.OperationResults, (std::vector<status_code::StatusCode>(c.gone.size(), status_code::Good)));
        EXPECT_FALSE(r.DiagnosticInfos.has_value());
        auto asked = AskedSince();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Name, "DataDeleteRows");
        EXPECT_EQ(asked[0].Base, 101);
        EXPECT_EQ(asked[0].Series, 1);
        EXPECT_EQ(asked[0].Lower, c.lower);
        EXPECT_EQ(asked[0].Upper, c.upper);
        EXPECT_EQ(read(c.start, c.end), std::vector<int64_t>{});
        EXPECT_EQ(read(At(0), At(11)), c.left);
    }
    // Nothing left in the range: BadNoData, no results.
    auto r = db_->DeleteRawModified({}, nullptr, {}, Delete(kTemp, At(2), At(4)));
    EXPECT_EQ(r.StatusCode, status_code::BadNoData);
    EXPECT_TRUE(!r.OperationResults || r.OperationResults->empty());
}

TEST_F(KorvidReads, ReadsWithBoundsGiveTheValuesAtOrBeyondEachEnd) {
    ASSERT_TRUE(Conn().DataDeleteRows(ui::RequestContext{}, 101, 1, kMin, kMax).has_value());
    ExpectBounds(*db_, nullptr, kTemp, [&](int64_t sec, int64_t v) {
        kc::RowsCacheT rows;
        ASSERT_TRUE(rows.DataAddRow(1, 0, Ns(sec), 0, ua::PlainValue(v)).Ok());
        ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
    });
}

TEST_F(KorvidReads, RefusedAndUntrustworthyDeletesAreBadWithoutResults) {
    auto okBody = [](int64_t n) { return "0000000008" + HexInt(n); };
    struct Case {
        const char* name;
        std::string control;  // a switch of the simulator, or empty
        tns::DeleteRawModifiedDetails details;
        bool sent;
        bool closes = false;  // the answer does not fit its request: the stream is given up
        uint32_t status = 0x80000000u;
    };
    const Case cases[] = {
        {"refused by the server", "refuse DataDeleteRows", Delete(kTemp, At(2), At(4)), true},
        {"a negative count", "raw DataDeleteRows " + okBody(-1), Delete(kTemp, At(2), At(4)), true},
        {"a count no list holds", "raw DataDeleteRows " + okBody(kMax), Delete(kTemp, At(2), At(4)), true},
        {"a count past any client's list", "raw DataDeleteRows " + okBody(1'000'001), Delete(kTemp, At(2), At(4)),
         true},
        {"no count at all", "raw DataDeleteRows 0000000002abcd", Delete(kTemp, At(2), At(4)), true},
        {"no series variable", "", Delete("i=2258", At(2), At(4)), false},
        {"an unset start", "", Delete(kTemp, opc::ZeroDate, At(4)), false},
        {"a start in 1650", "", Delete(kTemp, opc::DateTime::Date(1650, 1, 1), At(4)), false, false, 0x803C0000u},
        {"an end in 2300", "", Delete(kTemp, At(2), opc::DateTime::Date(2300, 1, 1)), false, false, 0x803C0000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("clear"));
        if (!c.control.empty()) {
            ASSERT_TRUE(sim_->Control(c.control));
        }
        auto r = db_->DeleteRawModified({}, nullptr, {}, c.details);
        EXPECT_EQ(r.StatusCode.Code, c.status);
        EXPECT_FALSE(r.OperationResults.has_value());
        EXPECT_FALSE(r.DiagnosticInfos.has_value());
        EXPECT_EQ(AskedSince().size(), c.sent ? 1u : 0u);
        // A refused delete, one the back end refuses, and an answer that came whole but
        // does not fit its request (the run was proven in step) leave the connection open.
        EXPECT_EQ(Conn().IsClose(), c.closes);
        if (Conn().IsClose()) {
            ASSERT_TRUE(Conn().Connect().Ok());
            ASSERT_TRUE(Conn().OpenBase(101, "alpha").Ok());
            AskedSince();
        }
    }
    // A count the answer can hold is taken.
    ASSERT_TRUE(sim_->Control("clear"));
    ASSERT_TRUE(sim_->Control("raw DataDeleteRows " + okBody(1'000'000)));
    auto r = db_->DeleteRawModified({}, nullptr, {}, Delete(kTemp, At(2), At(4)));
    EXPECT_EQ(r.StatusCode.Code, 0u);
    ASSERT_TRUE(r.OperationResults.has_value());
    EXPECT_EQ(r.OperationResults->size(), 1'000'000u);
}

TEST(KorvidRows, TimesOutsideTheNanosecondRangeAreToldApartWithoutOverflow) {
    struct Case {
        const char* name;
        opc::DateTime t;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"the epoch", opc::DateTime::FromUnix(0), 0},
        {"the earliest", opc::DateTime::Date(1677, 9, 21, 0, 12, 43, 145224192), kMin},
        {"a nanosecond before it", opc::DateTime::Date(1677, 9, 21, 0, 12, 43, 145224191), std::nullopt},
        {"the latest", opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854775807), kMax},
        {"a nanosecond after it", opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854775808), std::nullopt},
        {"1650", opc::DateTime::Date(1650, 1, 1), std::nullopt},
        {"2300", opc::DateTime::Date(2300, 1, 1), std::nullopt},
        {"the zero date", opc::ZeroDate, std::nullopt},
        {"the largest second count", opc::DateTime{kMax, 999999999, 0}, std::nullopt},
        {"the smallest second count", opc::DateTime{kMin, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hd::UnixNanosExact(c.t), c.want) << c.name;
        // The saturating form agrees inside the range and saturates outside it.
        EXPECT_EQ(hd::UnixNanos(c.t), c.want.value_or(c.t.Sec < 0 ? kMin : kMax)) << c.name;
    }
}

}  // namespace
}  // namespace velmora::history_test
