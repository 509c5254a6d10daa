#include "platform/processors.h"

#include <sched.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::processors {
namespace {

TEST(Processors, TheLimitReachesThreadsAlreadyRunning) {
    int all = Allowed();
    ASSERT_GE(all, 1);
    std::latch limited(1), checked(1);
    int seenByOther = 0;
    // Started before the limit, so only a change of every thread reaches it.
    std::jthread other([&] {
        limited.wait();
        seenByOther = Allowed();
        checked.count_down();
    });
    ASSERT_TRUE(SetLimit(1).Ok());
    EXPECT_EQ(Allowed(), 1);
    limited.count_down();
    checked.wait();
    EXPECT_EQ(seenByOther, 1);

    struct Case {
        int count;
        int want;
    } cases[] = {{0, all}, {1, 1}, {-3, all}, {all + 100, all}, {all, all}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SetLimit(c.count).Ok()) << c.count;
        EXPECT_EQ(Allowed(), c.want) << c.count;
    }
    // Threads started under a limit inherit it.
    ASSERT_TRUE(SetLimit(1).Ok());
    int inherited = 0;
    std::jthread([&] { inherited = Allowed(); }).join();
    EXPECT_EQ(inherited, 1);
    ASSERT_TRUE(SetLimit(0).Ok());
    EXPECT_EQ(Allowed(), all);
}

}  // namespace
}  // namespace velmora::processors
