#pragma once
// The session rule shared by every service that works on a session: the request header's
// authentication token names it, it must exist, be on the channel the request came over,
// and for most services be activated.
#include <expected>
#include <memory>

#include "address_space/ui/sessions.h"
#include "messages/tns/headers.h"
#include "services/service/handler.h"
#include "address_space/ui/sessions.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {
class Application;
class SecureChannel;
}

namespace velmora::service {

enum class SessionNeed {
    Exists,     // CloseSession: the session need not be activated
    Activated,  // every session service but ActivateSession and CloseSession
};

// The session of the request, or the status of the fault that refuses it:
// BadSessionIdInvalid for an unknown token (or no table), BadSecureChannelIdInvalid when
// the session is on another channel, BadSessionNotActivated when activation is needed
// and missing. The lookup records the client's contact. ActivateSession does not use this:
// it may move an activated session to its own channel (MoveToSecureChannel).
std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> FindSession(ui::Sessions* sessions,
                                                                                 const tns::RequestHeader& header,
                                                                                 const ui::SecureChannel& channel,
                                                                                 SessionNeed need);

// The session step of the services that work on an activated session: BadInternalError
// when the application has no session table, else the refusal of FindSession; the
// session when the request may go on.
std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> ActivatedSession(const ui::Application* app,
                                                                                     const tns::RequestHeader& header,
                                                                                     const ui::SecureChannel& channel);

// The opening that every service working on an activated session shares, in its order:
// the channel check (BadSecureChannelIdInvalid), then ActivatedSession. The session, or
// the ServiceFault that answers the request, its response header made from `header`.
std::expected<std::shared_ptr<ui::Session>, std::shared_ptr<ui::Message>> OpenSessionCall(
    const Request& r, const tns::RequestHeader& header);

}  // namespace velmora::service
