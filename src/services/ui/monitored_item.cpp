#include "services/ui/monitored_item.h"

#include <utility>

#include "services/ui/subscriptions.h"

namespace velmora::ui {

std::optional<Clock::SteadyPoint> CycleBoard::LastCycle() const {
    std::lock_guard lock(mu_);
    return last_;
}

void CycleBoard::Wake(uint32_t monitoredItemId) {
    std::lock_guard lock(mu_);
    woken_.push_back(monitoredItemId);
}

void CycleBoard::StartCycle(Clock::SteadyPoint at, std::vector<uint32_t>& woken) {
    woken.clear();
    std::lock_guard lock(mu_);
    if (!last_ || *last_ < at) last_ = at;
    woken.swap(woken_);
}

velmora::Error MonitoredItemModify(MonitoredItem& item, const tns::MonitoringParameters& params) {
    item.StopMonitoring();
    velmora::Error e = item.Modify(params);
    auto started = item.StartMonitoring();
    if (!e && !started) return started.error();
    return e;
}

void MonitoredItemDelete(Subscription& subscription, uint32_t monitoredItemId) {
    std::shared_ptr<MonitoredItem> item = subscription.FindMonitoredItem(monitoredItemId);
    if (!item) return;
    item->Delete();
    subscription.DeleteMonitoredItem(monitoredItemId);
}

}  // namespace velmora::ui
