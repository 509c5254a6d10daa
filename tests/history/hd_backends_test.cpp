// The no-history and in-memory back ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "hd_helpers.h"
#include "history/hd/history_database_default.h"
#include "history/hd/history_database_memory.h"
#include "history/hd/raw_pages.h"

namespace velmora::history_test {
namespace {

namespace sc = status_code;

// A null application and default-built requests are enough, since every call is expected to be
// refused.
TEST(HistoryDatabaseDefault, EveryOperationIsUnsupported) {
    history_database_default::HistoryDatabase db;
    std::shared_ptr<ui::Application> none;
    EXPECT_FALSE(db.Init({}, none));
    EXPECT_FALSE(db.Open({}));
    const auto u = sc::BadHistoryOperationUnsupported;
    ExpectOneResultPerNode(db, none, {"ns=1;s=a", "ns=1;s=b", "ns=1;s=c"}, {u, u, u}, Range(At(0), At(10)));
    auto read = db.ReadRawModified({}, none, ReadOf({"ns=1;s=a"}), {});
    // A refused read carries its status alone: neither a continuation point to resume from nor a
    // body to decode.
    EXPECT_FALSE(read.Results->at(0).ContinuationPoint.has_value());
    EXPECT_FALSE(read.Results->at(0).HistoryData.Body.has_value());

    auto up = db.UpdateData({}, none, {}, Update("ns=1;s=a", {Value(ua::Variant::Scalar(int64_t{1}), At(1))}));
    EXPECT_EQ(up.StatusCode, u);
    // Updates and deletes are refused as a whole through the top-level status, and the per-value
    // results are absent rather than an empty list.
    EXPECT_FALSE(up.OperationResults.has_value());
    auto del = db.DeleteRawModified({}, none, {}, {});
    EXPECT_EQ(del.StatusCode, u);
    EXPECT_FALSE(del.OperationResults.has_value());
    EXPECT_FALSE(db.Close());
}

// The framework builds a new fixture for each test, so every test starts with an empty store and
// may reuse node names. app_ stays null unless a test passes an application of its own.
class Memory : public ::testing::Test {
protected:
    history_database_memory::HistoryDatabase db_;
    std::shared_ptr<ui::Application> app_;

    tns::HistoryUpdateResult Store(const std::string& node, std::vector<ua::DataValue> values,
                                   perform_update_type::PerformUpdateType mode = perform_update_type::PerformUpdateType::Insert) {
        tns::UpdateDataDetails d = Update(node, std::move(values));
        // Set after Update has built the details, so the mode passed to Store is the one that
        // counts.
        d.PerformInsertReplace = mode;
        return db_.UpdateData({}, app_, {}, d);
    }
    // Reads one node and returns its values as integers in the order they came. The default want
    // is the zero status, which is Good, and a count of 0 asks for no limit. A continuation point
    // is not followed, so only the first page is returned.
    std::vector<int64_t> Read(const std::string& node, opc::DateTime from, opc::DateTime to, sc::StatusCode want = {},
                              uint32_t count = 0) {
        tns::ReadRawModifiedDetails d = Range(from, to);
        d.NumValuesPerNode = count;
        auto resp = db_.ReadRawModified({}, app_, ReadOf({node}), d);
        EXPECT_EQ(resp.Results->size(), 1u);
        EXPECT_EQ(resp.Results->at(0).StatusCode, want);
        std::vector<int64_t> got;
        // With any other expected status the body is not decoded and the result is empty, so
        // callers expecting a failure compare against an empty list or ignore it.
        if (want == sc::Good)
            for (const auto& v : ValuesOf(resp.Results->at(0))) got.push_back(IntOf(v));
        return got;
    }
};

TEST_F(Memory, ReadsTakeTheStartTimeNotTheEndAndUpdatesReplace) {
    auto r = Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{10}), At(1)),
                                Value(ua::Variant::Scalar(int64_t{20}), At(2))});
    EXPECT_EQ(r.StatusCode, sc::Good);
    ASSERT_TRUE(r.OperationResults);
    EXPECT_EQ(*r.OperationResults, (std::vector<sc::StatusCode>{sc::Good, sc::Good}));

    // Equal start and end read the value at exactly that time, although an end time is otherwise
    // left out, as the next two reads show in both directions.
    EXPECT_EQ(Read("ns=1;s=x", At(1), At(1)), std::vector<int64_t>{10});
    EXPECT_EQ(Read("ns=1;s=x", At(1), At(2)), std::vector<int64_t>{10});
    EXPECT_EQ(Read("ns=1;s=x", At(2), At(1)), std::vector<int64_t>{20});
    EXPECT_EQ(Read("ns=1;s=x", At(1), At(2, 1)), (std::vector<int64_t>{10, 20}));
    // The range lies strictly between the two values. A known node with nothing in the range
    // answers Good with no values, unlike the unknown node at the end of this test.
    EXPECT_EQ(Read("ns=1;s=x", At(1, 1), At(2, -1)), std::vector<int64_t>{});
    // A time outside the nanosecond range reaches to its end rather than wrapping; the
    // unset end leaves a read bounded by its count alone, so it needs one.
    EXPECT_EQ(Read("ns=1;s=x", opc::DateTime{}, opc::ZeroDate, sc::Bad), std::vector<int64_t>{});
    EXPECT_EQ(Read("ns=1;s=x", opc::DateTime{}, opc::ZeroDate, sc::Good, 5), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(Read("ns=1;s=x", opc::DateTime{}, opc::DateTime::Date(9999, 1, 1)), (std::vector<int64_t>{10, 20}));

    // The new value takes the place of the 10 stored at the same time, so the next read still
    // finds two values and not three.
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{11}), At(1))}, perform_update_type::PerformUpdateType::Replace);
    EXPECT_EQ(Read("ns=1;s=x", At(0), At(5)), (std::vector<int64_t>{11, 20}));

    Read("ns=1;s=never", At(0), At(5), sc::BadHistoryOperationInvalid);
}

