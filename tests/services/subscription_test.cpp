// The subscription manager and the publish cycle on a clock moved by hand: the revision
// table, ids and limits, the sweep, keep-alives, the retransmission queue, notification
// limits, expiry with its status change, the late answer and the stop rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "messages/tns/publish.h"
#include "services/fake_channel.h"
#include "services/fake_item.h"
#include "services/session/session.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::subscriptions {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;
using testing::FakeItem;
using testing::NewFakeChannel;

// Builds the manager the fixture uses: publishing intervals from 100 to 60000 ms and lifetimes
// from 10000 to 3600000 ms. The revised values the tests expect follow from these four limits. No
// sweep thread runs until a test calls Run.
std::shared_ptr<Manager> DefaultManager(std::shared_ptr<ui::Clock> clock,
                                        std::shared_ptr<const line_logger::Logger> logger = nullptr) {
    NewManagerResult r = NewManager("100ms", "60s", "10000ms", "3600000ms", std::move(clock), std::move(logger));
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
    return r.Manager;
}

// Fills a create request with the raw numbers a client would ask for. Zero is a legal request for
// each count: the lifetime and keep-alive counts are then revised upwards, and zero notifications
// means no limit.
tns::CreateSubscriptionRequest Ask(double interval, uint32_t lifetime, uint32_t keepAlive, uint32_t maxNotifications = 0,
                                   bool enabled = true, uint8_t priority = 0) {
    tns::CreateSubscriptionRequest r;
    r.RequestedPublishingInterval = interval;
    r.RequestedLifetimeCount = lifetime;
    r.RequestedMaxKeepAliveCount = keepAlive;
    r.MaxNotificationsPerPublish = maxNotifications;
    r.PublishingEnabled = enabled;
    r.Priority = priority;
    return r;
}

// An item that parks after a visit that finds its queue empty and wakes itself on its
// subscription's board when values are queued, as the data-change item does.
class ParkingItem final : public ui::MonitoredItem {
public:
    ParkingItem(uint32_t id, uint32_t handle) : id_(id), handle_(handle) {}
    // Queues one value and wakes the item `wakes` times.
    void Queue(int wakes = 1) {
        // The value is counted under the lock and before any wake, so a visit caused by the wake
        // finds it. Wake itself is called on a copy of the pointer after the lock is released, so
        // no lock it takes is nested inside mu_.
        std::shared_ptr<ui::CycleBoard> board;
        {
            std::lock_guard lock(mu_);
            ++queued_;
            board = board_;
        }
        // Without a board, that is before the item is filed, nothing is woken; the value waits for
        // the first visit. Zero wakes queues silently, and two wakes let a test check that a
        // repeated wake does not repeat the visit.
        for (int i = 0; i < wakes && board; ++i) board->Wake(id_);
    }
    // Queues the given value, without waking the item.
    void QueueValue(ua::DataValue v) {
        // queued_ counts given values as well as made ones, so it is never smaller than the size
        // of values_. Both must change under the same lock.
        std::lock_guard lock(mu_);
        values_.push_back(std::move(v));
        ++queued_;
    }
    int Visits() const {
        std::lock_guard lock(mu_);
        return visits_;
    }
    uint32_t ClientHandle() const override { return handle_; }
    void Delete() override {}
    // Goes through VisitCycle and therefore counts as a visit too, so a call made this way shows
    // up in Visits().
    bool IsNotificationsAvailable(ui::Clock::TimePoint, bool) override { return VisitCycle({}, {}).Available; }
    bool IsTriggered() const override { return false; }
    tns::ReadValueId ItemToMonitor() const override { return {}; }
    uint32_t MonitoredItemId() const override { return id_; }
    monitoring_mode::MonitoringMode MonitoringMode() const override {
        return monitoring_mode::MonitoringMode::Reporting;
    }
    // Keeps the subscription's board so that Queue can wake the item later. Returning true tells
    // the caller that the item takes part in parking.
    bool Attach(std::shared_ptr<ui::CycleBoard> board) override {
        std::lock_guard lock(mu_);
        board_ = std::move(board);
        return true;
    }
    Visit VisitCycle(ui::Clock::TimePoint, ui::Clock::SteadyPoint) override {
        std::lock_guard lock(mu_);
        ++visits_;
        // The two answers are opposites: with a value queued the item is available and stays
        // visited, with none it asks to be parked. A parked item is not visited again until Wake
        // is called with its id.
        return {queued_ > 0, queued_ == 0};
    }
    Batch Notifications(uint32_t max) override {
        std::lock_guard lock(mu_);
        Batch b;
        // Takes up to max values and leaves the rest queued. With 3 queued and a max of 2, two are
        // returned, queued_ ends at 1 and More is true. With a max of 0 nothing is taken and More
        // only tells whether anything waits.
        for (; queued_ > 0 && b.Values.size() < max; --queued_) {
            // Given values go first. The continue still runs the loop's decrement, so each value
            // served, given or made, lowers queued_ by exactly one.
            if (!values_.empty()) {
                b.Values.push_back(std::move(values_.front()));
                values_.pop_front();
                continue;
            }
            ua::DataValue v;
            // A made value carries the client handle as its content, with the mask marking only
            // the value as present.
            v.Value = ua::Variant::Scalar(static_cast<int32_t>(handle_));
            v.EncodingMask = 0x01;
            b.Values.push_back(std::move(v));
        }
        b.More = queued_ > 0;
        return b;
    }

private:
    const uint32_t id_;
    const uint32_t handle_;
    mutable std::mutex mu_;  // guards the fields below
    std::shared_ptr<ui::CycleBoard> board_;
    int queued_ = 0;
    std::deque<ua::DataValue> values_;  // given values, served before made ones
    int visits_ = 0;
};

// The client handles of a data message, in the order they travel.
std::vector<uint32_t> Handles(const tns::NotificationMessage& m) {
    std::vector<uint32_t> out;
    // A keep-alive, whose list is null, and a data message with an empty list both give no
    // handles. A test that must tell them apart looks at NotificationData itself.
    if (!m.NotificationData || m.NotificationData->empty()) return out;
    tns::DataChangeNotification n;
    // Only the first extension object is decoded, as the data changes of a message travel in a
    // single one.
    const auto& eo = m.NotificationData->front();
    EXPECT_TRUE(n.UnmarshalDefaultBinary(*eo.Body, 0).has_value());
    if (n.MonitoredItems)
        for (const auto& item : *n.MonitoredItems) out.push_back(item.ClientHandle);
    return out;
}

// Shared setup: one manager, one fake channel and one session on a clock that moves only when a
// test advances it. A test drives ticks either by calling Cycle on its own thread or by
// StartPublishing and advancing the clock, which needs AwaitSleeps to keep in step with the
// publishing thread.
class Publish : public ::testing::Test {
protected:
    // The order of these members matters, as each initializer uses earlier ones: the manager needs
    // the clock and the log, and the session needs the clock and the channel.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
    std::shared_ptr<Manager> manager = DefaultManager(clock, log);
    FakeChannel ch = NewFakeChannel(7);
    std::shared_ptr<session::Session> session = NewSessionOn(ch);
    opc::Bytes buf = opc::Bytes(65535);
    uint32_t nextRequestId = 1;

    // Each call makes a separate session with the same id and token. The retransmission budget is
    // asked by session pointer, so two sessions made here are still counted apart.
    std::shared_ptr<session::Session> NewSessionOn(const FakeChannel& c) {
        session::Params p;
        p.SessionId = ua::NodeId("ns=1;i=77");
        p.AuthenticationToken = ua::NodeId("g=00000000-0000-0000-0000-000000000077");
        p.SecureChannel = c.Channel;
        p.Clock = clock;
        return session::NewSession(std::move(p));
    }

