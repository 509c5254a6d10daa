#pragma once
// The request trace of the ActivateSession row. The request carries the user's identity
// token, whose secret must never reach a log whatever the line limit, so its line names
// only the token's type, its PolicyId and, for a user-name token, the UserName.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_logger.h"
#include "stack/service/single_service_provider.h"
#include "stack/ui/message.h"

namespace velmora::service {

// The trace line of an ActivateSession request message: the message's header texts and
// "ActSesReq <token type> <PolicyId> <UserName>".
std::string ActivateSessionTraceLine(const ui::Message& m);

// Logs ActivateSessionTraceLine of the message in hand (cut to LoggerLimit; nothing for
// no message or a discarding logger), then runs its next stage.
class ActivateSessionTrace final : public SingleServiceProvider {
public:
    std::shared_ptr<const line_logger::Logger> Logger;
    uint64_t LoggerLimit = 0;  // 0: no limit

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
