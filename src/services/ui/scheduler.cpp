#include "services/ui/scheduler.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/ui/ticker.h"

namespace velmora::ui {

namespace {

constexpr std::chrono::nanoseconds kShortestPollInterval = std::chrono::milliseconds(1);

std::atomic<uint64_t> passes{0};
thread_local uint64_t currentPass = 0;

// Numbers the pass for the members it polls; 0 again when it ends.
class PassScope {
public:
    PassScope() { currentPass = passes.fetch_add(1, std::memory_order_relaxed) + 1; }
    ~PassScope() { currentPass = 0; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
};

class TickedPollGroup final : public ui::PollGroup {
public:
    explicit TickedPollGroup(std::chrono::nanoseconds interval) : interval_(interval) {}
    // Starts the group's thread; false when the system refused it.
    bool Start(std::shared_ptr<ui::Clock> clock) {
        auto t = StartTicker(std::move(clock), interval_, [this](Clock::TimePoint due, std::stop_token) { Poll(due); });
        if (!t) return false;
        std::lock_guard lock(threadMu_);
        thread_ = std::move(*t);
        return true;
    }
    ~TickedPollGroup() override { Stop(); }

    std::chrono::nanoseconds Interval() const override { return interval_; }

    void Subscribe(const std::shared_ptr<Poller>& poller) override {
        if (!poller) return;
        std::lock_guard lock(mu_);
        subs_[poller.get()] = poller;
    }

    void Unsubscribe(const Poller* poller) override {
        std::lock_guard lock(mu_);
        subs_.erase(poller);
    }

    void Poll(Clock::TimePoint tick) override {
        std::vector<std::shared_ptr<Poller>> members;
        {
            std::lock_guard lock(mu_);
            members.reserve(subs_.size());
            for (const auto& [key, weak] : subs_)
                if (auto p = weak.lock()) members.push_back(std::move(p));
        }
        PassScope pass;
        for (const auto& p : members) p->Poll(tick);
    }

    size_t Len() const override {
        std::lock_guard lock(mu_);
        return subs_.size();
    }

    // Stops the ticker and waits for it; called from outside the group's thread only.
    void Stop() {
        std::jthread t;
        {
            std::lock_guard lock(threadMu_);
            t = std::move(thread_);
        }
        t.request_stop();
    }  // joined here, holding no lock

private:
    const std::chrono::nanoseconds interval_;
    mutable std::mutex mu_;  // guards subs_ only; never held while polling
    std::unordered_map<const Poller*, std::weak_ptr<Poller>> subs_;
    std::mutex threadMu_;  // guards thread_; taken alone
    std::jthread thread_;
};

class PollScheduler final : public Scheduler {
public:
    explicit PollScheduler(SchedulerOptions o)
        : max_(o.MaxPollGroups == 0 ? 1 : o.MaxPollGroups), clock_(o.Clock ? std::move(o.Clock) : SystemClock()) {}
    ~PollScheduler() override { (void)Close(); }

    std::shared_ptr<ui::PollGroup> PollGroup(std::chrono::nanoseconds interval) override {
        if (interval < kShortestPollInterval) interval = kShortestPollInterval;
        std::lock_guard lock(mu_);
        if (auto it = groups_.find(interval); it != groups_.end()) return it->second;
        if (groups_.size() >= max_) return Nearest(interval);
        auto g = std::make_shared<TickedPollGroup>(interval);
        // A group without its thread is not filed: the next item of the interval tries
        // again.
        if (!g->Start(clock_)) return nullptr;
        groups_.emplace(interval, g);
        return g;
    }

    velmora::Error Close() override {
        std::map<std::chrono::nanoseconds, std::shared_ptr<TickedPollGroup>> groups;
        {
            std::lock_guard lock(mu_);
            groups.swap(groups_);
        }
        for (auto& [interval, g] : groups) g->Stop();
        return {};
    }

    size_t Len() const override {
        std::lock_guard lock(mu_);
        return groups_.size();
    }

private:
    // Under mu_, with at least one group held.
    std::shared_ptr<TickedPollGroup> Nearest(std::chrono::nanoseconds interval) const {
        auto above = groups_.lower_bound(interval);
        if (above == groups_.begin()) return above->second;
        auto below = std::prev(above);
        if (above == groups_.end()) return below->second;
        return (above->first - interval < interval - below->first) ? above->second : below->second;
    }

    const size_t max_;
    const std::shared_ptr<ui::Clock> clock_;
    mutable std::mutex mu_;  // guards groups_; taken before no other lock
    std::map<std::chrono::nanoseconds, std::shared_ptr<TickedPollGroup>> groups_;
};

}  // namespace

uint64_t PollPass() { return currentPass; }

std::shared_ptr<Scheduler> NewScheduler(SchedulerOptions o) { return std::make_shared<PollScheduler>(std::move(o)); }

std::shared_ptr<ui::PollGroup> NewPollGroup(std::chrono::nanoseconds interval, std::shared_ptr<ui::Clock> clock) {
    if (interval < kShortestPollInterval) interval = kShortestPollInterval;
    auto g = std::make_shared<TickedPollGroup>(interval);
    if (!g->Start(clock ? std::move(clock) : SystemClock())) return nullptr;
    return g;
}

}  // namespace velmora::ui