    // Creates the subscription on the fixture's session and files it with the manager, without
    // which neither the sweep nor the lookups by id or session would find it. Publishing is not
    // started, so no thread runs until a test asks for one.
    std::shared_ptr<Subscription> Make(const tns::CreateSubscriptionRequest& req) {
        auto s = NewSubscription(manager, session, req);
        EXPECT_TRUE(s.has_value());
        manager->Add(*s);
        return *s;
    }

    // Queues `n` waiting Publish requests on the session.
    void Wait(size_t n = 1) {
        for (size_t i = 0; i < n; ++i) {
            auto op = std::make_shared<ui::PublishOperation>();
            op->SecureChannel = ch.Channel;
            // Request ids count from 1 over the whole test, and the handle is 500 more. The first
            // request queued therefore has handle 501, which lets a test see which request a reply
            // answered.
            op->RequestId = nextRequestId++;
            op->RequestHeader.RequestHandle = 500 + op->RequestId;
            ASSERT_TRUE(session->AddPublishRequest(buf, op).Ok());
        }
    }

    // Returns all replies written to the fixture's channel since the test began, oldest first.
    // Tests with several cases therefore compare against an earlier count or look at the last
    // reply. A message of another type fails the test and is left out.
    std::vector<tns::PublishResponse> Replies() const {
        std::vector<tns::PublishResponse> out;
        for (const auto& w : ch.Messages()) {
            const auto* r = dynamic_cast<const tns::PublishResponse*>(w.Msg->Body());
            EXPECT_NE(r, nullptr) << w.TypeId;
            if (r) out.push_back(*r);
        }
        return out;
    }

    // Runs one tick synchronously. The clock does not need to move, since each call counts as one
    // publishing interval, and all effects are visible when it returns.
    velmora::Error Cycle(Subscription& s) { return s.PublishCycle(clock->Now()); }

    // Counts the values in a message and checks that they travel as a data change. The result is 0
    // for a keep-alive as well as for an empty data message.
    static size_t Values(const tns::NotificationMessage& m) {
        if (!m.NotificationData || m.NotificationData->empty()) return 0;
        tns::DataChangeNotification n;
        const auto& eo = m.NotificationData->front();
        EXPECT_EQ(eo.TypeId.String(), "i=811");
        EXPECT_TRUE(n.UnmarshalDefaultBinary(*eo.Body, 0).has_value());
        return n.MonitoredItems ? n.MonitoredItems->size() : 0;
    }
};

// A client that stops reading stalls the write of its Publish reply until the channel's
// write deadline; meanwhile the subscription answers Modify and the manager sweeps.
TEST_F(Publish, AStalledReplyWriteHoldsNeitherTheSubscriptionNorTheSweep) {
    auto s = Make(Ask(1000, 0, 0));
    Wait();
    ch.Conn->HoldWrites(true);
    // The cycle needs a thread of its own because it blocks inside the held write. With one
    // request waiting and no items, the tick has a keep-alive to write.
    std::thread publisher([&] { EXPECT_TRUE(Cycle(*s).Ok()); });  // the first keep-alive
    // The operations below must start only once the write is really stuck; started earlier, they
    // could finish before the cycle reached it and the test would prove nothing.
    ASSERT_TRUE(ch.Conn->AwaitHeldWrite());
    struct Case {
        const char* name;
        std::function<void()> op;
    } cases[] = {
        {"Modify", [&] { EXPECT_TRUE(s->Modify(2000, 0, 0, 0, 0).Ok()); }},
        {"the sweep", [&] { manager->Sweep(); }},
        {"the session's list", [&] { EXPECT_EQ(manager->SubscriptionsBySession(session->SessionId()).size(), 1u); }},
    };
    // The futures outlive the loop on purpose. The destructor of a future from std::async waits
    // for its task, so dropping one inside the loop would hang on a blocked operation while the
    // writes are still held.
    std::vector<std::future<void>> pending;
    for (const auto& c : cases) {
        pending.push_back(std::async(std::launch::async, c.op));
        EXPECT_EQ(pending.back().wait_for(2s), std::future_status::ready) << c.name << " waited for the write";
    }
    // Writes are released before the join and the waits: the publisher, and any operation stuck
    // behind it, can only finish after that.
    ch.Conn->HoldWrites(false);
    publisher.join();
    for (auto& p : pending) p.wait();
    // The Modify made during the stall took effect, and the stalled reply still went out exactly
    // once.
    EXPECT_EQ(s->PublishingInterval(), 2000);
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0].SubscriptionId, s->SubscriptionId());
}

TEST_F(Publish, RequestedParametersAreRevisedAsTheWorkedTableShows) {
    struct Case {
        double interval;
        uint32_t lifetime, keepAlive;
        double wantInterval;
        uint32_t wantLifetime, wantKeepAlive;
    };
    // The lifetime is at least 10000 ms and at least three default keep-alive counts of 3. At 1000
    // ms that is 10 ticks, at 250 ms 40, and at 1500 ms the 7 ticks for 10000 ms lose to 9. The
    // upper limit shows at 60000 ms: 3600000 / 60000 cuts 100 to 60. A requested keep-alive count
    // is cut to 60000 ms, so 100 becomes 60 at 1000 ms, while a requested 0 takes 3 uncut. An
    // interval of 0 or NaN becomes 100 ms.
    const Case cases[] = {
        {1000, 0, 0, 1000, 10, 3},   {1000, 10, 100, 1000, 10, 60},  {100, 0, 0, 100, 100, 3},
        {0, 0, 0, 100, 100, 3},      {std::nan(""), 0, 0, 100, 100, 3}, {250, 30, 10, 250, 40, 10},
        {1500, 0, 0, 1500, 9, 3},    {60000, 100, 5, 60000, 60, 1},  {100000, 0, 0, 60000, 9, 3},
    };
    for (const Case& c : cases) {
        auto s = Make(Ask(c.interval, c.lifetime, c.keepAlive));
        EXPECT_EQ(s->PublishingInterval(), c.wantInterval) << c.interval << "/" << c.lifetime << "/" << c.keepAlive;
        EXPECT_EQ(s->LifetimeCount(), c.wantLifetime) << c.interval << "/" << c.lifetime << "/" << c.keepAlive;
        EXPECT_EQ(s->MaxKeepAliveCount(), c.wantKeepAlive) << c.interval << "/" << c.lifetime << "/" << c.keepAlive;
    }
}

TEST_F(Publish, ADefaultKeepAliveCountTooLargeToTripleGivesTheLargestLifetimeCount) {
    // Three times 0x55555555 is exactly 0xFFFFFFFF, the largest count 32 bits can hold. One less
    // gives 0xFFFFFFFC, so the next lines check the plain product just below that edge.
    manager->SetMaxKeepAliveCount(0x55555555);
    // At 1000 ms the upper lifetime limit would be 3600 ticks, yet the tripled keep-alive count
    // wins over it.
    EXPECT_EQ(ui::RevisedLifetimeCount(*manager, 5, 1000), 0xFFFFFFFFu);
    manager->SetMaxKeepAliveCount(0x55555554);
    EXPECT_EQ(ui::RevisedLifetimeCount(*manager, 5, 1000), 3u * 0x55555554u);
    EXPECT_EQ(ui::RevisedMaxKeepAliveCount(*manager, 0, 1000), 0x55555554u) << "a requested 0 takes the default";
}

