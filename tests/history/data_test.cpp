// The row cache byte for byte, and the data operations against the simulator: its own
// answers for the round trips, and answers put in its mouth for the damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp.h"

#include "hex.h"
#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/conv_val.h"
#include "history/korvid_connector/rows.h"
#include "history/korvid_connector/rows_cache.h"
#include "sim_fixture.h"

namespace velmora::korvid_connector {
namespace {

using history_test::Answer;
using history_test::ErrOf;
using history_test::Hex;
using history_test::HexOf;
using history_test::Int64Hex;
using history_test::Len4;
using history_test::PeakKiB;
using history_test::TextHex;
using history_test::ToHex;

std::string ValueHex(const RowT& r) { return ToHex(r.Value); }
// ToHex puts a space between bytes, so literals compared with these two helpers need the spaces as
// well. The simulator's log holds its hex without them.
std::string QHex(const RowT& r) { return ToHex(r.Q); }

// ---- the row cache

TEST(RowsCacheT, EncodesEachClass) {
    // Every case appends to a cache that already holds one row whose value bytes are all
    // set, so a row that leaked an earlier row's bytes, or a failure that appended or
    // counted, shows.
    const std::string earlier = "0000000000000009 00 0000000000000003 ffffffffffffffff 00000000";
    // A row is the series id (8 bytes), the class (1), the time (8), the value and the quality
    // (4), numbers big-endian. A class-0 value takes 8 bytes, which makes 29 in all. A class-1
    // value is a 4-byte length and the text, so "ok" gives 8 + 1 + 8 + 4 + 2 + 4 = 27.
    struct Case {
        const char* name;
        int64_t seriesId;
        uint8_t cls;
        int64_t t;
        uint32_t q;
        ua::PlainValue v;
        std::string appended;  // hex; empty when nothing is appended
        const char* err = nullptr;
    } cases[] = {
        {"float 2.5 as a 29-byte row", 7, 0, 1, 0, 2.5f,
         "00 00 00 00 00 00 00 07, 00, 00 00 00 00 00 00 00 01, 40 04 00 00 00 00 00 00, 00 00 00 00"},
        {"text of two bytes as a 27-byte row", 7, 1, 1, 0, opc::String("ok"),
         "0000000000000007 01 0000000000000001 00000002 6f6b 00000000"},
        {"short text in a value row is zero-padded", 2, 0, -1, 0x80340000u, opc::String("ab"),
         "0000000000000002 00 ffffffffffffffff 6162000000000000 80340000"},
        {"negative integer, time and quality big-endian", -2, 0, 0x0102030405060708, 0x00A10000u, int16_t{-2},
         "fffffffffffffffe 00 0102030405060708 fffffffffffffffe 00a10000"},
        {"empty text", 3, 1, 5, 1, opc::String(""), "0000000000000003 01 0000000000000005 00000000 00000001"},
        {"null text is the empty text", 3, 1, 5, 1, opc::String(),
         "0000000000000003 01 0000000000000005 00000000 00000001"},
        {"class 5 appends nothing", 7, 5, 1, 0, 2.5f, ""},
        {"a date in a value row", 7, 0, 1, 0, opc::DateTime{}, "", "unknown convert"},
        {"no value in a value row", 7, 0, 1, 0, std::monostate{}, "", "unknown convert"},
        {"a number in a text row", 7, 1, 1, 0, int32_t{4}, "", "text row: the value is not a text"},
        {"a byte string in a text row", 7, 1, 1, 0, opc::ByteString(opc::Bytes{0x6f}), "",
         "text row: the value is not a text"},
    };
    for (const auto& c : cases) {
        RowsCacheT rc;
        // The integer -1 is eight ff bytes, which gives exactly the row spelled out in `earlier`.
        ASSERT_TRUE(rc.DataAddRow(9, 0, 3, 0, int64_t{-1}).Ok()) << c.name;
        Error e = rc.DataAddRow(c.seriesId, c.cls, c.t, c.q, c.v);
        // A null `err` means success. It can't be told from an empty `appended`, since the class 5
        // case succeeds without appending a byte.
        if (c.err) {
            EXPECT_EQ(e.Message(), c.err) << c.name;
            EXPECT_FALSE(e.Ok()) << c.name;
        } else {
            EXPECT_TRUE(e.Ok()) << c.name << ": " << e.Message();
        }
        // Both sides go through Hex and ToHex, so the spaces and commas that group the fields in
        // the table do not count.
        EXPECT_EQ(ToHex(rc.cache), ToHex(Hex(earlier + c.appended))) << c.name;
        // Len is the size in bytes, not the number of rows; the request length in Send is built on
        // it.
        EXPECT_EQ(rc.Len(), rc.cache.size()) << c.name;
        // The count follows the result of the call, not the bytes: class 5 appends nothing and
        // still takes it from 1 to 2, while a failed add leaves it at 1.
        EXPECT_EQ(rc.count, c.err ? 1 : 2) << c.name;
    }
}

// ---- against the simulator

constexpr int64_t kBase = 101;  // our id for the simulator's base "alpha"
constexpr int64_t kTempId = 1;   // its class-0 series
constexpr int64_t kStateId = 2;  // its class-1 series
// The widest range of times there is. Both bounds of a range are included, so a delete from kAll0
// to kAll1 empties a series.
constexpr int64_t kAll0 = std::numeric_limits<int64_t>::min();
constexpr int64_t kAll1 = std::numeric_limits<int64_t>::max();

// Gives each test a connected `conn_` with kBase open and both series empty. The simulator's log
// is not reset here, so a test that looks at requests takes the log's size first and reads the
// entries from there on.
class DataTest : public history_test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // A failed ASSERT in SimTest::SetUp returns from that function alone. Without this check
        // the code below would go on with a fixture that is only half set up.
        if (HasFatalFailure()) return;
        conn_ = NewConn();
        ASSERT_TRUE(conn_->Connect().Ok());
        ASSERT_TRUE(conn_->OpenBase(kBase, "alpha").Ok());
        // The simulator keeps rows for its whole life; each case starts from none.
        for (int64_t s : {kTempId, kStateId}) ASSERT_TRUE(conn_->DataDeleteRows(ui::RequestContext{}, kBase, s, kAll0, kAll1).has_value());
    }
    void TearDown() override {
        // SetUp may have returned before it made the connection. Where there is one, Close has to
        // succeed even after a test that ended with the stream given up, such as the batch whose
        // answer is cut.
        if (conn_) {
            EXPECT_TRUE(conn_->Close().Ok());
        }
        SimTest::TearDown();
    }

