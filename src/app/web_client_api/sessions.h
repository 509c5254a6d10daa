#pragma once
// The login sessions of the browser client: a successful login enters one, and it admits
// the WebSocket that the client opens next.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/users/users.h"

namespace velmora::web_client_api {

// The current time in Unix seconds.
using UnixClock = std::function<int64_t()>;

// Seconds after its connection ended (or after the login, when no WebSocket used it) that
// a login session leaves the table.
inline constexpr int64_t SessionLifetime = 60000;

struct UserSessionT {
    // The logged-in user; none once a WebSocket of this session has closed.
    users::UserDoc User;
    // Time of the login; 0 once a WebSocket of this session has closed.
    int64_t StartTime = 0;
    // Time of the login, later the time at which the session's WebSocket closed.
    int64_t DisconnectTime = 0;
};

// A new login-session identifier: "f" followed by the decimal digits of 128 bits from the
// cryptographic source (2 to 40 characters), so it can be neither foretold nor guessed
// within its life.
std::string NewSessionId();

class SessionTableT {
public:
    // `clock` gives the current Unix time (the system clock when empty).
    explicit SessionTableT(UnixClock clock = {});

    int64_t Now() const;

    // Enters a login session of `user` started now and returns its identifier, one that
    // the table does not hold yet.
    std::string Add(users::UserDoc user);
    // A copy of the entry, or nothing.
    std::optional<UserSessionT> Get(std::string_view id) const;
    // The login of the session's user when a WebSocket may open on the session `id`: the
    // entry exists, its user has a text "login", and now - DisconnectTime < SessionLifetime.
    // Decided under the table's lock.
    std::optional<std::string> Admit(std::string_view id) const;
    // The session's WebSocket has closed: the entry stays without user, with StartTime 0
    // and DisconnectTime now. An unknown identifier is no error.
    void Closed(std::string_view id);
    // Drops every entry whose DisconnectTime is set and more than SessionLifetime seconds
    // old.
    void ClearUidConnect();
    size_t Size() const;

private:
    UnixClock clock_;
    // Guards table_. A leaf lock: no other lock is taken while it is held, in particular
    // not the users' lock, which login checks take before, never under, this one.
    mutable std::mutex mu_;
    std::map<std::string, UserSessionT, std::less<>> table_;
};

}  // namespace velmora::web_client_api
