// A poll group ticking every millisecond while other threads join, leave and drop their
// members, and members leave and join from inside their own poll: run under
// ThreadSanitizer by scripts/test (and under the normal test build like any test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "services/ui/scheduler.h"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

// The outside sources members note: none, or one of three.
const char kSources[3] = {};
const void* SourceOf(int k) { return k % 4 == 3 ? nullptr : &kSources[k % 4]; }

// Counts its polls; one that is told so leaves its group and joins it again from its
// own poll, as an item whose sampling is restarted on the group's thread would. A poll
// counts once it has ended, rejoin included. With a source it notes that source (and a
// wandering one the next source at every poll, so it moves to another lane each time).
class Churner final : public Poller, public std::enable_shared_from_this<Churner> {
public:
    Churner(PollGroup& group, bool rejoins, int source = -1, bool wanders = false)
        : group_(group), rejoins_(rejoins), source_(source), wanders_(wanders) {}
    void Poll(Clock::TimePoint, const RequestContext& ctx) override {
        if (source_ >= 0 && ctx.Source) ctx.Source->Note(SourceOf(wanders_ ? source_ + polls_.load() : source_));
        if (rejoins_.load(std::memory_order_acquire)) {
            group_.Unsubscribe(this);
            group_.Subscribe(shared_from_this(), Source());
        }
        polls_.fetch_add(1, std::memory_order_release);
    }
    // The source it joins with.
    const void* Source() const { return source_ >= 0 ? SourceOf(source_) : nullptr; }
    int Polls() const { return polls_.load(std::memory_order_acquire); }
    void StopRejoining() { rejoins_.store(false, std::memory_order_release); }

private:
    PollGroup& group_;
    std::atomic<bool> rejoins_;
    const int source_;
    const bool wanders_;
    std::atomic<int> polls_{0};
};

// Once with every member on the group's own thread; once with members of three sources,
// each source's lane on a thread of its own, some members moving to another lane at every
// poll and lanes left empty ending.
class PollGroupRace : public ::testing::TestWithParam<bool> {};

TEST_P(PollGroupRace, MembersComeAndGoWhileTheGroupTicks) {
    const bool sources = GetParam();
    auto group = NewPollGroup(1ms);
    ASSERT_TRUE(group);
    std::vector<std::shared_ptr<Churner>> stayers;
    for (int i = 0; i < 50; ++i) {
        stayers.push_back(sources ? std::make_shared<Churner>(*group, i % 5 == 0, i, i % 3 == 0)
                                  : std::make_shared<Churner>(*group, i % 5 == 0));
        group->Subscribe(stayers.back(), stayers.back()->Source());
    }
    const auto until = std::chrono::steady_clock::now() + 300ms;
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&, t] {
            std::vector<std::shared_ptr<Churner>> mine;
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                mine.push_back(sources ? std::make_shared<Churner>(*group, round % 7 == 0, round + t, round % 2 == 0)
                                       : std::make_shared<Churner>(*group, round % 7 == 0));
                group->Subscribe(mine.back(), mine.back()->Source());
                if (mine.size() > 20) {
                    // Leave and let go at once (the tick may be polling it right now), or
                    // let go without leaving: a member that is gone is skipped.
                    if ((round + t) % 3 != 0) group->Unsubscribe(mine.front().get());
                    mine.erase(mine.begin());
                }
                if (round % 10 == 0) std::this_thread::yield();
            }
            for (const auto& m : mine) group->Unsubscribe(m.get());
        });
    }
    for (auto& c : churners) c.join();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto pollTwiceMore = [&] {
        std::vector<int> before;
        for (const auto& s : stayers) before.push_back(s->Polls());
        auto allPolled = [&] {
            for (size_t i = 0; i < stayers.size(); ++i)
                if (stayers[i]->Polls() < before[i] + 2) return false;
            return true;
        };
        while (!allPolled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return allPolled();
    };
    EXPECT_TRUE(pollTwiceMore()) << "every member that stayed is still polled";
    // A rejoining member is out of the group for a moment inside its own poll: stop that,
    // and let the poll that may have been running then end, before the group is counted.
    for (const auto& s : stayers) s->StopRejoining();
    ASSERT_TRUE(pollTwiceMore());
    // The members let go without leaving stop counting once a tick finds them gone (one
    // still held by a running tick is found by a later one).
    while (group->Len() != stayers.size() && std::chrono::steady_clock::now() < deadline) {
        group->Poll(Clock::TimePoint{});
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(group->Len(), stayers.size());
}

INSTANTIATE_TEST_SUITE_P(Lanes, PollGroupRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThreeSources" : "NoSource"; });

}  // namespace
}  // namespace velmora::ui
