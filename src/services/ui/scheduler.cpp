#include "services/ui/scheduler.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "services/ui/ticker.h"

namespace velmora::ui {

// A poller's hook, kept by the groups it joins; each call runs under that group's lock.
class PollMembership {
public:
    static void Join(Poller& p, const void* group, uint32_t slot) {
        p.memberships_.fetch_add(1, std::memory_order_relaxed);
        const void* none = nullptr;
        if (p.slotOwner_.compare_exchange_strong(none, group, std::memory_order_relaxed)) p.slot_ = slot;
    }
    static void Leave(const Poller& p, const void* group) {
        auto& q = const_cast<Poller&>(p);
        q.memberships_.fetch_sub(1, std::memory_order_relaxed);
        const void* owner = group;
        q.slotOwner_.compare_exchange_strong(owner, nullptr, std::memory_order_relaxed);
    }
    static void Move(Poller& p, const void* group, uint32_t slot) {
        if (p.slotOwner_.load(std::memory_order_relaxed) == group) p.slot_ = slot;
    }
    static std::optional<size_t> SlotIn(const Poller& p, const void* group) {
        if (p.slotOwner_.load(std::memory_order_relaxed) != group) return std::nullopt;
        return p.slot_;
    }
    static bool InAnyGroup(const Poller& p) { return p.memberships_.load(std::memory_order_relaxed) > 0; }
};

namespace {

constexpr std::chrono::nanoseconds kShortestPollInterval = std::chrono::milliseconds(1);

// Whether a member slot was emptied (rather than left by a member that is gone).
bool IsHole(const std::weak_ptr<Poller>& w) {
    const std::weak_ptr<Poller> empty;
    return !w.owner_before(empty) && !empty.owner_before(w);
}

class TickedPollGroup final : public ui::PollGroup {
public:
    explicit TickedPollGroup(std::chrono::nanoseconds interval) : interval_(interval) {}
    // Starts the group's thread; false when the system refused it.
    bool Start(std::shared_ptr<ui::Clock> clock) {
        auto t = StartTicker(std::move(clock), interval_,
                             [this](Clock::TimePoint due, std::stop_token stop) { PollPass(due, tickShares_, std::move(stop)); });
        if (!t) return false;
        std::lock_guard lock(threadMu_);
        thread_ = std::move(*t);
        return true;
    }
    ~TickedPollGroup() override {
        Stop();
        // A poller outlives its groups: its hook must not name this address, which a later
        // group may get.
        std::vector<std::shared_ptr<Poller>> members;
        {
            std::lock_guard lock(mu_);
            for (const auto& weak : members_)
                if (auto p = weak.lock()) members.push_back(std::move(p));
            members_.clear();
        }
        for (const auto& p : members) PollMembership::Leave(*p, this);
    }  // the members are let go here, holding no lock

    std::chrono::nanoseconds Interval() const override { return interval_; }

    void Subscribe(const std::shared_ptr<Poller>& poller) override {
        if (!poller) return;
        std::lock_guard lock(mu_);
        if (Find(*poller)) return;
        const auto slot = static_cast<uint32_t>(members_.size());
        members_.push_back(poller);
        PollMembership::Join(*poller, this, slot);
    }

    void Unsubscribe(const Poller* poller) override {
        if (!poller) return;
        std::shared_ptr<Poller> moved;  // let go after the lock
        std::lock_guard lock(mu_);
        const std::optional<size_t> at = Find(*poller);
        if (!at) return;
        PollMembership::Leave(*poller, this);
        if (ticking_ > 0) {
            // A running tick reads the slots by position: leave a hole that its end fills.
            members_[*at].reset();
            ++holes_;
            return;
        }
        moved = Remove(*at);
    }

    void Poll(Clock::TimePoint tick) override {
        ContextShares own;
        PollPass(tick, own, {});
    }

