/*
 * Stands in for a monitored item whose values come from the test. Queue fills a list that
 * Notifications drains from the front, and the publish times passed to IsNotificationsAvailable
 * are kept for Asked. One mutex covers the changing state, so a test may queue while another
 * thread publishes.
 */
#include "services/fake_item.h"

namespace velmora::testing {

void FakeItem::Queue(size_t n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) {
        ua::DataValue v;
        // The count runs on across calls: Queue(2) and then Queue(1) give 1, 2 and 3.
        v.Value = ua::Variant::Scalar(next_++);
        v.EncodingMask = 0x01;
        queue_.push_back(std::move(v));
    }
}

void FakeItem::Delete() {
    std::lock_guard lock(mu_);
    deleted_ = true;
    queue_.clear();
}

bool FakeItem::IsNotificationsAvailable(ui::Clock::TimePoint publishTime, bool) {
    std::lock_guard lock(mu_);
    asked_.push_back(publishTime);
    return !queue_.empty();
}

tns::ReadValueId FakeItem::ItemToMonitor() const {
    std::lock_guard lock(mu_);
    tns::ReadValueId r;
    r.NodeId = ua::NodeId("ns=1;s=x");
    r.AttributeId = attribute_;
    return r;
}

monitoring_mode::MonitoringMode FakeItem::MonitoringMode() const {
    std::lock_guard lock(mu_);
    return mode_;
}

ui::MonitoredItem::Batch FakeItem::Notifications(uint32_t max) {
    std::lock_guard lock(mu_);
    Batch b;
    // With three values queued and max 2, the batch holds the two oldest and More is true; the
    // third waits for the next call.
    while (b.Values.size() < max && !queue_.empty()) {
        b.Values.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    b.More = !queue_.empty();
    return b;
}

void FakeItem::SetMonitoringMode(monitoring_mode::MonitoringMode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
}

void FakeItem::SetAttribute(attribute_id::AttributeId a) {
    std::lock_guard lock(mu_);
    attribute_ = a;
}

bool FakeItem::Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
}

size_t FakeItem::Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

std::vector<ui::Clock::TimePoint> FakeItem::Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

}  // namespace velmora::testing
