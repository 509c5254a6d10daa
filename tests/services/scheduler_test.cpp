// The sampling scheduler and the tickers under it, on a clock moved by hand: one group per
// interval, the group limit with the nearest-interval join, the 1 ms floor, late ticks
// dropped, and Close stopping every group.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/duration.h"
#include "services/fake_channel.h"
#include "services/ui/scheduler.h"
#include "services/ui/ticker.h"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Records the tick times it was polled with; may move the clock while polled.
class Counter final : public Poller {
public:
    explicit Counter(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}
    void Poll(Clock::TimePoint tick) override {
        std::chrono::nanoseconds advance{0};
        {
            std::lock_guard lock(mu_);
            ticks_.push_back(tick);
            advance = advanceOnce_;
            advanceOnce_ = {};
        }
        if (clock_ && advance.count() > 0) clock_->Advance(advance);
    }
    std::vector<Clock::TimePoint> Ticks() const {
        std::lock_guard lock(mu_);
        return ticks_;
    }
    // The next poll moves the clock on by `d`, as a slow read would let time pass.
    void AdvanceOnNextPoll(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        advanceOnce_ = d;
    }

private:
    const std::shared_ptr<FakeClock> clock_;
    mutable std::mutex mu_;  // guards the fields below
    std::vector<Clock::TimePoint> ticks_;
    std::chrono::nanoseconds advanceOnce_{0};
};

class Sampling : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Scheduler> scheduler = NewScheduler({64, clock});

    void TearDown() override { ASSERT_TRUE(scheduler->Close().Ok()); }
};

TEST_F(Sampling, ItemsOfOneIntervalShareAGroupAndAnotherIntervalGetsItsOwn) {
    auto a = scheduler->PollGroup(500ms);
    auto b = scheduler->PollGroup(500ms);
    auto c = scheduler->PollGroup(1000ms);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(scheduler->Len(), 2u);
    EXPECT_EQ(c->Interval(), 1000ms);
}

TEST_F(Sampling, IntervalsUnderOneMillisecondPollEveryMillisecond) {
    auto zero = scheduler->PollGroup(0ns);
    auto half = scheduler->PollGroup(500us);
    EXPECT_EQ(zero, half);
    EXPECT_EQ(zero->Interval(), 1ms);
    EXPECT_EQ(scheduler->PollGroup(1ms), zero);
}

TEST_F(Sampling, The65thIntervalJoinsTheNearestGroupAndSaysSo) {
    for (int i = 0; i < 64; ++i) scheduler->PollGroup(std::chrono::milliseconds(500 + 100 * i));
    EXPECT_EQ(scheduler->Len(), 64u);
    struct Case {
        std::chrono::milliseconds asked, got;
    };
    const Case cases[] = {{120ms, 500ms}, {540ms, 500ms}, {560ms, 600ms}, {550ms, 500ms}, {60000ms, 6800ms},
                          {6800ms, 6800ms}};
    for (const Case& c : cases) {
        auto g = scheduler->PollGroup(c.asked);
        EXPECT_EQ(g->Interval(), c.got) << c.asked.count();
    }
    EXPECT_EQ(scheduler->Len(), 64u) << "no 65th group, no 65th thread";

    auto small = NewScheduler({2, clock});
    small->PollGroup(100ms);
    small->PollGroup(300ms);
    EXPECT_EQ(small->PollGroup(250ms)->Interval(), 300ms);
    EXPECT_EQ(small->Len(), 2u);
    ASSERT_TRUE(small->Close().Ok());
}

TEST_F(Sampling, MembersArePolledWithTheTickTimeAndLeaveWhenUnsubscribed) {
    const uint64_t base = clock->Sleeps();
    auto g = scheduler->PollGroup(500ms);
    auto a = std::make_shared<Counter>();
    auto b = std::make_shared<Counter>();
    g->Subscribe(a);
    g->Subscribe(a);
    g->Subscribe(b);
    EXPECT_EQ(g->Len(), 2u) << "one entry per member";
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));
    const auto start = clock->Now();
    clock->Advance(500ms);
    ASSERT_TRUE(clock->AwaitSleeps(base + 2));
    EXPECT_EQ(a->Ticks(), (std::vector<Clock::TimePoint>{start + 500ms}));
    g->Unsubscribe(b.get());
    g->Unsubscribe(b.get());
    clock->Advance(500ms);
    ASSERT_TRUE(clock->AwaitSleeps(base + 3));
    EXPECT_EQ(a->Ticks().size(), 2u);
    EXPECT_EQ(b->Ticks().size(), 1u);

    // A member that is gone is skipped; a group without members ticks without effect.
    a.reset();
    clock->Advance(500ms);
    ASSERT_TRUE(clock->AwaitSleeps(base + 4));
}

TEST_F(Sampling, ATickThatFallsDueDuringASlowPollWaitsAndFurtherOnesAreDropped) {
    const uint64_t base = clock->Sleeps();
    auto g = scheduler->PollGroup(100ms);
    auto slow = std::make_shared<Counter>(clock);
    g->Subscribe(slow);
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));
    const auto start = clock->Now();
    slow->AdvanceOnNextPoll(350ms);  // the poll at +100 lasts until +450
    clock->Advance(100ms);
    ASSERT_TRUE(clock->AwaitSleeps(base + 2));
    clock->Advance(50ms);  // +500
    ASSERT_TRUE(clock->AwaitSleeps(base + 3));
    EXPECT_EQ(slow->Ticks(), (std::vector<Clock::TimePoint>{start + 100ms, start + 200ms, start + 500ms}))
        << "+200 waited; +300 and +400 were dropped";
}

TEST_F(Sampling, CloseStopsEveryGroupAndALaterCallMakesNewOnes) {
    const uint64_t base = clock->Sleeps();
    auto a = std::make_shared<Counter>();
    for (auto interval : {100ms, 200ms, 300ms}) scheduler->PollGroup(interval)->Subscribe(a);
    ASSERT_TRUE(clock->AwaitSleeps(base + 3));
    ASSERT_TRUE(scheduler->Close().Ok());
    EXPECT_EQ(scheduler->Len(), 0u);
    clock->Advance(1s);
    EXPECT_TRUE(a->Ticks().empty()) << "no group polls after Close";

    auto g = scheduler->PollGroup(100ms);
    g->Subscribe(a);
    ASSERT_TRUE(clock->AwaitSleeps(base + 4));
    clock->Advance(100ms);
    ASSERT_TRUE(clock->AwaitSleeps(base + 5));
    EXPECT_EQ(a->Ticks().size(), 1u);
}

TEST(DurationText, ParsesTheSettingsSyntax) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds want;
        bool ok;
    };
    const Case cases[] = {
        {"100ms", 100ms, true}, {"60s", 60s, true},       {"1m", 1min, true},    {"1h30m", 90min, true},
        {"1.5s", 1500ms, true}, {"10000ms", 10s, true},   {"0", 0ns, true},      {"-2s", -2s, true},
        {"250us", 250us, true}, {"", 0ns, false},         {"5", 0ns, false},     {"1d", 0ns, false},
        {"ms", 0ns, false},     {"sixty", 0ns, false},
    };
    for (const Case& c : cases) {
        auto d = duration::Parse(c.text);
        EXPECT_EQ(d.has_value(), c.ok) << c.text;
        if (d && c.ok) {
            EXPECT_EQ(*d, c.want) << c.text;
        }
    }
    EXPECT_EQ(duration::Parse("5").error().Message(), "time: missing unit in duration \"5\"");
}

}  // namespace
}  // namespace velmora::ui
