#pragma once
// The session rule shared by every service that works on a session: the request header's
// authentication token names it, it must exist, be on the channel the request came over,
// and for most services be activated.
#include <expected>
#include <memory>

#include "address_space/ui/sessions.h"
#include "messages/tns/headers.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {
class Application;
class SecureChannel;
}

namespace velmora::service {

enum class SessionNeed {
    None,       // discovery, the secure channel, CreateSession, AddNodes
    Named,      // ActivateSession: the token names a session, on whichever channel
    // CloseSession: the session need not be activated, but it must be on the request's
    // channel: a token seen elsewhere is no licence to end someone else's session.
    Exists,
    Activated,  // every other service
};

// The session of the request, or the status of the fault that refuses it:
// BadSessionIdInvalid for an unknown token (or no table), BadSecureChannelIdInvalid when
// the session is on another channel, BadSessionNotActivated when activation is needed
// and missing. The lookup records the client's contact; it asks the channel's memory of
// the session its last request named first (SecureChannel::RememberedSession). ActivateSession does not use this:
// it may move an activated session to its own channel (MoveToSecureChannel).
std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> FindSession(ui::Sessions* sessions,
                                                                                 const tns::RequestHeader& header,
                                                                                 ui::SecureChannel& channel,
                                                                                 SessionNeed need);

// The session step of a service that works on a session (need is not None), after the
// channel check: BadInternalError when the application has no session table (for
// CloseSession, Exists, BadSessionIdInvalid), BadSessionIdInvalid when the token names no
// session, and for Exists and Activated the refusals of FindSession; the session when the
// request may go on.
std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> RequestSession(const ui::Application* app,
                                                                                   const tns::RequestHeader& header,
                                                                                   ui::SecureChannel& channel,
                                                                                   SessionNeed need);

}  // namespace velmora::service
