#pragma once
// One subscription of a session: its revised parameters, its monitored items, the
// publishing ticker that answers the session's waiting Publish requests with notification
// messages and keep-alives, the retransmission queue of sent messages, the late answer to
// a Publish request that arrives after a message fell due, and expiry.
#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "address_space/ui/clock.h"
#include "address_space/ui/sessions.h"
#include "messages/tns/subscriptions.h"
#include "platform/line_logger.h"
#include "services/subscriptions/retransmission_budget.h"
#include "services/ui/monitored_item.h"
#include "services/ui/subscriptions.h"

namespace velmora::subscriptions {

// Sent messages kept for Republish until acknowledged, at most, within the bytes of
// RetransmissionBudget.
inline constexpr size_t MaxRetransmissionQueue = 128;
// The stored limit of a request for no limit of notifications per Publish.
inline constexpr uint32_t UnlimitedNotifications = 0x7FFFFFFF;
// The fewest items filed since the last give-back for which a subscription gives the
// memory their burst left free back to the system, once the burst is over.
inline constexpr uint64_t GiveBackAfterItems = 512;

class Subscription final : public ui::Subscription {
public:
    // Use NewSubscription.
    Subscription(uint32_t id, std::shared_ptr<ui::Subscriptions> manager, std::shared_ptr<ui::Session> session,
                 bool publishingEnabled);
    ~Subscription() override;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    bool Acknowledge(uint32_t sequenceNumber) override;
    bool AddMonitoredItem(std::shared_ptr<ui::MonitoredItem> item) override;
    [[nodiscard]] velmora::Error Close() override;
    void DeleteMonitoredItem(uint32_t monitoredItemId) override;
    std::shared_ptr<ui::MonitoredItem> FindMonitoredItem(uint32_t monitoredItemId) const override;
    std::shared_ptr<ui::Session> GetSession() const override { return session_; }
    ua::NodeId GetSessionId() const override { return sessionId_; }
    [[nodiscard]] LateResult HandleLatePublishRequest(const std::shared_ptr<ui::SecureChannel>& channel,
                                                      const ui::Message& request,
                                                      const std::vector<status_code::StatusCode>& results,
                                                      const std::shared_ptr<const line_logger::Logger>& logger) override;
    std::vector<std::shared_ptr<ui::MonitoredItem>> Items() const override;
    size_t ItemCount() const override;
    std::shared_ptr<ui::CycleBoard> Board() const override { return board_; }
    uint32_t LifetimeCount() const override;
    uint32_t LifetimeCounter() const override;
    uint32_t MaxKeepAliveCount() const override;
    [[nodiscard]] velmora::Error Modify(double publishingInterval, uint32_t lifetimeCount, uint32_t maxKeepAliveCount,
                                        uint32_t maxNotificationsPerPublish, uint8_t priority) override;
    uint8_t Priority() const override;
    double PublishingInterval() const override;
    std::vector<tns::NotificationMessage> RetransmissionQueue() const override;
    std::optional<tns::NotificationMessage> Retransmission(uint32_t sequenceNumber) const override;
    void SetLifetimeCounter(uint32_t value) override;
    void SetPublishingMode(bool enabled) override;
    std::expected<void, velmora::Error> StartPublishing() override;
    void StopPublishing() override;
    uint32_t SubscriptionId() const override { return subscriptionId_; }

