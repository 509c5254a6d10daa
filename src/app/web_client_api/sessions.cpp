/*
 * Keeps login sessions in a map under one mutex, keyed by random identifiers. Add enters a session
 * at login, Admit checks it when a WebSocket opens, and Closed strips its user, after which Admit
 * refuses it. Entries stay until ClearUidConnect is called and finds them expired.
 */
#include "app/web_client_api/sessions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace velmora::web_client_api {

std::string NewSessionId() {
    unsigned char b[16];
    // Without random bytes no identifier is safe to hand out; this never happens on a
    // working system.
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    // Reads the bytes as one big-endian number: fourteen zero bytes, then 1 and 2, give 258,
    // collected as "852" and reversed to "f258". Zero still yields "f0".
    unsigned __int128 n = 0;
    for (unsigned char c : b) n = (n << 8) | c;
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    std::reverse(digits.begin(), digits.end());
    return "f" + digits;
}

SessionTableT::SessionTableT(UnixClock clock) : clock_(std::move(clock)) {}

int64_t SessionTableT::Now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string SessionTableT::Add(users::UserDoc user) {
    int64_t now = Now();
    std::lock_guard lock(mu_);
    std::string id;
    do id = NewSessionId();
    while (table_.contains(id));
    table_.emplace(id, UserSessionT{std::move(user), now, now});
    return id;
}

std::optional<UserSessionT> SessionTableT::Get(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SessionTableT::Admit(std::string_view id) const {
    int64_t now = Now();
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end() || !it->second.User) return std::nullopt;
    auto login = it->second.User->find("login");
    if (login == it->second.User->end() || !login->second.Text()) return std::nullopt;
    // With DisconnectTime 1000, a session is admitted at 60999 and refused at 61000;
    // ClearUidConnect drops it from 61001 on.
    if (now - it->second.DisconnectTime >= SessionLifetime) return std::nullopt;
    return *login->second.Text();
}

void SessionTableT::Closed(std::string_view id) {
    int64_t now = Now();
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    it->second = UserSessionT{nullptr, 0, now};
}

void SessionTableT::ClearUidConnect() {
    int64_t now = Now();
    std::lock_guard lock(mu_);
    std::erase_if(table_, [now](const auto& e) {
        return e.second.DisconnectTime != 0 && now - e.second.DisconnectTime > SessionLifetime;
    });
}

size_t SessionTableT::Size() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

}  // namespace velmora::web_client_api
