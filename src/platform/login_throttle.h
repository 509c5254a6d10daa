#pragma once
// Slows password guessing down.
//
// Failed logins are counted twice: per user name (someone guessing one account from many
// addresses) and per remote address (one peer trying many accounts). After a few failures
// each further failure earns a delay that doubles up to a ceiling; the key then "cools"
// for that long. The throttle never sleeps and never blocks on anything but its own short
// lock: the caller asks it how long to hold back the one reply that goes to the guessing
// peer, and refuses attempts on a key that is still cooling without checking the
// password, so other clients' threads are never held up.
//
// Entries are forgotten a while after their last failure, and each table holds at most a
// fixed number of keys (the least recently failed key goes first), so a flood of invented
// names or addresses cannot grow memory without bound.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::login_throttle {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

struct Settings {
    // Failures per key answered at once; the next one waits FirstDelay, then twice that...
    int FreeFailures = 3;
    std::chrono::milliseconds FirstDelay{500};
    std::chrono::milliseconds MaxDelay{15'000};
    // A key with no failure for this long starts again from nothing.
    std::chrono::milliseconds Forget{15 * 60'000};
    // Keys kept per table (user names, addresses).
    size_t MaxKeys = 4096;
};

class Throttle {
public:
    explicit Throttle(Settings settings = {}, Now now = {});

    // How long the user name or the address is still cooling: zero means the attempt may
    // be checked; otherwise refuse it without looking at the password.
    [[nodiscard]] std::chrono::milliseconds Cooling(std::string_view user, std::string_view address);

    // Counts a failed login and returns how long to hold back the reply to it (zero while
    // the keys are within their free failures). Both keys cool for that long.
    [[nodiscard]] std::chrono::milliseconds Failed(std::string_view user, std::string_view address);

    // A correct password clears the user name's count. The address keeps its count: a
    // peer that owns one account must not be able to wipe its record of guesses at others.
    void Succeeded(std::string_view user);

    // Keys currently held (both tables), for tests and diagnostics.
    [[nodiscard]] size_t Size() const;

private:
    struct Entry {
        int Failures = 0;
        Clock::time_point LastFailure{};
        Clock::time_point CoolUntil{};
    };
    using Table = std::map<std::string, Entry, std::less<>>;

    Clock::time_point CurrentTime() const;
    std::chrono::milliseconds DelayFor(int failures) const;
    Entry& Touch(Table& table, std::string_view key, Clock::time_point now);
    void Expire(Table& table, Clock::time_point now);
    static std::chrono::milliseconds Remaining(const Table& table, std::string_view key, Clock::time_point now);

    Settings settings_;
    Now now_;
    // Guards users_ and addresses_; taken alone, never while calling out.
    mutable std::mutex mu_;
    Table users_;
    Table addresses_;
};

}  // namespace velmora::login_throttle
