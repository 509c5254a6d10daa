#include "services/service/monitored_item_services.h"

#include <optional>
#include <vector>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/application.h"
#include "address_space/ui/request_context.h"
#include "address_space/ui/type_queries.h"
#include "services/monitored_item_data_change/monitored_item.h"
#include "services/service/adapters.h"
#include "services/service/subscription_call.h"
#include "services/ui/monitored_item.h"
#include "types/status_code/status_codes.h"
#include "types/ua/numeric_range.h"

namespace velmora::service {

namespace {

namespace sc = status_code;
namespace get = node_attribute_provider::get;

constexpr uint32_t kValueAttribute = 13;
constexpr uint8_t kCurrentRead = 0x01;

// The result status of a failed item: its own status when the error carries one.
sc::StatusCode ItemStatus(const velmora::Error& e) {
    return sc::FromError(e).value_or(sc::BadInternalError);
}

// The requested item count against MaxMonitoredItemsPerCall; a limit of 0 admits none.
bool TooManyForOneCall(const Request& r, size_t n) {
    return n > r.App->ServerCapabilities().OperationLimits.MaxMonitoredItemsPerCall;
}

}  // namespace

sc::StatusCode ValidateIndexRange(const ui::Application& app, std::string_view indexRange, const ua::NodeId& dataType,
                                  int32_t valueRank) {
    if (indexRange.empty()) return sc::Good;
    // The grammar every range is read by, so that a range this accepts is one a read of
    // the item's samples applies.
    auto dims = ua::RangeDimensionCount(indexRange);
    if (!dims) return sc::BadIndexRangeInvalid;
    auto as = app.AddressSpace();
    if (!as) return sc::BadIndexRangeInvalid;
    ui::VariantTypeResult t = ui::FindVariantType(*as, dataType, 1024);
    if (!t.Found) return sc::BadIndexRangeInvalid;
    const uint8_t type = t.Type.TypeId();
    const bool textual = type == uatype::String || type == uatype::ByteString;
    const size_t n = *dims;
    bool ok = false;
    switch (valueRank) {
    case 0:
    case -2: ok = true; break;
    case -3: ok = n == 1 || (n == 2 && textual); break;
    case -1: ok = n == 1 && textual; break;
    default:
        ok = valueRank > 0 && (n == static_cast<size_t>(valueRank) || (n == static_cast<size_t>(valueRank) + 1 && textual));
        break;
    }
    return ok ? sc::Good : sc::BadIndexRangeNoData;
}

namespace {

// What an item needs to know of its node, as found for the last node asked about: the
// items of a request mostly come in runs on one node, which is then looked up once per run.
struct ReadableNodes {
    std::string Text;
    bool Known = false;
    bool Readable = false;
    double MinimumSamplingInterval = 0;