    // Sends `rc` and checks the request the simulator received.
    void Send(const RowsCacheT& rc) {
        // An ASSERT that fails in this helper ends the helper only; the calling test runs on.
        size_t from = sim_->Log().size();
        ASSERT_TRUE(conn_->DataAddRows(kBase, rc).Ok());
        auto log = sim_->Log();
        // However many rows the cache holds, they travel as one request, and no hello follows it
        // as one does after the reads.
        ASSERT_EQ(log.size(), from + 1);
        // The payload is the 8-byte base id and then the cache exactly as it stands, so a single
        // 29-byte row is announced with the length 37.
        EXPECT_EQ(log[from].hex, "20" + Len4(8 + rc.Len()) + Int64Hex(kBase) +
                                     HexOf(std::string(rc.cache.begin(), rc.cache.end())));
    }

    // Null until SetUp gets that far. The tests that need other settings, such as a timeout or a
    // pipeline depth, change them on this object, which lasts for one test.
    std::unique_ptr<ConnectionT> conn_;
};

// The times of `rows`, in order.
std::vector<int64_t> Times(const std::vector<RowT>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.T);
    return out;
}

// Writes four value rows and two text rows, then reads them back through the newest-row, at-time
// and range requests, and finally deletes some. The later steps rely on exactly these six rows, so
// a row added here changes the expected times, flags and counts further down.
TEST_F(DataTest, RowsTravelThereAndBack) {
    RowsCacheT rc;
    // `t` is an int, so t / 10 is a whole number: the values are 1.5, 2.5, 3.5 and 4.5. The
    // quality repeats the time, so a row that came back with another row's quality would show.
    for (int64_t t : {10, 20, 30, 40})
        ASSERT_TRUE(rc.DataAddRow(kTempId, 0, t, static_cast<uint32_t>(t), t / 10 + 0.5).Ok());
    ASSERT_TRUE(rc.DataAddRow(kStateId, 1, 10, 0x80000000u, opc::String("on")).Ok());
    ASSERT_TRUE(rc.DataAddRow(kStateId, 1, 20, 0, opc::String("off")).Ok());
    const std::vector<uint8_t> before = rc.cache;
    Send(rc);
    EXPECT_EQ(rc.cache, before) << "a send leaves the cache to its owner";
    EXPECT_EQ(rc.count, 6);

    auto last = conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 0);
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_EQ(last->T, 40);
    // The span below has a fixed extent of 8 and reads that many bytes, so the size must be
    // certain before it is built.
    ASSERT_EQ(last->Value.size(), 8u);
    EXPECT_EQ(convVal.ByteSliceToFloat64(std::span<const uint8_t, 8>(last->Value.data(), 8)), 4.5);
    // The newest row was written with the quality 40, which is 0x28.
    EXPECT_EQ(QHex(*last), "00 00 00 28");

    auto lastText = conn_->DataGetLastValue(ui::RequestContext{}, kBase, kStateId, 1);
    ASSERT_TRUE(lastText.has_value()) << lastText.error().Message();
    EXPECT_EQ(lastText->T, 20);
    // The value of a text row is the text alone; the 4-byte length that goes before it on the wire
    // is not part of it.
    EXPECT_EQ(std::string(lastText->Value.begin(), lastText->Value.end()), "off");

    // A read leaves two log entries, the request and the hello that closes its run. Taking the
    // size first makes `from` the index of the request itself.
    size_t from = sim_->Log().size();
    auto at = conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, kTempId, 20, 0);
    ASSERT_TRUE(at.has_value()) << at.error().Message();
    EXPECT_EQ(at->T, 20);
    EXPECT_EQ(ValueHex(*at), "40 04 00 00 00 00 00 00");
    EXPECT_EQ(QHex(*at), "00 00 00 14");
    // The length 24 is three 8-byte numbers: base, series and time.
    EXPECT_EQ(sim_->Log()[from].hex, "1e" + Len4(24) + Int64Hex(kBase) + Int64Hex(kTempId) + Int64Hex(20))
        << "the class is never sent";

    auto atText = conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, kStateId, 10, 1);
    ASSERT_TRUE(atText.has_value()) << atText.error().Message();
    EXPECT_EQ(std::string(atText->Value.begin(), atText->Value.end()), "on");
    EXPECT_EQ(QHex(*atText), "80 00 00 00");

    struct Case {
        const char* name;
        int64_t series;
        uint8_t cls;
        uint8_t direct;
        // A limit of 0 means no limit: the third case gets both rows of its range with it. `min`
        // and `max` stay the lower and upper time in both directions; the direction decides which
        // end the rows start from.
        int64_t limit, min, max;
        std::vector<int64_t> times;
        // Set when the limit held rows back. With a limit of 2 over 10 to 40, the rows at 30 and
        // 40 are left, so it is true. With a limit of 5 over 20 to 30, both rows fit and it is
        // false.
        bool more;
    } ranges[] = {
        {"toMax with a limit ascends from min", kTempId, 0, toMax, 2, 10, 40, {10, 20}, true},
        {"toMin with a limit descends from max", kTempId, 0, toMin, 2, 10, 40, {40, 30}, true},
        {"both bounds included", kTempId, 0, toMax, 0, 20, 30, {20, 30}, false},
        {"toMin, bounds included, limit not reached", kTempId, 0, toMin, 5, 20, 30, {30, 20}, false},
        {"text rows", kStateId, 1, toMax, 10, 0, 100, {10, 20}, false},
        {"nothing in range", kTempId, 0, toMax, 10, 41, 100, {}, false},
    };
    for (const auto& c : ranges) {
        from = sim_->Log().size();
        auto r = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, c.series, c.cls, c.direct, c.limit, c.min, c.max, 0);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        EXPECT_EQ(Times(r->Recs), c.times) << c.name;
        EXPECT_EQ(r->HasContinuation, c.more) << c.name;
        // The two points are the times of the first and last row as returned, in decimal, so they
        // follow the direction: the descending case gives "40" and "30". An empty range gives two
        // empty texts.
        EXPECT_EQ(r->StartCP, c.times.empty() ? "" : std::to_string(c.times.front())) << c.name;
        EXPECT_EQ(r->EndCP, c.times.empty() ? "" : std::to_string(c.times.back())) << c.name;
        // The length 43 is base 8, series 8, direction 1, limit 8, min 8, max 8 and dpi 2. The "0"
        // before the direction only pads it to one byte, which holds while the direction is a
        // single digit.
        EXPECT_EQ(sim_->Log()[from].hex, "19" + Len4(43) + Int64Hex(kBase) + Int64Hex(c.series) + "0" +
                                              std::to_string(c.direct) + Int64Hex(c.limit) + Int64Hex(c.min) +
                                              Int64Hex(c.max) + "0000")
            << c.name;
    }
    // The values and qualities come back with their rows.
    auto down = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMin, 1, 0, 100, 7);
    ASSERT_TRUE(down.has_value()) << down.error().Message();
    // Asserted before the row is indexed below. Going down from 100 with a limit of 1 gives the
    // row at 40, whose value is 4.5 and whose quality is 0x28.
    ASSERT_EQ(down->Recs.size(), 1u);
    EXPECT_EQ(ValueHex(down->Recs[0]), "40 12 00 00 00 00 00 00");  // 4.5
    EXPECT_EQ(QHex(down->Recs[0]), "00 00 00 28");
    // The run's last request is the hello that closes it; the range is the one before.
    const std::string rangeHex = sim_->Log()[sim_->Log().size() - 2].hex;
    // The dpi is the last field of the request, two bytes wide, so the last four hex digits show
    // it alone.
    EXPECT_EQ(rangeHex.substr(rangeHex.size() - 4), "0007") << "dpi as given";

    from = sim_->Log().size();
    auto gone = conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 15, 30);
    ASSERT_TRUE(gone.has_value()) << gone.error().Message();
    // Of 10, 20, 30 and 40, the range from 15 to 30 holds 20 and 30. The upper bound is included,
    // or the count would be 1.
    EXPECT_EQ(*gone, 2);
    EXPECT_EQ(sim_->Log()[from].hex, "1c" + Len4(32) + Int64Hex(kBase) + Int64Hex(kTempId) + Int64Hex(15) + Int64Hex(30));
    auto left = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, 0, kAll0, kAll1, 0);
    ASSERT_TRUE(left.has_value()) << left.error().Message();
    EXPECT_EQ(Times(left->Recs), (std::vector<int64_t>{10, 40}));
    // Deleting the same range again finds nothing, which is a count of 0 and no error. The
    // fallback of -1 keeps a failed call from passing as that 0.
    EXPECT_EQ(conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 15, 30).value_or(-1), 0);
}

