// The sampling scheduler and the tickers under it, on a clock moved by hand: one group per
// interval, the group limit with the nearest-interval join, the 1 ms floor, late ticks
// dropped, and Close stopping every group.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/duration.h"
#include "line_recorder.h"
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
    void Poll(Clock::TimePoint tick, const RequestContext&) override {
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

// Notes the pass context of each poll, and how many polls the pass's shares have seen.
class PassNoter final : public Poller {
public:
    struct Seen {
        uint64_t Pass;
        int SharedPolls;  // polls counted in the shares, this one included
    };
    void Poll(Clock::TimePoint, const RequestContext& pass) override {
        struct Count final : ContextShare {
            int N = 0;
        };
        static const char key = 0;
        const int n = pass.Shares ? ++pass.Shares->Get<Count>(&key).N : 0;
        std::lock_guard lock(mu_);
        seen_.push_back({pass.PollPass, n});
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mu_;  // guards seen_
    std::vector<Seen> seen_;
};

// The members of one pass share its number; each pass has a number of its own; the
// ticker's passes keep one set of shares from one pass to the next, while a direct Poll's
// pass gets shares of its own, which end with it.
TEST_F(Sampling, APassHandsItsMembersItsNumberAndTheGroupsShares) {
    const uint64_t sleeps = clock->Sleeps();
    auto group = scheduler->PollGroup(100ms);
    const std::vector<std::shared_ptr<PassNoter>> noters = {std::make_shared<PassNoter>(), std::make_shared<PassNoter>()};
    for (const auto& n : noters) group->Subscribe(n);
    // The one pass both members saw since the last look: its number, and the shared
    // poll counts of the first and the second member.
    const auto onePass = [&](const std::string& what) -> std::tuple<uint64_t, int, int> {
        std::vector<std::vector<PassNoter::Seen>> seen;
        for (const auto& n : noters) seen.push_back(n->Take());
        if (seen[0].size() != 1 || seen[1].size() != 1) {
            ADD_FAILURE() << what << ": not one poll per member";
            return {0, 0, 0};
        }
        EXPECT_EQ(seen[0][0].Pass, seen[1][0].Pass) << what << ": the members saw two passes";
        return {seen[0][0].Pass, seen[0][0].SharedPolls, seen[1][0].SharedPolls};
    };
    ASSERT_TRUE(clock->AwaitSleeps(sleeps + 1));
    std::vector<uint64_t> passes;
    for (int tick = 1; tick <= 2; ++tick) {
        clock->Advance(100ms);
        ASSERT_TRUE(clock->AwaitSleeps(sleeps + 1 + static_cast<uint64_t>(tick)));
        const auto [pass, first, second] = onePass("tick " + std::to_string(tick));
        EXPECT_NE(pass, 0u);
        EXPECT_EQ(first, 2 * tick - 1) << "tick " << tick << ": the ticker's passes do not keep their shares";
        EXPECT_EQ(second, 2 * tick) << "tick " << tick;
        passes.push_back(pass);
    }
    EXPECT_NE(passes[0], passes[1]);
    group->Poll(clock->Now());
    const auto [pass, first, second] = onePass("direct poll");
    EXPECT_NE(pass, passes[1]);
    EXPECT_EQ(first, 1) << "a direct pass started on the ticker's shares";
    EXPECT_EQ(second, 2);
}

// A group numbers its passes itself: passes of other groups, in this scheduler or in
// another, take none of its numbers.
TEST_F(Sampling, EachGroupNumbersItsOwnPasses) {
    auto other = NewScheduler({64, clock});
    const std::shared_ptr<PollGroup> groups[] = {scheduler->PollGroup(100ms), scheduler->PollGroup(200ms),
                                                 other->PollGroup(100ms)};
    std::vector<std::shared_ptr<PassNoter>> noters;
    for (const auto& g : groups) {
        noters.push_back(std::make_shared<PassNoter>());
        g->Subscribe(noters.back());
    }
    // The clock stands still, so these direct passes are the only ones.
    for (size_t g : {0, 1, 2, 0, 2, 1, 0}) groups[g]->Poll(clock->Now());
    const std::vector<uint64_t> want[] = {{1, 2, 3}, {1, 2}, {1, 2}};
    for (size_t g = 0; g < noters.size(); ++g) {
        std::vector<uint64_t> got;
        for (const auto& s : noters[g]->Take()) got.push_back(s.Pass);
        EXPECT_EQ(got, want[g]) << "group " << g;
    }
    ASSERT_TRUE(other->Close().Ok());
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

// A member whose samples ask an outside source: it notes the source, keeps the due times
// it was polled with, and while held each of its polls waits until it is let go, as a
// sample waiting on a stalled server does.
class Sourced final : public Poller {
public:
    explicit Sourced(const void* source) : source_(source) {}
    void Poll(Clock::TimePoint tick, const RequestContext& ctx) override {
        if (ctx.Source) ctx.Source->Note(source_);
        std::unique_lock lock(mu_);
        ticks_.push_back(tick);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_ || letGo_ > 0; });
        if (held_) --letGo_;
    }
    void Hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    // Lets the waiting poll (or the next one) go; the polls after it wait again.
    void LetOneGo() {
        std::lock_guard lock(mu_);
        ++letGo_;
        cv_.notify_all();
    }
    void LetAllGo() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits (a few seconds at most) until it was polled `n` times; the due times so far.
    std::vector<Clock::TimePoint> AwaitPolls(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return ticks_.size() >= n; });
        return ticks_;
    }