    bool Check(const ui::Namespace& ns, const ua::NodeId& node) {
        if (Known && Text == node.Text) return Readable;
        Readable = (get::AccessLevel(ns, node) & kCurrentRead) != 0;
        MinimumSamplingInterval = Readable ? get::MinimumSamplingInterval(ns, node) : 0;
        Text = node.Text;
        Known = true;
        return Readable;
    }
};

std::expected<std::shared_ptr<ui::MonitoredItem>, velmora::Error> MakeItem(
    uint32_t id, monitored_item_data_change::ItemMaker& maker, ReadableNodes& readable,
    const std::shared_ptr<ui::Application>& app, const std::shared_ptr<ui::Subscription>& subscription,
    const tns::MonitoredItemCreateRequest& request, const ui::RequestContext& start) {
    const tns::ReadValueId& node = request.ItemToMonitor;
    if (static_cast<uint32_t>(node.AttributeId) != kValueAttribute)
        return std::unexpected(velmora::Error(sc::BadNotImplemented));
    auto as = app ? app->AddressSpace() : nullptr;
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return std::unexpected(velmora::Error(sc::BadInternalError));
    if (!readable.Check(*ns, node.NodeId)) return std::unexpected(velmora::Error(sc::BadNotReadable));
    if (node.IndexRange && !node.IndexRange->empty()) {
        const sc::StatusCode range =
            ValidateIndexRange(*app, *node.IndexRange, get::DataType(*ns, node.NodeId), get::ValueRank(*ns, node.NodeId));
        if (range != sc::Good) return std::unexpected(velmora::Error(range));
    }

    auto item = maker.New(id, request);
    if (velmora::Error e = item->ModifyWithNodeMinimum(request.RequestedParameters, readable.MinimumSamplingInterval)) {
        // A refused filter keeps its own status; a filter that does not decode is the
        // server's failure to apply the parameters.
        const std::optional<uint32_t> status = e.AsStatus();
        if (status == sc::BadMonitoredItemFilterUnsupported.Code || status == sc::BadFilterNotAllowed.Code ||
            status == sc::BadMonitoredItemFilterInvalid.Code || status == sc::BadDeadbandFilterInvalid.Code)
            return std::unexpected(e);
        return std::unexpected(velmora::Error(sc::BadInternalError));
    }
    // Filed before it starts: the subscription may have been closed since the request
    // found it (its expiry, a DeleteSubscriptions on another channel), and a closed one
    // deletes no item filed later. One closed after this deletes the item, which then
    // does not start.
    if (!subscription || !subscription->AddMonitoredItem(item)) {
        item->Delete();
        return std::unexpected(velmora::Error(sc::BadSubscriptionIdInvalid));
    }
    if (auto started = item->StartMonitoring(start); !started) {
        ui::MonitoredItemDelete(*subscription, id);
        return std::unexpected(started.error());
    }
    return item;
}

}  // namespace

std::expected<std::shared_ptr<ui::MonitoredItem>, velmora::Error> CreateMonitoredItem(
    uint32_t id, uint32_t timestampsToReturn, const std::shared_ptr<ui::Application>& app,
    const std::shared_ptr<ui::Subscription>& subscription, const tns::MonitoredItemCreateRequest& request) {
    monitored_item_data_change::ItemMaker maker(app, subscription, timestampsToReturn);
    ReadableNodes readable;
    return MakeItem(id, maker, readable, app, subscription, request, ui::RequestContext{});
}

std::shared_ptr<ui::Message> CreateMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::CreateMonitoredItemsRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::CreateMonitoredItemsRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, sc::BadNoSubscription);
    s->SetLifetimeCounter(0);
    if (req.TimestampsToReturn > 3) return Fault(r, c.Header, sc::BadTimestampsToReturnInvalid);
    const auto& items = req.ItemsToCreate.value_or(std::vector<tns::MonitoredItemCreateRequest>{});
    if (items.empty()) return Fault(r, c.Header, sc::BadNothingToDo);
    if (TooManyForOneCall(r, items.size())) return Fault(r, c.Header, sc::BadTooManyOperations);

    // A subscription, and the server as a whole, hold bounded numbers of items (0: no
    // bound), so that clients cannot grow the server's sampling without end.
    const ui::ServerCapabilities caps = r.App->ServerCapabilities();
    const uint32_t maxPerSubscription = caps.MaxMonitoredItemsPerSubscription;
    const uint32_t maxItems = caps.MaxMonitoredItems;
    size_t held = s->ItemCount();
    size_t heldByServer = maxItems != 0 ? c.Manager->ItemCount() : 0;
    // Worked out once for the whole request: the items' shared part, the node checks, and
    // the first sample of the items on one node.
    monitored_item_data_change::ItemMaker maker(r.App, s, req.TimestampsToReturn);
    ReadableNodes readable;
    ui::ContextShares shares;
    ui::RequestContext start = monitored_item_data_change::StartSamples(ContextOf(r), shares);
    // Every item that monitors takes its first sample before the answer goes out. Read
    // together, as one Read's nodes are, a source that answers many nodes at once (a
    // time-series server) is asked once for the request's items, with one time-out when it
    // stalls, rather than once for each of them, one time-out after another.
    std::vector<tns::ReadValueId> firstSamples;
    firstSamples.reserve(items.size());
    for (const auto& item : items) {
        if (item.MonitoringMode != monitoring_mode::MonitoringMode::Disabled) firstSamples.push_back(item.ItemToMonitor);
    }
    start.Batch = firstSamples;
    auto res = std::make_shared<tns::CreateMonitoredItemsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, sc::Good);
    res->Results.emplace();
    res->Results->reserve(items.size());
    for (const auto& item : items) {
        const uint32_t id = r.State.NextMonitoredItemId();
        tns::MonitoredItemCreateResult result;
        if ((maxPerSubscription != 0 && held >= maxPerSubscription) || (maxItems != 0 && heldByServer >= maxItems)) {
            result.StatusCode = sc::BadTooManyMonitoredItems;
        } else if (auto made = MakeItem(id, maker, readable, r.App, s, item, start)) {
            ++held;
            ++heldByServer;
            result.StatusCode = sc::Good;
            result.MonitoredItemId = (*made)->MonitoredItemId();
            result.RevisedSamplingInterval = (*made)->SamplingInterval();
            result.RevisedQueueSize = (*made)->QueueSize();
        } else {
            result.StatusCode = ItemStatus(made.error());
        }
        res->Results->push_back(std::move(result));
    }
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> ModifyMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::ModifyMonitoredItemsRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::ModifyMonitoredItemsRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, sc::BadSubscriptionIdInvalid);
    s->SetLifetimeCounter(0);
    // The items' later samples carry the time-stamps asked for here.
    if (req.TimestampsToReturn > 3) return Fault(r, c.Header, sc::BadTimestampsToReturnInvalid);
    const auto& items = req.ItemsToModify.value_or(std::vector<tns::MonitoredItemModifyRequest>{});
    if (items.empty()) return Fault(r, c.Header, sc::BadNothingToDo);
    if (TooManyForOneCall(r, items.size())) return Fault(r, c.Header, sc::BadTooManyOperations);

    ui::ContextShares shares;
    const ui::RequestContext start = monitored_item_data_change::StartSamples(ContextOf(r), shares);  // items restart on one read of their node
    auto res = std::make_shared<tns::ModifyMonitoredItemsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, sc::Good);
    res->Results.emplace();
    res->Results->reserve(items.size());
    for (const auto& m : items) {
        tns::MonitoredItemModifyResult result;
        std::shared_ptr<ui::MonitoredItem> item = s->FindMonitoredItem(m.MonitoredItemId);
        if (!item) {
            result.StatusCode = sc::BadMonitoredItemIdInvalid;
        } else if (static_cast<uint32_t>(item->MonitoredAttribute()) != kValueAttribute) {
            result.StatusCode = sc::BadNotImplemented;
        } else {
            velmora::Error e = ui::MonitoredItemModify(*item, m.RequestedParameters, req.TimestampsToReturn, start);
            result.StatusCode = e ? ItemStatus(e) : sc::Good;
            result.RevisedSamplingInterval = item->SamplingInterval();
            result.RevisedQueueSize = item->QueueSize();
        }
        res->Results->push_back(std::move(result));
    }
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> SetMonitoringMode(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::SetMonitoringModeRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::SetMonitoringModeRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, sc::BadSubscriptionIdInvalid);
    s->SetLifetimeCounter(0);
    const auto& ids = req.MonitoredItemIds.value_or(std::vector<uint32_t>{});
    if (ids.empty()) return Fault(r, c.Header, sc::BadNothingToDo);
    if (TooManyForOneCall(r, ids.size())) return Fault(r, c.Header, sc::BadTooManyOperations);

    ui::ContextShares shares;
    const ui::RequestContext start = monitored_item_data_change::StartSamples(ContextOf(r), shares);  // items restart on one read of their node
    auto res = std::make_shared<tns::SetMonitoringModeResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, sc::Good);
    res->Results.emplace();
    res->Results->reserve(ids.size());
    for (uint32_t id : ids) {
        std::shared_ptr<ui::MonitoredItem> item = s->FindMonitoredItem(id);
        if (!item) {
            res->Results->push_back(sc::BadMonitoredItemIdInvalid);
            continue;
        }
        item->SetMonitoringMode(req.MonitoringMode);
        auto started = item->StartMonitoring(start);
        res->Results->push_back(started ? sc::Good : ItemStatus(started.error()));
    }
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> DeleteMonitoredItems(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::DeleteMonitoredItemsRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::DeleteMonitoredItemsRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, sc::BadNoSubscription);
    s->SetLifetimeCounter(0);
    const auto& ids = req.MonitoredItemIds.value_or(std::vector<uint32_t>{});
    if (ids.empty()) return Fault(r, c.Header, sc::BadNothingToDo);
    if (TooManyForOneCall(r, ids.size())) return Fault(r, c.Header, sc::BadTooManyOperations);

    auto res = std::make_shared<tns::DeleteMonitoredItemsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, sc::Good);
    // An id that named no item is said so: a client that got it wrong must not take its
    // item for gone.
    std::vector<sc::StatusCode> results;
    results.reserve(ids.size());
    for (uint32_t id : ids)
        results.push_back(ui::MonitoredItemDelete(*s, id) ? sc::Good : sc::BadMonitoredItemIdInvalid);
    res->Results = std::move(results);
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