// A refusal's text must reach the caller exactly as the server sent it, with nothing put before
// it. It is an ordinary answer, so the stream stays in step and the same connection carries on
// with the next case.
TEST_F(DataTest, ServerErrorsPassUnchanged) {
    RowsCacheT rc;
    ASSERT_TRUE(rc.DataAddRow(kTempId, 0, 1, 0, int64_t{1}).Ok());
    const std::vector<uint8_t> before = rc.cache;
    struct Case {
        const char* name;
        const char* refuse;  // a simulator switch, or nullptr
        // Run later, in the loop, once the simulator's switch for the case is set. Building the
        // table sends nothing.
        std::function<Error()> run;
        const char* err;
    } cases[] = {
        {"rows for a base not opened", nullptr, [&] { return conn_->DataAddRows(55, rc); }, "base not open"},
        {"rows refused", "refuse DataAddRows disk full", [&] { return conn_->DataAddRows(kBase, rc); }, "disk full"},
        {"newest row of an empty series", nullptr, [&] { return ErrOf(conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 0)); },
         "no data"},
        {"unknown series", nullptr, [&] { return ErrOf(conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, 99, 1, 0)); },
         "series not found"},
        {"range refused", "refuse DateGetRangeDirection busy",
         [&] { return ErrOf(conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, 1, 0, 1, 0)); }, "busy"},
        {"delete refused", "refuse DataDeleteRows locked",
         [&] { return ErrOf(conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 0, 1)); }, "locked"},
    };
    // The "no data" case needs the series empty. It is, because SetUp cleared it and both cases
    // before it are sends that fail and store nothing.
    for (const auto& c : cases) {
        // Clearing first keeps a switch set for one case from answering the next.
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        if (c.refuse) {
            ASSERT_TRUE(sim_->Control(c.refuse)) << c.name;
        }
        EXPECT_EQ(c.run().Message(), c.err) << c.name;
        EXPECT_FALSE(conn_->IsClose()) << c.name << ": a refusal keeps the connection";
    }
    EXPECT_EQ(rc.cache, before) << "a failed send leaves the cache as it was";
    EXPECT_EQ(rc.count, 1);
}

