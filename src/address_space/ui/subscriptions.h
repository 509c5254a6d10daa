#pragma once
// Subscriptions as the rest of the server sees them: the manager that holds them with
// the limits that revise what clients ask for, and one subscription.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "address_space/ui/clock.h"
#include "messages/tns/publish.h"
#include "platform/error.h"
#include "types/status_code/status_code.h"
#include "types/ua/node_id.h"

namespace velmora::line_logger {
class Logger;
}

namespace velmora::ui {

class Message;
class CycleBoard;
class MonitoredItem;
class SecureChannel;
class Session;

class Subscription {
public:
    virtual ~Subscription() = default;

    // Removes the message with that number from the retransmission queue; false when none.
    virtual bool Acknowledge(uint32_t sequenceNumber) = 0;
    // Files the item under its MonitoredItemId, replacing one filed under the same id.
    // False, and nothing filed, once the subscription is closed: nobody would ever delete
    // an item filed there, and it would go on sampling.
    virtual bool AddMonitoredItem(std::shared_ptr<MonitoredItem> item) = 0;
    // Stops publishing, deletes every monitored item and empties the retransmission queue.
    // Never fails; closing again does nothing more. A closed subscription stays closed.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // Removes the item from the table without deleting it.
    virtual void DeleteMonitoredItem(uint32_t monitoredItemId) = 0;
    virtual std::shared_ptr<MonitoredItem> FindMonitoredItem(uint32_t monitoredItemId) const = 0;
    virtual std::shared_ptr<ui::Session> GetSession() const = 0;
    virtual ua::NodeId GetSessionId() const = 0;
    // Answers a newly arrived Publish request at once when the subscription is late:
    // (true, no error) when it wrote the answer, (false, the error) when the write failed,
    // (false, no error) when it had nothing to say. `logger` is not written to.
    struct LateResult {
        bool Handled = false;
        velmora::Error Err;
    };
    [[nodiscard]] virtual LateResult HandleLatePublishRequest(const std::shared_ptr<ui::SecureChannel>& channel,
                                                              const ui::Message& request,
                                                              const std::vector<status_code::StatusCode>& results,
                                                              const std::shared_ptr<const line_logger::Logger>& logger) = 0;
    virtual std::vector<std::shared_ptr<MonitoredItem>> Items() const = 0;
    // How many items Items would list, without copying them.
    virtual size_t ItemCount() const { return Items().size(); }
    // The board its items are attached to (CycleBoard); none when it attaches none.
    virtual std::shared_ptr<CycleBoard> Board() const { return nullptr; }
    virtual uint32_t LifetimeCount() const = 0;
    virtual uint32_t LifetimeCounter() const = 0;
    virtual uint32_t MaxKeepAliveCount() const = 0;
    // Revises and stores the parameters; resets the lifetime counter. Does nothing on a
    // closed subscription.
    [[nodiscard]] virtual velmora::Error Modify(double publishingInterval, uint32_t lifetimeCount,
                                                uint32_t maxKeepAliveCount, uint32_t maxNotificationsPerPublish,
                                                uint8_t priority) = 0;
    virtual uint8_t Priority() const = 0;
    virtual double PublishingInterval() const = 0;
    // A copy of the sent messages not yet acknowledged, oldest first.
    virtual std::vector<tns::NotificationMessage> RetransmissionQueue() const = 0;
    // A copy of the message with that number, searched from the oldest under the
    // subscription's lock. It stays in the queue until acknowledged or pushed out by
    // newer ones: the client that asks again (its first answer lost with its connection)
    // gets it again.
    virtual std::optional<tns::NotificationMessage> Retransmission(uint32_t sequenceNumber) const = 0;
    virtual void SetLifetimeCounter(uint32_t value) = 0;
    // Switches publishing on or off and resets the lifetime counter.
    virtual void SetPublishingMode(bool enabled) = 0;
    // (Re)starts the publishing ticker at the publishing interval; nothing once closed.
    // The error when the system refused its thread: the subscription then does not
    // publish until a later start succeeds.
    virtual std::expected<void, velmora::Error> StartPublishing() = 0;
    // Stops the publishing ticker and waits for its thread; the state stays.
    virtual void StopPublishing() = 0;
    virtual uint32_t SubscriptionId() const = 0;
};

// The subscription manager: the table of subscriptions by id, the ids, the limits and the
// sweep that closes subscriptions whose lifetime ran out. Every operation but Close has a
// neutral default (an empty manager without limits), so that a stand-in needs only Close.
class Subscriptions {
public:
    virtual ~Subscriptions() = default;

    // Files the subscription under its id, replacing one filed under the same id.
    virtual void Add(std::shared_ptr<Subscription>) {}
    // Closes every subscription and ends the manager's own threads.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    virtual void Delete(uint32_t) {}
    // Removes the id from the table on behalf of the subscription's own publishing thread
    // (its expiry): the manager keeps the subscription until its sweep or Close has waited
    // for that thread, so the thread is never the one that ends it.
    virtual void Expire(uint32_t) {}
    virtual std::shared_ptr<Subscription> Get(uint32_t) const { return nullptr; }
    virtual uint32_t Len() const { return 0; }
    // Milliseconds.
    virtual std::pair<double, double> LifetimeLimits() const { return {0, 0}; }
    virtual uint32_t MaxKeepAliveCount() const { return 0; }
    virtual uint32_t NextSubscriptionId() { return 0; }
    // Milliseconds.
    virtual std::pair<double, double> PublishingIntervalLimits() const { return {0, 0}; }
    // Starts the manager's own threads (its expiry sweep) for one run of the server; a
    // manager that is still running fails. A manager without threads has nothing to start.
    [[nodiscard]] virtual velmora::Error Run() { return {}; }
    [[nodiscard]] virtual velmora::Error SetLifetimeLimits(double, double) { return {}; }
    virtual void SetMaxKeepAliveCount(uint32_t) {}
    [[nodiscard]] virtual velmora::Error SetPublishingIntervalLimits(double, double) { return {}; }
    [[nodiscard]] virtual velmora::Error Stop() { return {}; }
    // The clock its subscriptions publish on and its sweep runs on; empty for the system
    // clock.
    virtual std::shared_ptr<ui::Clock> Clock() const { return nullptr; }
    // Where it and its subscriptions report errors; empty for the process's standard error.
    virtual std::shared_ptr<const line_logger::Logger> Logger() const { return nullptr; }
    // The subscriptions of that session, in no particular order.
    virtual std::vector<std::shared_ptr<Subscription>> SubscriptionsBySession(const ua::NodeId&) const {
        return {};
    }
    // The monitored items of all its subscriptions together.
    virtual size_t ItemCount() const { return 0; }
};

}  // namespace velmora::ui