private:
    const void* const source_;
    std::mutex mu_;  // guards the fields below
    std::condition_variable cv_;
    std::vector<Clock::TimePoint> ticks_;
    bool held_ = false;
    int letGo_ = 0;
};

// The members of one source are polled apart from the others: while the polls of a
// stalled source wait, a second source's members and those that ask nothing outside are
// polled at every tick; the stalled source's ticks do not pile up: the ticks that fell due
// while its pass waited make one pass, right after it, with the latest tick. Members that
// joined not knowing their source are sorted out by their first poll.
TEST_F(Sampling, AStalledSourceHoldsUpOnlyItsOwnMembersAndItsTicksDoNotPileUp) {
    const char sick = 0, well = 0;
    struct Case {
        const char* name;
        bool joinWithSource;
    } cases[] = {{"joined with their sources", true}, {"joined not knowing them", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t base = clock->Sleeps();
        auto group = NewPollGroup(100ms, clock);
        ASSERT_TRUE(group);
        ASSERT_TRUE(clock->AwaitSleeps(base + 1));
        auto stalled = std::make_shared<Sourced>(&sick);
        auto answering = std::make_shared<Sourced>(&well);
        auto local = std::make_shared<Counter>();
        // Whatever fails, the stalled poll goes on before the group is stopped.
        struct LetGo {
            std::shared_ptr<Sourced> s;
            ~LetGo() { s->LetAllGo(); }
        } letGo{stalled};
        group->Subscribe(stalled, c.joinWithSource ? &sick : nullptr);
        group->Subscribe(answering, c.joinWithSource ? &well : nullptr);
        group->Subscribe(local);
        size_t ticks = 0;
        const auto tick = [&] {
            clock->Advance(100ms);
            ++ticks;
            return clock->AwaitSleeps(base + 1 + ticks);
        };
        if (!c.joinWithSource) {
            // The first poll, of every member on the ticker's thread, tells where each goes.
            ASSERT_TRUE(tick());
            ASSERT_EQ(stalled->AwaitPolls(1).size(), 1u);
            ASSERT_EQ(answering->AwaitPolls(1).size(), 1u);
        }
        const size_t before = stalled->AwaitPolls(0).size();
        stalled->Hold();
        ASSERT_TRUE(tick());
        std::vector<Clock::TimePoint> held = stalled->AwaitPolls(before + 1);
        ASSERT_EQ(held.size(), before + 1);
        const Clock::TimePoint stalledAt = held.back();
        // Each tick is awaited in every lane before the next: ticks that a lane's thread has
        // not taken yet would make one pass.
        ASSERT_EQ(answering->AwaitPolls(ticks).size(), ticks);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(tick()) << "the ticker waited for the stalled source";
            EXPECT_EQ(answering->AwaitPolls(ticks).size(), ticks) << "the answering source missed a tick";
        }
        EXPECT_EQ(local->Ticks().size(), ticks) << "a member of no source missed a tick";
        const Clock::TimePoint latest = clock->Now();
        // Let the stalled poll go: the ticks that fell due meanwhile make one pass, which
        // waits again; the next tick makes one more, after it.
        stalled->LetOneGo();
        held = stalled->AwaitPolls(before + 2);
        ASSERT_EQ(held.size(), before + 2);
        stalled->LetOneGo();
        ASSERT_TRUE(tick());
        EXPECT_EQ(answering->AwaitPolls(ticks).size(), ticks);
        held = stalled->AwaitPolls(before + 3);
        stalled->LetAllGo();
        ASSERT_EQ(held.size(), before + 3) << "the stalled source's ticks piled up";
        EXPECT_EQ(held[before], stalledAt);
        EXPECT_EQ(held[before + 1], latest) << "the waiting tick is the latest one";
        EXPECT_EQ(held[before + 2], latest + 100ms);
        EXPECT_EQ(group->Len(), 3u);
    }
}