// Every answer is checked against its request; one that does not fit (cut short, bytes
// past its rows, more rows than asked, a row outside the asked times or against the asked
// direction, a count its range cannot hold, another command's shape, a length past what
// it can hold) fails with no rows and gives the stream up, so the next request dials
// afresh and nothing of the damaged answer is read as another's.
TEST_F(DataTest, DamagedAnswersGiveTheirErrorAndNoRows) {
    conn_->Reconnect.ReConnectTime = std::chrono::seconds(2);
    const std::string t = Int64Hex(5);
    const std::string v8 = "4004000000000000";
    const std::string q = "00000000";
    // Two empty texts of 4 length bytes each and the continuation byte: 9 bytes. A range answer
    // goes on with an 8-byte count and then its rows.
    const std::string head0 = TextHex("") + TextHex("") + "00";  // start, end, continuation
    // These helpers return a call to make later: the damaged answer has to be in place before the
    // request goes out. The inner lambdas copy the arguments, because the outer call has ended by
    // the time they run.
    auto last = [this](uint8_t cls) {
        return [this, cls] { return ErrOf(conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, cls)); };
    };
    auto atTime = [this](uint8_t cls) {
        return [this, cls] { return ErrOf(conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, kTempId, 5, cls)); };
    };
    // The limit of 10 and the times 0 to 9 are what the range errors below are measured against.
    // Changing them changes the expected messages.
    auto range = [this](uint8_t cls, uint8_t direct = toMax) {
        return [this, cls, direct] {
            return ErrOf(conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, cls, direct, 10, 0, 9, 0));
        };
    };
    // `n` rows at the times `t0`, `t0 + step`, ...
    auto rows = [&](int64_t n, int64_t t0, int64_t step = 0) {
        // Each use breaks one rule alone. rows(11, 0, 0) has too many rows, but all at time 0,
        // which is in range and against neither direction. rows(2, 8, 2) is at 8 and 10, past the
        // upper time 9. rows(3, 7, -1) is at 7, 6 and 5, all in range but going down.
        std::string b = head0 + Int64Hex(n);
        for (int64_t i = 0; i < n; ++i) b += Int64Hex(t0 + i * step) + v8 + q;
        return b;
    };
    // The bounds 0 and 9 are both included, so the range holds 10 times and a count of 11 is
    // impossible.
    auto del = [this] { return ErrOf(conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 0, 9)); };
    // Which message comes depends on where the answer breaks off. The single-row reads say
    // "invalid rec format" for a cut anywhere. A range says that only for a cut inside a row's
    // value, and "invalid data" when its head, or a row's time or quality, is cut.
    struct Case {
        const char* name;
        const char* command;
        // The content alone: Answer puts the code and a matching length in front. The framing is
        // therefore right, and it is the content that does not suit the request.
        std::string body;  // hex
        std::function<Error()> run;
        const char* err;
    } cases[] = {
        {"newest row: time and value, no quality", "DataGetLastValue", t + v8, last(0), "invalid rec format"},
        {"newest row: part of a time", "DataGetLastValue", "00000000", last(0), "invalid rec format"},
        {"newest row: time alone", "DataGetLastValue", t, last(0), "invalid rec format"},
        {"newest row: text cut short", "DataGetLastValue", t + "00000005" "41", last(1), "invalid rec format"},
        {"newest row: class 2 has no value, quality cut", "DataGetLastValue", t + "0000", last(2),
         "invalid rec format"},
        {"row at a time: empty body", "DataGetValueAtTime", "", atTime(0), "invalid rec format"},
        {"row at a time: 7 value bytes", "DataGetValueAtTime", t + "40040000000000", atTime(0), "invalid rec format"},
        {"row at a time: class 2 needs a text", "DataGetValueAtTime", t + q, atTime(2), "invalid rec format"},
        {"row at a time: quality cut", "DataGetValueAtTime", t + TextHex("ok") + "000000", atTime(1),
         "invalid rec format"},
        {"range: empty body", "DateGetRangeDirection", "", range(0), "invalid data"},
        {"range: no end point", "DateGetRangeDirection", TextHex("1"), range(0), "invalid data"},
        {"range: start point cut", "DateGetRangeDirection", "00000003" "3132", range(0), "invalid data"},
        {"range: no continuation byte", "DateGetRangeDirection", TextHex("") + TextHex(""), range(0),
         "invalid data"},
        {"range: no count", "DateGetRangeDirection", head0, range(0), "invalid data"},
        {"range: count cut", "DateGetRangeDirection", head0 + "000000", range(0), "invalid data"},
        {"range: negative count", "DateGetRangeDirection", head0 + Int64Hex(-1) + t + v8 + q, range(0),
         "invalid data"},
        {"range: second row without its quality", "DateGetRangeDirection", head0 + Int64Hex(2) + t + v8 + q + t + v8,
         range(0), "invalid data"},
        {"range: second row without its time", "DateGetRangeDirection", head0 + Int64Hex(2) + t + v8 + q + "0000",
         range(0), "invalid data"},
        {"range: second row without its value", "DateGetRangeDirection",
         head0 + Int64Hex(2) + t + v8 + q + t + "4004", range(0), "invalid rec format"},
        {"range: text row cut short", "DateGetRangeDirection", head0 + Int64Hex(1) + t + "00000009" "6f6b" + q,
         range(1), "invalid rec format"},
        {"range: class 2 rows have no value, quality cut", "DateGetRangeDirection",
         head0 + Int64Hex(2) + t + q + t + "00", range(2), "invalid data"},
        {"delete: empty body", "DataDeleteRows", "", del, "invalid data"},
        {"delete: count cut", "DataDeleteRows", "00000000000000", del, "invalid data"},
        {"newest row: a byte past the row", "DataGetLastValue", t + v8 + q + "00", last(0),
         "answer unlike its request: 1 byte past its row"},
        {"newest text row: a byte past the row", "DataGetLastValue", t + TextHex("ok") + q + "00", last(1),
         "answer unlike its request: 1 byte past its row"},
        {"row at a time: a second row", "DataGetValueAtTime", t + TextHex("ok") + q + t + TextHex("ok") + q,
         atTime(1), "answer unlike its request: 18 bytes past its row"},
        {"range: bytes past its rows", "DateGetRangeDirection", rows(1, 5) + "abcd", range(0),
         "answer unlike its request: 2 bytes past its rows"},
        {"range: more rows than its limit", "DateGetRangeDirection", rows(11, 0, 0), range(0),
         "answer unlike its request: 11 rows for a limit of 10"},
        {"range: a row past its upper time", "DateGetRangeDirection", rows(2, 8, 2), range(0),
         "answer unlike its request: a row at 10 outside 0..9"},
        {"range: a row before its lower time", "DateGetRangeDirection", rows(1, -1), range(0, toMin),
         "answer unlike its request: a row at -1 outside 0..9"},
        {"range upward: rows that go down", "DateGetRangeDirection", rows(3, 7, -1) , range(0),
         "answer unlike its request: rows against the asked direction"},
        {"range downward: rows that go up", "DateGetRangeDirection", rows(3, 1, 1), range(0, toMin),
         "answer unlike its request: rows against the asked direction"},
        {"delete: more rows than its range holds", "DataDeleteRows", Int64Hex(11), del,
         "answer unlike its request: 11 rows deleted from a range that holds at most 10"},
        {"delete: a byte past its count", "DataDeleteRows", Int64Hex(1) + "00", del,
         "error read len packet: length 9 past the 8 bytes its answer can hold"},
        {"newest row given a delete count", "DataGetLastValue", Int64Hex(1), last(0), "invalid rec format"},
        {"newest row given an empty range", "DataGetLastValue", rows(0, 0), last(0), "invalid rec format"},
        {"delete given a row", "DataDeleteRows", t + v8 + q, del,
         "error read len packet: length 20 past the 8 bytes its answer can hold"},
        {"range given a row", "DateGetRangeDirection", t + v8 + q, range(0), "invalid data"},
    };
    // Answers of another shape fail by their sizes. An empty range is 17 bytes, which a newest-row
    // read takes as a time, a value and one byte of a quality. A row read as a range gives an
    // empty start point and an end point of length 5, then the continuation byte, which leaves 6
    // bytes where the count needs 8.
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        ASSERT_TRUE(sim_->Control(std::string("raw ") + c.command + " " + Answer(c.body))) << c.name;
        EXPECT_EQ(c.run().Message(), c.err) << c.name;
        // An answer that came whole fails its request alone: its run was proven in step by
        // the hello's answer after it. A length past what the request can bring is refused
        // unread, and the stream with it.
        const bool refusedUnread = std::string_view(c.err).starts_with("error read len packet");
        // Two cases close the stream here, the delete answers that announce 9 and 20 bytes where 8
        // is the most. The case after each of them therefore also shows that a request dials again
        // by itself.
        EXPECT_EQ(conn_->IsClose(), refusedUnread) << c.name;
    }
    // The stream dialled afresh answers each request with its own rows.
    ASSERT_TRUE(sim_->Control("clear"));
    RowsCacheT rc;
    ASSERT_TRUE(rc.DataAddRow(kTempId, 0, 5, 0, 2.5).Ok());
    // The test does not open kBase again after the cases that lost the stream. The simulator
    // refuses rows for a base that is not open, so this send shows that the base is open on the
    // new stream too.
    ASSERT_TRUE(conn_->DataAddRows(kBase, rc).Ok());
    auto row = conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 0);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->T, 5);
    EXPECT_EQ(ValueHex(*row), "40 04 00 00 00 00 00 00");
    EXPECT_FALSE(conn_->IsClose());
}

