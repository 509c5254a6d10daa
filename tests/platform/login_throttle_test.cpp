#include "platform/login_throttle.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::login_throttle {
namespace {

using std::chrono::milliseconds;

struct FakeClock {
    Clock::time_point T = Clock::time_point{} + std::chrono::hours(1);
    Now Fn() {
        return [this] { return T; };
    }
};

Settings Small() {
    Settings s;
    s.FreeFailures = 2;
    s.FirstDelay = milliseconds{100};
    s.MaxDelay = milliseconds{1000};
    s.Forget = milliseconds{60'000};
    s.MaxKeys = 8;
    return s;
}

TEST(LoginThrottle, DelaysGrowPerUserAndPerAddress) {
    // Each case fails repeatedly with the given key pattern; what it checks is the delay
    // sequence the guessing peer is made to wait.
    struct Case {
        const char* name;
        bool sameUser, sameAddress;
        std::vector<int> wantMs;
    } cases[] = {
        {"one user, one address", true, true, {0, 0, 100, 200, 400, 800, 1000, 1000}},
        {"one user, many addresses", true, false, {0, 0, 100, 200, 400, 800, 1000}},
        {"many users, one address", false, true, {0, 0, 100, 200, 400, 800, 1000}},
        {"spread out", false, false, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        Throttle t(Small(), clock.Fn());
        for (size_t i = 0; i < c.wantMs.size(); ++i) {
            std::string user = c.sameUser ? "alice" : "u" + std::to_string(i);
            std::string addr = c.sameAddress ? "10.0.0.1" : "10.0.1." + std::to_string(i);
            ASSERT_EQ(t.Cooling(user, addr), milliseconds{0}) << c.name << " attempt " << i;
            auto d = t.Failed(user, addr);
            EXPECT_EQ(d, milliseconds{c.wantMs[i]}) << c.name << " attempt " << i;
            // The key cools exactly as long as the reply was held back.
            EXPECT_EQ(t.Cooling(user, addr), d) << c.name << " attempt " << i;
            clock.T += d;
        }
    }
}

TEST(LoginThrottle, CoolingRefusesOtherConnectionsAndEnds) {
    FakeClock clock;
    Throttle t(Small(), clock.Fn());
    for (int i = 0; i < 3; ++i) (void)t.Failed("alice", "10.0.0.1");
    // A second connection guessing at the same account from elsewhere is refused while
    // the first still waits; so is the guessing address trying another account.
    EXPECT_EQ(t.Cooling("alice", "10.9.9.9"), milliseconds{100});
    EXPECT_EQ(t.Cooling("bob", "10.0.0.1"), milliseconds{100});
    EXPECT_EQ(t.Cooling("bob", "10.9.9.9"), milliseconds{0});
    clock.T += milliseconds{99};
    EXPECT_EQ(t.Cooling("alice", "10.9.9.9"), milliseconds{1});
    clock.T += milliseconds{1};
    EXPECT_EQ(t.Cooling("alice", "10.9.9.9"), milliseconds{0});
}

TEST(LoginThrottle, SuccessClearsTheUserButNotTheAddress) {
    FakeClock clock;
    Throttle t(Small(), clock.Fn());
    for (int i = 0; i < 4; ++i) clock.T += t.Failed("alice", "10.0.0.1");
    t.Succeeded("alice");
    // Alice from a fresh address starts from nothing again...
    EXPECT_EQ(t.Failed("alice", "10.0.0.2"), milliseconds{0});
    // ...but the address that guessed keeps its record, whoever it logs in as.
    t.Succeeded("mallory");
    EXPECT_EQ(t.Failed("carol", "10.0.0.1"), milliseconds{400});
}

TEST(LoginThrottle, KeysAreForgottenAndBounded) {
    FakeClock clock;
    Throttle t(Small(), clock.Fn());
    for (int i = 0; i < 4; ++i) clock.T += t.Failed("alice", "10.0.0.1");
    clock.T += milliseconds{60'000};
    // Quiet for the forget interval: the count starts again.
    EXPECT_EQ(t.Failed("alice", "10.0.0.1"), milliseconds{0});

    // A flood of invented names from many addresses keeps at most MaxKeys per table, and
    // long names are held as a bounded prefix.
    std::string longName(100'000, 'x');
    for (int i = 0; i < 1000; ++i) {
        clock.T += milliseconds{1};
        (void)t.Failed(longName + std::to_string(i), "192.168.0." + std::to_string(i));
    }
    EXPECT_LE(t.Size(), 16u);
    // The most recent guesser is still remembered after the flood.
    for (int i = 0; i < 2; ++i) (void)t.Failed("target", "192.168.0.999");
    EXPECT_EQ(t.Failed("target", "10.1.1.1"), milliseconds{100});
}

TEST(LoginThrottle, CountsEveryFailureFromManyThreads) {
    // Real clock: no key may cool down while the threads run for the check below to hold.
    Settings s = Small();
    s.FreeFailures = 0;
    s.FirstDelay = milliseconds{60'000};
    s.MaxDelay = milliseconds{60'000};
    Throttle t(s);
    constexpr int threads = 8, each = 200;
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < threads; ++w)
            workers.emplace_back([&t, w] {
                for (int i = 0; i < each; ++i) {
                    (void)t.Failed("shared", "10.0.0." + std::to_string(w));
                    (void)t.Cooling("shared", "x");
                }
            });
    }
    EXPECT_EQ(t.Size(), 1u + threads);
    EXPECT_GT(t.Cooling("shared", "elsewhere"), milliseconds{59'000});
}

}  // namespace
}  // namespace velmora::login_throttle
