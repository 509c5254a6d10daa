/*
 * Keeps failure counts and cool-down times in two maps, one by user name and one by address, both
 * under one mutex. A caller asks Cooling before it checks a password, then reports the outcome
 * through Failed or Succeeded. Failed finds or makes both entries with Touch, and DelayFor turns
 * the higher count into the delay given to both.
 */
#include "platform/login_throttle.h"

#include <algorithm>

namespace velmora::login_throttle {
namespace {

// Longer keys are cut: a peer may send a megabyte of user name, we keep a bounded prefix.
constexpr size_t MaxKeyLength = 256;

// Each lookup and insert goes through this cut, so names that agree in their first 256 bytes share
// one entry.
std::string_view Cut(std::string_view key) { return key.substr(0, std::min(key.size(), MaxKeyLength)); }

}  // namespace

Throttle::Throttle(Settings settings, Now now) : settings_(settings), now_(std::move(now)) {
    // With zero keys allowed, the eviction loop in Touch would go on to erase from an empty map.
    if (settings_.MaxKeys == 0) settings_.MaxKeys = 1;
    if (settings_.FreeFailures < 0) settings_.FreeFailures = 0;
}

Clock::time_point Throttle::CurrentTime() const { return now_ ? now_() : Clock::now(); }

std::chrono::milliseconds Throttle::DelayFor(int failures) const {
    int over = failures - settings_.FreeFailures;
    if (over <= 0) return std::chrono::milliseconds{0};
    // With the defaults, failure 4 gives 500 ms, failure 5 gives 1000 and failure 8 gives 8000;
    // failure 9 doubles to 16000, which the last line cuts to 15000.
    auto delay = settings_.FirstDelay;
    // Doubling stops at the ceiling, long before the count could overflow the shift.
    for (int i = 1; i < over && delay < settings_.MaxDelay; ++i) delay *= 2;
    return std::min(delay, settings_.MaxDelay);
}

std::chrono::milliseconds Throttle::Remaining(const Table& table, std::string_view key, Clock::time_point now) {
    auto it = table.find(Cut(key));
    if (it == table.end() || it->second.CoolUntil <= now) return std::chrono::milliseconds{0};
    // Rounded up, so a key cooling for a few microseconds more is not reported as free.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.CoolUntil - now);
}

void Throttle::Expire(Table& table, Clock::time_point now) {
    std::erase_if(table, [&](const auto& kv) { return now - kv.second.LastFailure >= settings_.Forget; });
}

Throttle::Entry& Throttle::Touch(Table& table, std::string_view key, Clock::time_point now) {
    key = Cut(key);
    if (auto it = table.find(key); it != table.end()) {
        // Old entries are swept only when the table is full, so one found here may be long out of
        // date and starts again from zero.
        if (now - it->second.LastFailure >= settings_.Forget) it->second = Entry{};
        return it->second;
    }
    if (table.size() >= settings_.MaxKeys) {
        Expire(table, now);
        while (table.size() >= settings_.MaxKeys) {
            auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.LastFailure < b.second.LastFailure;
            });
            table.erase(oldest);
        }
    }
    return table.emplace(std::string(key), Entry{}).first->second;
}

std::chrono::milliseconds Throttle::Cooling(std::string_view user, std::string_view address) {
    auto now = CurrentTime();
    std::lock_guard lock(mu_);
    return std::max(Remaining(users_, user, now), Remaining(addresses_, address, now));
}

std::chrono::milliseconds Throttle::Failed(std::string_view user, std::string_view address) {
    auto now = CurrentTime();
    std::lock_guard lock(mu_);
    // Both references stay good: the second Touch changes only the other map, and a std::map
    // insert moves no entries.
    auto& u = Touch(users_, user, now);
    auto& a = Touch(addresses_, address, now);
    ++u.Failures;
    ++a.Failures;
    u.LastFailure = a.LastFailure = now;
    auto delay = DelayFor(std::max(u.Failures, a.Failures));
    if (delay.count() > 0) {
        // The clock is read before the lock is taken, so calls can get here out of order; max
        // keeps a cool-down from being shortened.
        u.CoolUntil = std::max(u.CoolUntil, now + delay);
        a.CoolUntil = std::max(a.CoolUntil, now + delay);
    }
    return delay;
}

void Throttle::Succeeded(std::string_view user) {
    std::lock_guard lock(mu_);
    if (auto it = users_.find(Cut(user)); it != users_.end()) users_.erase(it);
}

size_t Throttle::Size() const {
    std::lock_guard lock(mu_);
    return users_.size() + addresses_.size();
}

}  // namespace velmora::login_throttle
