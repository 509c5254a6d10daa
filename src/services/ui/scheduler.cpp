#include "services/ui/scheduler.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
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
    explicit TickedPollGroup(std::chrono::nanoseconds interval,
                             std::shared_ptr<const line_logger::Logger> warnings = nullptr)
        : interval_(interval),
          warnings_(std::move(warnings)),
          home_(lanes_.emplace_back(std::make_unique<Lane>(nullptr)).get()) {}
    // Starts the group's thread; false when the system refused it.
    bool Start(std::shared_ptr<ui::Clock> clock) {
        clock_ = clock;
        auto t = StartTicker(std::move(clock), interval_,
                             [this](Clock::TimePoint due, std::stop_token stop) { Tick(due, std::move(stop)); });
        if (!t) return false;
        std::lock_guard lock(threadMu_);
        thread_ = std::move(*t);
        return true;
    }
    ~TickedPollGroup() override {
        Stop();
        // A poller outlives its groups: its hook must not name a lane's address, which a
        // later group may get.
        std::vector<std::shared_ptr<Poller>> members;
        {
            std::lock_guard lock(mu_);
            for (const auto& lane : lanes_) {
                for (const auto& weak : lane->Members)
                    if (auto p = weak.lock()) {
                        PollMembership::Leave(*p, lane.get());
                        members.push_back(std::move(p));
                    }
                lane->Members.clear();
            }
        }
    }  // the members are let go here, holding no lock

    std::chrono::nanoseconds Interval() const override { return interval_; }

    void Subscribe(const std::shared_ptr<Poller>& poller, const void* source) override {
        if (!poller) return;
        std::lock_guard lock(mu_);
        if (Find(*poller)) return;
        Add(LaneFor(source), poller);
    }

    void Unsubscribe(const Poller* poller) override {
        if (!poller) return;
        std::shared_ptr<Poller> moved;  // let go after the lock
        std::lock_guard lock(mu_);
        const std::optional<Place> at = Find(*poller);
        if (!at) return;
        Lane& lane = *at->In;
        PollMembership::Leave(*poller, &lane);
        if (lane.Passing > 0) {
            // A running pass reads the slots by position: leave a hole that its end fills.
            lane.Members[at->Slot].reset();
            ++lane.Holes;
            return;
        }
        moved = Remove(lane, at->Slot);
    }

    void Poll(Clock::TimePoint tick) override {
        // Every lane in turn on the caller's thread, each from where it stands now: a member
        // that moves to a later lane meanwhile is not polled twice.
        std::vector<std::pair<Lane*, size_t>> lanes;
        {
            std::lock_guard lock(mu_);
            for (const auto& lane : lanes_) lanes.emplace_back(lane.get(), Begin(*lane));
        }
        ContextShares own;
        for (const auto& [lane, n] : lanes) PollLane(*lane, n, tick, own, {});
    }

    size_t Len() const override {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& lane : lanes_) n += lane->Members.size() - lane->Holes;
        return n;
    }

    // Stops the ticker and the lanes' threads and waits for them; called from outside the
    // group's threads only.
    void Stop() {
        std::jthread t;
        {
            std::lock_guard lock(threadMu_);
            t = std::move(thread_);
        }
        t.request_stop();
        if (t.joinable()) t.join();
        std::vector<std::jthread> lanes;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            for (const auto& lane : lanes_)
                if (lane->Thread.joinable()) lanes.push_back(std::move(lane->Thread));
        }
        for (auto& l : lanes) l.request_stop();
    }  // joined here, holding no lock

