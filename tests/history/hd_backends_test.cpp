// The no-history and in-memory back ends.
#include <gtest/gtest.h>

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
