#pragma once
// A monitored item that reports the values a test queues into it.
#include <deque>
#include <mutex>

#include "services/ui/monitored_item.h"

namespace velmora::testing {

class FakeItem final : public ui::MonitoredItem {
public:
    explicit FakeItem(uint32_t id, uint32_t clientHandle = 0) : id_(id), handle_(clientHandle) {}

    // Queues `n` values 1, 2, ... (continuing the count).
    void Queue(size_t n);

    uint32_t ClientHandle() const override { return handle_; }
    void Delete() override;
    bool IsNotificationsAvailable(ui::Clock::TimePoint publishTime, bool resend) override;
    bool IsTriggered() const override { return false; }
    tns::ReadValueId ItemToMonitor() const override;
    uint32_t MonitoredItemId() const override { return id_; }
    monitoring_mode::MonitoringMode MonitoringMode() const override;
    Batch Notifications(uint32_t max) override;

    void SetMonitoringMode(monitoring_mode::MonitoringMode m);
    void SetAttribute(attribute_id::AttributeId a);
    bool Deleted() const;
    size_t Queued() const;
    // The publish times the item was asked about.
    std::vector<ui::Clock::TimePoint> Asked() const;

private:
    const uint32_t id_;
    const uint32_t handle_;
    mutable std::mutex mu_;  // guards the fields below
    std::deque<ua::DataValue> queue_;
    int32_t next_ = 1;
    bool deleted_ = false;
    monitoring_mode::MonitoringMode mode_ = monitoring_mode::MonitoringMode::Reporting;
    attribute_id::AttributeId attribute_ = attribute_id::AttributeId::Value;
    std::vector<ui::Clock::TimePoint> asked_;
};

}  // namespace velmora::testing