TEST_F(Publish, IdsCountFromOneAndGoOnAcrossARestart) {
    // An empty manager answers a lookup for an unknown session with an empty list, not with an
    // error.
    EXPECT_EQ(manager->Len(), 0u);
    EXPECT_TRUE(manager->SubscriptionsBySession(ua::NodeId("ns=1;i=5")).empty());
    EXPECT_EQ(Make(Ask(1000, 0, 0))->SubscriptionId(), 1u);
    EXPECT_EQ(Make(Ask(1000, 0, 0))->SubscriptionId(), 2u);
    // Run and Close here only stand for a server restart. The id counter belongs to the manager
    // and is not reset by Close, so an id a client still remembers is not given to a new
    // subscription.
    ASSERT_TRUE(manager->Run().Ok());
    ASSERT_TRUE(manager->Close().Ok());
    EXPECT_EQ(manager->Len(), 0u) << "Close closes and removes every subscription";
    ASSERT_TRUE(manager->Run().Ok());
    EXPECT_EQ(Make(Ask(1000, 0, 0))->SubscriptionId(), 3u);
    EXPECT_EQ(manager->SubscriptionsBySession(session->SessionId()).size(), 1u);
    ASSERT_TRUE(manager->Close().Ok());
}

TEST_F(Publish, LimitSettersRefuseBadPairsAndKeepTheOldLimits) {
    // A minimum must be above zero and not above the maximum. Both setters check the pair before
    // storing either half, which is why the limits read back below are still the ones from
    // DefaultManager.
    EXPECT_EQ(manager->SetPublishingIntervalLimits(0, 100).Message(), "invalid min 0");
    EXPECT_EQ(manager->SetLifetimeLimits(-5, 100).Message(), "invalid min -5");
    EXPECT_EQ(manager->SetPublishingIntervalLimits(200, 100).Message(), "min > max");
    EXPECT_EQ(manager->PublishingIntervalLimits(), (std::pair<double, double>{100, 60000}));
    EXPECT_EQ(manager->LifetimeLimits(), (std::pair<double, double>{10000, 3600000}));

    // The unreadable duration stops the construction before any limit is stored, so the returned
    // manager still has 0 for both publishing limits.
    NewManagerResult bad = NewManager("100ms", "sixty", "1s", "2s");
    EXPECT_FALSE(bad.Err.Ok());
    ASSERT_NE(bad.Manager, nullptr) << "the manager made so far comes back";
    EXPECT_EQ(bad.Manager->PublishingIntervalLimits(), (std::pair<double, double>{0, 0}));
    // Here the publishing limits are valid and already stored when the lifetime pair is refused.
    // The pairs are thus applied in turn, publishing first, and an error does not undo the earlier
    // one.
    NewManagerResult order = NewManager("100ms", "60s", "0s", "2s");
    EXPECT_EQ(order.Err.Message(), "invalid min 0");
    EXPECT_EQ(order.Manager->PublishingIntervalLimits(), (std::pair<double, double>{100, 60000}));
}

TEST_F(Publish, RunCloseRunLeavesOneSweepOnAFreshTimer) {
    // Sleeps() counts the sleeps begun on the fake clock so far. Taking it as a base and waiting
    // for base + 1 proves that the sweep thread has armed its timer; advancing the clock earlier
    // could miss it.
    const uint64_t base = clock->Sleeps();
    ASSERT_TRUE(manager->Run().Ok());
    EXPECT_EQ(manager->Run().Message(), "already running");
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));
    // Close must end the first sweep thread. If it survived, two threads would sleep on the clock
    // and the counts awaited below would no longer belong to one sweep.
    ASSERT_TRUE(manager->Close().Ok());
    EXPECT_FALSE(manager->Sweeping());
    ASSERT_TRUE(manager->Run().Ok());
    EXPECT_TRUE(manager->Sweeping());
    ASSERT_TRUE(clock->AwaitSleeps(base + 2));

    // The new sweep ticks a minute after its own start and closes what ran out.
    auto s = Make(Ask(1000, 0, 0));
    // Five past its lifetime count, so the sweep has to treat it as run out. The subscription has
    // no publishing thread, which leaves the sweep as the only thing that can close it.
    s->SetLifetimeCounter(s->LifetimeCount() + 5);
    clock->Advance(1min);
    // The third sleep begins after the tick's work is done, so the results of the sweep can be
    // read without a race.
    ASSERT_TRUE(clock->AwaitSleeps(base + 3));
    EXPECT_EQ(manager->Len(), 0u);
    EXPECT_TRUE(s->IsClosed());
    ASSERT_TRUE(manager->Close().Ok());
}

TEST_F(Publish, ANewSubscriptionAnswersItsFirstTickWithAKeepAliveNumberedOne) {
    auto s = Make(Ask(1000, 0, 0));
    auto item = std::make_shared<FakeItem>(1, 41);
    s->AddMonitoredItem(item);
    // Both requests are queued up front, so neither tick falls late and the two replies come in
    // tick order.
    Wait(2);
    // The item has nothing queued yet, so this first tick has only a keep-alive to send. It goes
    // out at once instead of waiting for the keep-alive count to pass.
    ASSERT_TRUE(Cycle(*s).Ok());
    item->Queue(1);
    ASSERT_TRUE(Cycle(*s).Ok());
    auto r = Replies();
    ASSERT_EQ(r.size(), 2u);
    // A keep-alive names the number the next data message will have without using it up. That is
    // why both replies here carry 1.
    EXPECT_EQ(r[0].NotificationMessage.SequenceNumber, 1u);
    EXPECT_FALSE(r[0].NotificationMessage.NotificationData.has_value()) << "a keep-alive carries a null data list";
    // The list is present but empty, since a keep-alive is not kept for retransmission. After the
    // data message it holds that message's number.
    ASSERT_TRUE(r[0].AvailableSequenceNumbers.has_value());
    EXPECT_TRUE(r[0].AvailableSequenceNumbers->empty());
    EXPECT_EQ(r[0].ResponseHeader.RequestHandle, 501u);
    EXPECT_EQ(r[1].NotificationMessage.SequenceNumber, 1u) << "the keep-alive took no number";
    EXPECT_EQ(Values(r[1].NotificationMessage), 1u);
    EXPECT_EQ(r[1].AvailableSequenceNumbers, (opc::List<uint32_t>{{1}}));
    EXPECT_EQ(r[1].SubscriptionId, s->SubscriptionId());
    EXPECT_FALSE(r[1].DiagnosticInfos.has_value());
}

TEST_F(Publish, KeepAlivesGoOutOnceMaxKeepAliveCountIntervalsPassedSinceTheLast) {
    struct Case {
        uint32_t keepAlive;
        std::vector<int> sentOn;
    };
    // The first tick always answers, then every MaxKeepAliveCount ticks: with 3 that is 1, 4, 7
    // and 10, and with 1 each tick.
    const Case cases[] = {
        {3, {1, 4, 7, 10}},
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        auto s = Make(Ask(1000, 0, c.keepAlive));
        ASSERT_EQ(s->MaxKeepAliveCount(), c.keepAlive);
        // One request for each of the ten ticks, so a silent tick can only mean that no keep-alive
        // was due, never that no request was waiting.
        Wait(10);
        const uint64_t base = clock->Sleeps();
        s->StartPublishing();
        ASSERT_TRUE(clock->AwaitSleeps(base + 1)) << c.keepAlive;
        std::vector<int> sentOn;
        for (int tick = 1; tick <= 10; ++tick) {
            const size_t before = ch.Messages().size();
            clock->Advance(1s);
            // The publishing thread sleeps once at its start and once more after each tick.
            // Waiting for that next sleep ensures the tick's cycle has finished before the
            // messages are counted.
            ASSERT_TRUE(clock->AwaitSleeps(base + 1 + tick)) << c.keepAlive << " tick " << tick;
            if (ch.Messages().size() > before) sentOn.push_back(tick);
        }
        EXPECT_EQ(sentOn, c.sentOn) << "MaxKeepAliveCount " << c.keepAlive;
        s->StopPublishing();
        EXPECT_FALSE(s->Publishing());
        ASSERT_TRUE(s->Close().Ok());
    }
}