// A ticked pass that outlasts the interval is told with its length and the members it
// polled, once a minute however long the overruns go on.
TEST(SamplingOverrun, APassLongerThanItsIntervalIsToldOnceAMinute) {
    auto clock = std::make_shared<FakeClock>();
    auto warnings = std::make_shared<velmora::testing::LineRecorder>();
    auto scheduler = NewScheduler({64, clock, warnings});
    uint64_t sleeps = clock->Sleeps();
    auto group = scheduler->PollGroup(100ms);
    auto slow = std::make_shared<Counter>(clock);
    group->Subscribe(slow);
    group->Subscribe(std::make_shared<Counter>());  // kept by nobody else: skipped, not counted
    auto other = std::make_shared<Counter>();
    group->Subscribe(other);
    ASSERT_TRUE(clock->AwaitSleeps(++sleeps));
    struct Case {
        const char* name;
        std::chrono::nanoseconds before;  // time let pass first, without a pass to time
        std::chrono::milliseconds pass;   // how long the next pass takes
        size_t lines;                     // told so far
    } cases[] = {
        {"a pass as long as its interval", 0ms, 100ms, 0},
        {"a longer one", 0ms, 350ms, 1},
        {"another within the minute", 0ms, 400ms, 1},
        {"one more a minute after the first was told", 1min, 350ms, 2},
    };
    for (const auto& c : cases) {
        if (c.before > 0ms) {
            clock->Advance(c.before);
            ASSERT_TRUE(clock->AwaitSleeps(++sleeps)) << c.name;
        }
        slow->AdvanceOnNextPoll(c.pass);
        clock->Advance(200ms);
        ASSERT_TRUE(clock->AwaitSleeps(++sleeps)) << c.name;
        EXPECT_EQ(warnings->Lines().size(), c.lines) << c.name;
    }
    ASSERT_EQ(warnings->Lines().size(), 2u);
    EXPECT_EQ(warnings->Lines()[0], "sampling: a pass of 2 items of the 100 ms interval took 350 ms (told at most once a minute)");
    EXPECT_TRUE(warnings->Has("took 350 ms")) << warnings->Lines()[1];
    ASSERT_TRUE(scheduler->Close().Ok());
}

// Counts its polls and runs an action during the next one, as an item that leaves or
// joins a group from the group's own thread would.
class Member final : public Poller {
public:
    void Poll(Clock::TimePoint, const RequestContext&) override {
        std::function<void()> act;
        {
            std::lock_guard lock(mu_);
            ++polls_;
            act = std::exchange(onPoll_, nullptr);
        }
        if (act) act();
    }
    int Polls() const {
        std::lock_guard lock(mu_);
        return polls_;
    }
    void OnNextPoll(std::function<void()> act) {
        std::lock_guard lock(mu_);
        onPoll_ = std::move(act);
    }

private:
    mutable std::mutex mu_;  // guards the fields below
    int polls_ = 0;
    std::function<void()> onPoll_;
};

// Ticks driven by direct Poll calls on a group whose own clock never moves.
class Membership : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<PollGroup> group = NewPollGroup(1s, clock);
    std::vector<std::shared_ptr<Member>> members;

    void Join(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            members.push_back(std::make_shared<Member>());
            group->Subscribe(members.back());
        }
    }
    std::vector<int> Polls() const {
        std::vector<int> out;
        for (const auto& m : members) out.push_back(m->Polls());
        return out;
    }
    void Tick() { group->Poll(clock->Now()); }
};

