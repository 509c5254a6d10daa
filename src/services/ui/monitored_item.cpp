/*
 * Passes cycle times and wake requests between items and their subscription's publish cycle, and
 * carries out changes and deletions of single items. Wakes gather under the board's lock until a
 * cycle takes them all at once, while the latest cycle time is read from an atomic without that
 * lock.
 */
#include "services/ui/monitored_item.h"

#include <utility>

#include "services/ui/subscriptions.h"

namespace velmora::ui {

std::optional<Clock::SteadyPoint> CycleBoard::LastCycle() const {
    const Clock::SteadyPoint::rep last = last_.load(std::memory_order_acquire);
    if (last == kNoCycle) return std::nullopt;
    return Clock::SteadyPoint(Clock::SteadyPoint::duration(last));
}

void CycleBoard::Wake(uint32_t monitoredItemId) {
    std::lock_guard lock(mu_);
    woken_.push_back(monitoredItemId);
}

void CycleBoard::StartCycle(Clock::SteadyPoint at, std::vector<uint32_t>& woken) {
    woken.clear();
    std::lock_guard lock(mu_);
    const Clock::SteadyPoint::rep last = last_.load(std::memory_order_relaxed);
    const Clock::SteadyPoint::rep now = at.time_since_epoch().count();
    // A cycle that comes late keeps the newer time: after one at 100, a start at 90 leaves 100 but
    // still collects the wakes.
    if (last == kNoCycle || last < now) last_.store(now, std::memory_order_release);
    woken.swap(woken_);
}

velmora::Error MonitoredItemModify(MonitoredItem& item, const tns::MonitoringParameters& params,
                                   uint32_t timestampsToReturn, const RequestContext& ctx) {
    item.StopMonitoring();
    velmora::Error e = item.Modify(params);
    // Must precede the start, which takes a first sample that has to carry the new time-stamps.
    if (!e) item.SetTimestampsToReturn(timestampsToReturn);
    auto started = item.StartMonitoring(ctx);
    if (!e && !started) return started.error();
    return e;
}

bool MonitoredItemDelete(Subscription& subscription, uint32_t monitoredItemId) {
    std::shared_ptr<MonitoredItem> item = subscription.FindMonitoredItem(monitoredItemId);
    if (!item) return false;
    item->Delete();
    subscription.DeleteMonitoredItem(monitoredItemId);
    return true;
}

}  // namespace velmora::ui
