#pragma once
// The sampling scheduler: one poll group per sampling interval, shared by every
// subscription and session of an application. Each group has a ticker thread of its own
// that polls the group's members once per tick.
//
// A group samples the members of each outside source apart: the members whose samples
// ask one time-series server make a lane of the group with a thread of its own, which the
// ticker hands each tick, so a server that is slow to answer (or stalled) holds up only
// its own members, and the other lanes sample on time. A lane whose pass outlasts the
// interval runs its next pass right after it, one tick at most waiting, so its members
// keep one outstanding sample each. Members whose samples ask no outside source are polled
// on the ticker's thread. A member's lane is the source its hooks note in the pass's
// SampleSource (RequestContext::Source); it joins with the source its first sample noted.
//
// How a sampled item uses it (the data-change monitored item):
//   - It implements Poller. Poll(tick, pass) is its sampling callback: it is called on
//     the group's thread once per tick, with the tick's due time on the scheduler's clock
//     (the clock the item should stamp its sampling clock with, so that tests with a fake
//     clock see exact times) and the context of the tick's pass (its number and the shares
//     the group keeps for its passes). Poll must not call back into the group or the
//     scheduler.
//   - To start sampling it asks the scheduler for the group of its interval (its revised
//     sampling interval truncated to whole milliseconds) and subscribes itself, with the
//     source its first sample's hooks noted (none when they noted nothing). The group
//     it gets may poll at another period than the one asked for: intervals under 1 ms
//     share the 1 ms group, and once the group limit is reached a new interval joins the
//     group of the nearest existing one. The item then reports the group's Interval() as
//     its revised sampling interval, so the client learns the rate it really gets.
//   - To stop it unsubscribes from the group it subscribed to (keep the group pointer:
//     asking again could give another group once others exist).
// A group holds its members weakly: a member that is gone is skipped. A member
// unsubscribed during a tick may still be polled once by that tick.
//
// Lock order: the item's own lock, then the group's lock (Subscribe/Unsubscribe while
// holding the item's lock is fine); a group never holds its lock while it polls, and never
// while the scheduler's lock is taken.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "address_space/ui/clock.h"
#include "address_space/ui/request_context.h"
#include "platform/error.h"
#include "platform/line_logger.h"

namespace velmora::ui {

class PollMembership;

class Poller {
public:
    Poller() = default;
    // A copy is a poller of its own, in no group.
    Poller(const Poller&) {}
    Poller& operator=(const Poller&) { return *this; }
    virtual ~Poller() = default;
    // One sample, on the thread of the member's lane, with the due time of the group's
    // tick and the context of its pass: the members polled in one pass share its PollPass
    // number and its Shares, which each lane keeps from one of its passes to the next; its
    // Source takes the source the sample's hooks asked.
    virtual void Poll(Clock::TimePoint tick, const RequestContext& pass) = 0;

private:
    friend class PollMembership;
    // Where this poller sits in the member list of one of its groups (the first that took
    // it), so that leaving costs no search and a group needs no index of its own: the
    // group that owns the hook keeps `slot_` under its lock. A poller in several groups
    // is found by a search in the others, which only tests do.
    std::atomic<const void*> slotOwner_{nullptr};
    uint32_t slot_ = 0;
    std::atomic<uint32_t> memberships_{0};  // the groups it is in
};

class PollGroup {
public:
    virtual ~PollGroup() = default;
    // The period this group polls at.
    virtual std::chrono::nanoseconds Interval() const = 0;
    // Adds the member, to the lane of `source` (as a hook notes it; none: the members
    // whose samples ask nothing outside); adding one twice keeps one entry.
    virtual void Subscribe(const std::shared_ptr<Poller>& poller, const void* source = nullptr) = 0;
    // Removes the member, which must still exist; an absent one does nothing.
    virtual void Unsubscribe(const Poller* poller) = 0;
    // Polls every member once with `tick`, lane after lane on the caller's thread, each
    // lane in a pass of its own, as the group's threads do on each tick (whose passes share
    // their lane's shares; a direct call's passes have shares of their own); the members
    // are taken a few at a time under the group's lock and polled after it is released.
    // Members that join during the tick wait for the next one.
    virtual void Poll(Clock::TimePoint tick) = 0;
    // The number of members.
    virtual size_t Len() const = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // The group that polls items of `interval`, made (and started) on first use.
    // Intervals under 1 ms are polled every 1 ms. When the scheduler already holds its
    // maximum of groups, an interval without a group gets the group of the nearest
    // interval (the shorter one of two equally near). After Close a call makes new groups.
    // Empty when the system refused the new group's thread.
    virtual std::shared_ptr<ui::PollGroup> PollGroup(std::chrono::nanoseconds interval) = 0;
    // Stops every group's thread, waits for each, and forgets the groups. Members still
    // subscribed to a stopped group are no longer polled. Never fails.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // The number of groups.
    virtual size_t Len() const = 0;
};

struct SchedulerOptions {
    // At most this many groups, and threads; 0 counts as 1.
    size_t MaxPollGroups = 64;
    // The clock of every group's ticker; the system clock when empty.
    std::shared_ptr<ui::Clock> Clock;
    // Where a group tells of a pass of its ticks (of one lane) that lasted longer than its
    // interval, with the pass's length and the members it polled: at most once a minute
    // per group, so a lasting overrun costs one line a minute. Nothing is told when empty.
    std::shared_ptr<const line_logger::Logger> Warnings = nullptr;
};

// An empty scheduler, ready for use.
std::shared_ptr<Scheduler> NewScheduler(SchedulerOptions o = {});

// A group of its own, outside any scheduler, started at once; empty when the system
// refused its thread.
std::shared_ptr<ui::PollGroup> NewPollGroup(std::chrono::nanoseconds interval, std::shared_ptr<ui::Clock> clock = nullptr);

}  // namespace velmora::ui