    uint32_t MaxNotificationsPerPublish() const;
    bool PublishingEnabled() const;
    bool IsLate() const;
    bool IsClosed() const;
    // Whether a publishing thread exists (also one that was told to stop and not yet
    // waited for).
    bool Publishing() const;
    // One publish cycle with the tick time `t`, as the publishing thread runs it; skipped
    // when `stop` was requested or the subscription is closed.
    [[nodiscard]] velmora::Error PublishCycle(ui::Clock::TimePoint t, std::stop_token stop = {});
    // For tests: how many times a cycle gave memory back after a burst of new items.
    size_t GiveBacks() const { return giveBacks_.load(std::memory_order_relaxed); }

private:
    // An item filed under its id; empty once deleted.
    struct Filed {
        uint32_t Id = 0;
        std::shared_ptr<ui::MonitoredItem> Item;
    };
    // An item a cycle visits, by its id; empty once deleted.
    struct Visited {
        uint32_t Id = 0;
        ui::MonitoredItem* Item = nullptr;
    };
    struct Data {
        opc::List<ua::ExtensionObject> NotificationData;
        bool More = false;
    };
    // At the start of a cycle, before its locks: once GiveBackAfterItems or more items
    // were filed since the last give-back and none since the previous cycle, the lists
    // are cut to their length (under mu_), and the memory left free by the requests that
    // made the items and by their first notifications goes back to the system. Creating
    // ten thousand items leaves as much garbage as the items take, in holes between
    // blocks that stay, which the allocator keeps resident; one quiet cycle later the
    // burst is over and the garbage is freed.
    void GiveBackAfterBurst();
    // The helpers below run under mu_ held exclusively.
    // The filed entry of the id (also an empty one), or monitoredItems_.end().
    std::vector<Filed>::iterator FiledEntry(uint32_t id);
    std::vector<Visited>::iterator VisitedEntry(uint32_t id);
    // Visits the items of the cycle and notes the ones with something to report.
    bool NotificationsAvailable(ui::Clock::TimePoint t);
    // Takes the woken items back into the visited list.
    void TakeWoken(ui::Clock::SteadyPoint steady);
    // From the items the latest NotificationsAvailable noted, under the same hold of mu_.
    Data BuildData();
    uint32_t TakeSequenceNumber();
    uint32_t PeekSequenceNumber() const;
    // Keeps a sent message within the queue's count and the budget's bytes, giving up the
    // oldest kept ones for it; one that fits in neither even so is not kept.
    void AppendRetransmission(tns::NotificationMessage m);
    // Removes the kept message at `it` and gives its bytes back.
    void DropRetransmission(std::deque<tns::NotificationMessage>::iterator it);
    void ClearRetransmissions();
    // A reply made under mu_ and written after it is released.
    struct Reply {
        std::shared_ptr<ui::SecureChannel> Channel;
        uint32_t RequestId = 0;
        std::shared_ptr<tns::PublishResponse> Response;
    };
    Reply MakeReply(const std::shared_ptr<ui::SecureChannel>& channel, uint32_t requestId, tns::ResponseHeader header,
                    const std::vector<status_code::StatusCode>& results, const tns::NotificationMessage& message,
                    bool more) const;
    // What a Publish request would get now, the same on the publishing tick and for a late
    // request: the notifications NotificationsAvailable found (when publishing is on), a
    // keep-alive once the keep-alive count is reached, or nothing yet.
    enum class Due : uint8_t { Nothing, Data, KeepAlive };
    Due WhatIsDue(bool available) const;
    // The reply of a due message to one request; a data message takes its sequence number
    // and is kept for Republish, and `more` says whether notifications were left behind.
    Reply ReplyTo(Due due, ui::Clock::TimePoint t, const std::shared_ptr<ui::SecureChannel>& channel,
                  uint32_t requestId, const tns::RequestHeader& header,
                  const std::vector<status_code::StatusCode>& results, bool& more);
    // Writes the reply; holds writeMu_, not mu_.
    [[nodiscard]] velmora::Error SendReply(const Reply& reply);
    tns::NotificationMessage KeepAlive() const;
    // Expiry on the publishing thread: the status change, the manager, the close.
    void Expire(ui::Clock::TimePoint t);
    // Marks closed and takes out what closing releases; the items are deleted by the
    // caller after the lock.
    std::vector<std::shared_ptr<ui::MonitoredItem>> MarkClosed();
    // Moves the ticker out for the caller to wait for outside the lock; on the ticker's
    // own thread it stays (marked to stop) for another thread to wait for.
    std::jthread TakeTicker();

