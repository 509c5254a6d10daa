#include "services/ui/monitored_item.h"

#include "services/ui/subscriptions.h"

namespace velmora::ui {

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
