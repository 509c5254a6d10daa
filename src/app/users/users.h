#pragma once
// The users of the browser client: one sealed document store of their own, apart from the
// project, loaded once at start-up into the table Users of the program's objects
// (web_client_api/objects.h), which answers the questions of the login handshake.
//
// Passwords are never stored or sent in clear. A user document keeps
// "password" = md5hex(password + salt); the browser client proves that it knows it with
// md5hex(md5hex(password + salt) + key), where the key comes from the handshake. Digests
// are compared in constant time, so timing tells nothing about how much of one was right.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/pdb/options.h"
#include "store/pdb/value.h"

namespace velmora::settings {
class Settings;  // platform/settings.h
}

namespace velmora::pdb {
class ProjectDbT;
}

namespace velmora::users {

// A user document as read from (or written to) the store. Never changed once loaded, and
// shared as it is with the login sessions that refer to it.
using UserDoc = std::shared_ptr<const pdb::Doc>;

// The store, relative to the working folder: root folder "./cfg/users".
inline constexpr std::string_view StoreFile = "./cfg/users/users.db";
inline constexpr std::string_view StoreFolder = "./cfg/users";

// The installation setting that holds the users store's key (store_key.h), and the key
// that stores written before keys were settings are sealed under.
inline constexpr std::string_view StoreKeySetting = "UsersStoreKey";
inline constexpr std::string_view DefaultStoreKey = "golden foxes climb steep hillock";

// The installation setting that gives the default user's initial password.
inline constexpr std::string_view InitialPasswordSetting = "UsersInitialPassword";
// The file, in the folder of the installation's settings, that receives a random initial
// password when the setting is absent.
inline constexpr std::string_view InitialPasswordFileName = "velmora.admin-password";

// The installation setting that holds the secret from which the salt step derives the
// salts of logins that do not exist (made at the first start, like a store key).
inline constexpr std::string_view SaltSecretSetting = "WebLoginSaltSecret";

// The lower-case hexadecimal MD5 digest of `data` (32 characters).
std::string Md5Hex(std::string_view data);

// Whether two texts are equal, in time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The options the users store is opened with: sealed under `key` (the AES key's bytes),
// primary key "id", the JSON encoder, no folder entries and no triggers.
pdb::OptionsT StoreOptions(std::string key);

// Where the default user's password comes from.
struct InitialPasswordT {
    // The installation's setting; used as it is when present and not empty.
    std::optional<std::string> Setting;
    // Without a setting, a random password from the cryptographic source is written to
    // this file (mode 0600), and the file is named in an INFO line; the password itself
    // reaches neither standard output nor the log.
    std::string File;
};

class LoginsT {
public:
    // Fills the table from the opened users store: every document of its root folder,
    // keyed by its "login" exactly as stored (a document without a text login is kept out
    // of the table). The default user is made when the store holds no document, or when
    // its folder does not exist yet (a fresh installation). Any other failure to read the
    // users is returned, and no user is made: a wrong key or a damaged file must not end
    // in a second administrator beside the unreadable ones.
    [[nodiscard]] Error Load(std::shared_ptr<pdb::ProjectDbT> db, InitialPasswordT init);

    // The secret that the salts of unknown logins are derived from. Without one, a random
    // secret of the process is used, so those salts are stable only until the next start.
    void SetSaltSecret(std::string secret);

    struct SaltT {
        std::string Salt;
        // IncorrectUserInitData when the login is unknown; Salt is then derived from the
        // lower-cased login and the salt secret, in the form of a stored salt, so the salt
        // step answers an unknown login as it answers a known one: the same salt each time.
        Error Err;
    };
    // The salt of the lower-cased login.
    SaltT GetLoginSalt(std::string_view login) const;

    // The user whose lower-cased login is `login`, when md5hex(stored digest + key)
    // equals `pass` exactly (case counts). Errors: IncorrectLoginOrPassword (unknown
    // login, wrong pass), IncorrectUserNotFound (disabled, or no text password).
    [[nodiscard]] std::expected<UserDoc, Error> ValidateLogin(std::string_view login, std::string_view pass,
                                                              std::string_view key) const;
    // The first user whose "token" is a text equal to `token` (callers pass only
    // non-empty tokens); none: IncorrectUserToken.
    [[nodiscard]] std::expected<UserDoc, Error> ValidateToken(std::string_view token) const;

    // The check of a user-name login with the password in clear (OPC UA): the lower-cased
    // name must be a user that is not disabled and md5hex(password + salt) must equal its
    // stored digest. Errors as ValidateLogin's.
    [[nodiscard]] Error CheckPassword(std::string_view login, std::string_view password) const;

    // A copy of the table, login to document.
    std::map<std::string, UserDoc, std::less<>> List() const;

private:
    Error generateLocked();
    const UserDoc* findLocked(std::string_view login) const;

    // Guards the whole record. Taken before, never while holding, the login-session
    // table's lock of the web client API.
    mutable std::mutex mu_;
    std::map<std::string, UserDoc, std::less<>> list_;
    std::shared_ptr<pdb::ProjectDbT> db_;
    InitialPasswordT init_;
    std::string saltSecret_;
};

// Start-up: opens StoreFile under the users-store key that the store key rule gives
// (store_key.h) and loads `users`, with the initial password of the settings, or a random
// one written to InitialPasswordFileName beside them. Returns what failed; the caller logs
// it and ends the program. The installation's settings `s` are those start-up read; keys
// made for the store are added to them.
[[nodiscard]] Error Load(LoginsT& users, settings::Settings& s);

}  // namespace velmora::users
