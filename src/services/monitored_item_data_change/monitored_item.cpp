#include "services/monitored_item_data_change/monitored_item.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/application.h"
#include "address_space/ui/type_queries.h"
#include "services/ui/attribute.h"
#include "services/ui/subscriptions.h"
#include "types/status_code/status_codes.h"

namespace velmora::monitored_item_data_change {

namespace {

namespace mask = data_value_encoding_mask;
using monitoring_mode::MonitoringMode;

// What the last queued value is before anything was queued: only a status, which any
// Good sample differs from.
std::shared_ptr<const ua::DataValue> StartValue() {
    static const auto start = [] {
        auto v = std::make_shared<ua::DataValue>();
        v->EncodingMask = mask::Status;
        v->Status = status_code::BadWaitingForInitialData;
        return std::shared_ptr<const ua::DataValue>(std::move(v));
    }();
    return start;
}

bool HasValue(const ua::DataValue& v) { return v.EncodingMask.Has(mask::Value) && v.Value.has_value(); }

// Status codes compared without their InfoType and InfoBits.
bool StatusDiffers(const ua::DataValue& a, const ua::DataValue& b) {
    return (a.Status.Code & ~uint32_t{0xFFF}) != (b.Status.Code & ~uint32_t{0xFFF});
}

// A marked copy: the value itself may be shared with other items.
void MarkOverflow(std::shared_ptr<const ua::DataValue>& slot) {
    auto v = std::make_shared<ua::DataValue>(*slot);
    v->Status.Code |= OverflowBits;
    v->EncodingMask = v->EncodingMask.Bits | mask::Status;  // the bits must travel
    slot = std::move(v);
}

// The value of a numeric scalar (SByte to Double) as a Double.
std::optional<double> NumericScalar(const ua::Variant& v) {
    if (v.IsArray()) return std::nullopt;
    auto first = [](const auto* values) -> std::optional<double> {
        if (!values || values->empty()) return std::nullopt;
        return static_cast<double>(values->front());
    };
    switch (v.TypeId()) {
    case 2: return first(v.Get<2>());
    case 3: return first(v.Get<3>());
    case 4: return first(v.Get<4>());
    case 5: return first(v.Get<5>());
    case 6: return first(v.Get<6>());
    case 7: return first(v.Get<7>());
    case 8: return first(v.Get<8>());
    case 9: return first(v.Get<9>());
    case 10: return first(v.Get<10>());
    case 11: return first(v.Get<11>());
    default: return std::nullopt;
    }
}

opc::DateTime DateTimeOf(ui::Clock::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return opc::DateTime::FromUnix(0, ns);
}

// The last sample read in a pass, kept in the pass's shares. A group polls its members
// one after another, and items of one node sampled in one pass read the same thing: the
// first one reads (and runs the hook), the others take its result.
struct PassSample final : ui::ContextShare {
    uint64_t Pass = 0;
    const ui::Application* App = nullptr;
    std::shared_ptr<const tns::ReadValueId> Id;
    uint32_t TimestampsToReturn = 0;
    bool Hooked = false;
    std::shared_ptr<const ua::DataValue> Read;  // what ReadNode gave
    bool ReadStamped = false;                  // its server time-stamp is the read's time
    std::shared_ptr<const ua::Variant> After;  // the node's Variant as sampled
    bool StoredServerStamp = false;            // the node's value carried a server time-stamp
    opc::DateTime Now;                         // when it was read
    bool SourceNoted = false;                  // the source its hooks asked, if they noted one
    const void* Source = nullptr;
};
const char kPassSampleKey = 0;

// The time a pass reads its nodes at (a poll pass, or the first samples of one request),
// kept in its shares: one look at the clock for every node and item of the pass.
struct PassTime final : ui::ContextShare {
    uint64_t Pass = 0;
    const ui::Clock* Clock = nullptr;
    opc::DateTime Now;
};
const char kPassTimeKey = 0;

opc::DateTime ReadTimeOf(const ui::RequestContext& ctx, uint64_t pass, const ui::Clock& clock) {
    if (pass == 0 || !ctx.Shares) return DateTimeOf(clock.Now());
    PassTime& t = ctx.Shares->Get<PassTime>(&kPassTimeKey);
    if (t.Pass != pass || t.Clock != &clock) {
        t.Pass = pass;
        t.Clock = &clock;
        t.Now = DateTimeOf(clock.Now());
    }
    return t.Now;
}

// The steady time of the server time-stamp last turned into one in this pass: the items
// of one node in one pass share their stamps too.
struct PassStamp final : ui::ContextShare {
    uint64_t Pass = 0;
    const ui::Clock* Clock = nullptr;
    opc::DateTime Stamp;
    ui::Clock::SteadyPoint At{};
};
const char kPassStampKey = 0;

bool SameItem(const tns::ReadValueId& a, const tns::ReadValueId& b) {
    return a.AttributeId == b.AttributeId && a.NodeId.Text == b.NodeId.Text && a.IndexRange == b.IndexRange &&
           a.DataEncoding == b.DataEncoding;
}


// The filter an item has until a client gives one.
const tns::DataChangeFilter& CommonFilter() {
    static const tns::DataChangeFilter common = [] {
        tns::DataChangeFilter f;
        f.Trigger = data_change_trigger::DataChangeTrigger::StatusValue;
        return f;
    }();
    return common;
}

// A sample stamped as one written between two samples of a hooked node: with the time it
// was taken, unless it carries the writer's own server time-stamp, not ahead of now.
void StampWritten(ua::DataValue& v, bool storedServerStamp, const opc::DateTime& now) {
    if (!v.EncodingMask.Has(mask::ServerTimestamp)) return;
    if (!storedServerStamp || v.ServerTimestamp.After(now)) v.ServerTimestamp = now;
}

// Saturates rather than cast a value no integer holds (which is undefined).
std::chrono::milliseconds WholeMilliseconds(double ms) {
    if (!(ms > 0)) return std::chrono::milliseconds(0);
    if (ms > MaxNodeSamplingInterval) ms = MaxNodeSamplingInterval;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

constexpr uint32_t kAbsoluteDeadband = 1;
constexpr uint32_t kPercentDeadband = 2;
constexpr uint32_t kLastTrigger = static_cast<uint32_t>(data_change_trigger::DataChangeTrigger::StatusValueTimestamp);

// Whether a deadband can be served on the node: its DataType is a number and its values
// are never arrays (the deadband compares one number with another).
bool TakesDeadband(const ui::AddressSpace& as, const ui::Namespace& ns, const ua::NodeId& node) {
    static const ua::NodeId number("i=26");
    const ua::NodeId dataType = node_attribute_provider::get::DataType(ns, node);
    if (dataType.Text != number.Text && !ui::IsSubtype(as, dataType, number)) return false;
    return static_cast<int32_t>(node_attribute_provider::get::ValueRank(ns, node)) < 0;
}

// The Low and High of the node's EURange property, when it has one that holds a Range.
std::optional<std::pair<double, double>> EngineeringRange(const ui::AddressSpace& as, const ui::Namespace& ns,
                                                          const ua::NodeId& node) {
    static const ua::NodeId hasProperty("i=46");
    ua::NodeId target;
    for (const tns::ReferenceNode& ref : ns.References(node)) {
        if (ref.IsInverse || ref.ReferenceTypeId.Text != hasProperty.Text) continue;
        if (!ui::UnexpandInto(as, ref.TargetId, target)) continue;
        const ua::QualifiedName name = node_attribute_provider::get::BrowseName(ns, target);
        if (name.NamespaceIndex != 0 || name.Name != opc::String("EURange")) continue;
        const ui::SharedDataValue dv = ns.Attribute(target, ui::AttributeId::Value);
        const ua::ExtensionObject* eo = dv.Variant() && !dv.Variant()->IsArray()
                                            ? dv.Variant()->First<ua::ExtensionObject>()
                                            : nullptr;
        // The binary Range: Low and High, two Doubles.
        if (!eo || eo->TypeId.Text != "i=886" || !eo->Body || eo->Body->size() < 16) return std::nullopt;
        double low = 0, high = 0;
        auto r = opc::Decode(*eo->Body, 0, low);
        if (r) r = opc::Decode(*eo->Body, *r, high);
        if (!r || !std::isfinite(low) || !std::isfinite(high)) return std::nullopt;
        return std::pair{low, high};
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<const tns::DataChangeFilter>, velmora::Error> ItemFilter(
    const ui::Application* app, const ua::NodeId& node, const ua::ExtensionObject& f) {
    if (f.Encoding == 0) return nullptr;
    if (f.TypeId.Text != DataChangeFilterEncodingId)
        return std::unexpected(velmora::Error(status_code::BadMonitoredItemFilterUnsupported));
    tns::DataChangeFilter decoded;
    const opc::Bytes none;
    auto r = decoded.UnmarshalDefaultBinary(f.Body ? *f.Body : none, 0);
    if (!r) return std::unexpected(velmora::Error::Wrap("data change filter: ", r.error()));
    if (static_cast<uint32_t>(decoded.Trigger) > kLastTrigger)
        return std::unexpected(velmora::Error(status_code::BadMonitoredItemFilterInvalid));
    if (decoded.DeadbandType > kPercentDeadband)
        return std::unexpected(velmora::Error(status_code::BadDeadbandFilterInvalid));
    if (decoded.DeadbandType == kAbsoluteDeadband || decoded.DeadbandType == kPercentDeadband) {
        // A deadband the node's values cannot be held to is refused, not kept unapplied.
        auto as = app ? app->AddressSpace() : nullptr;
        auto ns = as ? as->Namespace() : nullptr;
        if (!ns || !TakesDeadband(*as, *ns, node))
            return std::unexpected(velmora::Error(status_code::BadFilterNotAllowed));
        if (decoded.DeadbandType == kPercentDeadband) {
            // A percentage of the node's engineering range, held as the absolute band it
            // stands for when the item is made or changed.
            auto range = EngineeringRange(*as, *ns, node);
            if (!range) return std::unexpected(velmora::Error(status_code::BadFilterNotAllowed));
            decoded.DeadbandType = kAbsoluteDeadband;
            decoded.DeadbandValue = decoded.DeadbandValue / 100 * std::fabs(range->second - range->first);
        }
    }
    return std::make_unique<const tns::DataChangeFilter>(decoded);
}

std::expected<bool, velmora::Error> WithinAbsoluteDeadband(const ua::Variant& current, const ua::Variant& previous,
                                                          double d) {
    if (current.TypeId() == 0 && !current.IsArray()) return previous.TypeId() == 0 && !previous.IsArray();
    if (current.EncodingMask.HasDimensions())
        return std::unexpected(velmora::Error::Text("invalid variant with ArrayDimensions"));
    if (current.IsArray()) return std::unexpected(velmora::Error::Text("invalid variant with Array (not impl)"));
    std::optional<double> c = NumericScalar(current);
    if (!c) {
        auto name = current.EncodingMask.TypeString();
        return std::unexpected(velmora::Error::Text("invalid type " + name.Text));
    }
    if (previous.EncodingMask != current.EncodingMask) return false;
    std::optional<double> p = NumericScalar(previous);
    if (!p) return false;
    return std::fabs(*c - *p) <= d;
}

bool IsChange(const ua::DataValue& current, const ua::DataValue& previous, const tns::DataChangeFilter& filter) {
    using data_change_trigger::DataChangeTrigger;
    auto byValue = [&] {
        if (StatusDiffers(current, previous)) return true;
        const bool c = HasValue(current), p = HasValue(previous);
        if (!c && !p) return false;
        if (c != p) return true;
        switch (filter.DeadbandType) {
        case 0: return !ua::VariantEqual(*current.Value, *previous.Value);
        case 1: {
            auto within = WithinAbsoluteDeadband(*current.Value, *previous.Value, filter.DeadbandValue);
            return !within || !*within;
        }
        default: return true;
        }
    };
    switch (filter.Trigger) {
    case DataChangeTrigger::Status: return StatusDiffers(current, previous);
    case DataChangeTrigger::StatusValue: return byValue();
    case DataChangeTrigger::StatusValueTimestamp:
        if (!current.SourceTimestamp.Equal(previous.SourceTimestamp)) return true;
        return byValue();
    default: return true;
    }
}

ui::RequestContext StartSamples(ui::RequestContext ctx, ui::ContextShares& shares) {
    // The shares are the request's own, so no other pass's samples are kept in them: any
    // number but 0 names this one.
    ctx.StartPass = 1;
    ctx.Shares = &shares;
    return ctx;
}

MonitoredItem::MonitoredItem(uint32_t id, std::shared_ptr<const Watch> watch, monitoring_mode::MonitoringMode mode,
                             uint32_t timestampsToReturn)
    : watch_(std::move(watch)),
      previousQueuedValue_(StartValue()),
      // The item is filed before it starts, so a publish cycle may replay its sampling
      // clock first: from now, not from the clock's epoch.
      ts_(watch_->Clock->Steady()),
      monitoredItemId_(id),
      monitoringMode_(mode),
      // The services admit 0 to 3; anything else stays a value no case knows.
      timestampsToReturn_(static_cast<uint8_t>(std::min<uint32_t>(timestampsToReturn, 0xFF))) {}

ItemMaker::ItemMaker(std::shared_ptr<ui::Application> app, std::shared_ptr<ui::Subscription> subscription,
                     uint32_t timestampsToReturn)
    : timestampsToReturn_(timestampsToReturn) {
    auto manager = app ? app->Subscriptions() : nullptr;
    auto clock = manager ? manager->Clock() : nullptr;
    common_.Clock = clock ? std::move(clock) : ui::SystemClock();
    // The capabilities are a large record: read once for all the items, not per item.
    common_.MinSamplingInterval = app ? app->ServerCapabilities().MinSupportedSampleRate : 0;
    common_.App = std::move(app);
    common_.Board = subscription ? subscription->Board() : nullptr;
    common_.Subscription = std::move(subscription);
}

std::shared_ptr<MonitoredItem> ItemMaker::New(uint32_t id, const tns::MonitoredItemCreateRequest& request) {
    // Items are mostly made in runs on one node: the run then holds one Watch.
    if (!last_ || !SameItem(*last_->Node, request.ItemToMonitor)) {
        auto w = std::make_shared<Watch>(common_);
        w->Node = std::make_shared<const tns::ReadValueId>(request.ItemToMonitor);
        last_ = std::move(w);
    }
    return std::make_shared<MonitoredItem>(id, last_, request.MonitoringMode, timestampsToReturn_);
}

std::shared_ptr<MonitoredItem> NewMonitoredItem(uint32_t id, std::shared_ptr<ui::Application> app,
                                                std::shared_ptr<ui::Subscription> subscription,
                                                uint32_t timestampsToReturn,
                                                const tns::MonitoredItemCreateRequest& request) {
    return ItemMaker(std::move(app), std::move(subscription), timestampsToReturn).New(id, request);
}

const tns::DataChangeFilter& MonitoredItem::Filter() const { return filter_ ? *filter_ : CommonFilter(); }

tns::ReadValueId MonitoredItem::ItemToMonitor() const {
    tns::ReadValueId id = *watch_->Node;
    std::lock_guard lock(mu_);
    if (deleted_) id.NodeId = ua::NodeId{};  // a deleted item watches nothing
    return id;
}

uint32_t MonitoredItem::MonitoredItemId() const { return monitoredItemId_; }

MonitoringMode MonitoredItem::MonitoringMode() const {
    std::lock_guard lock(mu_);
    return monitoringMode_;
}

double MonitoredItem::SamplingInterval() const {
    std::lock_guard lock(mu_);
    return samplingInterval_;
}

size_t MonitoredItem::Prequeued() const {
    std::lock_guard lock(mu_);
    return prequeue_.Len() + unchanged_;
}

bool MonitoredItem::QueueInPlace() const {
    std::lock_guard lock(mu_);
    return queue_.InPlace();
}

velmora::Error MonitoredItem::Modify(const tns::MonitoringParameters& params) {
    bool deleted = false;
    {
        std::lock_guard lock(mu_);
        deleted = deleted_;
    }
    const Watch& w = *watch_;
    auto as = w.App && !deleted ? w.App->AddressSpace() : nullptr;  // a deleted item watches no node
    auto ns = as ? as->Namespace() : nullptr;
    const double nodeMinimum = ns ? node_attribute_provider::get::MinimumSamplingInterval(*ns, w.Node->NodeId) : 0;
    return ModifyWithNodeMinimum(params, nodeMinimum);
}

velmora::Error MonitoredItem::ModifyWithNodeMinimum(const tns::MonitoringParameters& params, double nodeMinimum) {
    const Watch& w = *watch_;
    // The filter first, without the lock (it reads the node): one that is refused leaves
    // the item as it was.
    auto filter = ItemFilter(w.App.get(), w.Node->NodeId, params.Filter);
    if (!filter) return filter.error();
    // Read before the item's lock: the subscription's lock comes first in the lock order,
    // and a publish cycle holds it while it waits for this item. Only a negative request
    // asks for it.
    double publishingInterval = 0;
    if (params.SamplingInterval < 0) {
        bool deleted = false;
        {
            std::lock_guard lock(mu_);
            deleted = deleted_;
        }
        auto subscription = deleted ? nullptr : w.Subscription.lock();  // a deleted item has none
        publishingInterval = subscription ? subscription->PublishingInterval() : 0;
    }
    // The attribute is whatever the nodeset or a writer stored: not a number asks for
    // nothing, and no node raises an item beyond the period the scheduler can keep.
    if (std::isnan(nodeMinimum)) nodeMinimum = 0;
    if (nodeMinimum > MaxNodeSamplingInterval) nodeMinimum = MaxNodeSamplingInterval;

    std::lock_guard lock(mu_);
    Wake();  // a parked clock catches up at the interval it ran at
    clientHandle_.store(params.ClientHandle);
    discardOldest_.store(params.DiscardOldest);

    uint32_t q = std::min(params.QueueSize, MaxQueueSize);
    if (q == 0) q = 1;
    queueSize_.store(static_cast<uint16_t>(q));
    TrimQueue(q);
    if (q == 1) queue_.Compact();  // one value again: its ring goes

    double r = params.SamplingInterval;
    if (r < 0) r = publishingInterval;
    if (std::isnan(r)) r = w.MinSamplingInterval;
    if (r < w.MinSamplingInterval) r = w.MinSamplingInterval;
    if (r > MaxSamplingInterval) r = MaxSamplingInterval;
    if (r < nodeMinimum) r = nodeMinimum;
    samplingInterval_ = r;

    filter_ = std::move(*filter);
    return {};
}

void MonitoredItem::TrimQueue(uint32_t size) {
    const bool oldest = discardOldest_.load();
    bool removed = false;
    while (queue_.Len() > size) {
        if (oldest) queue_.PopFront();
        else queue_.PopBack();
        removed = true;
    }
    if (removed && queue_.Len() >= 2) MarkOverflow(oldest ? queue_.Front() : queue_.Back());
}

void MonitoredItem::Enqueue(Value v) {
    const uint32_t size = queueSize_.load();
    const bool oldest = discardOldest_.load();
    bool removed = false;
    while (queue_.Len() > 0 && queue_.Len() >= size) {
        if (oldest) queue_.PopFront();
        else queue_.PopBack();
        removed = true;
    }
    queue_.PushBack(std::move(v));
    if (removed && size > 1) MarkOverflow(oldest ? queue_.Front() : queue_.Back());
    // No service sets triggering links, so there is nobody to mark as triggered.
}

void MonitoredItem::Prequeue(Taken taken, const ui::RequestContext& ctx, uint64_t pass) {
    Value sample = std::move(taken.V);
    const ua::DataValue& v = *sample;
    CatchUp();
    if (prequeue_.Len() + unchanged_ >= MaxPrequeue) {
        if (unchanged_ > 0 && --unchanged_ == 0) lastUnchanged_.reset();
        else if (prequeue_.Len() > 0) prequeue_.PopFront();
    }
    // A value without a server time-stamp of the node's own is due at once, as one stamped
    // in the far past.
    ui::Clock::SteadyPoint at = ui::Clock::SteadyPoint::min();
    const ui::Clock& clock = *watch_->Clock;
    const bool stamped = v.EncodingMask.Has(mask::ServerTimestamp) && !taken.ReadStamped;
    PassStamp* known = stamped && pass != 0 && ctx.Shares ? &ctx.Shares->Get<PassStamp>(&kPassStampKey) : nullptr;
    if (known && known->Pass == pass && known->Clock == &clock && known->Stamp.Equal(v.ServerTimestamp)) {
        at = known->At;
    } else if (stamped) {
        const opc::DateTime& s = v.ServerTimestamp;
        // Whole seconds first: a decoded time may lie far outside what nanoseconds hold.
        constexpr int64_t kFarSeconds = int64_t{100} * 366 * 24 * 3600;
        const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
        const int64_t sec = std::clamp(s.Sec, nowSec - kFarSeconds, nowSec + kFarSeconds);
        const auto wall = ui::Clock::TimePoint(std::chrono::duration_cast<ui::Clock::TimePoint::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(s.Nsec)));
        at = ui::SteadyOf(clock, wall);
        if (known) {
            known->Pass = pass;
            known->Clock = &clock;
            known->Stamp = s;
            known->At = at;
        }
    }
    // A sample at the head that is due before the clock and before now (a restart sets the
    // clock to now) is taken by the very next step, and when it is no change against the
    // last queued value it changes nothing there: an item with nothing else pending then
    // keeps it aside and stays parked. A static node costs its items no publish cycle.
    const auto step = std::chrono::duration_cast<ui::Clock::SteadyPoint::duration>(WholeMilliseconds(samplingInterval_));
    if (prequeue_.Len() == 0 && step.count() > 0 && at < ts_ &&
        (monitoringMode_ == MonitoringMode::Reporting || monitoringMode_ == MonitoringMode::Sampling) &&
        at < clock.Steady() && !IsChange(v, *previousQueuedValue_, Filter())) {
        ++unchanged_;
        lastUnchanged_ = std::move(sample);
        return;
    }
    Wake();
    prequeue_.PushBack(Sampled{std::move(sample), at});
    // A publish cycle that does not come (its thread waits on the reply to a client that
    // stopped reading) would leave every sample here, up to MaxPrequeue per item, a few
    // gigabytes for a large subscription: what a cycle would take by now goes on to the
    // queue, which holds the item's queue size.
    if (prequeue_.Len() > PrequeueDrainAt) RunSamplingClock(clock.Steady());
}

MonitoredItem::Taken MonitoredItem::SharedSample(const ui::RequestContext& ctx, uint64_t pass) {
    if (pass == 0 || !ctx.Shares) return {};
    const PassSample& s = ctx.Shares->Get<PassSample>(&kPassSampleKey);
    const Watch& w = *watch_;
    if (s.Pass != pass || s.App != w.App.get() || s.TimestampsToReturn != timestampsToReturn_ ||
        (s.Id != w.Node && !SameItem(*s.Id, *w.Node)))
        return {};
    // What Sample would do here: with a hook, the node now holds what the first item's
    // read left there, which this item sees as written since its own last sample, and
    // reads as it stands; an item that has not sampled it yet runs the hook itself.
    const bool written = s.Hooked && sampled_ && sampledVariant_ != s.After;
    if (s.Hooked && !written) return {};
    sampledVariant_ = s.After;
    sampled_ = true;
    // The item asks what the first one asked, in its poll group too.
    if (s.SourceNoted && ctx.Source) ctx.Source->Note(s.Source);
    if (!written) return {s.Read, s.ReadStamped};
    auto v = std::make_shared<ua::DataValue>(*s.Read);
    StampWritten(*v, s.StoredServerStamp, s.Now);
    return {std::move(v), false};
}

MonitoredItem::Taken MonitoredItem::Sample(const ui::RequestContext& ctx, uint64_t pass) {
    std::optional<std::shared_ptr<const ua::Variant>> sampled;
    uint32_t timestampsToReturn = 0;
    Found found;
    {
        std::lock_guard lock(mu_);
        if (deleted_) return {};
        if (sampled_) sampled = sampledVariant_;
        timestampsToReturn = timestampsToReturn_;
        found = found_;
    }
    const Watch& w = *watch_;
    const tns::ReadValueId& id = *w.Node;
    if (!w.App) return {};
    ui::Application& app = *w.App;
    auto as = app.AddressSpace();
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return {};
    auto events = app.EventManager();
    // The hook as found before while no hook was registered since: no lookup by the
    // node's text and no copy of the hook per sample. A registry that keeps no slots
    // hands out a copy every time.
    ui::ReadEvent copied;
    const ui::ReadEvent* hook = nullptr;
    if (events) {
        if (const uint64_t epoch = events->ReadHooksEpoch(); epoch == 0) {
            copied = events->GetReadEvent(id);
            hook = &copied;
        } else {
            if (found.Hook.Epoch != epoch) found.Hook = events->FindReadHook(id);
            hook = found.Hook.Hook;
        }
        if (hook && !*hook) hook = nullptr;
    }
    // A read hook replaces the node's value by its source's newest one, which may already
    // be newer than a value a client wrote since the last sample: that write would never be
    // reported. A value stored in between is therefore sampled as it stands, and the hook
    // runs again at the next sample.
    constexpr ui::AttributeId kValue = ui::AttributeId::Value;
    const ui::NodeAttribute stored = hook && sampled ? ns->ReadSlotAttribute(found.Node, id.NodeId, kValue)
                                                     : ui::NodeAttribute{};
    const bool written = hook && sampled && *sampled != stored.Value.Value;
    if (hook && !written) (void)(*hook)(ctx, app, id);  // the read answers whatever the node holds
    // One read of the node after the hook gives the Variant the item saw and the sample
    // (a second for an item of another attribute): a write landing after it is seen next time.
    ui::NodeAttribute node = written ? stored : ns->ReadSlotAttribute(found.Node, id.NodeId, kValue);
    const ui::SharedDataValue after = node.Value;
    if (id.AttributeId != kValue) node = ns->ReadSlotAttribute(found.Node, id.NodeId, id.AttributeId);
    {
        std::lock_guard lock(mu_);
        sampledVariant_ = after.Value;
        sampled_ = true;
        found_ = found;
    }
    // A written value carries the client's server time-stamp, if any: without one, or with
    // one ahead of the sampling clock (which would hold back every later sample), the
    // sample is stamped with the time it was taken.
    const bool storedStamp = after.EncodingMask.Has(mask::ServerTimestamp);
    const bool stamps = hook || written;
    const opc::DateTime now = ui::AsksServerTimestamp(timestampsToReturn) || (stamps && storedStamp)
                                  ? ReadTimeOf(ctx, pass, *w.Clock)
                                  : opc::ZeroDate;
    auto read = std::make_shared<const ua::DataValue>(ui::ReadNode(std::move(node), timestampsToReturn, id, now));
    // ReadNode gave it the read's time when the node held no server time-stamp of its own.
    const bool readStamped = ui::AsksServerTimestamp(timestampsToReturn) &&
                             !(storedStamp && after.ServerTimestamp.Ticks() != 0);
    if (pass != 0 && ctx.Shares) {
        PassSample& s = ctx.Shares->Get<PassSample>(&kPassSampleKey);
        s.Pass = pass;
        s.App = w.App.get();
        s.Id = w.Node;
        s.TimestampsToReturn = timestampsToReturn;
        s.Hooked = static_cast<bool>(hook);
        s.Read = read;
        s.ReadStamped = readStamped;
        s.After = after.Value;
        s.StoredServerStamp = storedStamp;
        s.Now = now;
        s.SourceNoted = ctx.Source && ctx.Source->Noted();
        s.Source = s.SourceNoted ? ctx.Source->Source() : nullptr;
    }
    if (!written) return {std::move(read), readStamped};
    // A written sample is due at the time it carries, as the writer's or as taken.
    auto v = std::make_shared<ua::DataValue>(*read);
    StampWritten(*v, storedStamp, now);
    return {std::move(v), false};
}

void MonitoredItem::Poll(ui::Clock::TimePoint, const ui::RequestContext& ctx) {
    const uint64_t pass = ctx.PollPass;
    if (pass != 0) {
        std::lock_guard lock(mu_);
        if (deleted_) return;
        if (Taken shared = SharedSample(ctx, pass)) {
            Prequeue(std::move(shared), ctx, pass);
            return;
        }
    }
    Taken v = Sample(ctx, pass);
    if (!v) return;
    std::lock_guard lock(mu_);
    if (deleted_) return;  // deleted while it was read
    Prequeue(std::move(v), ctx, pass);
}

std::expected<void, velmora::Error> MonitoredItem::StartMonitoring(const ui::RequestContext& request) {
    if (MonitoringMode() == MonitoringMode::Disabled) return {};
    // The source the first sample asks is the lane of the poll group the item joins: its
    // samples then never wait on another source.
    ui::SampleSource source;
    ui::RequestContext ctx = request;
    ctx.Source = &source;
    const uint64_t pass = ctx.StartPass;
    Taken first;
    if (pass != 0) {
        std::lock_guard lock(mu_);
        if (!deleted_) first = SharedSample(ctx, pass);
    }
    if (!first) first = Sample(ctx, pass);
    std::lock_guard lock(mu_);
    if (deleted_ || monitoringMode_ == MonitoringMode::Disabled) return {};
    Wake();  // before the clock restarts, which makes up for any catching up
    ts_ = watch_->Clock->Steady();
    if (first) Prequeue(std::move(first), ctx, pass);
    std::shared_ptr<ui::Scheduler> scheduler = watch_->App ? watch_->App->GetScheduler() : nullptr;
    if (!scheduler || group_) return {};
    group_ = scheduler->PollGroup(WholeMilliseconds(samplingInterval_));
    // No thread for a new poll group: the item would never sample.
    if (!group_) return std::unexpected(velmora::Error(status_code::BadResourceUnavailable));
    group_->Subscribe(shared_from_this(), source.Source());
    // The group may poll at another period than the one asked for; the client learns the
    // rate it really gets.
    const double got = std::chrono::duration<double, std::milli>(group_->Interval()).count();
    if (got > 0 && WholeMilliseconds(got) != WholeMilliseconds(samplingInterval_)) samplingInterval_ = got;
    return {};
}

void MonitoredItem::Unsubscribe() {
    if (!group_) return;
    group_->Unsubscribe(this);
    group_.reset();
}

void MonitoredItem::StopMonitoring() {
    std::lock_guard lock(mu_);
    Unsubscribe();
}

void MonitoredItem::SetMonitoringMode(monitoring_mode::MonitoringMode mode) {
    std::lock_guard lock(mu_);
    if (mode == monitoringMode_) return;
    Wake();  // a disabled item is visited by every cycle: its clock keeps pace there
    Unsubscribe();
    monitoringMode_ = mode;
    if (mode == MonitoringMode::Disabled) {
        queue_.Clear();
        // A sample held back as unchanged stays at the head of the pre-queue: the clock's
        // next step compares it with the start value.
        previousQueuedValue_ = StartValue();
    }
}

void MonitoredItem::Delete() {
    std::lock_guard lock(mu_);
    Unsubscribe();
    queue_.Clear();
    prequeue_.Clear();
    (void)TakeUnchanged();
    deleted_ = true;
    previousQueuedValue_ = StartValue();
    sampledVariant_.reset();
    sampled_ = false;
    filter_.reset();
    attached_ = false;
    parked_ = false;
}

void MonitoredItem::SetTimestampsToReturn(uint32_t timestampsToReturn) {
    std::lock_guard lock(mu_);
    timestampsToReturn_ = static_cast<uint8_t>(std::min<uint32_t>(timestampsToReturn, 0xFF));
}

void MonitoredItem::SetTriggered(bool t) {
    std::lock_guard lock(mu_);
    if (t) Wake();
    triggered_.store(t);
}

bool MonitoredItem::Attach(std::shared_ptr<ui::CycleBoard> board) {
    std::lock_guard lock(mu_);
    // Only the board its watch names: one from elsewhere would never see it wake.
    if (deleted_ || !board || board != watch_->Board) return false;
    attached_ = true;
    parked_ = false;
    return true;
}

bool MonitoredItem::Park() {
    if (!attached_ || parked_ || prequeue_.Len() > 0 || triggered_.load()) return parked_;
    // A cycle's visit would only move the clock on: Reporting with nothing queued, or
    // Sampling (which reports only when triggered). Disabled items follow each cycle.
    const bool idle = (monitoringMode_ == MonitoringMode::Reporting && queue_.Len() == 0) ||
                      monitoringMode_ == MonitoringMode::Sampling;
    parked_ = idle;
    return idle;
}

void MonitoredItem::CatchUp() {
    if (!parked_) return;
    // The cycles spared met a pre-queue of unchanged samples at most: each moved the clock
    // to the first of its steps at or after the cycle's time (only the latest of them
    // matters), and one that took a step took those samples.
    const auto step = std::chrono::duration_cast<ui::Clock::SteadyPoint::duration>(WholeMilliseconds(samplingInterval_));
    const std::optional<ui::Clock::SteadyPoint> last = attached_ ? watch_->Board->LastCycle() : std::nullopt;
    if (!last || step.count() <= 0 || ts_ >= *last) return;
    ts_ += ((*last - ts_ + step - ui::Clock::SteadyPoint::duration(1)) / step) * step;
    (void)TakeUnchanged();
}

void MonitoredItem::Wake() {
    if (!parked_) return;
    CatchUp();
    parked_ = false;
    if (attached_) watch_->Board->Wake(monitoredItemId_);
}

MonitoredItem::Value MonitoredItem::TakeUnchanged() {
    unchanged_ = 0;
    return std::exchange(lastUnchanged_, nullptr);
}

void MonitoredItem::RunSamplingClock(ui::Clock::SteadyPoint publishTime) {
    const auto step = std::chrono::duration_cast<ui::Clock::SteadyPoint::duration>(WholeMilliseconds(samplingInterval_));
    if (step.count() <= 0) {
        if (Value v = TakeUnchanged(); v && IsChange(*v, *previousQueuedValue_, Filter())) {
            previousQueuedValue_ = v;
            Enqueue(std::move(v));
        }
        while (prequeue_.Len() > 0) {
            Value v = prequeue_.PopFront().V;
            if (IsChange(*v, *previousQueuedValue_, Filter())) {
                previousQueuedValue_ = v;
                Enqueue(std::move(v));
            }
        }
        return;
    }
    Value candidate;
    if (ts_ < publishTime) candidate = TakeUnchanged();  // the head of the pre-queue
    while (ts_ < publishTime) {
        while (prequeue_.Len() > 0 && prequeue_.Front().At < ts_) candidate = prequeue_.PopFront().V;
        if (candidate && IsChange(*candidate, *previousQueuedValue_, Filter())) {
            previousQueuedValue_ = candidate;
            Enqueue(std::move(candidate));
        }
        candidate.reset();  // a candidate not taken equals the last queued value from here on
        ts_ += step;
        // Steps that take no sample change nothing: jump over them to the next sample (or
        // the publish time), so that a long wait costs one pass per sample, not per step.
        const ui::Clock::SteadyPoint target =
            prequeue_.Len() > 0 ? std::min(prequeue_.Front().At, publishTime) : publishTime;
        if (ts_ <= target) ts_ += ((target - ts_) / step) * step;
    }
}

bool MonitoredItem::IsNotificationsAvailable(ui::Clock::TimePoint publishTime, bool) {
    const ui::Clock::SteadyPoint at = ui::SteadyOf(*watch_->Clock, publishTime);
    std::lock_guard lock(mu_);
    return IsAvailableAt(at);
}

ui::MonitoredItem::Visit MonitoredItem::VisitCycle(ui::Clock::TimePoint, ui::Clock::SteadyPoint steady) {
    std::lock_guard lock(mu_);
    const bool available = IsAvailableAt(steady);
    return {available, Park()};
}

bool MonitoredItem::IsAvailableAt(ui::Clock::SteadyPoint at) {
    Wake();
    switch (monitoringMode_) {
    case MonitoringMode::Disabled: ts_ = at; return false;
    case MonitoringMode::Sampling: RunSamplingClock(at); return queue_.Len() > 0 && triggered_.load();
    case MonitoringMode::Reporting: RunSamplingClock(at); return queue_.Len() > 0;
    default: return queue_.Len() > 0 && triggered_.load();
    }
}

ui::MonitoredItem::Batch MonitoredItem::Notifications(uint32_t max) {
    std::lock_guard lock(mu_);
    Batch b;
    while (b.Values.size() < max && queue_.Len() > 0) b.Values.push_back(*queue_.PopFront());
    if (queue_.Len() == 0) triggered_.store(false);
    b.More = queue_.Len() > 0;
    return b;
}

// One lock for the mode, the trigger and the values; the sink writes each value out where
// it lies in the queue, so the shared samples are not copied.
ui::MonitoredItem::Reported MonitoredItem::Report(uint32_t max, NotificationSink& sink) {
    if (watch_->Node->AttributeId == attribute_id::AttributeId::EventNotifier) return {};
    std::lock_guard lock(mu_);
    if (monitoringMode_ != MonitoringMode::Reporting && !triggered_.load()) return {};
    const uint32_t handle = clientHandle_.load();
    Reported r;
    while (r.Taken < max && queue_.Len() > 0) {
        const Value v = queue_.PopFront();
        sink.Add(handle, *v);
        ++r.Taken;
    }
    if (queue_.Len() == 0) triggered_.store(false);
    r.More = queue_.Len() > 0;
    return r;
}

}  // namespace velmora::monitored_item_data_change