    size_t Len() const override {
        std::lock_guard lock(mu_);
        return members_.size() - holes_;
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
    // One pass over the members, numbered for them, with `shares` as what they share; a
    // wait of the pass ends when `stop` (the group's) does.
    void PollPass(Clock::TimePoint tick, ContextShares& shares, std::stop_token stop) {
        size_t n = 0;
        {
            std::lock_guard lock(mu_);
            ++ticking_;
            n = members_.size();
        }
        RequestContext pass(std::move(stop));
        pass.PollPass = passes_.fetch_add(1, std::memory_order_relaxed) + 1;
        pass.Shares = &shares;
        // A few members at a time: each is held while it is polled, so one that leaves
        // meanwhile is still whole, and nothing is allocated per tick.
        constexpr size_t kBatch = 64;
        std::array<std::shared_ptr<Poller>, kBatch> batch;
        for (size_t i = 0; i < n;) {
            size_t k = 0;
            {
                std::lock_guard lock(mu_);
                for (; i < n && k < kBatch; ++i) {
                    if (auto p = members_[i].lock()) {
                        batch[k++] = std::move(p);
                    } else if (!IsHole(members_[i])) {
                        // Gone without leaving: its slot becomes a hole.
                        members_[i].reset();
                        ++holes_;
                    }
                }
            }
            for (size_t j = 0; j < k; ++j) {
                batch[j]->Poll(tick, pass);
                batch[j].reset();
            }
        }
        std::vector<std::shared_ptr<Poller>> moved;
        std::lock_guard lock(mu_);
        if (--ticking_ == 0 && holes_ > 0) moved = FillHoles();
    }  // the lock is released before the pollers moved by FillHoles are let go

    // Under mu_: the slot of a poller that is a member.
    std::optional<size_t> Find(const Poller& poller) const {
        if (auto slot = PollMembership::SlotIn(poller, this)) return *slot;
        if (!PollMembership::InAnyGroup(poller)) return std::nullopt;
        for (size_t i = 0; i < members_.size(); ++i)
            if (auto p = members_[i].lock(); p.get() == &poller) return i;
        return std::nullopt;
    }

    // Under mu_, no tick running: the last member takes the slot `at`. Returns the moved
    // member, for the caller to let go after the lock.
    std::shared_ptr<Poller> Remove(size_t at) {
        std::shared_ptr<Poller> last;
        if (at + 1 != members_.size()) {
            last = members_.back().lock();
            members_[at] = std::move(members_.back());
            if (last) PollMembership::Move(*last, this, static_cast<uint32_t>(at));
        }
        members_.pop_back();
        return last;
    }

    // Under mu_, no tick running: closes the holes that ticks left.
    std::vector<std::shared_ptr<Poller>> FillHoles() {
        std::vector<std::shared_ptr<Poller>> moved;
        size_t out = 0;
        for (size_t i = 0; i < members_.size(); ++i) {
            auto p = members_[i].lock();
            if (!p) continue;  // a hole, or a member that is gone
            if (out != i) {
                PollMembership::Move(*p, this, static_cast<uint32_t>(out));
                members_[out] = std::move(members_[i]);
            }
            ++out;
            moved.push_back(std::move(p));
        }
        members_.resize(out);
        holes_ = 0;
        return moved;
    }

    const std::chrono::nanoseconds interval_;
    // Guards the fields below; never held while polling.
    mutable std::mutex mu_;
    // Dense while no tick runs; a member that leaves during a tick leaves an empty slot
    // (a hole) until the last running tick ends, as ticks read the slots by position.
    std::vector<std::weak_ptr<Poller>> members_;
    size_t holes_ = 0;
    size_t ticking_ = 0;  // ticks running (the thread's, or a direct Poll call)
    // The passes this group has numbered, the ticker's and direct Poll calls' alike: what
    // a pass's number keys lives in this group's shares or the pass's own, so no other
    // group's numbers need be told apart from these.
    std::atomic<uint64_t> passes_{0};
    // What the ticker's passes share from one to the next: used by the ticker's thread
    // alone, and destroyed after it was joined.
    ContextShares tickShares_;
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

std::shared_ptr<Scheduler> NewScheduler(SchedulerOptions o) { return std::make_shared<PollScheduler>(std::move(o)); }

std::shared_ptr<ui::PollGroup> NewPollGroup(std::chrono::nanoseconds interval, std::shared_ptr<ui::Clock> clock) {
    if (interval < kShortestPollInterval) interval = kShortestPollInterval;
    auto g = std::make_shared<TickedPollGroup>(interval);
    if (!g->Start(clock ? std::move(clock) : SystemClock())) return nullptr;
    return g;
}

}  // namespace velmora::ui