TEST_F(Publish, AStoppedSubscriptionRunsNoCycleAndRestartsAtItsNewInterval) {
    auto s = Make(Ask(1000, 0, 0));
    Wait(4);
    const uint64_t base = clock->Sleeps();
    s->StartPublishing();
    // The timer has to be armed before the stop, or the test would not cover a tick that is
    // pending when publishing stops.
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));
    s->StopPublishing();
    clock->Advance(5s);
    EXPECT_TRUE(ch.Messages().empty()) << "a pending tick after the stop runs no cycle";

    // Modify is made while no thread runs; the start that follows arms its timer with the new
    // interval of 2000 ms.
    ASSERT_TRUE(s->Modify(2000, 0, 1, 0, 0).Ok());
    const uint64_t restarted = clock->Sleeps();
    s->StartPublishing();
    ASSERT_TRUE(clock->AwaitSleeps(restarted + 1));
    // The clock moves 1000 + 999 = 1999 ms first, one short of the new interval, and then the last
    // millisecond. A restart that kept the old 1000 ms interval would have sent a message by now.
    clock->Advance(1s);
    clock->Advance(999ms);
    EXPECT_TRUE(ch.Messages().empty()) << "not yet two seconds";
    clock->Advance(1ms);
    ASSERT_TRUE(clock->AwaitSleeps(restarted + 2));
    EXPECT_EQ(ch.Messages().size(), 1u);
    s->StopPublishing();
}

TEST_F(Publish, The129thUnacknowledgedMessagePushesOutTheOldest) {
    auto s = Make(Ask(1000, 0, 0));
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    // The first 64 ticks use these requests, and from the 65th on each tick gets its own. A tick
    // without one would fall late instead of producing a message.
    Wait(64);
    for (int i = 1; i <= 129; ++i) {
        if (i > 64) Wait();
        item->Queue(1);
        ASSERT_TRUE(Cycle(*s).Ok()) << i;
    }
    auto q = s->RetransmissionQueue();
    // The queue keeps 128 messages: adding number 129 drops number 1, which leaves 2 to 129. The
    // last reply lists the same range, itself included.
    ASSERT_EQ(q.size(), 128u);
    EXPECT_EQ(q.front().SequenceNumber, 2u);
    EXPECT_EQ(q.back().SequenceNumber, 129u);
    auto last = Replies().back();
    ASSERT_TRUE(last.AvailableSequenceNumbers.has_value());
    ASSERT_EQ(last.AvailableSequenceNumbers->size(), 128u);
    EXPECT_EQ(last.AvailableSequenceNumbers->front(), 2u);
    EXPECT_EQ(last.AvailableSequenceNumbers->back(), 129u);

    // Acknowledging takes the message out, so a second acknowledgement of 64 is refused just like
    // one for the dropped number 1, and 127 remain.
    EXPECT_TRUE(s->Acknowledge(64));
    EXPECT_FALSE(s->Acknowledge(64)) << "gone after the first acknowledgement";
    EXPECT_FALSE(s->Acknowledge(1)) << "pushed out";
    EXPECT_EQ(s->RetransmissionQueue().size(), 127u);
}

// A client that never acknowledges holds what the byte budget allows, not 128 of its
// messages: the oldest go first, each session keeps within its share and all within the
// server's, and what is acknowledged or closed is given back.
TEST_F(Publish, KeptMessagesStayWithinTheSessionsAndTheServersBytes) {
    // A budget with default limits serves as a scale: it measures what one message of 100 values
    // costs, so the limits below need no fixed byte counts.
    auto probe = std::make_shared<RetransmissionBudget>();
    manager->SetRetransmissionBytes(probe);
    auto first = Make(Ask(1000, 0, 0));
    auto firstItem = std::make_shared<FakeItem>(1);
    first->AddMonitoredItem(firstItem);
    Wait();
    firstItem->Queue(100);
    ASSERT_TRUE(Cycle(*first).Ok());
    const size_t one = probe->HeldBy(session.get());  // one message of 100 values
    ASSERT_GT(one, 1000u);
    ASSERT_TRUE(first->Close().Ok());
    EXPECT_EQ(probe->Held(), 0u) << "a closed subscription keeps nothing";

    // Room for three messages per session and five in all.
    auto budget = std::make_shared<RetransmissionBudget>(3 * one + one / 2, 5 * one + one / 2);
    manager->SetRetransmissionBytes(budget);
    auto s = Make(Ask(1000, 0, 0));
    auto item = std::make_shared<FakeItem>(2);
    s->AddMonitoredItem(item);
    Wait(10);
    for (int i = 1; i <= 10; ++i) {
        item->Queue(100);
        ASSERT_TRUE(Cycle(*s).Ok()) << i;
    }
    std::vector<uint32_t> kept;
    for (const auto& m : s->RetransmissionQueue()) kept.push_back(m.SequenceNumber);
    // Ten messages of equal size against room for three: each new one pushes out the oldest, which
    // leaves 8, 9 and 10, and the reply offers only those for republishing.
    EXPECT_EQ(kept, (std::vector<uint32_t>{8, 9, 10}));
    EXPECT_EQ(Replies().back().AvailableSequenceNumbers, (std::vector<uint32_t>{8, 9, 10}));
    EXPECT_FALSE(s->Retransmission(7).has_value()) << "given up for the newer ones";
    EXPECT_TRUE(s->Retransmission(10).has_value());
    EXPECT_LE(budget->HeldBy(session.get()), 3 * one + one / 2);

    // Another session finds the server's bytes taken but for two messages' worth: it
    // gives up its own oldest, never the first session's.
    FakeChannel ch2 = NewFakeChannel(8);
    auto other = NewSessionOn(ch2);
    auto t = NewSubscription(manager, other, Ask(1000, 0, 0));
    ASSERT_TRUE(t.has_value());
    manager->Add(*t);
    auto otherItem = std::make_shared<FakeItem>(3);
    (*t)->AddMonitoredItem(otherItem);
    for (uint32_t i = 1; i <= 4; ++i) {
        auto op = std::make_shared<ui::PublishOperation>();
        op->SecureChannel = ch2.Channel;
        op->RequestId = 100 + i;
        ASSERT_TRUE(other->AddPublishRequest(buf, op).Ok());
        otherItem->Queue(100);
        ASSERT_TRUE(Cycle(**t).Ok()) << i;
    }
    // The session's own share would allow three, but the first session already holds three of the
    // server's five. Only two fit, so of the four messages sent numbers 3 and 4 remain.
    EXPECT_EQ((*t)->RetransmissionQueue().size(), 2u);
    EXPECT_EQ((*t)->RetransmissionQueue().front().SequenceNumber, 3u);
    EXPECT_EQ(s->RetransmissionQueue().size(), 3u);
    EXPECT_LE(budget->Held(), 5 * one + one / 2);

    // An acknowledgement gives its bytes back.
    const size_t before = budget->Held();
    EXPECT_TRUE(s->Acknowledge(9));
    EXPECT_LT(budget->Held(), before);
    // Closing both subscriptions must return exactly what they took. A remainder would shrink the
    // room for other sessions for as long as the server runs.
    ASSERT_TRUE((*t)->Close().Ok());
    ASSERT_TRUE(s->Close().Ok());
    EXPECT_EQ(budget->Held(), 0u);
}

