/*
 * Resolves a request's authentication token to its session, or to the status that refuses it.
 * RequestSession takes the table from the application and picks the path by need; FindSession
 * tests lookup, channel and activation in that order, so the first failure decides the status.
 */
#include "services/service/session_check.h"

#include "address_space/ui/application.h"
#include "stack/ui/secure_channel.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> FindSession(ui::Sessions* sessions,
                                                                                 const tns::RequestHeader& header,
                                                                                 ui::SecureChannel& channel,
                                                                                 SessionNeed need) {
    if (!sessions) return std::unexpected(status_code::BadSessionIdInvalid);
    auto s = sessions->RememberedSessionByToken(header.AuthenticationToken, channel.RememberedSession());
    // Both the lookup result and the pointer in it are tested, so a returned session is never
    // null.
    if (!s || !*s) return std::unexpected(status_code::BadSessionIdInvalid);
    // Checked before activation, so that a foreign connection learns nothing of the session.
    if (!(*s)->IsOnSecureChannel(channel)) return std::unexpected(status_code::BadSecureChannelIdInvalid);
    if (need == SessionNeed::Activated && !(*s)->IsActivated())
        return std::unexpected(status_code::BadSessionNotActivated);
    return *s;
}

std::expected<std::shared_ptr<ui::Session>, status_code::StatusCode> RequestSession(const ui::Application* app,
                                                                                   const tns::RequestHeader& header,
                                                                                   ui::SecureChannel& channel,
                                                                                   SessionNeed need) {
    // Owning the table here keeps it alive while FindSession works on a raw pointer.
    std::shared_ptr<ui::Sessions> sessions = app ? app->Sessions() : nullptr;
    // Must come before the null check: with no table, FindSession then answers BadSessionIdInvalid
    // instead of BadInternalError.
    if (need == SessionNeed::Exists) return FindSession(sessions.get(), header, channel, need);
    if (!sessions) return std::unexpected(status_code::BadInternalError);
    if (need == SessionNeed::Activated) return FindSession(sessions.get(), header, channel, need);
    // Named skips the channel test, so ActivateSession can receive a session bound to another
    // channel and move it once the user is authenticated.
    auto s = sessions->RememberedSessionByToken(header.AuthenticationToken, channel.RememberedSession());
    if (!s || !*s) return std::unexpected(status_code::BadSessionIdInvalid);
    return *s;
}

}  // namespace velmora::service