TEST_F(Memory, ValuesComeBackInAscendingSourceTimeWhateverTheirStoreOrder) {
    // Neither batch is in time order, and the second one falls before and between the values of
    // the first, so appending alone could not give the expected order.
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{30}), At(3)), Value(ua::Variant::Scalar(int64_t{10}), At(1))});
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{20}), At(2)), Value(ua::Variant::Scalar(int64_t{0}), At(-1))});
    EXPECT_EQ(Read("ns=1;s=x", At(-5), At(5)), (std::vector<int64_t>{0, 10, 20, 30}));
    // Only an end (the start the unset 1601 date) reads back from it, newest first.
    EXPECT_EQ(Read("ns=1;s=x", opc::ZeroDate, At(2), sc::Good, 10), (std::vector<int64_t>{20, 10, 0}));
    // The largest tick count as an end must not wrap to a time before the start, since that would
    // turn the read around and lose the 30.
    EXPECT_EQ(Read("ns=1;s=x", At(2), opc::DateTime::FromTicks(std::numeric_limits<int64_t>::max())),
              (std::vector<int64_t>{20, 30}));
}

TEST_F(Memory, AValueWithoutSourceTimeIsKeptUnderTheTimeOfTheUpdate) {
    // A source time can be missing in two ways: the mask does not announce it, or it is announced
    // but holds the zero date. Both have to be treated alike.
    struct Case {
        const char* name;
        uint8_t mask;
        opc::DateTime source;
    } cases[] = {
        {"no source bit", data_value_encoding_mask::Value, opc::ZeroDate},
        {"the zero date", data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp, opc::ZeroDate},
    };
    for (const auto& c : cases) {
        const std::string node = std::string("ns=1;s=") + c.name;
        ua::DataValue v = Value(ua::Variant::Scalar(int64_t{7}), c.source);
        v.EncodingMask = c.mask;
        // The clock is taken on both sides of the update, so the time the store assigns has to lie
        // between the two readings.
        const opc::DateTime before = opc::DateTime::NowUTC();
        // The value without a time goes first in the batch but has to come back second, which
        // shows that it is sorted by its assigned time.
        Store(node, {v, Value(ua::Variant::Scalar(int64_t{1}), At(-100'000'000))});
        const opc::DateTime after = opc::DateTime::NowUTC();
        // It sits among the values of today, after the one stamped years ago.
        auto resp = db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(-200'000'000), after));
        auto values = ValuesOf(resp.Results->at(0));
        ASSERT_EQ(values.size(), 2u) << c.name;
        EXPECT_EQ(IntOf(values[0]), 1) << c.name;
        EXPECT_EQ(IntOf(values[1]), 7) << c.name;
        // The bit has to be set on the way out even where the stored mask lacked it, or a client
        // could not see the assigned time.
        EXPECT_TRUE(values[1].EncodingMask.Has(data_value_encoding_mask::SourceTimestamp)) << c.name;
        EXPECT_FALSE(values[1].SourceTimestamp.Before(before)) << c.name;
        EXPECT_FALSE(values[1].SourceTimestamp.After(after)) << c.name;
        EXPECT_EQ(Read(node, before, after), std::vector<int64_t>{7}) << c.name;
    }
}