TEST_F(Publish, NotificationsPerPublishAreLimitedByAnUnsignedCount) {
    struct Case {
        uint32_t max;
        size_t want;
        bool more;
        uint32_t stored;
    };
    // Three values are queued in each case. A limit of 2 sends two and reports more. 0xFFFFFFFF
    // must act as a very large limit, though it would be -1 if read as signed. A requested 0 is
    // stored as UnlimitedNotifications.
    const Case cases[] = {
        {2, 2, true, 2},
        {0xFFFFFFFF, 3, false, 0xFFFFFFFF},
        {0, 3, false, UnlimitedNotifications},
    };
    for (const Case& c : cases) {
        auto s = Make(Ask(1000, 0, 0, c.max));
        EXPECT_EQ(s->MaxNotificationsPerPublish(), c.stored) << c.max;
        auto a = std::make_shared<FakeItem>(1);
        auto b = std::make_shared<FakeItem>(2);
        s->AddMonitoredItem(a);
        s->AddMonitoredItem(b);
        a->Queue(2);
        b->Queue(1);
        // Replies pile up over the cases, so each case counts from here and reads only its own
        // reply, the last one.
        const size_t before = ch.Messages().size();
        Wait();
        ASSERT_TRUE(Cycle(*s).Ok());
        auto r = Replies();
        ASSERT_EQ(r.size(), before + 1) << c.max;
        EXPECT_EQ(Values(r.back().NotificationMessage), c.want) << c.max;
        EXPECT_EQ(r.back().MoreNotifications, c.more) << c.max;
        ASSERT_TRUE(s->Close().Ok());
    }
}