// A length past the most its request's answer can hold is refused as soon as it is read:
// the body it announces is never waited for.
TEST_F(DataTest, LengthsPastWhatTheRequestCanBringAreRefusedAtOnce) {
    conn_->Reconnect.ReConnectTime = std::chrono::seconds(2);
    using namespace std::chrono_literals;
    // Kept well above the 500 ms checked below, so that a read which sat out the timeout could not
    // pass for a prompt refusal.
    conn_->TimeOut = 2s;
    auto newest = [this](int64_t series, uint8_t cls) {
        return [this, series, cls] { return ErrOf(conn_->DataGetLastValue(ui::RequestContext{}, kBase, series, cls)); };
    };
    auto range = [this](int64_t limit) {
        return [this, limit] { return ErrOf(conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, limit, 0, 9, 0)); };
    };
    struct Case {
        const char* name;
        const char* command;
        // The first byte is the code and the next four are the length, big-endian: 007ffffff0 is a
        // success announcing 2147483632 bytes, 0100010001 an error announcing 65537. Because no
        // body follows, a client that tried to read one would have to wait.
        std::string answer;  // hex without spaces: the code, the length and what follows (never the whole body)
        std::function<Error()> run;
        const char* err;
    } cases[] = {
        // A row answer may bring a text where a number was asked, so its bound is a text's.
        {"row at a time of 0x7ffffff0 bytes", "DataGetValueAtTime", "007ffffff0",
         [this] { return ErrOf(conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, kTempId, 5, 0)); },
         "error read len packet: length 2147483632 past the 67108864 bytes its answer can hold"},
        {"text row past the bound of any answer", "DataGetLastValue", "0004000001",
         newest(kStateId, 1),
         "error read len packet: length 67108865 past the 67108864 bytes its answer can hold"},
        {"range of 2 rows", "DateGetRangeDirection", "000000203a",
         range(2),
         "error read len packet: length 8250 past the 8249 bytes its answer can hold"},
        {"range without a limit", "DateGetRangeDirection", "007ffffff0",
         range(0),
         "error read len packet: length 2147483632 past the 67108864 bytes its answer can hold"},
        {"delete count of 9 bytes", "DataDeleteRows", "0000000009",
         [this] { return ErrOf(conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 0, 9)); },
         "error read len packet: length 9 past the 8 bytes its answer can hold"},
        {"error text past the bound of a message", "DataGetLastValue", "0100010001",
         newest(kTempId, 0),
         "error read len packet: length 65537 past the 65536 bytes its answer can hold"},
        {"length of 0xffffffff", "DataGetLastValue", "00ffffffff",
         newest(kTempId, 0),
         "error read len packet: length 4294967295 out of range"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        ASSERT_TRUE(sim_->Control(std::string("raw ") + c.command + " " + c.answer)) << c.name;
        const auto t0 = std::chrono::steady_clock::now();
        // The bound depends on what was asked: a delete may bring 8 bytes, a range of 2 rows 8249,
        // an error text 65536. An unlimited range and a text row share the largest, 67108864. The
        // length ffffffff gets a message of its own, as out of range.
        EXPECT_EQ(c.run().Message(), c.err) << c.name;
        // The time includes a new dial from the second case on, since every case leaves the stream
        // closed.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << c.name << ": waited for the body";
        // With the announced bytes unread, nothing tells where the next answer would start, so the
        // stream can't be used further.
        EXPECT_TRUE(conn_->IsClose()) << c.name;
    }
    // The bound itself is no refusal: a newest row of exactly 20 bytes is read.
    ASSERT_TRUE(sim_->Control("clear"));
    // A time, a value and a quality: 8 + 8 + 4 = 20 bytes.
    ASSERT_TRUE(sim_->Control("raw DataGetLastValue " + Answer(Int64Hex(5) + "4004000000000000" "00000000")));
    auto row = conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 0);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->T, 5);
}

// The counterpart of the damaged answers: unusual ones that must still be accepted. It guards
// against checks that grow too strict, such as one that refuses a class it does not know or a
// continuation byte other than 0 and 1.
TEST_F(DataTest, OddButWholeAnswers) {
    const std::string t = Int64Hex(-8);
    const std::string q = "80340000";
    // One row has to be read in three ways. For a range and for the newest row, a class other than
    // 0 and 1 has no value, so the quality follows the time directly: 12 bytes. The read at a time
    // takes a text there for class 2, and in the damaged answers above the same 12 bytes are too
    // short for it.
    struct Case {
        const char* name;
        const char* command;
        std::string body;
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"empty range without continuation", "DateGetRangeDirection", TextHex("") + TextHex("") + "00" + Int64Hex(0),
         [this](const std::string& n) {
             auto r = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMin, 10, 0, 9, 0);
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_TRUE(r->Recs.empty()) << n;
             EXPECT_FALSE(r->HasContinuation) << n;
             EXPECT_EQ(r->StartCP, "") << n;
             EXPECT_EQ(r->EndCP, "") << n;
         }},
        {"continuation points and a non-zero flag as read", "DateGetRangeDirection",
         TextHex("a") + "0000000100" + "02" + Int64Hex(1) + t + q,
         [this](const std::string& n) {
             // The lower bound of -9 lets the row at -8 pass the check on times. Class 7 is read
             // without a value, so the four bytes after the time are the quality.
             auto r = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 7, toMax, 10, -9, 9, 0);
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_EQ(r->StartCP, "a") << n;
             EXPECT_EQ(r->EndCP, "") << n << ": a text of the single byte 00 is the empty text";
             EXPECT_TRUE(r->HasContinuation) << n;
             ASSERT_EQ(r->Recs.size(), 1u) << n;
             EXPECT_EQ(r->Recs[0].T, -8) << n;
             EXPECT_TRUE(r->Recs[0].Value.empty()) << n;
             EXPECT_EQ(QHex(r->Recs[0]), "80 34 00 00") << n;
         }},
        {"row at a time of class 2 reads a text", "DataGetValueAtTime", t + TextHex("hi") + q,
         [this](const std::string& n) {
             // Asks for -8, the time the prepared row carries.
             auto r = conn_->DataGetValueAtTime(ui::RequestContext{}, kBase, kTempId, -8, 2);
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_EQ(std::string(r->Value.begin(), r->Value.end()), "hi") << n;
             EXPECT_EQ(QHex(*r), "80 34 00 00") << n;
         }},
        {"newest row of class 2 reads no value, then the quality", "DataGetLastValue", t + q,
         [this](const std::string& n) {
             auto r = conn_->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 2);
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_EQ(r->T, -8) << n;
             EXPECT_TRUE(r->Value.empty()) << n;
             EXPECT_EQ(QHex(*r), "80 34 00 00") << n;
         }},
        {"negative delete count as sent", "DataDeleteRows", Int64Hex(-3),
         [this](const std::string& n) { EXPECT_EQ(conn_->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 0, 1).value_or(0), -3) << n; }},
    };
    // The last case passes a count of -3 through as sent, since the check on a delete count is an
    // upper bound. Its fallback is 0, so a failed call can't look like the expected -3.
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        ASSERT_TRUE(sim_->Control(std::string("raw ") + c.command + " " + Answer(c.body))) << c.name;
        c.check(c.name);
    }
}