// A few thousand rows read in pages of 7, 1 and all, both ways and one-sided, come whole
// and in order, each page within its limit.
TEST_F(Memory, PagesJoinToTheWholeReadInEitherDirection) {
    std::vector<ua::DataValue> rows;
    // Each value equals its own second, so a repeated, missing or misplaced row is visible from
    // the values alone.
    for (int64_t i = 0; i < 3000; ++i) rows.push_back(Value(ua::Variant::Scalar(i), At(i)));
    // Stored out of time order: the map orders them.
    std::reverse(rows.begin(), rows.end());
    Store("ns=1;s=paged", std::move(rows));
    ExpectPaging(db_, app_, "ns=1;s=paged", 3000);
    ExpectForeignResumeBytesRefused(db_, app_, "ns=1;s=paged");
}

TEST_F(Memory, PagesStopAtTheServersCap) {
    std::vector<ua::DataValue> rows;
    for (int64_t i = 0; i < 100; ++i) rows.push_back(Value(ua::Variant::Scalar(i), At(i)));
    Store("ns=1;s=capped", std::move(rows));
    // The cap travels with the application, so this test passes its own instead of the null app_.
    // With 7 rows a page, 100 rows need at least 15 pages, as 14 * 7 is only 98.
    ExpectPagesStopAtTheCap(db_, WithCap(application::New(), 7), "ns=1;s=capped", 100);
}

TEST(HistoryCapabilities, TheMemoryAndTheNoHistoryBackEndsDoWhatTheySay) {
    history_database_memory::HistoryDatabase memory;
    EXPECT_TRUE(memory.Capabilities().AccessData);
    // The helper is shared by the back ends, so each one hands in its own way of storing a value
    // at a given second.
    ExpectCapabilitiesAsDone(memory, nullptr, "ns=1;s=x", [&](int64_t sec, int64_t v) {
        memory.UpdateData({}, nullptr, {}, Update("ns=1;s=x", {Value(ua::Variant::Scalar(v), At(sec))}));
    });
    history_database_default::HistoryDatabase none;
    EXPECT_EQ(none.Capabilities(), ui::HistoryCapabilities{});
    // The writer does nothing here because this back end refuses updates.
    ExpectCapabilitiesAsDone(none, nullptr, "ns=1;s=x", [](int64_t, int64_t) {});
}

TEST_F(Memory, RowsWrittenWhileAReadPagesAreNeitherRepeatedNorSkipped) {
    const std::string nodes[2] = {"ns=1;s=meanwhile.up", "ns=1;s=meanwhile.down"};
    ExpectWritesMeanwhileNeitherRepeatedNorSkipped(db_, app_, nodes, [&](const std::string& n, opc::DateTime t, int64_t v) {
        // Update mode writes whether or not the time already holds a value, so the helper is free
        // to choose its times.
        Store(n, {Value(ua::Variant::Scalar(v), t)}, perform_update_type::PerformUpdateType::Update);
    });
}