    const uint32_t subscriptionId_;
    const std::weak_ptr<ui::Subscriptions> manager_;
    const std::shared_ptr<ui::Session> session_;
    const ua::NodeId sessionId_;
    const std::shared_ptr<ui::Clock> clock_;
    const std::shared_ptr<const line_logger::Logger> logger_;
    // The manager's, shared by every subscription of the server (one of its own when the
    // manager is not a Manager).
    const std::shared_ptr<RetransmissionBudget> budget_;

    // Held by whoever writes a Publish reply of this subscription (its publishing thread,
    // or a connection thread answering late), from making the reply to the end of its
    // write, so that replies leave in the order of their sequence numbers. Taken before
    // mu_, never while holding it; a stalled client's write holds only this one.
    std::mutex writeMu_;
    opc::Bytes replyBuf_;  // guarded by writeMu_: the buffer replies are written through
    // Guards every field below. Lock order: writeMu_, then this, then a monitored item's
    // lock or the cycle board's, then the session's lock and the manager's lock. Never
    // held while a publishing thread is waited for, nor while a reply is written.
    mutable std::shared_mutex mu_;
    double publishingInterval_ = 0;
    uint32_t lifetimeCount_ = 0;
    uint32_t maxKeepAliveCount_ = 0;
    bool publishingEnabled_ = false;
    uint8_t priority_ = 0;
    uint32_t maxNotificationsPerPublish_ = UnlimitedNotifications;
    uint32_t sequenceNumber_ = 0;  // the last number used; 0 is never used
    // The items by id, in id order. Ids mostly come in rising order, so filing one is an
    // append; a deleted item leaves an empty entry, and the entries are compacted once
    // half of them are empty, so that deleting many items one by one stays linear.
    std::vector<Filed> monitoredItems_;
    size_t deletedItems_ = 0;  // the empty entries of monitoredItems_
    // The items a publish cycle visits: all but the parked ones, in id order. A parked
    // item is back once it wakes itself on the board. An entry points to the item filed
    // under its id (empty once that item is deleted), so it is valid while mu_ is held.
    std::vector<Visited> visited_;
    // Scratch lists of the cycle, kept for their room: the woken ids, the visited list
    // being merged, and the items whose visit found something to report (in id order),
    // which are the only ones the data is built from.
    std::vector<uint32_t> woken_;
    std::vector<Visited> merged_;
    std::vector<ui::MonitoredItem*> reporting_;
    const std::shared_ptr<ui::CycleBoard> board_ = std::make_shared<ui::CycleBoard>();
    uint32_t keepAliveCounter_ = 0xFFFFFFFF;
    uint32_t lifetimeCounter_ = 0;
    std::deque<tns::NotificationMessage> retransmissionQueue_;
    bool isLate_ = false;
    bool closed_ = false;
    std::jthread ticker_;
    // Not guarded by mu_: the items filed so far (counted by AddMonitoredItem), and, read
    // and set only by the cycles, the count the previous cycle saw and the count at the
    // last give-back. Cycles run on one thread, so plain relaxed updates suffice.
    std::atomic<uint64_t> itemsFiled_{0};
    std::atomic<uint64_t> filedAtLastCycle_{0};
    std::atomic<uint64_t> filedAtGiveBack_{0};
    std::atomic<size_t> giveBacks_{0};
};

// A new subscription of `session` on `manager`'s next id, with the request's parameters
// revised against the manager's limits; not publishing yet (the caller adds it to the
// manager and then starts it).
[[nodiscard]] std::expected<std::shared_ptr<Subscription>, velmora::Error> NewSubscription(
    const std::shared_ptr<ui::Subscriptions>& manager, std::shared_ptr<ui::Session> session,
    const tns::CreateSubscriptionRequest& request);

}  // namespace velmora::subscriptions