// The count in a range answer comes from the server and must not decide how much memory is set
// aside. No limit is asked for here, so the check against the limit can't catch the false count;
// the answer has to fail because its bytes run out after three rows.
TEST_F(DataTest, HugeRangeCountOverThreeRowsFailsWithoutReserving) {
    RowsCacheT rc;
    for (int64_t t : {1, 2, 3}) ASSERT_TRUE(rc.DataAddRow(kTempId, 0, t, 0, t).Ok());
    Send(rc);
    // The same range read whole first. It shows that the rows are in order, and the memory an
    // ordinary read needs is already part of the peak measured below.
    auto whole = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, 0, 0, 10, 0);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    ASSERT_EQ(Times(whole->Recs), (std::vector<int64_t>{1, 2, 3}));

    // The false count is 2 to the power of 40. At 20 bytes a row that would be 20 TiB, so room
    // reserved by the count would show at once.
    ASSERT_TRUE(sim_->Control("falsecount DateGetRangeDirection 1099511627776"));
    long before = PeakKiB();
    auto r = conn_->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, 0, 0, 10, 0);
    // A peak does not go down again, so the difference shows what this one call added to the
    // highest use so far. The 16 MiB allowed below leave room for ordinary noise.
    long grown = PeakKiB() - before;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid data");
    EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";
    // The answer came whole and its run was proven in step: it fails alone.
    EXPECT_FALSE(conn_->IsClose()) << "an answer that came whole gave the stream up";
}

// One batch of newest rows: one request per series, however often it is asked for; the
// series the server refuses fails alone, and each answer goes to its own series.
TEST_F(DataTest, LastValuesOfManySeriesInOneBatch) {
    RowsCacheT rc;
    ASSERT_TRUE(rc.DataAddRow(kTempId, 0, 40, 7, 4.5).Ok());
    ASSERT_TRUE(rc.DataAddRow(kStateId, 1, 20, 0, opc::String("off")).Ok());
    Send(rc);
    // Small enough that the three different series do not fit in one run: the first run holds two
    // requests and the second holds one.
    conn_->PipelineDepth = 2;
    using Ask = ConnectionT::LastValueAsk;
    // kTempId is asked for three times and the series 999 does not exist, so the five asks come
    // down to three requests, one of them refused.
    const std::vector<Ask> asks = {
        {kBase, kTempId, 0}, {kBase, 999, 0}, {kBase, kStateId, 1}, {kBase, kTempId, 0}, {kBase, kTempId, 0}};
    size_t from = sim_->Log().size();
    auto rows = conn_->DataGetLastValues(ui::RequestContext{}, asks);
    // One result per ask, in the order of the asks, repeated ones included.
    ASSERT_EQ(rows.size(), asks.size());
    // The three equal asks, all answered from the one request for kTempId.
    for (size_t i : {0u, 3u, 4u}) {
        ASSERT_TRUE(rows[i].has_value()) << i << ": " << rows[i].error().Message();
        EXPECT_EQ(rows[i]->T, 40) << i;
        EXPECT_EQ(QHex(*rows[i]), "00 00 00 07") << i;
    }
    ASSERT_FALSE(rows[1].has_value());
    EXPECT_EQ(rows[1].error().Message(), "series not found");
    ASSERT_TRUE(rows[2].has_value()) << rows[2].error().Message();
    EXPECT_EQ(std::string(rows[2]->Value.begin(), rows[2]->Value.end()), "off");
    // The log should grow by five entries, which matches the number of asks by chance: three
    // requests and two hellos.
    std::vector<std::string> sent;
    for (size_t i = from; i < sim_->Log().size(); ++i) sent.push_back(sim_->Log()[i].hex);
    // Each run of PipelineDepth requests ends with the hello that proves it in step.
    EXPECT_EQ(sent, (std::vector<std::string>{"21" + Len4(16) + Int64Hex(kBase) + Int64Hex(kTempId),
                                              "21" + Len4(16) + Int64Hex(kBase) + Int64Hex(999), "fe",
                                              "21" + Len4(16) + Int64Hex(kBase) + Int64Hex(kStateId), "fe"}));

    // An answer cut short fails the series still waiting; the stream is given up.
    ASSERT_TRUE(sim_->Control("cut DataGetLastValue 3"));
    rows = conn_->DataGetLastValues(ui::RequestContext{}, asks);
    // The cut hits the first answer of the first run, so no series has an answer yet and all five
    // asks fail, the repeated ones too.
    for (const auto& r : rows) EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(conn_->IsClose());
}

// What a stand-in server is asked for: the size of each request, and the answer (hex)
// to one, made from the series id it names (its bytes 13 to 21, in hex and as a number).
struct Served {
    // The whole request: a code byte, 4 length bytes and the payload. That is 5 + 16 = 21 for a
    // newest row, 5 + 24 = 29 for a row at a time and 5 + 43 = 48 for a range. The base id fills
    // the bytes 5 to 12, so the series starts at 13 in all three.
    size_t requestSize;
    std::function<std::string(const std::string& seriesHex, int64_t series)> answer;
};

// The newest row: its time is the series id asked for.
Served NewestRows() {
    // The length 0x14 is the 20 bytes of a time, a value and a quality. With the series id as the
    // time, a test can tell from T alone whose answer it was given.
    return {21, [](const std::string& series, int64_t) { return "00 00000014" + series + "0000000000000000 00000000"; }};
}

