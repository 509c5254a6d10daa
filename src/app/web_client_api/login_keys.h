#pragma once
// The keys of the login handshake. The salt step hands out a fresh key; the password step
// proves the password with md5hex(md5hex(password + salt) + key). A key is drawn from the
// cryptographic source, belongs to the login it was asked for, lives KeyLifetime seconds and
// serves one password step, right or wrong, so a captured hash opens nothing afterwards.
//
// The client sends no key with its password step, so the step is checked against each live
// key of its login; a login holds at most MaxKeysPerLogin of them and the table at most
// MaxKeys, the oldest going first, so a flood of salt requests cannot grow memory.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::web_client_api {

inline constexpr int64_t KeyLifetime = 60;
inline constexpr size_t MaxKeysPerLogin = 8;
inline constexpr size_t MaxKeys = 4096;

class LoginKeysT {
public:
    // `now` gives the current Unix time in seconds.
    explicit LoginKeysT(std::function<int64_t()> now);

    // A new key for `login` (compared without regard to case): 32 lower-case hexadecimal
    // digits of 16 random bytes.
    [[nodiscard]] std::expected<std::string, Error> Issue(std::string_view login);
    // The live keys of `login`, oldest first.
    std::vector<std::string> Live(std::string_view login);
    // Spends `key` of `login`; false when it is no longer there (spent by another request,
    // or expired), so that only one request can log in with it.
    bool Spend(std::string_view login, std::string_view key);
    // Spends the oldest live key of `login`, as a password step that matched none does.
    void SpendOldest(std::string_view login);
    size_t Size() const;

private:
    struct Entry {
        std::string Login;
        std::string Key;
        int64_t Issued = 0;
    };
    void expireLocked(int64_t now);

    std::function<int64_t()> now_;
    // Guards keys_. A leaf lock: the users' check of a key runs outside it.
    mutable std::mutex mu_;
    std::deque<Entry> keys_;  // oldest first
};

}  // namespace velmora::web_client_api
