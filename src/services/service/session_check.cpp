#include "services/service/session_check.h"

#include "address_space/ui/application.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> FindSession(ui::Sessions* sessions,
                                                                                 const tns::RequestHeader& header,
                                                                                 const ui::SecureChannel& channel,
                                                                                 SessionNeed need) {
    if (!sessions) return std::unexpected(status_code::BadSessionIdInvalid);
    auto s = sessions->SessionByAuthenticationToken(header.AuthenticationToken);
    if (!s || !*s) return std::unexpected(status_code::BadSessionIdInvalid);
    // Checked before activation, so that a foreign connection learns nothing of the session.
    if (!(*s)->IsOnSecureChannel(channel)) return std::unexpected(status_code::BadSecureChannelIdInvalid);
    if (need == SessionNeed::Activated && !(*s)->IsActivated())
        return std::unexpected(status_code::BadSessionNotActivated);
    return *s;
}

std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> ActivatedSession(const ui::Application* app,
                                                                                     const tns::RequestHeader& header,
                                                                                     const ui::SecureChannel& channel) {
    std::shared_ptr<ui::Sessions> sessions = app ? app->Sessions() : nullptr;
    if (!sessions) return std::unexpected(status_code::BadInternalError);
    return FindSession(sessions.get(), header, channel, SessionNeed::Activated);
}

std::expected<std::shared_ptr<ui::Session>, std::shared_ptr<ui::Message>> OpenSessionCall(
    const Request& r, const tns::RequestHeader& header) {
    if (IsForeignChannel(r)) return std::unexpected(Fault(r, header, status_code::BadSecureChannelIdInvalid));
    auto s = ActivatedSession(r.App.get(), header, *r.Channel);
    if (!s) return std::unexpected(Fault(r, header, s.error()));
    return std::move(*s);
}

}  // namespace velmora::service
