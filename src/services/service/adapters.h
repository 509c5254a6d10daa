#pragma once
// The request adapters: one stage per served request, which calls its handler and hands
// the reply (or no reply) to its next stage. One adapter object serves every connection
// of its endpoint at once; only the monitored-item counter changes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "services/service/handler.h"
#include "services/service/session_services.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

class RequestAdapter : public SingleServiceProvider {
public:
    explicit RequestAdapter(Handler handler) : handler_(std::move(handler)) {}

    // Runs the handler, then the next stage with the reply in place of the request.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) final;

    // Replaces the handler; only during assembly, before any Run.
    void SetHandler(Handler handler) { handler_ = std::move(handler); }

private:
    Handler handler_;
};

// Each adapter starts with the handler of its service.
#define VELMORA_REQUEST_ADAPTER(Name)            \
    class Name final : public RequestAdapter {   \
    public:                                      \
        Name();                                  \
    };
VELMORA_REQUEST_ADAPTER(ReceiveFindServersRequest)
VELMORA_REQUEST_ADAPTER(ReceiveGetEndpointsRequest)
VELMORA_REQUEST_ADAPTER(ReceiveCloseSessionRequest)
VELMORA_REQUEST_ADAPTER(ReceiveAddNodesRequest)
VELMORA_REQUEST_ADAPTER(ReceiveBrowseRequest)
VELMORA_REQUEST_ADAPTER(ReceiveBrowseNextRequest)
VELMORA_REQUEST_ADAPTER(ReceiveReadRequest)
VELMORA_REQUEST_ADAPTER(ReceiveHistoryReadRequest)
VELMORA_REQUEST_ADAPTER(ReceiveHistoryUpdateRequest)
VELMORA_REQUEST_ADAPTER(ReceiveTranslateBrowsePathsToNodeIdsRequest)
VELMORA_REQUEST_ADAPTER(ReceiveWriteRequest)
VELMORA_REQUEST_ADAPTER(ReceiveModifyMonitoredItemsRequest)
VELMORA_REQUEST_ADAPTER(ReceiveSetPublishingModeRequest)
VELMORA_REQUEST_ADAPTER(ReceiveSetMonitoringModeRequest)
VELMORA_REQUEST_ADAPTER(ReceiveDeleteMonitoredItemsRequest)
VELMORA_REQUEST_ADAPTER(ReceiveDeleteSubscriptionsRequest)
VELMORA_REQUEST_ADAPTER(ReceiveCreateSubscriptionRequest)
VELMORA_REQUEST_ADAPTER(ReceivePublishRequest)
VELMORA_REQUEST_ADAPTER(ReceiveRepublishRequest)
VELMORA_REQUEST_ADAPTER(ReceiveModifySubscriptionRequest)
#undef VELMORA_REQUEST_ADAPTER

// Also numbers the monitored items of its endpoint: 1, 2, ... across every connection.
class ReceiveCreateMonitoredItemsRequest final : public RequestAdapter {
public:
    ReceiveCreateMonitoredItemsRequest();

    // Zero at start; never reset.
    std::atomic<uint32_t> MonitoredItemId{0};
    uint32_t NextMonitoredItemId() { return MonitoredItemId.fetch_add(1, std::memory_order_relaxed) + 1; }
};

// Also carries where a mismatched endpoint URL host is reported; set during assembly.
class ReceiveCreateSessionRequest final : public RequestAdapter {
public:
    ReceiveCreateSessionRequest();

    std::shared_ptr<const line_logger::Logger> Logger;
};

// The login throttle that every ActivateSession adapter of the process starts with.
std::shared_ptr<login_throttle::Throttle> SharedLoginThrottle();

// Also carries the role mapping and the user check; both set during assembly, before
// any Run. The user check starts as the one that refuses every user-name login.
class ReceiveActivateSessionRequest final : public RequestAdapter {
public:
    ReceiveActivateSessionRequest();

    std::vector<role::IdentityMappingRule> IdentityMappingRules;
    std::shared_ptr<const ui::Authenticator> Authenticator = ui::NewRefuseAllAuthenticator();
    // One throttle for every endpoint of the process, so that a guesser gains nothing by
    // spreading over endpoints.
    std::shared_ptr<login_throttle::Throttle> Throttle = SharedLoginThrottle();
    // Where refused user-name logins are reported.
    std::shared_ptr<const line_logger::Logger> Logger;
};

}  // namespace velmora::service
