#pragma once
// A monitored item as its subscription sees it: what the publish cycle asks of each item
// and what closing a subscription does to it; and what the monitored-item services change
// in it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "address_space/ui/clock.h"
#include "address_space/ui/request_context.h"
#include "messages/enums/monitoring_mode.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/read_write.h"
#include "platform/error.h"
#include "types/ua/data_value.h"

namespace velmora::ui {

// What a subscription shares with its items so that a publish cycle visits only the items
// that have something to do. An item with nothing pending parks after a cycle's visit;
// the only effect a cycle would have on it is to move its sampling clock on, which it
// catches up with from the latest cycle time once it is touched again. It then wakes
// itself here, and the next cycle visits it again.
class CycleBoard {
public:
    // The steady time of the latest publish cycle (the latest of them, should they come
    // out of order); none before the first.
    std::optional<Clock::SteadyPoint> LastCycle() const;
    // Asks the next cycle to visit the item.
    void Wake(uint32_t monitoredItemId);
    // At the start of a cycle at `at`: records the time and hands over the items woken
    // since the last cycle (in no order; an id may come more than once) in `woken`, whose
    // former content is dropped and whose room the board keeps for the next wakes.
    void StartCycle(Clock::SteadyPoint at, std::vector<uint32_t>& woken);

private:
    // The latest cycle's steady time in ticks, kNoCycle before the first: read by every
    // sample of a parked item, so it takes no lock; written under mu_.
    static constexpr Clock::SteadyPoint::rep kNoCycle = std::numeric_limits<Clock::SteadyPoint::rep>::min();
    std::atomic<Clock::SteadyPoint::rep> last_{kNoCycle};
    // Guards woken_ and the writes of last_. Taken last: after the subscription's lock and
    // after an item's lock; nothing else is taken while it is held.
    mutable std::mutex mu_;
    std::vector<uint32_t> woken_;
};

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
    // The attribute of ItemToMonitor, without copying the rest of it.
    virtual attribute_id::AttributeId MonitoredAttribute() const { return ItemToMonitor().AttributeId; }

    struct Batch {
        std::vector<ua::DataValue> Values;
        bool More = false;  // values are left in the queue
    };
    // Takes at most `max` values from the front of the queue (none for 0). The count is
    // unsigned: a limit of 0xFFFFFFFF means "as many as there are".
    virtual Batch Notifications(uint32_t max) = 0;

    // Where a publish cycle writes the notifications it takes: each value with the
    // client handle of its item, written out at once, so nothing is copied on the way.
    class NotificationSink {
    public:
        virtual void Add(uint32_t clientHandle, const ua::DataValue& value) = 0;

    protected:
        ~NotificationSink() = default;
    };
    struct Reported {
        uint32_t Taken = 0;  // values given to the sink
        bool More = false;   // values are left in the queue
    };
    // A publish cycle's take from an item its visit noted: nothing unless the item reports
    // (Reporting, or triggered) data changes; else at most `max` values from the front of
    // the queue go to `sink`. The default takes a Batch; an item that can answer under
    // one lock, without the batch's vector, does better.
    virtual Reported Report(uint32_t max, NotificationSink& sink) {
        if (MonitoringMode() != monitoring_mode::MonitoringMode::Reporting && !IsTriggered()) return {};
        if (MonitoredAttribute() == attribute_id::AttributeId::EventNotifier) return {};
        Batch b = Notifications(max);
        const uint32_t handle = ClientHandle();
        const size_t taken = std::min<size_t>(b.Values.size(), max);
        for (size_t i = 0; i < taken; ++i) sink.Add(handle, b.Values[i]);
        return {static_cast<uint32_t>(taken), b.More || taken < b.Values.size()};
    }

    // What the monitored-item services change. The defaults serve a stand-in that does
    // not sample: nothing to revise, start or stop.
    //
    // Revises and stores the client's parameters (sampling interval, queue size, discard
    // policy, client handle, filter); fails when the filter is refused or unreadable,
    // keeping what was stored before it.
    [[nodiscard]] virtual velmora::Error Modify(const tns::MonitoringParameters&) { return {}; }
    virtual uint32_t QueueSize() const { return 0; }
    // Milliseconds.
    virtual double SamplingInterval() const { return 0; }
    // Stops monitoring when the mode changes; the caller starts it again afterwards.
    virtual void SetMonitoringMode(monitoring_mode::MonitoringMode) {}
    virtual void SetTriggered(bool) {}
    // The time-stamps its later samples carry (TimestampsToReturn: 0 Source, 1 Server,
    // 2 Both, 3 Neither).
    virtual void SetTimestampsToReturn(uint32_t) {}
    // Takes a first sample in `ctx` (the request's start pass and the nodes it reads
    // together) and joins the poll group of its interval (not when Disabled).
    // BadResourceUnavailable when no poll group could be started for it: it does not
    // sample then.
    virtual std::expected<void, velmora::Error> StartMonitoring(const RequestContext&) { return {}; }
    // Leaves its poll group.
    virtual void StopMonitoring() {}

    // The subscription's board, given when the item is filed. An item that takes it
    // (returns true) may park after a cycle's visit and then wakes itself there; one that
    // does not is visited by every cycle.
    virtual bool Attach(std::shared_ptr<CycleBoard>) { return false; }
    struct Visit {
        bool Available = false;  // what IsNotificationsAvailable answers
        bool Park = false;       // nothing left but the clock to follow: away until it wakes
    };
    // A publish cycle's visit: IsNotificationsAvailable at `publishTime`, whose time on the
    // steady clock the cycle reckoned once for all its items, and whether the item parks.
    virtual Visit VisitCycle(Clock::TimePoint publishTime, Clock::SteadyPoint) {
        return {IsNotificationsAvailable(publishTime, false), false};
    }
};

// Stops the item, applies the parameters and, when they were taken, the time-stamps asked
// for, and starts it again (also after a failed Modify, which changes nothing); the error
// is Modify's, else the start's.
[[nodiscard]] velmora::Error MonitoredItemModify(MonitoredItem& item, const tns::MonitoringParameters& params,
                                                uint32_t timestampsToReturn, const RequestContext& ctx);

class Subscription;
// Deletes the item of that id and takes it out of the subscription; false, doing
// nothing, for an id the subscription does not hold.
bool MonitoredItemDelete(Subscription& subscription, uint32_t monitoredItemId);

}  // namespace velmora::ui
