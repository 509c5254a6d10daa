#pragma once
// The data-change monitored item: it watches the Value of one node for one subscription.
// Its poll group samples the node (read hook, then the stored value; a value stored by
// someone else since the last sample, such as a client's write, is sampled before the
// hook may replace it) into a pre-queue; each publish cycle replays the item's sampling
// clock up to the publish time, passes the samples through the data-change filter against
// the last value queued, and keeps the changes in a bounded queue with a discard policy.
// Cheap per item: the items of one node share each poll's read and its samples; an item
// with nothing pending parks and the cycles pass it by (its clock catches up when it is
// touched again); and an unchanged sample due at the clock's next step is only counted.
// Small per item, since ten thousand on one node is an ordinary load: what the items of a
// request share sits in one Watch, the queues hold one value in place, a client's filter
// lives off the item, and the lock is four bytes.
#include <atomic>
#include <memory>

#include "address_space/ui/clock.h"
#include "address_space/ui/event_manager.h"
#include "address_space/ui/namespace.h"
#include "messages/tns/monitored_items.h"
#include "services/monitored_item_data_change/slot_queue.h"
#include "services/monitored_item_data_change/small_lock.h"
#include "services/ui/monitored_item.h"
#include "services/ui/scheduler.h"

namespace velmora::ui {
class Application;
class Subscription;
}  // namespace velmora::ui