// A stand-in server that counts the requests it holds unanswered: it takes the login,
// then answers one request only once no more bytes have come for a while, so every
// request a client has written by then is counted as in flight. After `cutAfter`
// answers it sends the start of one more and closes.
class InFlightPeer {
public:
    // Listens before it returns, so a client can use Port() straight away; only the serving runs
    // on the thread. If listening fails no thread starts and Finish gives 0. The default
    // `cutAfter` is a count that is not reached, so no answer is cut.
    explicit InFlightPeer(size_t total, Served served = NewestRows(), size_t cutAfter = SIZE_MAX)
        : total_(total), served_(std::move(served)), cutAfter_(cutAfter) {
        auto l = tcp::Listener::Listen("127.0.0.1", 0);
        if (!l) return;
        listener_ = std::move(*l);
        thread_ = std::thread([this] { Run(); });
    }
    ~InFlightPeer() {
        // Ends an Accept still waiting for a client. A thread that is past it stops once it has
        // answered `total` requests or its client goes away, and the join waits for that. The
        // tests declare the peer before the connection, so the connection is destroyed first.
        static_cast<void>(listener_.Close());
        if (thread_.joinable()) thread_.join();
    }
    std::string Port() const { return std::to_string(listener_.Port()); }
    // Waits for the peer to end and gives the most requests it held unanswered at once.
    size_t Finish() {
        // Blocks until Run returns, so the client must have sent its requests or closed by then.
        // The join is also what makes `max_` readable here without a lock.
        if (thread_.joinable()) thread_.join();
        return max_;
    }

private:
    // Plays the login with fixed answers and then serves requests oldest first. Any failed read or
    // write ends it quietly; the test notices through the client's results or the count from
    // Finish.
    void Run() {
        // The deadline ends the thread when a client fails before it dials; otherwise Finish would
        // wait without end.
        auto c = listener_.Accept(tcp::After(std::chrono::seconds(10)));
        if (!c) return;
        std::vector<uint8_t> b;
        // Each call replaces what `b` held. The login below still reads the length from the
        // previous 5 bytes, which works because the argument is worked out before the call resizes
        // `b`, and because || runs the steps strictly from left to right.
        auto take = [&](size_t n) {
            b.resize(n);
            return c->ReadFull(b, tcp::After(std::chrono::seconds(5))).Ok();
        };
        auto send = [&](const std::string& hex) { return c->Write(Hex(hex), tcp::After(std::chrono::seconds(5))).has_value(); };
        // Hello; LoginGetKeys with the user name; LoginValidPass with 32 digits.
        if (!take(1) || !send("00 00000001 03") || !take(5) || !take((b[1] << 24 | b[2] << 16 | b[3] << 8 | b[4])) ||
            !send("00 00000003 61 00 62") || !take(5 + 32) || !send("00 00000005 00000001 6b"))
            return;
        const size_t size = served_.requestSize;
        std::vector<uint8_t> pending;
        size_t answered = 0;
        std::array<uint8_t, 256> piece;
        // The second condition keeps the loop going after the last counted answer while a closing
        // hello is still held. The client needs its answer to accept the run.
        while (answered < total_ || !pending.empty()) {
            // 80 ms without a byte counts as quiet. While bytes keep coming the loop only collects
            // them, so a request is answered after the client has written all it will send
            // unprompted.
            auto n = c->Read(piece, tcp::After(std::chrono::milliseconds(80)));
            if (n) {
                pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
                // The division drops the single byte of a closing hello: four newest-row requests
                // and a hello are 85 bytes, and 85 / 21 is 4.
                max_ = std::max(max_, pending.size() / size);
                continue;
            }
            // A timeout means quiet and leads on to an answer. Any other error means the client is
            // gone.
            if (!n.error().Is(tcp::Timeout())) return;
            // The hello that closes a run is answered in its place.
            if (!pending.empty() && pending[0] == 0xFE) {
                // Requests are removed whole, so the front of `pending` is the first byte of a
                // request and the test for the hello can't hit a byte inside a payload.
                pending.erase(pending.begin());
                if (!send("00 00000001 03")) return;
                continue;
            }
            // Part of a request has come; the rest must arrive before it can be answered.
            if (pending.size() < size) continue;
            if (answered == cutAfter_) {
                // A success code and three of the four length bytes. Returning then closes the
                // connection, so the client loses it in the middle of a length.
                static_cast<void>(send("00 000000"));
                return;
            }
            // Quiet: answer the oldest request.
            const std::vector<uint8_t> id(pending.begin() + 13, pending.begin() + 21);
            // The id is big-endian, so each step shifts the earlier bytes up by one: 00 .. 01 02
            // becomes 258.
            int64_t series = 0;
            for (uint8_t x : id) series = series << 8 | x;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            if (!send(served_.answer(ToHex(id), series))) return;
            // One answer for each quiet spell: the loop goes back to reading first, so a request
            // the client sends because of this answer is counted before the next one goes out.
            ++answered;
        }
    }

    // How many requests to answer before the thread ends. It has to match the number the client
    // sends, or Finish waits until the client closes.
    const size_t total_;
    const Served served_;
    const size_t cutAfter_;
    tcp::Listener listener_;
    std::thread thread_;
    size_t max_ = 0;  // read after the thread is joined
};

// Six different series are asked for in one batch, and the peer counts how many requests are
// waiting at once. Depth 4 splits them into runs of 4 and 2, so at most 4 wait. Depth 16 is more
// than there are asks, so all 6 do.
TEST(LastValues, PipelineDepthBoundsTheRequestsInFlight) {
    struct Case {
        size_t depth;
        size_t inFlight;
    } cases[] = {{1, 1}, {4, 4}, {16, 6}};
    for (const auto& c : cases) {
        InFlightPeer peer(6);
        ConnectionT conn;
        conn.Address = "127.0.0.1";
        conn.Port = peer.Port();
        // Has to outlast the peer's pauses. At depth 1 there are six answers and six hellos, each
        // after 80 ms of quiet, which is about a second for the whole batch.
        conn.TimeOut = std::chrono::seconds(5);
        conn.PipelineDepth = c.depth;
        ASSERT_TRUE(conn.Connect().Ok()) << c.depth;
        std::vector<ConnectionT::LastValueAsk> asks;
        for (int64_t s = 1; s <= 6; ++s) asks.push_back({7, s, 0});
        auto rows = conn.DataGetLastValues(ui::RequestContext{}, asks);
        // Before Close, so the peer ends because it has answered all six requests and not because
        // the client left.
        EXPECT_EQ(peer.Finish(), c.inFlight) << "depth " << c.depth;
        static_cast<void>(conn.Close());
        ASSERT_EQ(rows.size(), 6u);
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_TRUE(rows[i].has_value()) << "depth " << c.depth << ": " << rows[i].error().Message();
            EXPECT_EQ(rows[i]->T, static_cast<int64_t>(i + 1)) << "depth " << c.depth << ": an answer went to another series";
        }
    }
}

