#pragma once
// The end of a connection's request loop: the CloseSecureChannel stage, which answers the
// request when asked to, and the stage that ends the loop after it by returning an error
// value.
#include <memory>

#include "platform/error.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// The reply to a CloseSecureChannel request, or none: a fault BadSecureChannelIdInvalid
// when the message's channel id is not that of the channel's current token (whatever
// `sendResponse` says); otherwise, with `sendResponse`, a "CLOF" message "i=455" whose
// CloseSecureChannelResponse carries a Good response header; otherwise none.
std::shared_ptr<ui::Message> CloseSecureChannel(bool sendResponse, const ui::Message& m, const ui::SecureChannel& ch);

class ReceiveCloseSecureChannelRequest final : public SingleServiceProvider {
public:
    bool SendResponse = false;

    // Runs the next stage with the reply (or no message) in place of the request.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