namespace velmora::monitored_item_data_change {

// The largest queue a client gets.
inline constexpr uint32_t MaxQueueSize = 1024;
// The largest sampling interval, in milliseconds.
inline constexpr double MaxSamplingInterval = 60000;
// The largest sampling interval a node's MinimumSamplingInterval can raise an item to, in
// milliseconds (a day): a node may ask for slower sampling than a client may, but an
// endless or absurd value must still give a period the scheduler can wait for.
inline constexpr double MaxNodeSamplingInterval = 86400000;
// Samples waiting for a publish cycle; a full pre-queue drops its oldest. Without a bound,
// samples stamped in the future (a client may write such a time-stamp) would pile up.
inline constexpr size_t MaxPrequeue = 1024;
// Samples past which the pre-queue hands what is due by now to the queue without waiting
// for the publish cycle.
inline constexpr size_t PrequeueDrainAt = 4;
// The InfoType bits for a data value and the Overflow bit, set on the value next to a
// discarded one.
inline constexpr uint32_t OverflowBits = 0x480;
// The encoding id of a DataChangeFilter body: the only filter a data-change item takes.
inline constexpr const char* DataChangeFilterEncodingId = "i=724";

// What the items of one request on one node share, made once for all of them: the
// application, its clock and minimum sampling interval, the owning subscription with its
// cycle board, and the ReadValueId. Never changed once made.
struct Watch {
    std::shared_ptr<ui::Application> App;
    std::shared_ptr<ui::Clock> Clock;
    double MinSamplingInterval = 0;
    std::weak_ptr<ui::Subscription> Subscription;  // it owns the items
    std::shared_ptr<ui::CycleBoard> Board;          // the subscription's
    // A block of its own: a poll pass keeps the node it read after its items are gone,
    // which the rest (the application above all) must not outlive the server for.
    std::shared_ptr<const tns::ReadValueId> Node;
};

class MonitoredItem final : public ui::MonitoredItem,
                            public ui::Poller,
                            public std::enable_shared_from_this<MonitoredItem> {
public:
    // Use NewMonitoredItem or an ItemMaker.
    MonitoredItem(uint32_t id, std::shared_ptr<const Watch> watch, monitoring_mode::MonitoringMode mode,
                  uint32_t timestampsToReturn);

    uint32_t ClientHandle() const override { return clientHandle_.load(); }
    void Delete() override;
    bool IsNotificationsAvailable(ui::Clock::TimePoint publishTime, bool resend) override;
    bool IsTriggered() const override { return triggered_.load(); }
    tns::ReadValueId ItemToMonitor() const override;
    [[nodiscard]] velmora::Error Modify(const tns::MonitoringParameters& params) override;
    // Modify with the node's MinimumSamplingInterval attribute as already read: the
    // creating service reads it once for a run of items on one node.
    [[nodiscard]] velmora::Error ModifyWithNodeMinimum(const tns::MonitoringParameters& params, double nodeMinimum);
    uint32_t MonitoredItemId() const override;
    monitoring_mode::MonitoringMode MonitoringMode() const override;
    attribute_id::AttributeId MonitoredAttribute() const override { return watch_->Node->AttributeId; }
    Batch Notifications(uint32_t max) override;
    Reported Report(uint32_t max, NotificationSink& sink) override;
    uint32_t QueueSize() const override { return queueSize_.load(); }
    double SamplingInterval() const override;
    void SetMonitoringMode(monitoring_mode::MonitoringMode mode) override;
    void SetTriggered(bool t) override;
    void SetTimestampsToReturn(uint32_t timestampsToReturn) override;
    std::expected<void, velmora::Error> StartMonitoring(const ui::RequestContext& ctx) override;
    void StopMonitoring() override;
    bool Attach(std::shared_ptr<ui::CycleBoard> board) override;
    Visit VisitCycle(ui::Clock::TimePoint publishTime, ui::Clock::SteadyPoint steady) override;

    // One sample into the pre-queue, on the poll group's thread; nothing once deleted.
    void Poll(ui::Clock::TimePoint tick, const ui::RequestContext& pass) override;

    // For tests: the number of samples waiting for a publish cycle.
    size_t Prequeued() const;
    // For tests: whether the queue holds its values in place, without a ring of its own.
    bool QueueInPlace() const;

private:
    // Samples and queued values are never changed once made (an overflow mark makes a
    // marked copy), so the items of one node share them.
    using Value = std::shared_ptr<const ua::DataValue>;
    // A sample as taken, and whether its server time-stamp is the time it was read (the
    // node held none of its own). Such a sample is due at once, as one without a stamp
    // is: the time-stamps a client asks to see must not move the sampling clock.
    struct Taken {
        Value V;
        bool ReadStamped = false;
        explicit operator bool() const { return V != nullptr; }
    };
    // A sample of the node, read without the lock, with `ctx` handed to the read hook;
    // none once deleted. In a pass (`pass` not 0: a poll pass, or the start of the items of
    // one request) it is kept in the context's shares for the items of the same node that
    // the pass samples next, and the pass reads the clock once for all of them.
    Taken Sample(const ui::RequestContext& ctx, uint64_t pass);
    // Under mu_: the sample kept by this pass, when it is what Sample would read for this
    // item now; it then takes the node's Variant as sampled.
    Taken SharedSample(const ui::RequestContext& ctx, uint64_t pass);
    // A sample waiting for the sampling clock, with the steady time its server time-stamp
    // stands for (the sampling clock runs on steady time, the stamps are wall times).
    struct Sampled {
        Value V;
        ui::Clock::SteadyPoint At;
        explicit operator bool() const { return V != nullptr; }
    };
    // The helpers below run under mu_.
    void Prequeue(Taken sample, const ui::RequestContext& ctx, uint64_t pass);
    void Enqueue(Value v);
    void TrimQueue(uint32_t size);
    void RunSamplingClock(ui::Clock::SteadyPoint publishTime);
    void Unsubscribe();
    bool IsAvailableAt(ui::Clock::SteadyPoint at);
    bool Park();
    // Back from parking: the clock catches up with the cycles it was spared, and the next
    // cycle visits the item again. Nothing when not parked.
    void Wake();
    // A parked clock catches up with the cycles it was spared; it stays parked.
    void CatchUp();
    // Takes the samples held back as unchanged out of the pre-queue's head, as the first
    // step of the clock does; the last of them is returned.
    Value TakeUnchanged();
    // The filter in force: the common one (StatusValue, no deadband) unless a client gave one.
    const tns::DataChangeFilter& Filter() const;

    // Fields are ordered by size so that the item packs without holes: ten thousand of
    // them on one node is an ordinary load.
    const std::shared_ptr<const Watch> watch_;  // read without the lock
    // Unset for the common filter; a client's filter lives here, off the item.
    std::unique_ptr<const tns::DataChangeFilter> filter_;
    double samplingInterval_ = 0;
    Value previousQueuedValue_;
    SlotQueue<Value> queue_;
    SlotQueue<Sampled> prequeue_;
    ui::Clock::SteadyPoint ts_{};  // the sampling clock
    // The Variant the node held when it was last sampled (valid when sampled_ is set): a
    // node whose Variant differs at the next sample was stored by someone else (a client's
    // write) in between.
    std::shared_ptr<const ua::Variant> sampledVariant_;
    std::shared_ptr<ui::PollGroup> group_;  // the group it is subscribed to, if any
    // The node's value slot and read hook, found at the first sample (as the item starts)
    // and found again only once they no longer stand for the node: its address space
    // rebuilt (a node removed, a hook registered, another store or registry).
    struct Found {
        ui::NodeSlot Node;
        ui::ReadHookSlot Hook;
    };
    Found found_;
    // Samples at the pre-queue's head that the next step of the clock would take and find
    // unchanged: counted, and the last one kept, rather than queued and woken for.
    Value lastUnchanged_;
    const uint32_t monitoredItemId_;

    // Guards every field but the atomics and watch_. Lock order: the subscription's lock,
    // then this, then the poll group's lock or the subscription's cycle board. Never held
    // while the node is read, nor while another item's lock is taken; a publish cycle's
    // sink writes under it, and takes no lock.
    mutable SmallLock mu_;
    std::atomic<uint32_t> clientHandle_{0};
    monitoring_mode::MonitoringMode monitoringMode_;
    std::atomic<uint16_t> queueSize_{1};  // at most MaxQueueSize
    uint16_t unchanged_ = 0;              // at most MaxPrequeue
    std::atomic<bool> discardOldest_{false};
    std::atomic<bool> triggered_{false};
    uint8_t timestampsToReturn_;  // what every sample carries, as the client last asked
    bool parked_ : 1 = false;    // publish cycles pass it by until it wakes
    bool sampled_ : 1 = false;   // sampledVariant_ holds what the last sample saw
    bool deleted_ : 1 = false;   // a pending Poll then does nothing
    bool attached_ : 1 = false;  // filed: it may park, and wakes itself on the watch's board
};
static_assert(MaxQueueSize <= UINT16_MAX && MaxPrequeue <= UINT16_MAX);

// Makes the items of one request: what they share (the application's clock and limits,
// and one Watch per run of items on the same node) is worked out once, not per item.
class ItemMaker {
public:
    ItemMaker(std::shared_ptr<ui::Application> app, std::shared_ptr<ui::Subscription> subscription,
              uint32_t timestampsToReturn);
    // A new item: the id, the node and mode of the request. Its client parameters come
    // from Modify.
    std::shared_ptr<MonitoredItem> New(uint32_t id, const tns::MonitoredItemCreateRequest& request);

private:
    Watch common_;  // all but the node
    std::shared_ptr<const Watch> last_;
    uint32_t timestampsToReturn_;
};

// A new item: the id, the node and mode of the request, the time-stamps choice and the
// application's minimum sampling interval. Its client parameters come from Modify.
std::shared_ptr<MonitoredItem> NewMonitoredItem(uint32_t id, std::shared_ptr<ui::Application> app,
                                                std::shared_ptr<ui::Subscription> subscription,
                                                uint32_t timestampsToReturn,
                                                const tns::MonitoredItemCreateRequest& request);

// The context in which the items of one request take their first samples
// (StartMonitoring), keeping what they share in `shares`: they share them as the items of
// one poll pass share theirs, so the items of one request on one node hold one first
// value instead of a copy each. Its samples run with no run context, as a poll's do.
ui::RequestContext StartSamples(ui::RequestContext request, ui::ContextShares& shares);

// The filter of a client's parameters for an item on `node`: none for an empty extension
// object, else a DataChangeFilter (another filter type: BadMonitoredItemFilterUnsupported;
// a body that does not decode: the decoder's error). A trigger other than Status,
// StatusValue and StatusValueTimestamp is refused with BadMonitoredItemFilterInvalid, a
// deadband type other than None, Absolute and Percent with BadDeadbandFilterInvalid: a
// filter taken but not applied would report what the client asked not to see. A deadband
// on a node whose values are not single numbers is refused with BadFilterNotAllowed; a
// percent deadband becomes the absolute one of that share of the node's EURange, and
// without one is refused likewise.
[[nodiscard]] std::expected<std::unique_ptr<const tns::DataChangeFilter>, velmora::Error> ItemFilter(
    const ui::Application* app, const ua::NodeId& node, const ua::ExtensionObject& filter);

// Whether `current` counts as a change against `previous` under the filter.
bool IsChange(const ua::DataValue& current, const ua::DataValue& previous, const tns::DataChangeFilter& filter);

// Whether both values lie within the absolute deadband `d`; an error when the current
// value cannot be compared.
[[nodiscard]] std::expected<bool, velmora::Error> WithinAbsoluteDeadband(const ua::Variant& current,
                                                                        const ua::Variant& previous, double d);

}  // namespace velmora::monitored_item_data_change