// The history reads of many series: each ask its own request, at most PipelineDepth of
// them on the stream at once; each answer goes to its own ask (series n has n rows, its
// own continuation point and flag); an error answer fails its ask alone, and an answer
// cut short fails every ask not yet answered and gives the stream up.
TEST(HistoryBatches, RequestsInFlightFollowTheDepthAndEachAnswerGoesToItsAsk) {
    constexpr int64_t kRefused = 3;  // the series the peer answers with an error
    // An error answer: the code 01, the length 4 + 7 = 11 and the text with its own length in
    // front.
    const std::string refusal = "01" + Len4(4 + 7) + TextHex("no data");
    // The time is the series id and the value ten times it, so both can be checked against the
    // ask. The lambda refers to locals of this test, which outlive the peers made in the loop.
    const Served atTime{29, [&](const std::string& series, int64_t s) {
                            return s == kRefused ? refusal : "00 00000014" + series + Int64Hex(s * 10) + "00000000";
                        }};
    const Served range{48, [&](const std::string&, int64_t s) {
                           if (s == kRefused) return refusal;
                           // Series 2, for example, gives the start point "s2", the flag 00 and
                           // rows at 2000 and 2001. Times, point, flag and row count all differ
                           // between neighbours, so swapped answers can't go unnoticed.
                           std::string body = TextHex("s" + std::to_string(s)) + TextHex("") + (s % 2 ? "01" : "00") +
                                              Int64Hex(s);
                           for (int64_t j = 0; j < s; ++j) body += Int64Hex(s * 1000 + j) + Int64Hex(j) + "00000000";
                           return Answer(body);
                       }};
    enum class Kind { AtTime, Range };
    constexpr size_t kWhole = SIZE_MAX;
    struct Case {
        Kind kind;
        size_t depth;
        size_t cutAfter;  // answers before the cut one; kWhole: none is cut
        size_t inFlight;
    } cases[] = {
        {Kind::AtTime, 1, kWhole, 1}, {Kind::AtTime, 4, kWhole, 4}, {Kind::AtTime, 16, kWhole, 6},
        {Kind::Range, 1, kWhole, 1},  {Kind::Range, 4, kWhole, 4},  {Kind::Range, 16, kWhole, 6},
        {Kind::AtTime, 4, 2, 4},      {Kind::Range, 4, 2, 4},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.kind == Kind::AtTime ? "at time" : "range") + ", depth " +
                                 std::to_string(c.depth) +
                                 (c.cutAfter == kWhole ? "" : ", cut after " + std::to_string(c.cutAfter));
        SCOPED_TRACE(name);
        InFlightPeer peer(6, c.kind == Kind::AtTime ? atTime : range, c.cutAfter);
        ConnectionT conn;
        conn.Address = "127.0.0.1";
        conn.Port = peer.Port();
        conn.TimeOut = std::chrono::seconds(5);
        conn.PipelineDepth = c.depth;
        ASSERT_TRUE(conn.Connect().Ok());
        // One result per ask; an empty error for a value.
        std::vector<Error> errs;
        if (c.kind == Kind::AtTime) {
            std::vector<ConnectionT::ValueAtTimeAsk> asks;
            // The asked time is 100 + s, while the peer answers with the time s. The read accepts
            // that, so T here tells the series and not the time asked for.
            for (int64_t s = 1; s <= 6; ++s) asks.push_back({7, s, 100 + s, 0});
            auto rows = conn.DataGetValuesAtTime(ui::RequestContext{}, asks);
            ASSERT_EQ(rows.size(), 6u);
            for (size_t i = 0; i < rows.size(); ++i) {
                errs.push_back(ErrOf(rows[i]));
                if (rows[i]) {
                    EXPECT_EQ(rows[i]->T, static_cast<int64_t>(i + 1)) << "ask " << i;
                    EXPECT_EQ(ValueHex(*rows[i]), ToHex(Hex(Int64Hex(static_cast<int64_t>(i + 1) * 10)))) << "ask " << i;
                }
            }
        } else {
            std::vector<ConnectionT::RangeAsk> asks;
            // The fields stand in the order of DataGetRangeDirection's arguments: base, series,
            // class, direction, limit, min, max, dpi. The largest time sent is 6005 and the
            // largest row count 6, so no answer breaks its limit or its bounds.
            for (int64_t s = 1; s <= 6; ++s) asks.push_back({7, s, 0, toMax, 50, 0, 9999, 0});
            auto got = conn.DataGetRangesDirection(ui::RequestContext{}, asks);
            ASSERT_EQ(got.size(), 6u);
            for (size_t i = 0; i < got.size(); ++i) {
                errs.push_back(ErrOf(got[i]));
                if (!got[i]) continue;
                const int64_t s = static_cast<int64_t>(i + 1);
                EXPECT_EQ(got[i]->StartCP, "s" + std::to_string(s)) << "ask " << i;
                EXPECT_EQ(got[i]->HasContinuation, s % 2 == 1) << "ask " << i;
                std::vector<int64_t> want;
                for (int64_t j = 0; j < s; ++j) want.push_back(s * 1000 + j);
                EXPECT_EQ(Times(got[i]->Recs), want) << "ask " << i;
            }
        }
        // Holds for the cut cases too: at depth 4 the first four requests are waiting before the
        // first answer goes out.
        EXPECT_EQ(peer.Finish(), c.inFlight);
        // No answer of the run that the cut broke is known to be its own: the whole run
        // fails, and so does every ask after it; the runs before it keep their answers.
        const size_t kept = c.cutAfter == kWhole ? kWhole : c.cutAfter / c.depth * c.depth;
        // `kept` rounds down to whole runs. A cut after 2 answers at depth 4 gives 2 / 4 * 4 = 0,
        // so even the two answers that arrived whole are dropped. Without a cut it is SIZE_MAX,
        // which no index reaches.
        for (size_t i = 0; i < errs.size(); ++i) {
            const int64_t s = static_cast<int64_t>(i + 1);
            if (i >= kept) {
                EXPECT_FALSE(errs[i].Ok()) << "ask " << i << " answered after the cut";
                // The failure of a stream must be told apart from a refusal by the server. That
                // includes series 3, whose refusal was not yet sent when the stream was cut.
                EXPECT_FALSE(errs[i].Is(ServerAnswered())) << "ask " << i;
            } else if (s == kRefused) {
                EXPECT_EQ(errs[i].Message(), "no data") << "ask " << i;
            } else {
                EXPECT_TRUE(errs[i].Ok()) << "ask " << i << ": " << errs[i].Message();
            }
        }
        // The refused series alone does not close the stream; the cut does.
        EXPECT_EQ(conn.IsClose(), c.cutAfter != kWhole);
        static_cast<void>(conn.Close());
    }
}

// A connection that was not connected must refuse every data command with a fixed error. The cache
// sent is empty, which does not make the send a success.
TEST_F(DataTest, ConnectionChecksComeFirst) {
    auto idle = NewConn();
    RowsCacheT rc;
    // Functions rather than results, because the same five calls run twice, once for each state of
    // the connection.
    struct Case {
        const char* name;
        std::function<Error()> run;
    } cases[] = {
        {"add rows", [&] { return idle->DataAddRows(kBase, rc); }},
        {"newest row", [&] { return ErrOf(idle->DataGetLastValue(ui::RequestContext{}, kBase, kTempId, 0)); }},
        {"row at a time", [&] { return ErrOf(idle->DataGetValueAtTime(ui::RequestContext{}, kBase, kTempId, 0, 0)); }},
        {"range", [&] { return ErrOf(idle->DataGetRangeDirection(ui::RequestContext{}, kBase, kTempId, 0, toMax, 1, 0, 1, 0)); }},
        {"delete", [&] { return ErrOf(idle->DataDeleteRows(ui::RequestContext{}, kBase, kTempId, 0, 1)); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run().Message(), "connection not found") << c.name;
    // While a reconnect re-opens bases every command fails at once.
    idle->Reconnect.State.store(1);
    // There is still no connection at this point, so getting "reconnecting" shows that the
    // reconnect state is looked at before the connection itself.
    for (const auto& c : cases) EXPECT_EQ(c.run().Message(), "reconnecting") << c.name;
    idle->Reconnect.State.store(0);
}

}  // namespace
}  // namespace velmora::korvid_connector