TEST_F(Publish, NotificationsFollowTheItemIdsWhateverOrderItemsAreFiledOrWoken) {
    // Items filed out of id order, some visited by every cycle and some woken from
    // parking (one of them twice); the handle is ten times the id.
    struct Case {
        const char* name;
        std::vector<uint32_t> fakes, parking;
        std::vector<uint32_t> wakeOrder;  // the parking items queued, in this order
    };
    const Case cases[] = {
        {"only parking items", {}, {9, 2, 7, 1}, {7, 1, 9, 2}},
        {"both kinds mixed", {8, 3}, {5, 1, 12}, {12, 5, 1}},
        {"a new lowest id after parking", {4}, {6, 2}, {6, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Make(Ask(1000, 0, 0));
        std::map<uint32_t, std::shared_ptr<ParkingItem>> parking;
        std::vector<std::shared_ptr<FakeItem>> fakes;
        for (uint32_t id : c.parking) {
            // The handle is derived from the id, so the order of handles in the message shows the
            // order in which the items were read.
            parking[id] = std::make_shared<ParkingItem>(id, id * 10);
            ASSERT_TRUE(s->AddMonitoredItem(parking[id]));
        }
        Wait();
        // This cycle gives each parking item its first visit and parks it. The fake items are
        // added only afterwards, so their values do not go out in this reply.
        ASSERT_TRUE(Cycle(*s).Ok());  // every parking item parks: nothing queued
        for (uint32_t id : c.fakes) {
            fakes.push_back(std::make_shared<FakeItem>(id, id * 10));
            ASSERT_TRUE(s->AddMonitoredItem(fakes.back()));
            fakes.back()->Queue(1);
        }
        // The first item in the wake order is woken twice for a single value. It must still be
        // visited once and reported once.
        for (size_t i = 0; i < c.wakeOrder.size(); ++i) parking[c.wakeOrder[i]]->Queue(i == 0 ? 2 : 1);
        const size_t before = ch.Messages().size();
        Wait();
        ASSERT_TRUE(Cycle(*s).Ok());
        auto r = Replies();
        ASSERT_EQ(r.size(), before + 1);
        std::vector<uint32_t> ids = c.fakes;
        ids.insert(ids.end(), c.wakeOrder.begin(), c.wakeOrder.end());
        // The expected order is plain id order over both kinds. For fakes 8 and 3 with parked 5, 1
        // and 12 the handles are 10, 30, 50, 80 and 120.
        std::sort(ids.begin(), ids.end());
        std::vector<uint32_t> want;
        for (uint32_t id : ids) want.push_back(id * 10);
        EXPECT_EQ(Handles(r.back().NotificationMessage), want);
        // Two visits means one for the cycle that parked the item and one for the cycle after its
        // wake. A third would show that the double wake was not merged.
        for (const auto& [id, item] : parking) EXPECT_EQ(item->Visits(), 2) << "item " << id << " visited once per cycle";
        ASSERT_TRUE(s->Close().Ok());
    }
}

TEST_F(Publish, TheDataOfAMessageIsEncodedAsItsNotificationRecordWouldBe) {
    ua::DataValue full;
    // All six fields are filled and the six lowest mask bits are set, so this value exercises the
    // longest encoding.
    full.EncodingMask = 0x3F;
    full.Value = ua::Variant::Scalar(2.5);
    full.Status = status_code::StatusCode{0x00A80480};
    full.SourceTimestamp = opc::DateTime::FromUnix(1700000000, 123456700);
    full.SourcePicoseconds = 17;
    full.ServerTimestamp = opc::DateTime::FromUnix(1700000001, 5000);
    full.ServerPicoseconds = 9;
    ua::DataValue statusOnly;
    statusOnly.EncodingMask = 0x02;
    statusOnly.Status = status_code::StatusCode{0x80340000};
    ua::DataValue text;
    text.EncodingMask = 0x01;
    text.Value = ua::Variant::Scalar(opc::String("sieben"));
    ua::DataValue list;
    list.EncodingMask = 0x09;
    list.Value = ua::Variant::Array(std::vector<int32_t>{1, -2, 3});
    list.SourceTimestamp = opc::DateTime::FromUnix(1, 0);
    ua::DataValue empty;  // no field at all

    struct Case {
        const char* name;
        uint32_t max;                        // notifications per publish
        std::vector<std::vector<ua::DataValue>> queued;  // per item, ids 1, 2, ...
        size_t sent;                         // values in the message
    };
    // The second case has an item with nothing queued between two that have values; it must add no
    // entry. In the third, the limit of 3 cuts inside the second item: full, text and list go out,
    // and statusOnly stays queued.
    const Case cases[] = {
        {"one value", 0, {{full}}, 1},
        {"several items and values", 0, {{statusOnly, text}, {}, {list, empty, full}}, 5},
        {"cut by the limit", 3, {{full, text}, {list, statusOnly}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Make(Ask(1000, 0, 0, c.max));
        std::vector<std::shared_ptr<ParkingItem>> items;
        tns::DataChangeNotification want;
        want.MonitoredItems.emplace();
        for (size_t i = 0; i < c.queued.size(); ++i) {
            const auto id = static_cast<uint32_t>(i + 1);
            items.push_back(std::make_shared<ParkingItem>(id, 1000 + id));
            ASSERT_TRUE(s->AddMonitoredItem(items.back()));
            for (const auto& v : c.queued[i]) {
                // No wake is needed, because a newly filed item is visited by the next cycle
                // anyway.
                items.back()->QueueValue(v);
                // The expected record stops growing at c.sent entries. Items are walked in id
                // order and values in queue order, the same order in which the cycle collects
                // them.
                if (want.MonitoredItems->size() < c.sent) {
                    tns::MonitoredItemNotification n;
                    n.ClientHandle = 1000 + id;
                    n.Value = v;
                    want.MonitoredItems->push_back(n);
                }
            }
        }
        Wait();
        ASSERT_TRUE(Cycle(*s).Ok());
        auto r = Replies();
        ASSERT_FALSE(r.empty());
        const auto& data = r.back().NotificationMessage.NotificationData;
        ASSERT_TRUE(data.has_value());
        ASSERT_EQ(data->size(), 1u);
        // The whole extension object is compared, type id and encoded bytes, against the record
        // encoded by the general encoder. Decoding the message and comparing fields would not
        // notice a different byte layout.
        EXPECT_EQ(data->front(), ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=811"),
                                                                    ua::ExtensionObjectEncoding{1}, want));
        ASSERT_TRUE(s->Close().Ok());
    }
}

TEST_F(Publish, AParkedItemIsLeftAloneUntilItWakesAndADeletedOneIsNeverAskedAgain) {
    auto s = Make(Ask(1000, 0, 0));
    std::vector<std::shared_ptr<ParkingItem>> items;
    for (uint32_t id = 1; id <= 4; ++id) {
        items.push_back(std::make_shared<ParkingItem>(id, id * 10));
        ASSERT_TRUE(s->AddMonitoredItem(items.back()));
    }
    items[3]->Queue();  // item 4 stays visited: it has a value until a cycle takes it
    // The cycle visits all four items and parks the three empty ones. With no request waiting it
    // falls late and leaves item 4's value where it is.
    ASSERT_TRUE(Cycle(*s).Ok());  // no request waits: nothing is taken
    EXPECT_EQ(items[0]->Visits(), 1);
    ASSERT_TRUE(Cycle(*s).Ok());
    EXPECT_EQ(items[0]->Visits(), 1) << "parked";
    // Item 4 still had a value, so it was not parked and got its second visit, while item 1 stayed
    // at one.
    EXPECT_EQ(items[3]->Visits(), 2);

    // The wake leaves id 2 noted on the board while its item is about to go. The next cycle has to
    // cope with a woken id that no longer belongs to any item.
    items[1]->Queue(2);  // woken, then deleted before the next cycle
    s->DeleteMonitoredItem(2);
    s->DeleteMonitoredItem(4);  // deleted while visited
    std::weak_ptr<ParkingItem> two = items[1], four = items[3];
    // The visit counts are read now because the items are destroyed by the resets below. They are
    // checked after the next cycle only for the record of what happened before the deletion.
    const int twoVisits = items[1]->Visits(), fourVisits = items[3]->Visits();
    items[1].reset();
    items[3].reset();
    // With the test's own references gone, an item still alive would be held by the subscription's
    // lists or by its board.
    EXPECT_TRUE(two.expired() && four.expired()) << "the subscription let them go";
    items[2]->Queue();
    Wait();
    ASSERT_TRUE(Cycle(*s).Ok());
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    // Only item 3 reports. The values queued in items 2 and 4 went with them, even though one was
    // woken and the other was still being visited.
    EXPECT_EQ(Handles(r[0].NotificationMessage), (std::vector<uint32_t>{30}));
    EXPECT_EQ(twoVisits, 1);
    EXPECT_EQ(fourVisits, 2);

    // An id filed again is a new item, visited at once.
    auto again = std::make_shared<ParkingItem>(2, 200);
    // The id is free again after the deletion. The new item must not inherit the parked or woken
    // state of the old one; it starts as visited.
    ASSERT_TRUE(s->AddMonitoredItem(again));
    again->Queue(0);  // queued without waking: the filing is what gets it visited
    Wait();
    ASSERT_TRUE(Cycle(*s).Ok());
    r = Replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(Handles(r[1].NotificationMessage), (std::vector<uint32_t>{200}));
    EXPECT_EQ(s->FindMonitoredItem(2), again);
    EXPECT_EQ(s->FindMonitoredItem(4), nullptr);
    ASSERT_TRUE(s->Close().Ok());
}

TEST_F(Publish, ManyItemsDeletedOneByOneLeaveTheOthersFoundAndReportingInIdOrder) {
    auto s = Make(Ask(1000, 0, 0));
    std::vector<std::shared_ptr<FakeItem>> items;
    for (uint32_t id = 1; id <= 100; ++id) {
        items.push_back(std::make_shared<FakeItem>(id, id));
        ASSERT_TRUE(s->AddMonitoredItem(items.back()));
    }
    std::vector<uint32_t> kept;
    for (uint32_t id = 1; id <= 100; ++id) {
        // Kept are the multiples of 5 up to 90, which are 18, and the ten ids from 91 to 100. The
        // 72 deletions leave gaps throughout the list, so lookup and order are tested on a thinned
        // list.
        if (id % 5 == 0 || id > 90) kept.push_back(id);
        else s->DeleteMonitoredItem(id);
    }
    // Deleting an id twice, or one never filed, is a call without effect; the size checked next
    // would show otherwise.
    s->DeleteMonitoredItem(7);  // again: nothing
    s->DeleteMonitoredItem(1000);
    EXPECT_EQ(s->Items().size(), kept.size());
    for (uint32_t id = 1; id <= 100; ++id) {
        const bool want = std::find(kept.begin(), kept.end(), id) != kept.end();
        EXPECT_EQ(s->FindMonitoredItem(id) != nullptr, want) << id;
    }
    // The deleted items get a value too, as the test still owns them. None of them may appear in
    // the message.
    for (auto& item : items) item->Queue(1);
    Wait();
    ASSERT_TRUE(Cycle(*s).Ok());
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Handles(r[0].NotificationMessage), kept);
    ASSERT_TRUE(s->Close().Ok());
}

TEST_F(Publish, ItemsThatDoNotReportOrWatchEventsSendNothing) {
    auto s = Make(Ask(1000, 0, 0));
    auto sampling = std::make_shared<FakeItem>(1);
    // One item is held back by its mode and the other by its attribute. Both have a value queued,
    // so the cycle has something due but nothing it may put into a data change.
    sampling->SetMonitoringMode(monitoring_mode::MonitoringMode::Sampling);
    auto events = std::make_shared<FakeItem>(2);
    events->SetAttribute(attribute_id::AttributeId::EventNotifier);
    s->AddMonitoredItem(sampling);
    s->AddMonitoredItem(events);
    sampling->Queue(1);
    events->Queue(1);
    Wait();
    ASSERT_TRUE(Cycle(*s).Ok());
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    // The list being present is what separates this message from a keep-alive, whose list is null.
    ASSERT_TRUE(r[0].NotificationMessage.NotificationData.has_value());
    EXPECT_TRUE(r[0].NotificationMessage.NotificationData->empty()) << "a data message with an empty list";
}

TEST_F(Publish, ALifetimeOfNineExpiresOnTheNinthDueTickWithAStatusChange) {
    auto s = Make(Ask(1500, 0, 0));
    // At 1500 ms the minimum lifetime of 10000 ms needs only 7 ticks, so three times the default
    // keep-alive count of 3 decides.
    ASSERT_EQ(s->LifetimeCount(), 9u);
    const uint32_t id = s->SubscriptionId();
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    // No Publish request ever waits. The first tick's keep-alive is due and finds none, which
    // makes the subscription late, and each later tick adds one to the counter.
    for (int tick = 1; tick <= 8; ++tick) {
        ASSERT_TRUE(Cycle(*s).Ok());
        EXPECT_TRUE(s->IsLate()) << tick;
        EXPECT_EQ(s->LifetimeCounter(), static_cast<uint32_t>(tick));
    }
    EXPECT_FALSE(s->IsClosed());
    // The ninth tick brings the counter to the lifetime count. Expiry then runs inside the cycle:
    // the item is deleted, the manager forgets the subscription and the status change is handed to
    // the session.
    ASSERT_TRUE(Cycle(*s).Ok());
    EXPECT_TRUE(s->IsClosed());
    EXPECT_TRUE(item->Deleted());
    EXPECT_EQ(manager->Get(id), nullptr);
    EXPECT_EQ(manager->Len(), 0u);

    // The change is left with the session, not the subscription, because the subscription is gone
    // by the time a Publish request could carry it to the client.
    auto change = session->TakeStateChange();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->SubscriptionId, id);
    ASSERT_TRUE(change->NotificationMessage.NotificationData.has_value());
    ASSERT_EQ(change->NotificationMessage.NotificationData->size(), 1u);
    const auto& eo = change->NotificationMessage.NotificationData->front();
    EXPECT_EQ(eo.TypeId.String(), "i=820");
    tns::StatusChangeNotification n;
    ASSERT_TRUE(n.UnmarshalDefaultBinary(*eo.Body, 0).has_value());
    EXPECT_EQ(n.Status, status_code::BadTimeout);

    // Closed stays closed: a Modify, a start and a late request change nothing.
    ASSERT_TRUE(s->Modify(100, 0, 0, 0, 0).Ok());
    EXPECT_EQ(s->PublishingInterval(), 1500);
    s->StartPublishing();
    EXPECT_FALSE(s->Publishing());
    auto req = ui::NewSymmetric(*ch.Channel, 9, ui::message_type::Final, "i=826", std::make_shared<tns::PublishRequest>());
    auto late = s->HandleLatePublishRequest(ch.Channel, *req, {}, nullptr);
    // Not handled means that no reply was written, so the request is still the caller's to deal
    // with.
    EXPECT_FALSE(late.Handled);
    EXPECT_TRUE(ch.Messages().empty());
}

TEST_F(Publish, AFullStateChangeQueueDropsTheNewChangeWithoutWaiting) {
    // Fills the session's queue to its limit with recognizable ids starting at 1000.
    for (uint32_t i = 0; i < session::MaxStateChanges; ++i) ASSERT_TRUE(session->PostStateChange(ui::StateChange{1000 + i, {}}));
    auto s = Make(Ask(1500, 0, 0));
    for (int tick = 1; tick <= 9; ++tick) ASSERT_TRUE(Cycle(*s).Ok());
    EXPECT_TRUE(s->IsClosed()) << "expired all the same";
    // The oldest entry is still first: the new change was dropped, not an earlier one. Expiry must
    // not wait for room, as nobody may ever take a change out.
    EXPECT_EQ(session->TakeStateChange()->SubscriptionId, 1000u);
}

TEST_F(Publish, ALatePublishRequestIsAnsweredAtOnceWhileDataIsLeft) {
    auto s = Make(Ask(1000, 0, 0, 2));
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    item->Queue(3);
    // Data is due but no request waits, so the values stay in the item and the subscription is
    // marked late for the next request to find.
    ASSERT_TRUE(Cycle(*s).Ok());
    ASSERT_TRUE(s->IsLate()) << "data fell due and no request waited";

    auto req = std::make_shared<tns::PublishRequest>();
    req->RequestHeader.RequestHandle = 4242;
    auto m = ui::NewSymmetric(*ch.Channel, 31, ui::message_type::Final, "i=826", req);
    const std::vector<status_code::StatusCode> acks = {status_code::BadSequenceNumberUnknown};
    // Three values against a limit of 2: the first late request takes two and the subscription
    // stays late, the second takes the last one and ends it. The third is refused and has to wait
    // for a tick like any other.
    auto first = s->HandleLatePublishRequest(ch.Channel, *m, acks, nullptr);
    EXPECT_TRUE(first.Handled);
    EXPECT_TRUE(s->IsLate()) << "more is left, so the next request is answered at once too";
    auto second = s->HandleLatePublishRequest(ch.Channel, *m, {}, nullptr);
    EXPECT_TRUE(second.Handled);
    EXPECT_FALSE(s->IsLate());
    EXPECT_FALSE(s->HandleLatePublishRequest(ch.Channel, *m, {}, nullptr).Handled) << "no longer late";

    auto w = ch.Messages();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].RequestId, 31u);
    auto r = Replies();
    EXPECT_EQ(r[0].ResponseHeader.RequestHandle, 4242u);
    // The acknowledgement results passed in are returned unchanged in the reply to the same
    // request, even when they are errors.
    EXPECT_EQ(r[0].Results, (opc::List<status_code::StatusCode>{acks}));
    EXPECT_TRUE(r[0].MoreNotifications);
    EXPECT_EQ(Values(r[0].NotificationMessage), 2u);
    EXPECT_EQ(Values(r[1].NotificationMessage), 1u);
    EXPECT_FALSE(r[1].MoreNotifications);
    // Both messages are listed, since neither has been acknowledged.
    EXPECT_EQ(r[1].AvailableSequenceNumbers, (opc::List<uint32_t>{{1, 2}}));
}

