#include "services/service/adapters.h"

#include "services/service/attribute_services.h"
#include "services/service/discovery.h"
#include "services/service/history_services.h"
#include "services/service/monitored_item_services.h"
#include "services/service/subscription_services.h"
#include "services/service/view_services.h"

namespace velmora::service {

ui::RunResult RequestAdapter::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                  const std::shared_ptr<ui::SecureChannel>& ch,
                                  const std::shared_ptr<ui::Endpoint>& ep,
                                  const std::shared_ptr<ui::Application>& app) {
    if (!m) return {0, velmora::Error::Text("msg is nil")};
    if (!ch) return {0, velmora::Error::Text("secure channel is nil")};
    std::shared_ptr<ui::Message> reply = handler_ ? handler_(Request{ctx, buf, m, ch, ep, app}) : nullptr;
    return RunNext(ctx, buf, reply, ch, ep, app);
}

ReceiveFindServersRequest::ReceiveFindServersRequest() : RequestAdapter(FindServers) {}
ReceiveGetEndpointsRequest::ReceiveGetEndpointsRequest() : RequestAdapter(GetEndpoints) {}
// The adapter's fields are read on every request, so a change during assembly counts.
ReceiveCreateSessionRequest::ReceiveCreateSessionRequest()
    : RequestAdapter([this](const Request& r) { return CreateSession(r, CreateSessionOptions{Logger}); }) {}
ReceiveActivateSessionRequest::ReceiveActivateSessionRequest()
    : RequestAdapter([this](const Request& r) {
          return ActivateSession(r, ActivateSessionOptions{IdentityMappingRules, Authenticator, Throttle, Logger});
      }) {}

std::shared_ptr<login_throttle::Throttle> SharedLoginThrottle() {
    static const auto shared = std::make_shared<login_throttle::Throttle>();
    return shared;
}
ReceiveCloseSessionRequest::ReceiveCloseSessionRequest() : RequestAdapter(CloseSession) {}
ReceiveAddNodesRequest::ReceiveAddNodesRequest() : RequestAdapter(AddNodes) {}
ReceiveBrowseRequest::ReceiveBrowseRequest() : RequestAdapter(Browse) {}
ReceiveBrowseNextRequest::ReceiveBrowseNextRequest() : RequestAdapter(BrowseNext) {}
ReceiveReadRequest::ReceiveReadRequest() : RequestAdapter(Read) {}
ReceiveHistoryReadRequest::ReceiveHistoryReadRequest() : RequestAdapter(HistoryRead) {}
ReceiveHistoryUpdateRequest::ReceiveHistoryUpdateRequest() : RequestAdapter(HistoryUpdate) {}
ReceiveTranslateBrowsePathsToNodeIdsRequest::ReceiveTranslateBrowsePathsToNodeIdsRequest()
    : RequestAdapter(TranslateBrowsePathsToNodeIds) {}
ReceiveWriteRequest::ReceiveWriteRequest() : RequestAdapter(Write) {}
ReceiveCreateMonitoredItemsRequest::ReceiveCreateMonitoredItemsRequest()
    : RequestAdapter([this](const Request& r) { return CreateMonitoredItems(r, [this] { return NextMonitoredItemId(); }); }) {}
ReceiveModifyMonitoredItemsRequest::ReceiveModifyMonitoredItemsRequest() : RequestAdapter(ModifyMonitoredItems) {}
ReceiveSetPublishingModeRequest::ReceiveSetPublishingModeRequest() : RequestAdapter(SetPublishingMode) {}
ReceiveSetMonitoringModeRequest::ReceiveSetMonitoringModeRequest() : RequestAdapter(SetMonitoringMode) {}
ReceiveDeleteMonitoredItemsRequest::ReceiveDeleteMonitoredItemsRequest() : RequestAdapter(DeleteMonitoredItems) {}
ReceiveDeleteSubscriptionsRequest::ReceiveDeleteSubscriptionsRequest() : RequestAdapter(DeleteSubscriptions) {}
ReceiveCreateSubscriptionRequest::ReceiveCreateSubscriptionRequest() : RequestAdapter(CreateSubscription) {}
ReceivePublishRequest::ReceivePublishRequest() : RequestAdapter(Publish) {}
ReceiveRepublishRequest::ReceiveRepublishRequest() : RequestAdapter(Republish) {}
ReceiveModifySubscriptionRequest::ReceiveModifySubscriptionRequest() : RequestAdapter(ModifySubscription) {}

}  // namespace velmora::service
