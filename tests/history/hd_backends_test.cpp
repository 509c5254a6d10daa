// The no-history and in-memory back ends.
#include <gtest/gtest.h>

#include <limits>

#include "hd_helpers.h"
#include "history/hd/history_database_default.h"
#include "history/hd/history_database_memory.h"

namespace velmora::history_test {
namespace {

namespace sc = status_code;

TEST(HistoryDatabaseDefault, EveryOperationIsUnsupported) {
    history_database_default::HistoryDatabase db;
    std::shared_ptr<ui::Application> none;
    EXPECT_FALSE(db.Init({}, none));
    EXPECT_FALSE(db.Open({}));
    const auto u = sc::BadHistoryOperationUnsupported;
    ExpectOneResultPerNode(db, none, {"ns=1;s=a", "ns=1;s=b", "ns=1;s=c"}, {u, u, u}, Range(At(0), At(10)));
    auto read = db.ReadRawModified({}, none, ReadOf({"ns=1;s=a"}), {});
    EXPECT_FALSE(read.Results->at(0).ContinuationPoint.has_value());
    EXPECT_FALSE(read.Results->at(0).HistoryData.Body.has_value());

    auto up = db.UpdateData({}, none, {}, Update("ns=1;s=a", {Value(ua::Variant::Scalar(int64_t{1}), At(1))}));
    EXPECT_EQ(up.StatusCode, u);
    EXPECT_FALSE(up.OperationResults.has_value());
    auto del = db.DeleteRawModified({}, none, {}, {});
    EXPECT_EQ(del.StatusCode, u);
    EXPECT_FALSE(del.OperationResults.has_value());
    EXPECT_FALSE(db.Close());
}

class Memory : public ::testing::Test {
protected:
    history_database_memory::HistoryDatabase db_;
    std::shared_ptr<ui::Application> app_;

    tns::HistoryUpdateResult Store(const std::string& node, std::vector<ua::DataValue> values) {
        return db_.UpdateData({}, app_, {}, Update(node, std::move(values)));
    }
    std::vector<int64_t> Read(const std::string& node, opc::DateTime from, opc::DateTime to, sc::StatusCode want = {}) {
        auto resp = db_.ReadRawModified({}, app_, ReadOf({node}), Range(from, to));
        EXPECT_EQ(resp.Results->size(), 1u);
        EXPECT_EQ(resp.Results->at(0).StatusCode, want);
        std::vector<int64_t> got;
        if (want == sc::Good)
            for (const auto& v : ValuesOf(resp.Results->at(0))) got.push_back(IntOf(v));
        return got;
    }
};

TEST_F(Memory, ReadsIncludeBothBoundsAndUpdatesReplace) {
    auto r = Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{10}), At(1)),
                                Value(ua::Variant::Scalar(int64_t{20}), At(2))});
    EXPECT_EQ(r.StatusCode, sc::Good);
    ASSERT_TRUE(r.OperationResults);
    EXPECT_EQ(*r.OperationResults, (std::vector<sc::StatusCode>{sc::Good, sc::Good}));

    EXPECT_EQ(Read("ns=1;s=x", At(1), At(1)), std::vector<int64_t>{10});
    EXPECT_EQ(Read("ns=1;s=x", At(1), At(2)), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(Read("ns=1;s=x", At(1, 1), At(2, -1)), std::vector<int64_t>{});
    // An unset start or end time reaches to the end of the range rather than wrapping.
    EXPECT_EQ(Read("ns=1;s=x", opc::DateTime{}, opc::ZeroDate), std::vector<int64_t>{});
    EXPECT_EQ(Read("ns=1;s=x", opc::DateTime{}, opc::DateTime::Date(9999, 1, 1)), (std::vector<int64_t>{10, 20}));

    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{11}), At(1))});
    EXPECT_EQ(Read("ns=1;s=x", At(0), At(5)), (std::vector<int64_t>{11, 20}));

    Read("ns=1;s=never", At(0), At(5), sc::BadHistoryOperationInvalid);
}

TEST_F(Memory, ValuesComeBackInAscendingSourceTimeWhateverTheirStoreOrder) {
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{30}), At(3)), Value(ua::Variant::Scalar(int64_t{10}), At(1))});
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{20}), At(2)), Value(ua::Variant::Scalar(int64_t{0}), At(-1))});
    EXPECT_EQ(Read("ns=1;s=x", At(-5), At(5)), (std::vector<int64_t>{0, 10, 20, 30}));
    // The unset 1601 date as the start bound reads from the beginning, not from a wrapped
    // instant past the end.
    EXPECT_EQ(Read("ns=1;s=x", opc::ZeroDate, At(2)), (std::vector<int64_t>{0, 10, 20}));
    EXPECT_EQ(Read("ns=1;s=x", At(2), opc::DateTime::FromTicks(std::numeric_limits<int64_t>::max())),
              (std::vector<int64_t>{20, 30}));
}

TEST_F(Memory, AValueWithoutSourceTimeIsKeptUnderTheTimeOfTheUpdate) {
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
        const opc::DateTime before = opc::DateTime::NowUTC();
        Store(node, {v, Value(ua::Variant::Scalar(int64_t{1}), At(-100'000'000))});
        const opc::DateTime after = opc::DateTime::NowUTC();
        // It sits among the values of today, after the one stamped years ago, and a read
        // up to the unset end time finds it.
        auto resp = db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(-200'000'000), opc::ZeroDate));
        EXPECT_EQ(ValuesOf(resp.Results->at(0)).size(), 0u) << c.name;  // end 1601 is before every value
        resp = db_.ReadRawModified({}, app_, ReadOf({node}), Range(At(-200'000'000), after));
        auto values = ValuesOf(resp.Results->at(0));
        ASSERT_EQ(values.size(), 2u) << c.name;
        EXPECT_EQ(IntOf(values[0]), 1) << c.name;
        EXPECT_EQ(IntOf(values[1]), 7) << c.name;
        EXPECT_TRUE(values[1].EncodingMask.Has(data_value_encoding_mask::SourceTimestamp)) << c.name;
        EXPECT_FALSE(values[1].SourceTimestamp.Before(before)) << c.name;
        EXPECT_FALSE(values[1].SourceTimestamp.After(after)) << c.name;
        EXPECT_EQ(Read(node, before, after), std::vector<int64_t>{7}) << c.name;
    }
}

TEST_F(Memory, EveryReadKindAnswersEachNodeInOrder) {
    Store("ns=1;s=b", {Value(ua::Variant::Scalar(int64_t{1}), At(1))});
    ExpectOneResultPerNode(db_, app_, {"ns=1;s=a", "ns=1;s=b", "ns=1;s=c"},
                           {sc::BadHistoryOperationInvalid, sc::Good, sc::BadHistoryOperationInvalid},
                           Range(At(0), At(10)));
}

TEST_F(Memory, DeleteIsRefusedRatherThanReportedDone) {
    Store("ns=1;s=x", {Value(ua::Variant::Scalar(int64_t{10}), At(1))});
    tns::DeleteRawModifiedDetails d;
    d.NodeId = ua::NodeId("ns=1;s=x");
    d.StartTime = At(0);
    d.EndTime = At(5);
    auto r = db_.DeleteRawModified({}, app_, {}, d);
    EXPECT_EQ(r.StatusCode, sc::BadHistoryOperationUnsupported);
    EXPECT_EQ(Read("ns=1;s=x", At(0), At(5)), std::vector<int64_t>{10});
}

}  // namespace
}  // namespace velmora::history_test