private:
    // The members whose samples ask one outside source (a time-series server), polled by
    // passes of their own, so that a source slow to answer holds up its own members and
    // never the next tick of the others. The lane of no source, whose members' hooks ask
    // nothing outside, is polled on the ticker's thread; every other lane has a thread of
    // its own, which the ticker hands each tick.
    struct Lane {
        explicit Lane(const void* source) : Source(source) {}
        const void* const Source;
        // Dense while no pass of the lane runs; a member that leaves during one leaves an
        // empty slot (a hole) until the last running pass ends, as passes read the slots by
        // position.
        std::vector<std::weak_ptr<Poller>> Members;
        size_t Holes = 0;
        size_t Passing = 0;  // passes of the lane running (its thread's, or direct Poll calls')
        // A tick for the lane's thread: at most one waits, the latest, so a lane whose pass
        // outlasts the interval runs its next pass right after (its members keep one
        // outstanding sample each) and builds no backlog.
        bool Due = false;
        Clock::TimePoint DueAt{};
        std::condition_variable_any Wake;
        // What the thread's passes share from one to the next: used by that thread alone.
        ContextShares Shares;
        std::jthread Thread;  // none for the lane of no source; last, so it ends first
    };
    struct Place {
        Lane* In;
        size_t Slot;
    };

    // The ticker's tick: hands it to every lane's thread, ends the lanes that lost their
    // last member, then polls the lane of no source itself.
    void Tick(Clock::TimePoint due, std::stop_token stop) {
        std::vector<std::unique_ptr<Lane>> ended;
        size_t n = 0;
        {
            std::lock_guard lock(mu_);
            for (size_t i = 1; i < lanes_.size();) {
                Lane& lane = *lanes_[i];
                if (lane.Members.empty() && lane.Passing == 0 && !lane.Due) {
                    ended.push_back(std::move(lanes_[i]));
                    lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                lane.Due = true;
                lane.DueAt = due;
                lane.Wake.notify_one();
                ++i;
            }
            n = Begin(*home_);
        }
        ended.clear();  // their threads are stopped and joined here, holding no lock
        const Clock::SteadyPoint began = clock_->Steady();
        NoteLength(began, PollLane(*home_, n, due, tickShares_, std::move(stop)));
    }

    // The thread of a lane with a source: one pass per tick handed to it.
    void RunLane(Lane& lane, std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
            lane.Wake.wait(lock, stop, [&] { return lane.Due; });
            if (stop.stop_requested()) return;
            const Clock::TimePoint due = lane.DueAt;
            lane.Due = false;
            const size_t n = Begin(lane);
            lock.unlock();
            const Clock::SteadyPoint began = clock_->Steady();
            NoteLength(began, PollLane(lane, n, due, lane.Shares, stop));
            lock.lock();
        }
    }

    // Tells of a ticked pass that polled `n` members from `began` on and outlasted the interval,
    // unless one was told less than a minute ago.
    void NoteLength(Clock::SteadyPoint began, size_t n) {
        if (!warnings_) return;
        const Clock::SteadyPoint now = clock_->Steady();
        const auto took = now - began;
        if (took <= interval_ || warnings_->Discards()) return;
        {
            std::lock_guard lock(mu_);
            if (told_ && now < nextTell_) return;
            told_ = true;
            nextTell_ = now + std::chrono::minutes(1);
        }
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        warnings_->Println("sampling: a pass of " + std::to_string(n) + " items of the " +
                           std::to_string(duration_cast<milliseconds>(interval_).count()) + " ms interval took " +
                           std::to_string(duration_cast<milliseconds>(took).count()) +
                           " ms (told at most once a minute)");
    }

    // Under mu_: a pass of `lane` begins; it polls the members it has now.
    static size_t Begin(Lane& lane) {
        ++lane.Passing;
        return lane.Members.size();
    }

    // One pass over the first `n` members of `lane` (begun by Begin), numbered for them,
    // with `shares` as what they share; a wait of the pass ends when `stop` does. Returns
    // the number of members it polled.
    size_t PollLane(Lane& lane, size_t n, Clock::TimePoint tick, ContextShares& shares, std::stop_token stop) {
        RequestContext pass(std::move(stop));
        pass.PollPass = passes_.fetch_add(1, std::memory_order_relaxed) + 1;
        pass.Shares = &shares;
        SampleSource noted;
        pass.Source = &noted;
        // A few members at a time: each is held while it is polled, so one that leaves
        // meanwhile is still whole, and nothing is allocated per tick.
        constexpr size_t kBatch = 64;
        std::array<std::shared_ptr<Poller>, kBatch> batch;
        std::array<size_t, kBatch> slots{};
        size_t polled = 0;
        for (size_t i = 0; i < n;) {
            size_t k = 0;
            {
                std::lock_guard lock(mu_);
                for (; i < n && k < kBatch; ++i) {
                    if (auto p = lane.Members[i].lock()) {
                        slots[k] = i;
                        batch[k++] = std::move(p);
                    } else if (!IsHole(lane.Members[i])) {
                        // Gone without leaving: its slot becomes a hole.
                        lane.Members[i].reset();
                        ++lane.Holes;
                    }
                }
            }
            for (size_t j = 0; j < k; ++j) {
                noted.Reset();
                batch[j]->Poll(tick, pass);
                // A member whose sample asked another source than its lane's (its node was
                // built anew, or it joined not knowing its source) is polled with that
                // source's members from the next tick on.
                if (noted.Noted() && noted.Source() != lane.Source) Move(lane, slots[j], batch[j], noted.Source());
                batch[j].reset();
            }
            polled += k;
        }
        std::vector<std::shared_ptr<Poller>> moved;
        std::lock_guard lock(mu_);
        if (--lane.Passing == 0 && lane.Holes > 0) moved = FillHoles(lane);
        return polled;
    }  // the lock is released before the pollers moved by FillHoles are let go

    // From a pass of `from`: the member at `slot` goes to the lane of `source`, unless it
    // left meanwhile or that lane cannot have a thread.
    void Move(Lane& from, size_t slot, const std::shared_ptr<Poller>& p, const void* source) {
        std::lock_guard lock(mu_);
        if (from.Members[slot].lock() != p) return;
        Lane& to = LaneFor(source);
        if (&to == &from) return;
        PollMembership::Leave(*p, &from);
        from.Members[slot].reset();  // the pass that moves it runs: a hole its end fills
        ++from.Holes;
        Add(to, p);
    }

    // Under mu_: the lane of `source`, made with its thread on first use; the lane of no
    // source when the group has stopped or the system refused the thread.
    Lane& LaneFor(const void* source) {
        for (const auto& lane : lanes_)
            if (lane->Source == source) return *lane;
        if (stopped_) return *home_;
        auto lane = std::make_unique<Lane>(source);
        Lane* l = lane.get();
        // The thread waits for mu_, held here, before it looks at its lane.
        auto t = threads::StartThread([this, l](std::stop_token stop) { RunLane(*l, std::move(stop)); });
        if (!t) return *home_;
        lane->Thread = std::move(*t);
        lanes_.push_back(std::move(lane));
        return *l;
    }

    // Under mu_: `poller` joins the end of `lane`.
    static void Add(Lane& lane, const std::shared_ptr<Poller>& poller) {
        const auto slot = static_cast<uint32_t>(lane.Members.size());
        lane.Members.push_back(poller);
        PollMembership::Join(*poller, &lane, slot);
    }

    // Under mu_: the lane and slot of a poller that is a member.
    std::optional<Place> Find(const Poller& poller) const {
        for (const auto& lane : lanes_)
            if (auto slot = PollMembership::SlotIn(poller, lane.get())) return Place{lane.get(), *slot};
        if (!PollMembership::InAnyGroup(poller)) return std::nullopt;
        for (const auto& lane : lanes_)
            for (size_t i = 0; i < lane->Members.size(); ++i)
                if (auto p = lane->Members[i].lock(); p.get() == &poller) return Place{lane.get(), i};
        return std::nullopt;
    }

    // Under mu_, no pass of `lane` running: the last member takes the slot `at`. Returns
    // the moved member, for the caller to let go after the lock.
    static std::shared_ptr<Poller> Remove(Lane& lane, size_t at) {
        std::shared_ptr<Poller> last;
        auto& members = lane.Members;
        if (at + 1 != members.size()) {
            last = members.back().lock();
            members[at] = std::move(members.back());
            if (last) PollMembership::Move(*last, &lane, static_cast<uint32_t>(at));
        }
        members.pop_back();
        return last;
    }

    // Under mu_, no pass of `lane` running: closes the holes that passes left.
    static std::vector<std::shared_ptr<Poller>> FillHoles(Lane& lane) {
        std::vector<std::shared_ptr<Poller>> moved;
        auto& members = lane.Members;
        size_t out = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            auto p = members[i].lock();
            if (!p) continue;  // a hole, or a member that is gone
            if (out != i) {
                PollMembership::Move(*p, &lane, static_cast<uint32_t>(out));
                members[out] = std::move(members[i]);
            }
            ++out;
            moved.push_back(std::move(p));
        }
        members.resize(out);
        lane.Holes = 0;
        return moved;
    }

    const std::chrono::nanoseconds interval_;
    const std::shared_ptr<const line_logger::Logger> warnings_;  // null: nothing is told
    std::shared_ptr<ui::Clock> clock_;  // set by Start, before any pass
    // Guards the lanes (their members, counts and ticks), stopped_ and the time of the
    // next overrun note; never held while polling. Taken before no other lock.
    mutable std::mutex mu_;
    // The lane of no source first, then one per source; a lane is freed (with its thread)
    // only by a tick that finds it empty and idle, so a running pass's lane stays.
    std::vector<std::unique_ptr<Lane>> lanes_;
    Lane* const home_;  // lanes_[0], read without the lock
    bool stopped_ = false;  // no lane gets a thread after Stop
    bool told_ = false;     // an overrun was told, and the next waits for nextTell_
    Clock::SteadyPoint nextTell_{};
    // The passes this group has numbered, every lane's and direct Poll calls' alike: what
    // a pass's number keys lives in this group's shares or the pass's own, so no other
    // group's numbers need be told apart from these.
    std::atomic<uint64_t> passes_{0};
    // What the ticker's passes of the lane of no source share from one to the next: used by
    // the ticker's thread alone, and destroyed after it was joined.
    ContextShares tickShares_;
    std::mutex threadMu_;  // guards thread_; taken alone
    std::jthread thread_;
};

class PollScheduler final : public Scheduler {
public:
    explicit PollScheduler(SchedulerOptions o)
        : max_(o.MaxPollGroups == 0 ? 1 : o.MaxPollGroups),
          clock_(o.Clock ? std::move(o.Clock) : SystemClock()),
          warnings_(std::move(o.Warnings)) {}
    ~PollScheduler() override { (void)Close(); }

    std::shared_ptr<ui::PollGroup> PollGroup(std::chrono::nanoseconds interval) override {
        if (interval < kShortestPollInterval) interval = kShortestPollInterval;
        std::lock_guard lock(mu_);
        if (auto it = groups_.find(interval); it != groups_.end()) return it->second;
        if (groups_.size() >= max_) return Nearest(interval);
        auto g = std::make_shared<TickedPollGroup>(interval, warnings_);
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
    const std::shared_ptr<const line_logger::Logger> warnings_;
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
