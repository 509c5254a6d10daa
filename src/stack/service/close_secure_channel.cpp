/*
 * Turns a close request into the message the rest of the chain sees. The stage checks its
 * arguments, lets the free function choose between fault, reply and nothing, and passes that
 * choice on in place of the request.
 */
#include "stack/service/close_secure_channel.h"

#include "messages/tns/discovery.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

std::shared_ptr<ui::Message> CloseSecureChannel(bool sendResponse, const ui::Message& m, const ui::SecureChannel& ch) {
    const auto* req = dynamic_cast<const tns::CloseSecureChannelRequest*>(m.Body());
    // A body of another type, or none, leaves the cast null; the reply is then built on a default
    // request header instead of failing.
    const tns::RequestHeader header = req ? req->RequestHeader : tns::RequestHeader{};
    if (ui::IsBadSecureChannelIdInvalid(ch, m)) {
        return ui::NewServiceFault(ch, m.RequestId(), header, status_code::BadSecureChannelIdInvalid);
    }
    if (!sendResponse) return nullptr;
    auto resp = std::make_shared<tns::CloseSecureChannelResponse>();
    resp->ResponseHeader = tns::NewResponseHeader(header, status_code::Good);
    auto reply = ui::NewSymmetric(ch, m.RequestId(), ui::message_type::Close,
                                std::string(ui::CloseSecureChannelReplyId), resp);
    // Measured once the body and its header are in place, since the size depends on both.
    reply->SetMessageSize(static_cast<uint32_t>(reply->SizeDefaultBinary()));
    return reply;
}

ui::RunResult ReceiveCloseSecureChannelRequest::Run(ui::Context& ctx, const ui::Buffer& buf,
                                                    const std::shared_ptr<ui::Message>& m,
                                                    const std::shared_ptr<ui::SecureChannel>& ch,
                                                    const std::shared_ptr<ui::Endpoint>& ep,
                                                    const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("close secure channel: secure channel is nil")};
    // With SendResponse off and a matching channel id the next stage runs with a null message.
    return RunNext(ctx, buf, CloseSecureChannel(SendResponse, *m, *ch), ch, ep, app);
}

}  // namespace velmora::service
