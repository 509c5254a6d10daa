// Lines summed per key: a flood writes one line a window per key, each saying how many it
// stands for, and the end of a burst is summed up by the next line of any key.
#include "platform/burst_log.h"

#include <gtest/gtest.h>

#include <memory>

#include "line_recorder.h"

namespace velmora::burst_log {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    Clock::time_point now = Clock::time_point() + 100h;
    std::shared_ptr<testing::LineRecorder> out = std::make_shared<testing::LineRecorder>();
    BurstLog log{out, 1s, [this] { return now; }};
};

TEST(BurstLog, AFloodOfOneKeyWritesOneLineASecondWithItsCount) {
    Fixture f;
    // 10,000 lines over 2.5 s, one every 250 us.
    for (int i = 0; i < 10000; ++i) {
        f.log.Println("admin|127.0.0.1", "refused " + std::to_string(i));
        f.now += 250us;
    }
    const auto lines = f.out->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "refused 0");
    EXPECT_EQ(lines[1], "refused 4000 (4000 in 1.0 s)");
    EXPECT_EQ(lines[2], "refused 8000 (4000 in 1.0 s)");
    // The rest of the burst is summed up by the next line of another key, once its
    // second is over.
    f.now += 1s;
    f.log.Println("other|127.0.0.2", "another");
    const auto after = f.out->Lines();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3], "refused 9999 (1999 in 1.5 s)");
    EXPECT_EQ(after[4], "another");
}

TEST(BurstLog, KeysAreSummedApartAndNewKeysPastTheLimitShareOne) {
    Fixture f;
    for (size_t i = 0; i < BurstLog::MaxKeys + 500; ++i) f.log.Println("k" + std::to_string(i), "line");
    // Every followed key once, and one for all the keys past the limit.
    EXPECT_EQ(f.out->Lines().size(), BurstLog::MaxKeys + 1);
    f.now += 2s;
    f.log.Flush();
    EXPECT_EQ(f.out->Lines().back(), "line (499 in 2.0 s)");
}

}  // namespace
}  // namespace velmora::burst_log
