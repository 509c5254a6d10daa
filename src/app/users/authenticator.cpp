/*
 * Answers a login check by passing name and password unchanged to the users table.
 */
#include "app/users/authenticator.h"

#include "app/users/users.h"

namespace velmora::users {

Error UsersAuthenticator::Authenticate(std::string_view userName, std::string_view password) const {
    return users_.CheckPassword(userName, password);
}

}  // namespace velmora::users