// The page arithmetic over a store that holds many rows at one time, as a table without
// a key on the time would: runs of equal times are cut anywhere by a limit of 7 and the
// pages still join to every row once, both ways.
TEST(RawPages, RunsOfEqualTimesAreNeitherRepeatedNorSkipped) {
    // Row k at time k / 10 (ten rows share each time), 0 <= k < 3000; rows at one time
    // keep their order of writing.
    std::vector<int64_t> times;
    // Integer division gives rows 0 to 9 time 0, rows 10 to 19 time 1, and so on up to time 299.
    for (int64_t k = 0; k < 3000; ++k) times.push_back(k / 10);
    // The limits fall below, on and above the run length of 10: 7 and 3 cut runs at shifting
    // places, 10 ends each page with a run, and 25 spans several runs and still cuts one.
    struct Case {
        const char* name;
        int64_t start, end;
        uint32_t limit;
    } cases[] = {
        {"forward by 7", 0, 299, 7},     {"reverse by 7", 299, 0, 7},    {"forward by 10", 0, 299, 10},
        {"reverse by 3", 299, 0, 3},     {"forward by 25", 10, 20, 25},  {"reverse by 1", 20, 10, 1},
    };
    for (const auto& c : cases) {
        tns::ReadRawModifiedDetails d;
        // Start and end are nanoseconds, so neighbouring runs lie one nanosecond apart and a bound
        // that is off by one unit shows up as ten wrong rows.
        d.StartTime = opc::DateTime::FromUnix(0, c.start);
        d.EndTime = opc::DateTime::FromUnix(0, c.end);
        d.NumValuesPerNode = c.limit;
        // The start time is in the range and the end time is not, either way.
        auto inRange = [&c](int64_t t) { return c.start < c.end ? t >= c.start && t < c.end : t <= c.start && t > c.end; };
        std::vector<int64_t> want;
        for (int64_t k = 0; k < 3000; ++k)
            if (inRange(times[k])) want.push_back(k);
        // A reverse read also turns the rows within one time around: from 299 down to 0 it gives
        // 2999, 2998 and so on to 10, with the rows at the excluded time 0 left out.
        if (c.end < c.start) std::reverse(want.begin(), want.end());
        std::vector<int64_t> got;
        // Empty on the first pass, which asks for the first page; afterwards it carries the
        // position from one page to the next.
        opc::ByteString resume;
        // The bound only ends a run whose resume bytes never become empty. The longest case, 2990
        // rows by 3, needs about a thousand pages.
        for (int pages = 0; pages < 5000; ++pages) {
            auto page = hd::PlanRawPage(d, resume);
            ASSERT_TRUE(page.has_value()) << c.name;
            // The rows a store would read for the page, from its start on, in its order.
            std::vector<int64_t> rows;
            const uint64_t n = hd::RowsToRead(*page);
            if (!page->Reverse) {
                // A resumed page starts at the time Last and includes it, because a run may have
                // been cut there. Rows of that time that were already given are therefore read
                // again and have to be dropped by the cut.
                for (int64_t k = 0; k < 3000 && rows.size() < n; ++k)
                    if (times[k] >= (page->Resumed ? page->Last : page->Lower) && times[k] <= page->Upper)
                        rows.push_back(k);
            } else {
                // The mirror image: it walks down from the newest row, and a resumed page starts
                // from Last downwards, again including that time.
                for (int64_t k = 2999; k >= 0 && rows.size() < n; --k)
                    if (times[k] <= (page->Resumed ? page->Last : page->Upper) && times[k] >= page->Lower)
                        rows.push_back(k);
            }
            std::vector<int64_t> rowTimes;
            for (int64_t k : rows) rowTimes.push_back(times[k]);
            // CutPage sees only the times and answers in positions. Going forward by 7, the first
            // page gives rows 0 to 6, all at time 0. The second page reads from time 0 again, so
            // it has to skip those 7 before it keeps row 7.
            hd::PageCut cut = hd::CutPage(*page, rowTimes);
            ASSERT_LE(cut.Kept, c.limit) << c.name;
            got.insert(got.end(), rows.begin() + cut.Skip, rows.begin() + cut.Skip + cut.Kept);
            // Empty resume bytes mark the last page. Its rows are added before the loop ends, so
            // they are not lost.
            if (cut.Resume.empty()) break;
            resume = cut.Resume;
        }
        EXPECT_EQ(got, want) << c.name;
    }
}

// A data value's bytes on the wire.
std::string WireBytes(const ua::DataValue& v) {
    // The buffer is sized up front because the encoder writes into the space it is given.
    // Comparing encoded bytes checks value, status, times and picoseconds at once, as far as the
    // mask announces them.
    std::vector<uint8_t> b(v.SizeDefaultBinary());
    EXPECT_TRUE(v.MarshalDefaultBinary(b, 0).has_value());
    return std::string(b.begin(), b.end());
}