TEST_F(Membership, MembersLeavingAndJoiningKeepOnePollPerTickForEachMember) {
    // 150 members span several of the group's batches; the actions run during the first
    // tick, from members polled early, late and in between.
    struct Case {
        const char* name;
        size_t actor;        // whose poll acts
        std::vector<size_t> leave;  // who leaves during it
        std::vector<size_t> rejoin;  // who joins again right after leaving
    };
    const Case cases[] = {
        {"an early member makes later ones leave", 0, {1, 70, 149}, {}},
        {"a late member makes earlier ones leave", 149, {0, 64, 148}, {}},
        {"a member leaves itself", 80, {80}, {}},
        {"leave and join again in one tick", 10, {20, 90}, {20, 90}},
        {"a member leaves itself and joins again", 5, {5}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        members.clear();
        group = NewPollGroup(1s, clock);
        ASSERT_TRUE(group);
        Join(150);
        members[c.actor]->OnNextPoll([&] {
            for (size_t i : c.leave) group->Unsubscribe(members[i].get());
            for (size_t i : c.rejoin) group->Subscribe(members[i]);
        });
        Tick();
        const std::vector<int> first = Polls();
        const size_t stays = 150 - c.leave.size() + c.rejoin.size();
        EXPECT_EQ(group->Len(), stays);
        Tick();
        Tick();
        const std::vector<int> after = Polls();
        for (size_t i = 0; i < members.size(); ++i) {
            const bool left = std::count(c.leave.begin(), c.leave.end(), i) >
                              std::count(c.rejoin.begin(), c.rejoin.end(), i);
            EXPECT_LE(first[i], 1) << "member " << i;
            EXPECT_EQ(after[i] - first[i], left ? 0 : 2) << "member " << i;
        }
        EXPECT_EQ(group->Len(), stays);
    }
}

TEST_F(Membership, LeavingFromAnyPlaceKeepsTheOthersAndTheirWayOut) {
    // Each removal moves another member into the freed place: every later leave must still
    // find its member, and nobody may be polled twice or dropped.
    Join(10);
    for (size_t i : {3u, 9u, 0u, 8u, 4u}) group->Unsubscribe(members[i].get());
    group->Unsubscribe(members[3].get());  // absent: nothing
    EXPECT_EQ(group->Len(), 5u);
    Tick();
    EXPECT_EQ(Polls(), (std::vector<int>{0, 1, 1, 0, 0, 1, 1, 1, 0, 0}));
    for (size_t i : {7u, 1u, 2u, 6u, 5u}) group->Unsubscribe(members[i].get());
    EXPECT_EQ(group->Len(), 0u);
    Tick();
    EXPECT_EQ(Polls(), (std::vector<int>{0, 1, 1, 0, 0, 1, 1, 1, 0, 0}));
}

TEST_F(Membership, AMemberThatIsGoneIsSkippedAndNoLongerCounted) {
    Join(3);
    members[1].reset();
    Tick();
    EXPECT_EQ(group->Len(), 2u);
    EXPECT_EQ(members[0]->Polls(), 1);
    EXPECT_EQ(members[2]->Polls(), 1);
    group->Unsubscribe(members[2].get());
    Tick();
    EXPECT_EQ(members[0]->Polls(), 2);
    EXPECT_EQ(members[2]->Polls(), 1);
}

TEST_F(Membership, AMemberOfSeveralGroupsLeavesEachOnItsOwn) {
    auto other = NewPollGroup(2s, clock);
    ASSERT_TRUE(other);
    Join(2);
    other->Subscribe(members[0]);
    other->Subscribe(members[1]);
    other->Subscribe(members[0]);
    EXPECT_EQ(other->Len(), 2u) << "one entry per member in the second group too";
    group->Unsubscribe(members[0].get());
    other->Poll(clock->Now());
    Tick();
    EXPECT_EQ(Polls(), (std::vector<int>{1, 2}));
    group->Subscribe(members[0]);
    group->Subscribe(members[0]);
    EXPECT_EQ(group->Len(), 2u);
    other->Unsubscribe(members[1].get());
    other->Unsubscribe(members[0].get());
    EXPECT_EQ(other->Len(), 0u);
    other->Poll(clock->Now());
    Tick();
    EXPECT_EQ(Polls(), (std::vector<int>{2, 3}));

    // A group that ends lets its members join another one later.
    group.reset();
    group = NewPollGroup(3s, clock);
    group->Subscribe(members[0]);
    group->Subscribe(members[0]);
    EXPECT_EQ(group->Len(), 1u);
    Tick();
    EXPECT_EQ(Polls(), (std::vector<int>{3, 3}));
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