TEST_F(Publish, ALateSubscriptionWithNothingToReportSendsAKeepAliveOnlyWhenOneIsDue) {
    auto s = Make(Ask(1000, 0, 0));
    ASSERT_TRUE(Cycle(*s).Ok());  // the first tick's keep-alive found no request
    ASSERT_TRUE(s->IsLate());
    auto m = ui::NewSymmetric(*ch.Channel, 5, ui::message_type::Final, "i=826", std::make_shared<tns::PublishRequest>());
    // The keep-alive missed on the first tick is still owed, so the request is answered at once
    // instead of waiting for the next tick.
    EXPECT_TRUE(s->HandleLatePublishRequest(ch.Channel, *m, {}, nullptr).Handled);
    EXPECT_FALSE(s->IsLate());
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].NotificationMessage.NotificationData.has_value());
    // An answered request proves the client is alive, so the lifetime starts over from the 1
    // counted by the late tick.
    EXPECT_EQ(s->LifetimeCounter(), 0u);
}

TEST_F(Publish, AReplyThatCannotBeWrittenLeavesTheMessageAndTheCounters) {
    auto s = Make(Ask(1000, 0, 0));
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    item->Queue(1);
    ASSERT_TRUE(Cycle(*s).Ok());  // late: counter 1
    Wait();
    item->Queue(1);
    // The request is waiting and data is due, so the cycle gets as far as the write, which is the
    // step that fails.
    ch.Conn->FailWrites(velmora::Error::Text("broken pipe"));
    velmora::Error e = Cycle(*s);
    EXPECT_NE(e.Message().find("broken pipe"), std::string::npos) << e.Message();
    // The counter stays at 1: a failed reply does not count as contact with the client, so it is
    // not reset, and the subscription remains late.
    EXPECT_EQ(s->LifetimeCounter(), 1u);
    EXPECT_TRUE(s->IsLate());
    // The message is kept although its write failed, under number 1. The client can ask for it
    // again by that number.
    ASSERT_EQ(s->RetransmissionQueue().size(), 1u) << "a message whose reply failed can be republished";
    EXPECT_TRUE(s->Retransmission(1).has_value());
}

TEST_F(Publish, PublishingDisabledSamplesButSendsOnlyKeepAlives) {
    auto s = Make(Ask(1000, 0, 0, 0, false));
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    item->Queue(1);
    Wait();
    ASSERT_TRUE(Cycle(*s).Ok());
    // The item is asked once even though publishing is disabled, and its value stays queued for
    // later.
    EXPECT_EQ(item->Asked().size(), 1u);
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].NotificationMessage.NotificationData.has_value()) << "a keep-alive";
    EXPECT_EQ(item->Queued(), 1u);
    s->SetPublishingMode(true);
    Wait();
    // Once publishing is enabled, the value queued earlier goes out with the next cycle; nothing
    // new had to be sampled.
    ASSERT_TRUE(Cycle(*s).Ok());
    EXPECT_EQ(Values(Replies().back().NotificationMessage), 1u);
}