// Whatever a stored value holds reaches the client as it was stored, byte for byte: the
// scalars kept in rows and the values kept whole beside them alike, also when one
// replaces the other at a time.
TEST_F(Memory, EveryValueComesBackAsStored) {
    namespace m = data_value_encoding_mask;
    // The source bit is always added: without it the store would put the value under the time of
    // the update, and it could not come back unchanged.
    auto dv = [](ua::Variant v, uint8_t mask, opc::DateTime source = At(1)) {
        ua::DataValue d = Value(std::move(v), source);
        d.EncodingMask = mask | m::SourceTimestamp;
        return d;
    };
    // Sets every optional field along with its mask bit, so that a field dropped by the store
    // changes the encoded bytes.
    auto all = [&](ua::Variant v) {
        ua::DataValue d = dv(std::move(v), m::Value | m::Status | m::SourcePicoseconds | m::ServerTimestamp |
                                               m::ServerPicoseconds);
        d.Status = 0x80AB0000;
        d.SourcePicoseconds = 42;
        d.ServerTimestamp = At(7, 123);
        d.ServerPicoseconds = 9999;
        return d;
    };
    ua::DataValue noValue = dv(ua::Variant::Scalar(1.0), m::Status);
    // The mask already leaves out the value bit; the value itself is removed too, so the two
    // agree.
    noValue.Value.reset();
    // The zone changes how the time is expressed but not the instant, so the value still sorts at
    // second 1.
    ua::DataValue zoned = dv(ua::Variant::Scalar(int32_t{5}), m::Value, At(1).In(3600));
    ua::DataValue serverZoned = all(ua::Variant::Scalar(int32_t{5}));
    serverZoned.ServerTimestamp = At(7).In(-7200);
    ua::DataValue farServer = all(ua::Variant::Scalar(int32_t{5}));
    // This year lies beyond what a signed 64-bit count of nanoseconds since 1970 can hold, so the
    // time would be lost if it were kept only in that form.
    farServer.ServerTimestamp = opc::DateTime::Date(2500, 1, 1);
    ua::DataValue defaultServer = all(ua::Variant::Scalar(int32_t{5}));
    defaultServer.ServerTimestamp = opc::DateTime{};
    const struct Case {
        const char* name;
        ua::DataValue value;
    } cases[] = {
        {"Boolean", all(ua::Variant::Scalar(true))},
        {"SByte", all(ua::Variant::Scalar(int8_t{-5}))},
        {"Byte", all(ua::Variant::Scalar(uint8_t{250}))},
        {"Int16", all(ua::Variant::Scalar(int16_t{-30000}))},
        {"UInt16", all(ua::Variant::Scalar(uint16_t{60000}))},
        {"Int32", all(ua::Variant::Scalar(int32_t{-2000000000}))},
        {"UInt32", all(ua::Variant::Scalar(uint32_t{4000000000}))},
        {"Int64", all(ua::Variant::Scalar(int64_t{-9000000000000000000}))},
        {"UInt64", all(ua::Variant::Scalar(uint64_t{18000000000000000000u}))},
        {"Float", all(ua::Variant::Scalar(-1.5f))},
        {"Double", all(ua::Variant::Scalar(3.25e300))},
        {"StatusCode", all(ua::Variant::Scalar(status_code::StatusCode(0x80340000)))},
        {"value and source only", dv(ua::Variant::Scalar(2.5), m::Value)},
        {"no value", noValue},
        {"String", all(ua::Variant::Scalar(opc::String("a text")))},
        {"DateTime", all(ua::Variant::Scalar(At(3)))},
        {"an array", all(ua::Variant::Array(std::vector<double>{1, 2, 3}))},
        {"a source time in another zone", zoned},
        {"a server time in another zone", serverZoned},
        {"a server time past 2262", farServer},
        {"the default server time", defaultServer},
    };
    for (const auto& c : cases) {
        const std::string node = std::string("ns=1;s=") + c.name;
        // Around the value, rows that are kept in rows, so that it sits among them.
        Store(node, {Value(ua::Variant::Scalar(int64_t{0}), At(0)), c.value, Value(ua::Variant::Scalar(int64_t{2}), At(2))});
        auto values = ValuesOf(db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(0), At(3))).Results->at(0));
        ASSERT_EQ(values.size(), 3u) << c.name;
        EXPECT_EQ(WireBytes(values[1]), WireBytes(c.value)) << c.name << ": " << values[1].String() << " for "
                                                           << c.value.String();
        EXPECT_EQ(IntOf(values[2]), 2) << c.name;
        // Replaced by a plain number and back: the time holds one value, the last stored.
        Store(node, {Value(ua::Variant::Scalar(int64_t{1}), At(1))}, perform_update_type::PerformUpdateType::Update);
        values = ValuesOf(db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(0), At(3))).Results->at(0));
        // Still three: if the earlier value stayed behind where it was kept, the same time would
        // come back twice.
        ASSERT_EQ(values.size(), 3u) << c.name;
        EXPECT_EQ(IntOf(values[1]), 1) << c.name;
        Store(node, {c.value}, perform_update_type::PerformUpdateType::Update);
        values = ValuesOf(db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(0), At(3))).Results->at(0));
        ASSERT_EQ(values.size(), 3u) << c.name;
        EXPECT_EQ(WireBytes(values[1]), WireBytes(c.value)) << c.name;
    }
}

