// Many threads on one connection, as the read hooks, history reads and base workers of a
// server share it: every answer must reach the request it belongs to. Built under
// ThreadSanitizer too, so the rows are encoded here by hand rather than by the cache's
// value converter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/rows_cache.h"
#include "sim_fixture.h"

namespace velmora::korvid_connector {
namespace {

class DataRaceTest : public history_test::SimTest {};

void PutBE(std::vector<uint8_t>& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A class-0 row whose 8 value bytes are the integer `v`.
void AppendRow(RowsCacheT& rc, int64_t series, int64_t t, uint64_t v) {
    PutBE(rc.cache, static_cast<uint64_t>(series), 8);
    rc.cache.push_back(0);
    PutBE(rc.cache, static_cast<uint64_t>(t), 8);
    PutBE(rc.cache, v, 8);
    PutBE(rc.cache, static_cast<uint64_t>(t) & 0xffffffffu, 4);
    ++rc.count;
}

uint64_t ValueOf(const RowT& r) {
    uint64_t v = 0;
    for (uint8_t b : r.Value) v = (v << 8) | b;
    return v;
}

TEST_F(DataRaceTest, SharedConnectionKeepsAnswersWithTheirRequests) {
    constexpr int64_t kBase = 201;
    constexpr int64_t kTemp = 1;
    constexpr int64_t kOther = 202;  // the simulator's base "beta"
    constexpr int64_t kFlow = 3;     // its class-0 series
    constexpr int kReaders = 4;
    constexpr int kRounds = 40;
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->OpenBase(kBase, "alpha").Ok());
    ASSERT_TRUE(conn->OpenBase(kOther, "beta").Ok());
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    ASSERT_TRUE(conn->DataDeleteRows(ui::RequestContext{}, kBase, kTemp, lo, hi).has_value());
    ASSERT_TRUE(conn->DataDeleteRows(ui::RequestContext{}, kOther, kFlow, lo, hi).has_value());
    RowsCacheT rc;
    for (int64_t t = 1; t <= kReaders; ++t) AppendRow(rc, kTemp, t, 1000 + static_cast<uint64_t>(t));
    ASSERT_TRUE(conn->DataAddRows(kBase, rc).Ok());

    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int64_t t = 1; t <= kReaders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = conn->DataGetValueAtTime(ui::RequestContext{}, kBase, kTemp, t, 0);
                if (!r || r->T != t || ValueOf(*r) != 1000 + static_cast<uint64_t>(t)) ++wrong;
            }
        });
    }
    // Rows written to another base while the readers run; their ranges must stay whole.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            RowsCacheT more;
            AppendRow(more, kFlow, 100 + i, static_cast<uint64_t>(i));
            if (!conn->DataAddRows(kOther, more).Ok()) ++wrong;
            auto r = conn->DataGetRangeDirection(ui::RequestContext{}, kBase, kTemp, 0, toMax, 0, 1, kReaders, 0);
            if (!r || r->Recs.size() != static_cast<size_t>(kReaders)) ++wrong;
        }
    });
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
    auto written = conn->DataDeleteRows(ui::RequestContext{}, kOther, kFlow, lo, hi);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(*written, kRounds);
    EXPECT_TRUE(conn->Close().Ok());
}

}  // namespace
}  // namespace velmora::korvid_connector
