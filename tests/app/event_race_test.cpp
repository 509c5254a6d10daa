// Observers attach and detach while other threads send. Built once more under
// ThreadSanitizer by scripts/test, with nothing but the event bus, to find races in it.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/event.h"

namespace velmora::event {
namespace {

TEST(EventBusRace, AttachDetachAndSendFromManyThreads) {
    EventSystemT bus;
    std::atomic<int> steady{0};
    bus.Attach([&steady](int, const pdb::Value& v) {
        if (v.Number()) steady.fetch_add(1, std::memory_order_relaxed);
    });
    constexpr int senders = 4, sends = 2000, churners = 4, rounds = 500;
    {
        std::vector<std::jthread> ts;
        for (int s = 0; s < senders; ++s)
            ts.emplace_back([&bus, s] {
                for (int i = 0; i < sends; ++i) bus.Send(LongOperation, pdb::Value(s * sends + i));
            });
        for (int c = 0; c < churners; ++c)
            ts.emplace_back([&bus] {
                for (int i = 0; i < rounds; ++i) {
                    // State the observer owns, kept alive by the bus's copies after Detach.
                    auto seen = std::make_shared<std::atomic<int>>(0);
                    int key = bus.Attach([seen](int, const pdb::Value&) { seen->fetch_add(1, std::memory_order_relaxed); });
                    bus.Detach(key);
                }
            });
    }
    // The one observer attached throughout saw every event, churn or not.
    EXPECT_EQ(steady.load(), senders * sends);
}

}  // namespace
}  // namespace velmora::event