// Values written out of time order, in many blocks' worth, are read back in order, once
// each, both ways and from any point: the store splits its blocks as they fill.
TEST_F(Memory, ManyValuesInAnyOrderReadBackInTimeOrder) {
    constexpr int64_t kRows = 20000;
    std::vector<int64_t> order(kRows);
    // 7919 shares no factor with 20000, so the products modulo 20000 hit each number once: 0,
    // 7919, 15838, 3757 and so on.
    for (int64_t i = 0; i < kRows; ++i) order[i] = (i * 7919) % kRows;  // each once, scattered
    std::vector<ua::DataValue> batch;
    for (int64_t i : order) {
        batch.push_back(Value(ua::Variant::Scalar(i), At(i)));
        // The exchange hands over the full batch and leaves an empty one. As 20000 is a multiple
        // of 1000, nothing is left over when the loop ends.
        if (batch.size() == 1000) Store("ns=1;s=many", std::exchange(batch, {}));
    }
    // The middle rewritten: replacing keeps one value per time.
    for (int64_t i = 9000; i < 11000; ++i) batch.push_back(Value(ua::Variant::Scalar(i), At(i)));
    // The 2000 rewritten rows keep their values, so a second copy of any of them would show as a
    // repeat in the full read below.
    Store("ns=1;s=many", std::move(batch), perform_update_type::PerformUpdateType::Update);
    EXPECT_EQ(Read("ns=1;s=many", At(0), At(kRows)), Span(0, kRows - 1));
    // No row sits at the start time, so the read begins with the next older one, 19999. It stops
    // at 1 because the end time 0 is excluded.
    EXPECT_EQ(Read("ns=1;s=many", At(kRows), At(0)), Span(kRows - 1, 1));
    EXPECT_EQ(Read("ns=1;s=many", At(4095), At(12289)), Span(4095, 12288));
    EXPECT_EQ(Read("ns=1;s=many", At(12289), At(4095)), Span(12289, 4096));
    // Only three rows remain from this start, so the read ends before its count of 10 is used up.
    EXPECT_EQ(Read("ns=1;s=many", At(kRows - 3), opc::ZeroDate, sc::Good, 10), Span(kRows - 3, kRows - 1));
    // With only an end given, the read starts there and goes back, so the row at second 2 is
    // included.
    EXPECT_EQ(Read("ns=1;s=many", opc::ZeroDate, At(2), sc::Good, 10), Span(2, 0));
}

TEST_F(Memory, EveryReadKindAnswersEachNodeInOrder) {
    Store("ns=1;s=b", {Value(ua::Variant::Scalar(int64_t{1}), At(1))});
    // Only the middle node has data. The failures on either side must not disturb its result or
    // shift it to another position.
    ExpectOneResultPerNode(db_, app_, {"ns=1;s=a", "ns=1;s=b", "ns=1;s=c"},
                           {sc::BadHistoryOperationInvalid, sc::Good, sc::BadHistoryOperationInvalid},
                           Range(At(0), At(10)));
}

TEST_F(Memory, DeletesRemoveWhatAReadOfTheirRangeReturns) {
    // Update mode lets the helper write a second again, whether or not a delete has emptied it.
    ExpectDeletesAsReads(db_, app_, "ns=1;s=del", [&](int64_t sec, int64_t v) {
        Store("ns=1;s=del", {Value(ua::Variant::Scalar(v), At(sec))}, perform_update_type::PerformUpdateType::Update);
    });
}

TEST_F(Memory, ReadsWithBoundsGiveTheValuesAtOrBeyondEachEnd) {
    ExpectBounds(db_, app_, "ns=1;s=bounds", [&](int64_t sec, int64_t v) {
        Store("ns=1;s=bounds", {Value(ua::Variant::Scalar(v), At(sec))});
    });
}

TEST_F(Memory, EachUpdateModeDoesWhatItAsks) {
    // No writer is passed here, since the modes themselves are under test; the node starts without
    // any values.
    ExpectUpdateModes(db_, app_, "ns=1;s=modes");
}

}  // namespace
}  // namespace velmora::history_test
