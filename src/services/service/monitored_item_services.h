#pragma once
// The monitored-item services: CreateMonitoredItems, ModifyMonitoredItems,
// SetMonitoringMode and DeleteMonitoredItems. Every item watches the Value of a variable
// for data changes; per-item failures are results, refusals of the whole request faults.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "messages/tns/monitored_items.h"
#include "platform/error.h"
#include "services/service/handler.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {
class Application;
class MonitoredItem;
class Subscription;
}  // namespace velmora::ui

namespace velmora::service {

// The set's counter (ServiceSetState::NextMonitoredItemId) numbers the items of the
// endpoint; every item of a request takes the next number, also one that then fails.
std::shared_ptr<ui::Message> CreateMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> ModifyMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> SetMonitoringMode(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> DeleteMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session);

// One item made, its parameters applied, filed in the subscription and then started, so
// that an item a closed subscription refuses (BadSubscriptionIdInvalid) never samples.
// The error carries the item's result status when it has one.
[[nodiscard]] std::expected<std::shared_ptr<ui::MonitoredItem>, velmora::Error> CreateMonitoredItem(
    uint32_t id, uint32_t timestampsToReturn, const std::shared_ptr<ui::Application>& app,
    const std::shared_ptr<ui::Subscription>& subscription, const tns::MonitoredItemCreateRequest& request);

// Whether the index range text suits a node of that DataType and ValueRank: Good,
// BadIndexRangeInvalid (unreadable text, or a DataType without a built-in type) or
// BadIndexRangeNoData (more or fewer dimensions than the value has).
status_code::StatusCode ValidateIndexRange(const ui::Application& app, std::string_view indexRange,
                                           const ua::NodeId& dataType, int32_t valueRank);

}  // namespace velmora::service
