#pragma once
// A monitored item as its subscription sees it: what the publish cycle asks of each item
// and what closing a subscription does to it.
#include <cstdint>
#include <vector>

#include "messages/enums/monitoring_mode.h"
#include "messages/tns/read_write.h"
#include "services/ui/clock.h"
#include "types/ua/data_value.h"

namespace velmora::ui {

// An item refers to its subscription weakly: the subscription owns its items, and an item
// that owned its subscription could end it on the subscription's own publishing thread.
class MonitoredItem {
public:
    virtual ~MonitoredItem() = default;

    virtual uint32_t ClientHandle() const = 0;
    // Stops sampling and drops everything queued; later calls find nothing to do.
    virtual void Delete() = 0;
    // Brings the item's samples up to `publishTime` and says whether notifications wait.
    virtual bool IsNotificationsAvailable(Clock::TimePoint publishTime, bool resend) = 0;
    virtual bool IsTriggered() const = 0;
    virtual tns::ReadValueId ItemToMonitor() const = 0;
    virtual uint32_t MonitoredItemId() const = 0;
    virtual monitoring_mode::MonitoringMode MonitoringMode() const = 0;

    struct Batch {
        std::vector<ua::DataValue> Values;
        bool More = false;  // values are left in the queue
    };
    // Takes at most `max` values from the front of the queue (none for 0). The count is
    // unsigned: a limit of 0xFFFFFFFF means "as many as there are".
    virtual Batch Notifications(uint32_t max) = 0;
};

}  // namespace velmora::ui
