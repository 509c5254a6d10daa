#pragma once
// The user check of ActivateSession: a user name and the clear password in, accept or
// refuse out. The session service decrypts the password and checks its nonce before it
// asks, so an implementation sees only what the user typed.
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace velmora::ui {

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Empty to accept; any error refuses the login. Called from many connections at once.
    [[nodiscard]] virtual velmora::Error Authenticate(std::string_view userName, std::string_view password) const = 0;
};

// Refuses every user-name login: the server knows no OPC UA users until a users store is
// wired in.
std::shared_ptr<const Authenticator> NewRefuseAllAuthenticator();

}  // namespace velmora::ui
