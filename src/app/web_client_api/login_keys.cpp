#include "app/web_client_api/login_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "app/users/users.h"

namespace velmora::web_client_api {
namespace {

// The table's name for a login: a digest of it lower-cased, so that every entry has the same
// small size however long the names that a client invents.
std::string TableName(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return users::Md5Hex(out);
}

}  // namespace

LoginKeysT::LoginKeysT(std::function<int64_t()> now) : now_(std::move(now)) {}

void LoginKeysT::expireLocked(int64_t now) {
    // Issued in order of time, so the expired ones are at the front; a clock that went
    // back keeps them until it has passed their time again.
    while (!keys_.empty() && now - keys_.front().Issued >= KeyLifetime) keys_.pop_front();
}

std::expected<std::string, Error> LoginKeysT::Issue(std::string_view login) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(Error::Text("login key: no random bytes"));
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char c : b) {
        key += digits[c >> 4];
        key += digits[c & 15];
    }
    OPENSSL_cleanse(b, sizeof b);

    std::string who = TableName(login);
    std::lock_guard lock(mu_);
    const int64_t now = now_();
    expireLocked(now);
    size_t own = std::count_if(keys_.begin(), keys_.end(), [&](const Entry& e) { return e.Login == who; });
    if (own >= MaxKeysPerLogin) {
        keys_.erase(std::find_if(keys_.begin(), keys_.end(), [&](const Entry& e) { return e.Login == who; }));
    }
    if (keys_.size() >= MaxKeys) keys_.pop_front();
    keys_.push_back(Entry{std::move(who), key, now});
    return key;
}

std::vector<std::string> LoginKeysT::Live(std::string_view login) {
    std::string who = TableName(login);
    std::lock_guard lock(mu_);
    expireLocked(now_());
    std::vector<std::string> out;
    for (const auto& e : keys_)
        if (e.Login == who) out.push_back(e.Key);
    return out;
}

bool LoginKeysT::Spend(std::string_view login, std::string_view key) {
    std::string who = TableName(login);
    std::lock_guard lock(mu_);
    expireLocked(now_());
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](const Entry& e) { return e.Login == who && e.Key == key; });
    if (it == keys_.end()) return false;
    keys_.erase(it);
    return true;
}

void LoginKeysT::SpendOldest(std::string_view login) {
    std::string who = TableName(login);
    std::lock_guard lock(mu_);
    expireLocked(now_());
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](const Entry& e) { return e.Login == who; });
    if (it != keys_.end()) keys_.erase(it);
}

size_t LoginKeysT::Size() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

}  // namespace velmora::web_client_api
