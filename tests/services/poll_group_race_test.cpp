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

// Counts its polls; one that is told so leaves its group and joins it again from its
// own poll, as an item whose sampling is restarted on the group's thread would. A poll
// counts once it has ended, rejoin included.
class Churner final : public Poller, public std::enable_shared_from_this<Churner> {
public:
    Churner(PollGroup& group, bool rejoins) : group_(group), rejoins_(rejoins) {}
    void Poll(Clock::TimePoint, const RequestContext&) override {
        if (rejoins_.load(std::memory_order_acquire)) {
            group_.Unsubscribe(this);
            group_.Subscribe(shared_from_this());
        }
        polls_.fetch_add(1, std::memory_order_release);
    }
    int Polls() const { return polls_.load(std::memory_order_acquire); }
    void StopRejoining() { rejoins_.store(false, std::memory_order_release); }

private:
    PollGroup& group_;
    std::atomic<bool> rejoins_;
    std::atomic<int> polls_{0};
};

TEST(PollGroupRace, MembersComeAndGoWhileTheGroupTicks) {
    auto group = NewPollGroup(1ms);
    ASSERT_TRUE(group);
    std::vector<std::shared_ptr<Churner>> stayers;
    for (int i = 0; i < 50; ++i) {
        stayers.push_back(std::make_shared<Churner>(*group, i % 5 == 0));
        group->Subscribe(stayers.back());
    }
    const auto until = std::chrono::steady_clock::now() + 300ms;
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&, t] {
            std::vector<std::shared_ptr<Churner>> mine;
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                mine.push_back(std::make_shared<Churner>(*group, round % 7 == 0));
                group->Subscribe(mine.back());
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

}  // namespace
}  // namespace velmora::ui
