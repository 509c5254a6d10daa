#include "services/service/handler.h"

#include <tuple>

#include "messages/tns/browse.h"
#include "messages/tns/discovery.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "messages/tns/translate.h"
#include "services/service/receive_service_set.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace {

// The header of `body` when it is one of the records R: one type comparison each, and
// the header read from the field the record's table lists first.
template <class... R>
const tns::RequestHeader* HeaderOfOneOf(const opc::UA& body) {
    static_assert(((std::get<0>(R::Fields()).Member == &R::RequestHeader) && ...),
                  "a request record begins with its request header");
    const std::type_info& type = typeid(body);
    const tns::RequestHeader* h = nullptr;
    (void)((type == typeid(R) && (h = &(static_cast<const R&>(body).*std::get<0>(R::Fields()).Member))) || ...);
    return h;
}

}  // namespace

const tns::RequestHeader* RequestHeaderOf(const opc::UA& body) {
    // Every request record the registry makes, so that one without a stage is still
    // answered with its own RequestHandle.
    return HeaderOfOneOf<tns::FindServersRequest, tns::GetEndpointsRequest, tns::OpenSecureChannelRequest,
                         tns::CloseSecureChannelRequest, tns::CreateSessionRequest, tns::ActivateSessionRequest,
                         tns::CloseSessionRequest, tns::AddNodesRequest, tns::BrowseRequest, tns::BrowseNextRequest,
                         tns::TranslateBrowsePathsToNodeIdsRequest, tns::ReadRequest, tns::HistoryReadRequest,
                         tns::WriteRequest, tns::HistoryUpdateRequest, tns::CreateMonitoredItemsRequest,
                         tns::ModifyMonitoredItemsRequest, tns::SetMonitoringModeRequest,
                         tns::DeleteMonitoredItemsRequest, tns::CreateSubscriptionRequest,
                         tns::ModifySubscriptionRequest, tns::SetPublishingModeRequest, tns::PublishRequest,
                         tns::RepublishRequest, tns::TransferSubscriptionsRequest, tns::DeleteSubscriptionsRequest>(
        body);
}

bool IsForeignChannel(const Request& r) { return ui::IsBadSecureChannelIdInvalid(*r.Channel, *r.Msg); }

ui::RequestContext ContextOf(const Request& r) {
    return ui::RequestContext(r.Ctx.StopToken(), r.Msg ? r.Msg->Arrived() : ui::RequestContext::Instant{},
                              r.Channel.get());
}

std::shared_ptr<ui::Message> Reply(const Request& r, std::shared_ptr<opc::UA> body) {
    auto m = ui::NewSymmetric(*r.Channel, r.Msg->RequestId(), ui::message_type::Final, std::string(r.Row.Reply),
                              std::move(body));
    // The writer encodes the reply once and fills in its size from the bytes; sizing the
    // record here first would walk every value of a large reply one extra time.
    m->SetSizedOnWrite(true);
    return m;
}

std::shared_ptr<ui::Message> Fault(const Request& r, const tns::RequestHeader& header, status_code::StatusCode status) {
    return ui::NewServiceFault(*r.Channel, r.Msg->RequestId(), header, status);
}

std::shared_ptr<ui::Message> AddNodes(const Request& r) {
    const tns::RequestHeader& h = HeaderOf(Body<tns::AddNodesRequest>(r));
    return Fault(r, h, status_code::BadNotImplemented);
}

}  // namespace velmora::service
