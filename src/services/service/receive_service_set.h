#pragma once
// The service set of one endpoint: picks the stage that answers a request by the exact
// text of the request's binary encoding id and runs it. Each field holds the chain of one
// served request (as assembled: trace, adapter, reply writer, trace).
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "stack/ui/service.h"

namespace velmora::service {

class ReceiveServiceSet final : public ui::Service {
public:
    std::shared_ptr<ui::Service> ReceiveFindServersRequest;
    std::shared_ptr<ui::Service> ReceiveGetEndpointsRequest;
    std::shared_ptr<ui::Service> ReceiveOpenSecureChannelRequest;
    std::shared_ptr<ui::Service> ReceiveCloseSecureChannelRequest;
    std::shared_ptr<ui::Service> ReceiveCreateSessionRequest;
    std::shared_ptr<ui::Service> ReceiveActivateSessionRequest;
    std::shared_ptr<ui::Service> ReceiveCloseSessionRequest;
    std::shared_ptr<ui::Service> ReceiveAddNodesRequest;
    std::shared_ptr<ui::Service> ReceiveBrowseRequest;
    std::shared_ptr<ui::Service> ReceiveBrowseNextRequest;
    std::shared_ptr<ui::Service> ReceiveReadRequest;
    std::shared_ptr<ui::Service> ReceiveHistoryReadRequest;
    std::shared_ptr<ui::Service> ReceiveHistoryUpdateRequest;
    std::shared_ptr<ui::Service> ReceiveTranslateBrowsePathsToNodeIdsRequest;
    std::shared_ptr<ui::Service> ReceiveWriteRequest;
    std::shared_ptr<ui::Service> ReceiveCreateMonitoredItemsRequest;
    std::shared_ptr<ui::Service> ReceiveModifyMonitoredItemsRequest;
    std::shared_ptr<ui::Service> ReceiveSetPublishingModeRequest;
    std::shared_ptr<ui::Service> ReceiveSetMonitoringModeRequest;
    std::shared_ptr<ui::Service> ReceiveDeleteMonitoredItemsRequest;
    std::shared_ptr<ui::Service> ReceiveDeleteSubscriptionsRequest;
    std::shared_ptr<ui::Service> ReceiveCreateSubscriptionRequest;
    std::shared_ptr<ui::Service> ReceivePublishRequest;
    std::shared_ptr<ui::Service> ReceiveRepublishRequest;
    std::shared_ptr<ui::Service> ReceiveModifySubscriptionRequest;

    // The count of the fields above; the dispatch table must list each of them once, or
    // the build fails.
    static constexpr size_t Size = 25;

    // The 25 fields in the order above.
    ui::Services NextServices() const override;
    // Takes exactly 25 stages, stored in the order above; any other count changes nothing.
    void SetNextServices(ui::Services next) override;
    // Runs the row of the message's encoding id and gives count 0 and the row's error. A
    // request without a row (or with an empty one) is answered with a ServiceFault
    // BadServiceUnsupported carrying its RequestHandle, and the connection goes on; only a
    // body without a request header, or a failed write, is an error then.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// One row of the dispatch table: the request's binary encoding id, its reply's, the field
// of the set that answers it, and whether its handler refuses a request without an
// activated session (the handlers check it; the row says which do).
struct ServiceRow {
    std::string_view Request;
    std::string_view Reply;
    std::shared_ptr<ui::Service> ReceiveServiceSet::*Field;
    bool NeedsSession = false;
};
// The rows in the order of their request ids.
std::span<const ServiceRow> ServiceRows();
// The row whose request id is exactly `encodingId`, or nullptr.
const ServiceRow* FindServiceRow(std::string_view encodingId);

// A set whose fields each hold a new adapter of the same name with no next stage. The
// two secure-channel rows: CloseSecureChannel gets the stack's stage; OpenSecureChannel
// stays empty until the stack has its stage.
std::shared_ptr<ReceiveServiceSet> NewReceiveServiceSet();

}  // namespace velmora::service