TEST_F(Publish, AModifyThatLosesTheRaceWithExpiryOrTheSweepStartsNoThread) {
    // Expiry on the publishing thread while another thread stops and restarts it. Each
    // round makes a tick due while the other thread runs one stop and start: either the
    // tick's cycle takes the lock first and expires the subscription, so the stop and the
    // start find it closed, or the stop does and the tick is dropped with its thread. A
    // restart arms a new timer a whole interval ahead, so the rounds wait for the new
    // publishing thread to sleep before they move the clock again.
    auto s = Make(Ask(1500, 0, 0));
    // One tick short of the lifetime count of 9. The first due tick finds no request for its
    // keep-alive and therefore expires the subscription.
    s->SetLifetimeCounter(8);
    const uint64_t started = clock->Sleeps();
    s->StartPublishing();
    ASSERT_TRUE(clock->AwaitSleeps(started + 1));
    std::atomic<int> go{0};
    std::atomic<int> finished{0};
    std::atomic<bool> done{false};
    std::thread modifier([&] {
        for (int round = 1;; ++round) {
            // Blocks as long as go still holds the previous round's number. The test thread raises
            // it to start a round, so each round runs exactly one stop and start.
            go.wait(round - 1);
            if (done.load()) return;
            s->StopPublishing();
            s->StartPublishing();
            finished = round;
            finished.notify_all();
        }
    });
    // Waits for `met` with a guard time.
    const auto await = [](const auto& met) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!met() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return met();
    };
    constexpr int Rounds = 50;
    int round = 0;
    bool stuck = false;
    while (!s->IsClosed() && round < Rounds && !stuck) {
        ++round;
        // The count is taken before the round is released, because the restarted thread may begin
        // its sleep at any moment after that.
        const uint64_t base = clock->Sleeps();
        go = round;
        go.notify_all();
        clock->Advance(1500ms);
        // A round is over when the stop and start have returned and either the subscription has
        // expired or a new publishing thread sleeps. If neither comes within the guard time, the
        // restart was lost.
        stuck = !await([&] { return finished.load() == round; }) ||
                !await([&] { return s->IsClosed() || clock->Sleeps() > base; });
    }
    // done is set before go is raised, so the thread woken by the change of go sees it and returns
    // instead of running another round.
    done = true;
    go = round + 1;
    go.notify_all();
    modifier.join();
    ASSERT_FALSE(stuck) << "round " << round << " ended with no publishing thread and not expired";
    if (!s->IsClosed()) {
        // Every round lost the race to the stop: the next due tick with nothing in its way
        // expires it.
        clock->Advance(1500ms);
        (void)await([&] { return s->IsClosed(); });
    }
    ASSERT_TRUE(s->IsClosed()) << "expired within the guard time";
    // From here stop, modify and start run on a subscription known to be closed. None may fail,
    // and the start must not create a thread.
    s->StopPublishing();
    ASSERT_TRUE(s->Modify(1000, 0, 0, 0, 0).Ok());
    s->StartPublishing();
    EXPECT_FALSE(s->Publishing());
    ASSERT_TRUE(manager->Close().Ok());

    // The sweep closes one that ran out; the service's stop, modify and start then do nothing.
    auto t = Make(Ask(1000, 0, 0));
    t->StartPublishing();
    // Far above the lifetime count of 10, so the sweep closes it although no tick has come due on
    // the unmoved clock.
    t->SetLifetimeCounter(100);
    manager->Sweep();
    EXPECT_TRUE(t->IsClosed());
    // The sweep runs on another thread than the publishing one, so it can wait for that thread,
    // and Publishing() is already false when it returns.
    EXPECT_FALSE(t->Publishing());
    t->StopPublishing();
    ASSERT_TRUE(t->Modify(1000, 0, 0, 0, 0).Ok());
    t->StartPublishing();
    EXPECT_FALSE(t->Publishing());
}

TEST_F(Publish, ASubscriptionThatExpiredOnItsThreadIsWaitedForByTheSweep) {
    auto s = Make(Ask(1500, 0, 0));
    // With a lifetime count of 9 the first due tick expires the subscription, and it does so on
    // its own publishing thread.
    s->SetLifetimeCounter(8);
    const uint64_t base = clock->Sleeps();
    s->StartPublishing();
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));
    clock->Advance(1500ms);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!s->IsClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(s->IsClosed());
    // The manager no longer counts it as a subscription, although it still holds a reference, as
    // the checks below show.
    EXPECT_EQ(manager->Len(), 0u);
    EXPECT_TRUE(s->Publishing()) << "its thread could not wait for itself";
    // A weak pointer replaces the test's own reference, so what keeps the object alive from here
    // on can only be the manager.
    std::weak_ptr<Subscription> weak = s;
    s.reset();
    EXPECT_FALSE(weak.expired()) << "the manager keeps it until its thread is waited for";
    // The sweep waits for the finished thread and then drops the last reference. Without that
    // reference the object could be destroyed on its own thread, which cannot join itself.
    manager->Sweep();
    EXPECT_TRUE(weak.expired());
}

// Memory is given back once per burst of new items, at the first cycle that finds the
// burst over: never while items keep coming (the requests that make them are still alive,
// and each give-back costs a walk of the allocator), never for a few items, and never in
// the steady state, whose cycles file nothing.
TEST_F(Publish, MemoryIsGivenBackOnceABurstOfNewItemsIsOver) {
    struct Case {
        const char* Name;
        std::vector<uint32_t> FiledBeforeCycle;  // items filed ahead of each cycle
        std::vector<size_t> GiveBacksAfter;      // the count after each cycle
    };
    // The sizes are written in terms of the threshold, so the table follows it if it changes.
    const uint32_t n = static_cast<uint32_t>(GiveBackAfterItems);
    // New items add up until they reach the threshold, and the next cycle without a new item gives
    // back once and starts the count again. Quiet cycles below the threshold do not reset it: in
    // the last row four small groups add up over eight cycles. In the fourth row single items keep
    // putting the give-back off until the fifth cycle.
    const Case cases[] = {
        {"one burst", {2 * n, 0, 0, 0}, {0, 1, 1, 1}},
        {"a burst one item short", {n - 1, 0, 0}, {0, 0, 0}},
        {"a burst spread over cycles", {n / 2, n / 2, 0, 0}, {0, 0, 1, 1}},
        {"items that keep coming", {n, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 1}},
        {"two bursts", {n, 0, n, 0, 0}, {0, 1, 1, 2, 2}},
        {"a few now and then", {n / 4, 0, n / 4, 0, n / 4, 0, n / 4 + 1, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto s = Make(Ask(1000, 0, 0));
        std::vector<std::shared_ptr<FakeItem>> items;
        uint32_t id = 0;
        for (size_t k = 0; k < c.FiledBeforeCycle.size(); ++k) {
            for (uint32_t i = 0; i < c.FiledBeforeCycle[k]; ++i) {
                ++id;
                items.push_back(std::make_shared<FakeItem>(id, id));
                ASSERT_TRUE(s->AddMonitoredItem(items.back()));
            }
            // No request waits during these cycles, so the subscription runs late. At most eight
            // of them stay below the lifetime count of 10, and the request queued further down is
            // answered before it is reached.
            ASSERT_TRUE(Cycle(*s).Ok());
            EXPECT_EQ(s->GiveBacks(), c.GiveBacksAfter[k]) << "after cycle " << k + 1;
        }
        // Cut to their length, the lists still hold every item, found by id and reporting
        // in id order, also one deleted after the cut and one filed after it.
        s->DeleteMonitoredItem(2);
        ++id;
        items.push_back(std::make_shared<FakeItem>(id, id));
        ASSERT_TRUE(s->AddMonitoredItem(items.back()));
        std::vector<uint32_t> want;
        for (auto& item : items) {
            const uint32_t i = item->MonitoredItemId();
            EXPECT_EQ(s->FindMonitoredItem(i) != nullptr, i != 2) << i;
            // Only a sample gets a value: every seventh item starting with 2, plus the one filed
            // last. Item 2 falls into the sample on purpose, as it has been deleted and must stay
            // out of the message.
            if (i % 7 != 2 && i != id) continue;
            item->Queue(1);
            if (i != 2) want.push_back(i);
        }
        Wait();
        ASSERT_TRUE(Cycle(*s).Ok());
        auto r = Replies();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(Handles(r.back().NotificationMessage), want);
        EXPECT_FALSE(s->IsClosed());
        ASSERT_TRUE(s->Close().Ok());
    }
}

}  // namespace
}  // namespace velmora::subscriptions
