#include "services/service/handler.h"

#include "messages/tns/browse.h"
#include "services/service/receive_service_set.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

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
