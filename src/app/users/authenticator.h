#pragma once
// The user check of OPC UA user-name logins, over the browser client's users.
//
// The session services call it once they hold the password in clear (an encrypted token
// secret already decrypted and its nonce checked), so the check sees a name and a
// password only. An error refuses the login.
#include <string_view>

#include "platform/error.h"
#include "services/ui/authenticator.h"

namespace velmora::users {

class LoginsT;

// Accepts a user name whose lower-cased form is a user of the table that is not disabled,
// when md5hex(password + salt) equals the user's stored digest.
class UsersAuthenticator final : public ui::Authenticator {
public:
    explicit UsersAuthenticator(const LoginsT& users) : users_(users) {}
    [[nodiscard]] Error Authenticate(std::string_view userName, std::string_view password) const override;

private:
    const LoginsT& users_;  // outlives the check (the program's outlives its servers)
};

}  // namespace velmora::users
