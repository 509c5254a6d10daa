#include "app/event.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::event {

// Moves the key counter, so the wrap is reached without two thousand million attachments.
struct EventSystemTestPeer {
    static void SetNextKey(EventSystemT& bus, int key) { bus.count_ = key; }
};

namespace {

struct Received {
    int observer;
    int type;
    pdb::Value payload;
};

TEST(EventBus, AttachSendDetach) {
    EventSystemT bus;
    bus.Send(RunState, pdb::Value(1));  // nobody listens: nothing happens

    std::vector<Received> got;
    auto observer = [&got](int id) { return [&got, id](int type, const pdb::Value& v) { got.push_back({id, type, v}); }; };
    EXPECT_EQ(bus.Attach(observer(0)), 0);
    EXPECT_EQ(bus.Attach(observer(1)), 1);
    EXPECT_EQ(bus.Attach(observer(2)), 2);

    pdb::Value state = pdb::Map{{"state", pdb::Value(2)}};
    bus.Send(RunState, state);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) {
        EXPECT_EQ(r.type, RunState);
        EXPECT_EQ(r.payload, state);
    }

    got.clear();
    bus.Detach(1);
    bus.Detach(1);   // already gone
    bus.Detach(99);  // never there
    bus.Send(Inserted, pdb::Value("doc"));
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) EXPECT_NE(r.observer, 1);
    // A detached key is not handed out again until the counter comes round.
    EXPECT_EQ(bus.Attach(observer(3)), 3);
}

TEST(EventBus, KeysWrapToZeroAndSkipKeysInUse) {
    EventSystemT bus;
    auto none = [](int, const pdb::Value&) {};
    EventSystemTestPeer::SetNextKey(bus, EventSystemT::MaxKey);
    EXPECT_EQ(bus.Attach(none), EventSystemT::MaxKey);
    EXPECT_EQ(bus.Attach(none), 0);
    // Round again: 0 and MaxKey are still attached, so the next key is 1.
    EventSystemTestPeer::SetNextKey(bus, EventSystemT::MaxKey);
    EXPECT_EQ(bus.Attach(none), 1);
    EXPECT_EQ(bus.Attach(none), 2);
}

TEST(EventBus, ObserversRunInTheRaisingThreadAndMayChangeTheBus) {
    EventSystemT bus;
    std::thread::id ranIn;
    int selfCalls = 0, lateCalls = 0;
    int self = -1;
    self = bus.Attach([&](int, const pdb::Value&) {
        ranIn = std::this_thread::get_id();
        ++selfCalls;
        // Changing the bus from inside an observer must not deadlock; the newcomer misses
        // the event under way.
        bus.Detach(self);
        bus.Attach([&](int, const pdb::Value&) { ++lateCalls; });
    });
    std::thread raiser([&] { bus.Send(Updated, pdb::Value()); });
    std::thread::id raiserId = raiser.get_id();
    raiser.join();
    EXPECT_EQ(ranIn, raiserId);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(lateCalls, 0);
    bus.Send(Updated, pdb::Value());
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(lateCalls, 1);
}

}  // namespace
}  // namespace velmora::event
