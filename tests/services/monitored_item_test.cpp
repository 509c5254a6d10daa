// Data-change monitored items and the monitored-item services, called as the dispatcher
// calls them, against fixture variables of their own and a clock moved by hand: the
// revision of the client's parameters, the queue with its overflow bits, the filters, the
// sampling clock, the pre-queue's bound, a client's write to a node with a read hook, the
// per-subscription item limit, the services' status rules, and Modify racing a
// subscription that publishes every millisecond.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "address_space/event_manager/event_manager.h"
#include "address_space/node_attribute/set.h"
#include "messages/tns/server_status.h"
#include "messages/tns/subscriptions.h"
#include "services/def/def.h"
#include "services/deque/deque.h"
#include "services/monitored_item_data_change/monitored_item.h"
#include "services/service/monitored_item_services.h"
#include "services/service/subscription_services.h"
#include "services/service_fixture.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "services/ui/attribute.h"

namespace velmora::service_test {
namespace {

using namespace std::chrono_literals;
using monitored_item_data_change::MonitoredItem;
using monitoring_mode::MonitoringMode;
namespace mask = data_value_encoding_mask;

ua::DataValue Dv(double v, sc::StatusCode status = sc::Good) {
    ua::DataValue d;
    d.EncodingMask = mask::Value | mask::Status;
    d.Value = ua::Variant::Scalar(v);
    d.Status = status;
    return d;
}

std::optional<double> ItemDoubleOf(const ua::DataValue& d) {
    if (!d.Value) return std::nullopt;
    const double* p = d.Value->First<double>();
    return p ? std::optional<double>(*p) : std::nullopt;
}

ua::ExtensionObject Filter(const char* typeId, const tns::DataChangeFilter& f) {
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId(typeId), ua::ExtensionObjectEncoding(1), f);
}

tns::DataChangeFilter Deadband(double d) {
    tns::DataChangeFilter f;
    f.Trigger = data_change_trigger::DataChangeTrigger::StatusValue;
    f.DeadbandType = 1;
    f.DeadbandValue = d;
    return f;
}

// The ids woken on a board since its last cycle, as the board hands them to the cycle.
template <class Board>
std::vector<uint32_t> Woken(Board& board, ui::Clock::SteadyPoint at) {
    if constexpr (requires { board.StartCycle(at).size(); }) {
        return board.StartCycle(at);
    } else {
        std::vector<uint32_t> woken;
        board.StartCycle(at, woken);
        return woken;
    }
}

class MonitoredItems : public ServiceFixture {
public:
    void SetUp() override {
        ServiceFixture::SetUp();
        auto made = subscriptions::NewManager("1ms", "60s", "10000ms", "3600000ms", clock);
        ASSERT_TRUE(made.Err.Ok());
        manager = made.Manager;
        app->SetSubscriptions(manager);
        caps = def::NewServerCapabilities();
        app->SetServerCapabilities(caps);
        sub = NewSub(1000);
    }
    void TearDown() override { ASSERT_TRUE(manager->Close().Ok()); }

    std::shared_ptr<subscriptions::Subscription> NewSub(double interval) {
        tns::CreateSubscriptionRequest req;
        req.RequestedPublishingInterval = interval;
        req.RequestedLifetimeCount = 10000;
        req.RequestedMaxKeepAliveCount = 10;
        req.PublishingEnabled = true;
        auto s = subscriptions::NewSubscription(manager, session, req);
        EXPECT_TRUE(s.has_value());
        manager->Add(*s);
        return *s;
    }

    // A variable of its own, readable and writable, holding `v`.
    std::string Variable(ua::Variant v, const char* dataType = "i=11", int32_t valueRank = -1, uint8_t access = 3,
                         double minimumSampling = 0) {
        const std::string id = FreshId("Item");
        tns::VariableNode n;
        n.NodeId = ua::NodeId(id);
        n.NodeClass = NodeClass::Variable;
        n.BrowseName = ua::QualifiedName{1, id};
        n.Value = std::move(v);
        n.DataType = ua::NodeId(dataType);
        n.ValueRank = valueRank;
        n.AccessLevel = access;
        n.MinimumSamplingInterval = minimumSampling;
        ui::SetVariableNode(Ns(), n);
        return id;
    }
    void Store(const std::string& id, ua::DataValue dv) {
        Ns().SetAttribute(ua::NodeId(id), ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(std::move(dv)));
    }

    // `v` with a server time-stamp `back` before the fixture's clock (after it, when negative).
    ua::DataValue Stamped(double v, std::chrono::milliseconds back) const {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::ServerTimestamp;
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>((clock->Now() - back).time_since_epoch()).count();
        d.ServerTimestamp = opc::DateTime::FromUnix(0, ns);
        return d;
    }

    static tns::MonitoredItemCreateRequest ItemRequest(const std::string& node, double sampling = 500,
                                                       uint32_t queue = 10, bool discardOldest = true,
                                                       uint32_t attribute = 13) {
        tns::MonitoredItemCreateRequest r;
        r.ItemToMonitor.NodeId = ua::NodeId(node);
        r.ItemToMonitor.AttributeId = static_cast<attribute_id::AttributeId>(attribute);
        r.MonitoringMode = MonitoringMode::Reporting;
        r.RequestedParameters.ClientHandle = 77;
        r.RequestedParameters.SamplingInterval = sampling;
        r.RequestedParameters.QueueSize = queue;
        r.RequestedParameters.DiscardOldest = discardOldest;
        return r;
    }
    // An item made, modified and started as the service does it, not filed.
    std::shared_ptr<MonitoredItem> Item(const tns::MonitoredItemCreateRequest& r) {
        auto item = monitored_item_data_change::NewMonitoredItem(++nextId, app, sub, 1, r);
        EXPECT_TRUE(item->Modify(r.RequestedParameters).Ok());
        item->StartMonitoring({});
        return item;
    }
    // One step of 500 ms: the node holds `v`, is sampled, and a publish cycle follows.
    void Step(MonitoredItem& item, const std::string& node, double v) {
        Store(node, Dv(v));
        item.Poll(clock->Now(), {});
        clock->Advance(500ms);
        (void)item.IsNotificationsAvailable(clock->Now(), false);
    }

    std::shared_ptr<ui::Message> CallCreate(std::shared_ptr<tns::CreateMonitoredItemsRequest> req) {
        return CallHandler(service::CreateMonitoredItems, std::move(req));
    }
    template <class Req>
    std::shared_ptr<ui::Message> CallHandler(service::SessionHandler h, std::shared_ptr<Req> body) {
        body->RequestHeader.AuthenticationToken = token;
        body->RequestHeader.RequestHandle = handle;
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, kChannelId,
                                             std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3, "i=0", body);
        std::shared_ptr<ui::SecureChannel> c = ch.Channel;
        std::shared_ptr<ui::Endpoint> e;
        std::shared_ptr<ui::Application> a = app;
        return ServeRow(RowOf(h), state, ctx, buf, msg, c, e, a);
    }
    std::vector<tns::MonitoredItemCreateResult> Create(std::vector<tns::MonitoredItemCreateRequest> items,
                                                       uint32_t subscriptionId = 0) {
        auto req = std::make_shared<tns::CreateMonitoredItemsRequest>();
        req->SubscriptionId = subscriptionId ? subscriptionId : sub->SubscriptionId();
        req->TimestampsToReturn = 2;
        req->ItemsToCreate = std::move(items);
        return Answer<tns::CreateMonitoredItemsResponse>(CallCreate(req), "i=754").Results.value_or(
            std::vector<tns::MonitoredItemCreateResult>{});
    }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::shared_ptr<subscriptions::Manager> manager;
    std::shared_ptr<subscriptions::Subscription> sub;
    ui::ServerCapabilities caps;
    uint32_t nextId = 0;
};

TEST(Deque, GrowsByDoublingShrinksByHalvingAndKeepsOrderAcrossTheWrap) {
    deque::Deque<int> d;
    EXPECT_EQ(d.Cap(), 0u);
    for (int i = 0; i < 10; ++i) d.PushBack(i);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.PopFront(), i);
    for (int i = 10; i < 30; ++i) d.PushBack(i);  // wraps, then grows past 16
    EXPECT_EQ(d.Cap(), 32u);
    EXPECT_EQ(d.Front(), 6);
    EXPECT_EQ(d.Back(), 29);
    EXPECT_EQ(d.PopBack(), 29);
    for (size_t i = 0; i < d.Len(); ++i) EXPECT_EQ(d.At(i), int(6 + i));
    while (d.Len() > 8) d.PopFront();
    EXPECT_EQ(d.Cap(), 16u);  // a quarter full: halved, never below the smallest length
    while (d.Len() > 0) d.PopBack();
    EXPECT_EQ(d.Cap(), 16u);
    d.PushBack(1);
    d.Clear();
    EXPECT_EQ(d.Len(), 0u);
    EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
    EXPECT_DEATH(d.Back(), "deque: Back\\(\\) called when empty");
}

// The queue's first value lives in the item; a second one moves the values to a ring,
// and a bound of one again moves the survivor back: order and ends must survive both.
TEST(SlotQueue, KeepsOrderAcrossTheMoveToARingAndBack) {
    using Q = monitored_item_data_change::SlotQueue<std::shared_ptr<int>>;
    auto v = [](int i) { return std::make_shared<int>(i); };
    Q q;
    q.PushBack(v(1));
    EXPECT_TRUE(q.InPlace());
    EXPECT_EQ(*q.Front(), 1);
    EXPECT_EQ(*q.Back(), 1);
    for (int i = 2; i <= 5; ++i) q.PushBack(v(i));
    EXPECT_FALSE(q.InPlace());
    EXPECT_EQ(*q.PopFront(), 1);
    EXPECT_EQ(*q.PopBack(), 5);
    q.Compact();  // three left: the ring stays
    EXPECT_FALSE(q.InPlace());
    EXPECT_EQ(*q.PopFront(), 2);
    EXPECT_EQ(*q.PopFront(), 3);
    q.Compact();
    EXPECT_TRUE(q.InPlace());
    ASSERT_EQ(q.Len(), 1u);
    EXPECT_EQ(*q.Front(), 4);
    q.PushBack(v(6));
    EXPECT_EQ(*q.PopBack(), 6);
    EXPECT_EQ(*q.PopBack(), 4);
    EXPECT_EQ(q.Len(), 0u);
    q.Compact();
    EXPECT_TRUE(q.InPlace());
    EXPECT_DEATH(q.PopFront(), "slot queue: PopFront\\(\\) called on empty queue");
    EXPECT_DEATH(q.Back(), "slot queue: Back\\(\\) called when empty");
}

// The items' lock: a lock that let two holders in would lose increments.
TEST(SmallLock, LetsOneHolderInAtATime) {
    monitored_item_data_change::SmallLock mu;
    int64_t counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    std::lock_guard lock(mu);
                    const int64_t seen = counter;
                    if (i % 64 == 0) std::this_thread::yield();  // a held lock others must wait for
                    counter = seen + 1;
                }
            });
    }
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
    EXPECT_TRUE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock());
    mu.unlock();
}

TEST_F(MonitoredItems, CreateRevisesSamplingIntervalAndQueueSize) {
    const std::string plain = Variable(ua::Variant::Scalar(1.0));
    const std::string slow = Variable(ua::Variant::Scalar(1.0), "i=11", -1, 3, 2000);
    const std::string endless =
        Variable(ua::Variant::Scalar(1.0), "i=11", -1, 3, std::numeric_limits<double>::infinity());
    const std::string huge = Variable(ua::Variant::Scalar(1.0), "i=11", -1, 3, 1e300);
    const std::string nan = Variable(ua::Variant::Scalar(1.0), "i=11", -1, 3, std::numeric_limits<double>::quiet_NaN());
    // The scheduler must get the revised period too, not what a cast made of it.
    auto scheduler = ui::NewScheduler({});
    app->SetScheduler(scheduler);
    struct Case {
        const char* name;
        const std::string& node;
        double sampling;
        uint32_t queue;
        double revisedSampling;
        uint32_t revisedQueue;
    } cases[] = {
        {"-1 takes the publishing interval", plain, -1, 10, 1000, 10},
        {"below the minimum", plain, 100, 10, 500, 10},
        {"above the maximum", plain, 100000, 10, 60000, 10},
        {"not a number", plain, std::numeric_limits<double>::quiet_NaN(), 10, 500, 10},
        {"the node's minimum sampling interval", slow, 500, 10, 2000, 10},
        {"a node's infinite minimum stops at a day", endless, 500, 10, 86400000, 10},
        {"a node's minimum past any integer stops at a day", huge, 500, 10, 86400000, 10},
        {"a node's minimum that is not a number asks for nothing", nan, 500, 10, 500, 10},
        {"queue 0", plain, 500, 0, 500, 1},
        {"queue 5000", plain, 500, 5000, 500, 1024},
    };
    for (const auto& c : cases) {
        auto r = Create({ItemRequest(c.node, c.sampling, c.queue)});
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].StatusCode, sc::Good) << c.name;
        EXPECT_EQ(r[0].RevisedSamplingInterval, c.revisedSampling) << c.name;
        EXPECT_EQ(r[0].RevisedQueueSize, c.revisedQueue) << c.name;
        EXPECT_NE(sub->FindMonitoredItem(r[0].MonitoredItemId), nullptr) << c.name;
        const auto period = std::chrono::milliseconds(static_cast<int64_t>(c.revisedSampling));
        EXPECT_EQ(scheduler->PollGroup(period)->Len(), 1u) << c.name;
        ui::MonitoredItemDelete(*sub, r[0].MonitoredItemId);
    }
    ASSERT_TRUE(scheduler->Close().Ok());
}

// A subscription closed after the request found it (its expiry or a DeleteSubscriptions
// racing the request) takes no new items: they would never be deleted and would sample
// their node until the subscription is dropped.
TEST_F(MonitoredItems, AClosedSubscriptionRefusesNewItemsAndNothingSamples) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    std::atomic<int> hookCalls{0};
    events->SetReadEvent(ua::NodeId(node), 13, [&](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
        ++hookCalls;
        return velmora::Error{};
    });
    auto scheduler = ui::NewScheduler({});
    app->SetScheduler(scheduler);
    ASSERT_TRUE(sub->Close().Ok());  // still in the manager's table, as in the race
    auto r = Create({ItemRequest(node), ItemRequest(node, 1000)});
    ASSERT_EQ(r.size(), 2u);
    for (const auto& result : r) EXPECT_EQ(result.StatusCode, sc::BadSubscriptionIdInvalid);
    EXPECT_TRUE(sub->Items().empty());
    EXPECT_EQ(hookCalls.load(), 0);
    EXPECT_EQ(scheduler->PollGroup(500ms)->Len(), 0u);
    EXPECT_EQ(scheduler->PollGroup(1000ms)->Len(), 0u);
    ASSERT_TRUE(scheduler->Close().Ok());
}

TEST_F(MonitoredItems, FullQueueDiscardsByPolicyAndMarksTheOverflow) {
    struct Case {
        const char* name;
        uint32_t queue;
        bool discardOldest;
        std::vector<double> kept;
        int marked;  // index of the value with the overflow bits, -1 for none
    } cases[] = {
        {"discard oldest", 3, true, {2, 3, 4}, 0},
        {"discard newest", 3, false, {1, 2, 4}, 2},
        {"queue size 1", 1, true, {4}, -1},
    };
    for (const auto& c : cases) {
        const std::string node = Variable(ua::Variant::Scalar(1.0));
        auto item = Item(ItemRequest(node, 500, c.queue, c.discardOldest));
        clock->Advance(500ms);
        (void)item->IsNotificationsAvailable(clock->Now(), false);  // the first sample: 1
        for (double v : {2.0, 3.0, 4.0}) Step(*item, node, v);
        auto batch = item->Notifications(100);
        ASSERT_EQ(batch.Values.size(), c.kept.size()) << c.name;
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(ItemDoubleOf(batch.Values[i]), c.kept[i]) << c.name << " #" << i;
            const bool bits = (batch.Values[i].Status.Code & 0x480) == 0x480;
            EXPECT_EQ(bits, int(i) == c.marked) << c.name << " #" << i;
            if (bits) {
                EXPECT_TRUE(batch.Values[i].EncodingMask.Has(mask::Status)) << c.name;
            }
        }
        EXPECT_FALSE(batch.More) << c.name;
    }
}

// Queue size 1 keeps its value in the item; Modify moves between that and a ring. What
// the client gets must not show which form held the values: the discard policy, the
// overflow bit (never with one slot) and the order all stay as for any queue.
TEST_F(MonitoredItems, AOneValueQueueGrowsAndShrinksByModify) {
    struct Case {
        const char* name;
        uint32_t queue;
        bool discardOldest;
        std::vector<double> before;  // values stepped in after the first sample (1)
        uint32_t modifiedQueue;      // 0: no Modify
        bool modifiedOldest;
        std::vector<double> after;
        std::vector<double> kept;
        int marked;  // index of the value with the overflow bits, -1 for none
        bool inPlace;
    } cases[] = {
        {"one slot, discard newest keeps the newest", 1, false, {2, 3, 4}, 0, false, {}, {4}, -1, true},
        {"one slot, then three", 1, true, {2, 3}, 3, true, {4, 5}, {3, 4, 5}, -1, false},
        {"one slot, then two overflows", 1, true, {2}, 2, true, {3, 4}, {3, 4}, 0, false},
        {"three, then one by discard oldest", 3, true, {2, 3, 4}, 1, true, {5}, {5}, -1, true},
        {"three, then one by discard newest", 3, false, {2, 3, 4}, 1, false, {}, {1}, -1, true},
        {"three, then one, then newer values", 3, false, {2, 3, 4}, 1, false, {5, 6}, {6}, -1, true},
    };
    for (const auto& c : cases) {
        const std::string node = Variable(ua::Variant::Scalar(1.0));
        auto r = ItemRequest(node, 500, c.queue, c.discardOldest);
        auto item = Item(r);
        clock->Advance(500ms);
        (void)item->IsNotificationsAvailable(clock->Now(), false);  // the first sample: 1
        for (double v : c.before) Step(*item, node, v);
        if (c.modifiedQueue != 0) {
            r.RequestedParameters.QueueSize = c.modifiedQueue;
            r.RequestedParameters.DiscardOldest = c.modifiedOldest;
            ASSERT_TRUE(ui::MonitoredItemModify(*item, r.RequestedParameters, 1, {}).Ok()) << c.name;
            EXPECT_EQ(item->QueueSize(), c.modifiedQueue) << c.name;
        }
        for (double v : c.after) Step(*item, node, v);
        EXPECT_EQ(item->QueueInPlace(), c.inPlace) << c.name;
        auto batch = item->Notifications(100);
        ASSERT_EQ(batch.Values.size(), c.kept.size()) << c.name;
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(ItemDoubleOf(batch.Values[i]), c.kept[i]) << c.name << " #" << i;
            EXPECT_EQ((batch.Values[i].Status.Code & 0x480) == 0x480, int(i) == c.marked) << c.name << " #" << i;
        }
        EXPECT_FALSE(batch.More) << c.name;
        // Emptied, the next change is queued as the only value.
        Step(*item, node, 9);
        auto next = item->Notifications(100);
        ASSERT_EQ(next.Values.size(), 1u) << c.name;
        EXPECT_EQ(ItemDoubleOf(next.Values[0]), 9.0) << c.name;
        EXPECT_EQ(next.Values[0].Status.Code & 0x480, 0u) << c.name;
    }
}

// A filter is kept off the item until a client gives one; giving it, taking it away and
// the triggered flag of a Sampling item must work whichever form the item is in.
TEST_F(MonitoredItems, AFilterGivenAndTakenAwayByModifyAndATriggeredSamplingItem) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto r = ItemRequest(node, 500, 10);
    r.RequestedParameters.Filter = Filter("i=724", Deadband(5));
    r.MonitoringMode = MonitoringMode::Sampling;
    auto item = Item(r);
    clock->Advance(500ms);
    EXPECT_FALSE(item->IsNotificationsAvailable(clock->Now(), false));  // queued, not triggered
    for (double v : {2.0, 3.0, 10.0, 12.0}) Step(*item, node, v);    // within 5 of 1, then of 10
    item->SetTriggered(true);
    EXPECT_TRUE(item->IsTriggered());
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    auto batch = item->Notifications(1);
    EXPECT_TRUE(batch.More);
    EXPECT_TRUE(item->IsTriggered());  // values are left
    batch = item->Notifications(100);
    std::vector<double> got;
    for (const auto& v : batch.Values) got.push_back(ItemDoubleOf(v).value_or(-1));
    EXPECT_EQ(got, (std::vector<double>{10}));  // 1 went in the first batch
    EXPECT_FALSE(item->IsTriggered());          // taken empty: no longer triggered

    r.RequestedParameters.Filter = ua::ExtensionObject{};  // no filter: every change counts
    ASSERT_TRUE(ui::MonitoredItemModify(*item, r.RequestedParameters, 1, {}).Ok());
    for (double v : {13.0, 14.0}) Step(*item, node, v);
    item->SetTriggered(true);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    got.clear();
    for (const auto& v : item->Notifications(100).Values) got.push_back(ItemDoubleOf(v).value_or(-1));
    EXPECT_EQ(got, (std::vector<double>{13, 14}));

    // Deleted: it watches nothing (the attribute stays), and a late poll samples nothing.
    item->Delete();
    const tns::ReadValueId watched = item->ItemToMonitor();
    EXPECT_TRUE(watched.NodeId.Text.empty());
    EXPECT_EQ(static_cast<uint32_t>(watched.AttributeId), 13u);
    Store(node, Dv(20));
    item->Poll(clock->Now(), {});
    EXPECT_EQ(item->Prequeued(), 0u);
}

// An item parks only on its own subscription's board, the one it wakes itself on: parked
// on another, it would never be visited again.
TEST_F(MonitoredItems, AnItemParksOnlyOnItsOwnSubscriptionsBoard) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto item = Item(ItemRequest(node, 500, 1));
    clock->Advance(500ms);
    EXPECT_FALSE(item->Attach(std::make_shared<ui::CycleBoard>()));
    EXPECT_FALSE(item->Attach(nullptr));
    auto idle = [&] {
        (void)item->Notifications(100);
        clock->Advance(500ms);
        return item->VisitCycle(clock->Now(), clock->Steady()).Park;
    };
    EXPECT_FALSE(idle());  // not attached: visited by every cycle
    ASSERT_TRUE(item->Attach(sub->Board()));
    EXPECT_TRUE(idle());
    Step(*item, node, 2);  // a change wakes it on that board: the next cycle visits it
    const auto woken = Woken(*sub->Board(), clock->Steady());
    EXPECT_NE(std::find(woken.begin(), woken.end(), item->MonitoredItemId()), woken.end());
    item->Delete();
    EXPECT_FALSE(item->Attach(sub->Board()));
}

TEST_F(MonitoredItems, ShrinkingTheQueueTrimsByTheNewPolicy) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto r = ItemRequest(node, 500, 10, true);
    auto item = Item(r);
    clock->Advance(500ms);
    (void)item->IsNotificationsAvailable(clock->Now(), false);
    for (double v : {2.0, 3.0, 4.0}) Step(*item, node, v);
    r.RequestedParameters.QueueSize = 2;
    r.RequestedParameters.DiscardOldest = false;
    ASSERT_TRUE(ui::MonitoredItemModify(*item, r.RequestedParameters, 1, {}).Ok());
    auto batch = item->Notifications(100);
    ASSERT_EQ(batch.Values.size(), 2u);
    EXPECT_EQ(ItemDoubleOf(batch.Values[0]), 1.0);
    EXPECT_EQ(ItemDoubleOf(batch.Values[1]), 2.0);
    EXPECT_EQ(batch.Values[1].Status.Code & 0x480, 0x480u);
}

TEST(DataChangeFilter, WhatCountsAsAChange) {
    using data_change_trigger::DataChangeTrigger;
    auto filter = [](DataChangeTrigger t, uint32_t deadbandType = 0, double d = 0) {
        tns::DataChangeFilter f;
        f.Trigger = t;
        f.DeadbandType = deadbandType;
        f.DeadbandValue = d;
        return f;
    };
    auto text = [](const char* s) {
        ua::DataValue d = Dv(0);
        d.Value = ua::Variant::Scalar(opc::String(s));
        return d;
    };
    auto stamped = [](double v, int64_t sec) {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::SourceTimestamp;
        d.SourceTimestamp = opc::DateTime::FromUnix(sec);
        return d;
    };
    ua::DataValue noValue;
    noValue.EncodingMask = mask::Status;
    ua::DataValue int32v = Dv(0);
    int32v.Value = ua::Variant::Scalar(int32_t{10});
    ua::DataValue arr = Dv(0);
    arr.Value = ua::Variant::Array(std::vector<double>{1, 2});
    const auto sv = filter(DataChangeTrigger::StatusValue);
    struct Case {
        const char* name;
        ua::DataValue current, previous;
        tns::DataChangeFilter f;
        bool change;
    } cases[] = {
        {"equal value and status", Dv(1), Dv(1), sv, false},
        {"changed value", Dv(2), Dv(1), sv, true},
        {"status differs only in its info bits", Dv(1, 0x00000480), Dv(1), sv, false},
        {"status differs", Dv(1, sc::BadNotReadable), Dv(1), sv, true},
        {"neither has a value", noValue, noValue, sv, false},
        {"one has a value", Dv(1), noValue, sv, true},
        {"status trigger ignores the value", Dv(2), Dv(1), filter(DataChangeTrigger::Status), false},
        {"timestamp trigger sees a new source time", stamped(1, 2), stamped(1, 1),
         filter(DataChangeTrigger::StatusValueTimestamp), true},
        {"timestamp trigger, same time and value", stamped(1, 1), stamped(1, 1),
         filter(DataChangeTrigger::StatusValueTimestamp), false},
        {"unknown trigger", Dv(1), Dv(1), filter(DataChangeTrigger(7)), true},
        {"absolute 0.5: 10.4 after 10.0", Dv(10.4), Dv(10.0), filter(DataChangeTrigger::StatusValue, 1, 0.5), false},
        {"absolute 0.5: 10.6 after 10.0", Dv(10.6), Dv(10.0), filter(DataChangeTrigger::StatusValue, 1, 0.5), true},
        {"absolute on strings", text("a"), text("a"), filter(DataChangeTrigger::StatusValue, 1, 0.5), true},
        {"absolute on arrays", arr, arr, filter(DataChangeTrigger::StatusValue, 1, 0.5), true},
        {"absolute across types", int32v, Dv(10.0), filter(DataChangeTrigger::StatusValue, 1, 0.5), true},
        {"percent deadband", Dv(1), Dv(1), filter(DataChangeTrigger::StatusValue, 2, 10), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitored_item_data_change::IsChange(c.current, c.previous, c.f), c.change) << c.name;

    auto err = monitored_item_data_change::WithinAbsoluteDeadband(*text("a").Value, *text("a").Value, 1);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Message(), "invalid type String");
}

TEST_F(MonitoredItems, AbsoluteDeadbandQueuesOnlyLargerSteps) {
    const std::string node = Variable(ua::Variant::Scalar(10.0));
    auto r = ItemRequest(node);
    r.RequestedParameters.Filter = Filter("i=724", Deadband(0.5));
    auto item = Item(r);
    clock->Advance(500ms);
    (void)item->IsNotificationsAvailable(clock->Now(), false);
    Step(*item, node, 10.4);
    Step(*item, node, 10.6);
    auto batch = item->Notifications(100);
    ASSERT_EQ(batch.Values.size(), 2u);
    EXPECT_EQ(ItemDoubleOf(batch.Values[0]), 10.0);
    EXPECT_EQ(ItemDoubleOf(batch.Values[1]), 10.6);
}

// A deadband is held, or refused: an item never runs with a filter it does not apply. A
// percent deadband is a share of the node's EURange property (HasProperty, a Range).
TEST_F(MonitoredItems, DeadbandsAreRefusedWhereTheyCannotBeHeld) {
    auto withRange = [&](double low, double high) {
        const std::string node = Variable(ua::Variant::Scalar(10.0));
        const std::string prop = FreshId("EURange");
        tns::Range range;
        range.Low = low;
        range.High = high;
        tns::VariableNode p;
        p.NodeId = ua::NodeId(prop);
        p.NodeClass = NodeClass::Variable;
        p.BrowseName = ua::QualifiedName{0, std::string("EURange")};
        p.Value = ua::Variant::Scalar(ua::NewExtensionObjectDefaultBinary(
            ua::ExpandedNodeId("i=886"), ua::ExtensionObjectEncoding(1), range));
        p.DataType = ua::NodeId("i=884");
        p.ValueRank = -1;
        p.AccessLevel = 1;
        ui::SetVariableNode(Ns(), p);
        Ns().AppendReferences(ua::NodeId(node), std::vector{Ref("i=46", false, prop.c_str())});
        return node;
    };
    auto deadband = [](uint32_t type, double d) {
        tns::DataChangeFilter f = Deadband(d);
        f.DeadbandType = type;
        return Filter("i=724", f);
    };
    const std::string ranged = withRange(0, 200);
    // A property of another name is not the engineering range.
    const std::string otherProperty = Variable(ua::Variant::Scalar(10.0));
    Ns().AppendReferences(ua::NodeId(otherProperty), std::vector{Ref("i=46", false, "i=2256")});
    struct Case {
        const char* name;
        std::string node;
        ua::ExtensionObject filter;
        sc::StatusCode status;
        std::vector<double> steps;   // values stored one sampling step after another
        std::vector<double> queued;  // what the item reports of them, after its first value
    } cases[] = {
        {"absolute on a Double", Variable(ua::Variant::Scalar(10.0)), deadband(1, 0.5), sc::Good, {10.4, 10.6},
         {10.6}},
        {"absolute on an Int32", Variable(ua::Variant::Scalar(int32_t{1}), "i=6"), deadband(1, 2), sc::Good, {}, {}},
        {"absolute on a Duration", Variable(ua::Variant::Scalar(1.0), "i=290"), deadband(1, 2), sc::Good, {}, {}},
        {"absolute on a String", Variable(ua::Variant::Scalar(opc::String("a")), "i=12"), deadband(1, 1),
         sc::BadFilterNotAllowed, {}, {}},
        {"absolute on an enumeration", Variable(ua::Variant::Scalar(int32_t{0}), "i=852"), deadband(1, 1),
         sc::BadFilterNotAllowed, {}, {}},
        {"absolute on a Double array", Variable(ua::Variant::Array(std::vector<double>{1}), "i=11", 1),
         deadband(1, 1), sc::BadFilterNotAllowed, {}, {}},
        {"percent without an EURange", Variable(ua::Variant::Scalar(10.0)), deadband(2, 10), sc::BadFilterNotAllowed,
         {}, {}},
        {"percent with another property only", otherProperty, deadband(2, 10), sc::BadFilterNotAllowed, {}, {}},
        // 10 % of 0..200 is a band of 20.
        {"percent of an EURange", ranged, deadband(2, 10), sc::Good, {25, 31, 45, 52}, {31, 52}},
        {"no deadband on a String", Variable(ua::Variant::Scalar(opc::String("a")), "i=12"), deadband(0, 0), sc::Good,
         {}, {}},
    };
    for (const auto& c : cases) {
        auto r = ItemRequest(c.node);
        r.RequestedParameters.Filter = c.filter;
        auto results = Create({r});
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].StatusCode, c.status) << c.name;
        EXPECT_EQ(results[0].MonitoredItemId != 0, c.status == sc::Good) << c.name;
        if (c.status != sc::Good) {
            EXPECT_EQ(sub->FindMonitoredItem(results[0].MonitoredItemId), nullptr) << c.name;
            continue;
        }
        auto item = std::dynamic_pointer_cast<MonitoredItem>(sub->FindMonitoredItem(results[0].MonitoredItemId));
        ASSERT_NE(item, nullptr) << c.name;
        clock->Advance(500ms);
        (void)item->IsNotificationsAvailable(clock->Now(), false);
        (void)item->Notifications(100);  // the first value
        for (double v : c.steps) Step(*item, c.node, v);
        std::vector<double> got;
        for (const auto& v : item->Notifications(100).Values) got.push_back(ItemDoubleOf(v).value_or(-1));
        EXPECT_EQ(got, c.queued) << c.name;
    }

    // Modify holds to the same rules, and a refused filter changes nothing of the item.
    const std::string text = Variable(ua::Variant::Scalar(opc::String("a")), "i=12");
    for (const std::string& node : {text, Variable(ua::Variant::Scalar(10.0))}) {
        auto made = Create({ItemRequest(node, 500, 4)});
        ASSERT_EQ(made[0].StatusCode, sc::Good);
        auto item = sub->FindMonitoredItem(made[0].MonitoredItemId);
        auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
        req->SubscriptionId = sub->SubscriptionId();
        tns::MonitoredItemModifyRequest m;
        m.MonitoredItemId = made[0].MonitoredItemId;
        m.RequestedParameters = ItemRequest(node, 2000, 8).RequestedParameters;
        m.RequestedParameters.ClientHandle = 99;
        m.RequestedParameters.Filter = deadband(node == text ? 1 : 2, 5);
        req->ItemsToModify = std::vector{m};
        auto res = Answer<tns::ModifyMonitoredItemsResponse>(
            CallHandler(service::ModifyMonitoredItems, req), "i=766");
        ASSERT_EQ(res.Results->size(), 1u);
        EXPECT_EQ((*res.Results)[0].StatusCode, sc::BadFilterNotAllowed) << node;
        EXPECT_EQ((*res.Results)[0].RevisedSamplingInterval, 500) << node;
        EXPECT_EQ((*res.Results)[0].RevisedQueueSize, 4u) << node;
        EXPECT_EQ(item->ClientHandle(), 77u) << node;
    }
    auto made = Create({ItemRequest(ranged)});
    auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
    req->SubscriptionId = sub->SubscriptionId();
    tns::MonitoredItemModifyRequest m;
    m.MonitoredItemId = made[0].MonitoredItemId;
    m.RequestedParameters = ItemRequest(ranged).RequestedParameters;
    m.RequestedParameters.Filter = deadband(2, 10);
    req->ItemsToModify = std::vector{m};
    auto res = Answer<tns::ModifyMonitoredItemsResponse>(
        CallHandler(service::ModifyMonitoredItems, req), "i=766");
    EXPECT_EQ((*res.Results)[0].StatusCode, sc::Good);
}

TEST_F(MonitoredItems, OnlyNoFilterOrADataChangeFilterIsTaken) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    tns::DataChangeFilter f = Deadband(1);
    ua::ExtensionObject truncated = Filter("i=724", f);
    truncated.Body->resize(5);
    ua::ExtensionObject typeOnly;
    typeOnly.TypeId = ua::ExpandedNodeId("i=730");
    typeOnly.Encoding = ua::ExtensionObjectEncoding(0);
    auto with = [&](uint32_t trigger, uint32_t deadbandType) {
        tns::DataChangeFilter g = f;
        g.Trigger = static_cast<data_change_trigger::DataChangeTrigger>(trigger);
        g.DeadbandType = deadbandType;
        return Filter("i=724", g);
    };
    struct Case {
        const char* name;
        ua::ExtensionObject filter;
        sc::StatusCode status;
    } cases[] = {
        {"no filter", ua::NewExtensionObjectEmpty(), sc::Good},
        {"a type without a body", typeOnly, sc::Good},
        {"DataChangeFilter", Filter("i=724", f), sc::Good},
        {"trigger StatusValueTimestamp", with(2, 1), sc::Good},
        {"no deadband", with(0, 0), sc::Good},
        {"AggregateFilter", Filter("i=730", f), sc::BadMonitoredItemFilterUnsupported},
        {"EventFilter", Filter("i=727", f), sc::BadMonitoredItemFilterUnsupported},
        {"a DataChangeFilter cut short", truncated, sc::BadInternalError},
        {"deadband type 3", with(1, 3), sc::BadDeadbandFilterInvalid},
        {"deadband type 7", with(1, 7), sc::BadDeadbandFilterInvalid},
        {"trigger 3", with(3, 0), sc::BadMonitoredItemFilterInvalid},
        {"trigger 0xFFFFFFFF", with(0xFFFFFFFF, 1), sc::BadMonitoredItemFilterInvalid},
    };
    for (const auto& c : cases) {
        auto r = ItemRequest(node);
        r.RequestedParameters.Filter = c.filter;
        const size_t held = sub->ItemCount();
        auto results = Create({r});
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].StatusCode, c.status) << c.name;
        EXPECT_EQ(results[0].MonitoredItemId != 0, c.status == sc::Good) << c.name;
        EXPECT_EQ(sub->ItemCount(), held + (c.status == sc::Good ? 1 : 0)) << c.name << ": made only when taken";
    }

    // Modify refuses them likewise, and the item runs on as it was: its filter (a deadband
    // of 1), sampling interval and client handle.
    for (const auto& c : cases) {
        if (c.status == sc::Good) continue;
        auto r = ItemRequest(node);
        r.RequestedParameters.Filter = Filter("i=724", f);
        auto made = Create({r});
        ASSERT_EQ(made[0].StatusCode, sc::Good) << c.name;
        auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
        req->SubscriptionId = sub->SubscriptionId();
        req->TimestampsToReturn = 3;
        tns::MonitoredItemModifyRequest m;
        m.MonitoredItemId = made[0].MonitoredItemId;
        m.RequestedParameters = ItemRequest(node, 2000).RequestedParameters;
        m.RequestedParameters.ClientHandle = 99;
        m.RequestedParameters.Filter = c.filter;
        req->ItemsToModify = std::vector{m};
        auto res = Answer<tns::ModifyMonitoredItemsResponse>(
            CallHandler(service::ModifyMonitoredItems, req), "i=766");
        ASSERT_EQ(res.Results->size(), 1u) << c.name;
        EXPECT_EQ((*res.Results)[0].StatusCode, c.status) << c.name;
        EXPECT_EQ((*res.Results)[0].RevisedSamplingInterval, 500) << c.name;
        auto item = std::dynamic_pointer_cast<MonitoredItem>(sub->FindMonitoredItem(made[0].MonitoredItemId));
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->ClientHandle(), 77u) << c.name;
        clock->Advance(500ms);
        (void)item->IsNotificationsAvailable(clock->Now(), false);
        (void)item->Notifications(100);  // the first value
        for (double v : {1.5, 2.6}) Step(*item, node, v);
        std::vector<double> got;
        for (const auto& v : item->Notifications(100).Values) got.push_back(ItemDoubleOf(v).value_or(-1));
        EXPECT_EQ(got, (std::vector<double>{2.6})) << c.name << ": the deadband of 1 still holds";
        // Its samples keep the time-stamps it was made with (Both), not the refused request's.
        Step(*item, node, 5);
        const auto values = item->Notifications(100).Values;
        ASSERT_EQ(values.size(), 1u) << c.name;
        EXPECT_TRUE(values[0].EncodingMask.Has(mask::ServerTimestamp)) << c.name;
        Store(node, Dv(1));
    }
}

TEST_F(MonitoredItems, SamplingClockQueuesOneChangedValuePerStep) {
    sub = NewSub(2000);
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    const auto t0 = clock->Now();
    auto stampedAt = [&](double v, std::chrono::milliseconds after) {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::ServerTimestamp;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + after).time_since_epoch()).count();
        d.ServerTimestamp = opc::DateTime::FromUnix(0, ns);
        return d;
    };
    Store(node, stampedAt(0, -1ms));
    auto item = Item(ItemRequest(node));
    // Samples at 100, 300 (same value as at 100), 600, 1100 and 1600 ms; 1700 waits for a later step.
    for (auto [v, at] : std::initializer_list<std::pair<double, std::chrono::milliseconds>>{
             {1, 100ms}, {1, 300ms}, {2, 600ms}, {3, 1100ms}, {4, 1600ms}, {5, 2100ms}}) {
        Store(node, stampedAt(v, at));
        item->Poll(clock->Now(), {});
    }
    clock->Advance(2000ms);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    auto batch = item->Notifications(100);
    std::vector<double> got;
    for (const auto& v : batch.Values) got.push_back(ItemDoubleOf(v).value_or(-1));
    EXPECT_EQ(got, (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(item->Prequeued(), 2u);  // the samples stamped at 1600 and 2100 ms
    clock->Advance(2000ms);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    got.clear();
    for (const auto& v : item->Notifications(100).Values) got.push_back(ItemDoubleOf(v).value_or(-1));
    EXPECT_EQ(got, (std::vector<double>{4, 5}));
}

// A filed item is passed by the publish cycles while it has nothing pending, and its next
// sample brings it back: it must queue exactly what a twin asked by every cycle queues.
// Each burst holds two samples stamped before the cycle just run, a step apart, so that
// a clock that did not catch up with the spared cycles would take them at two steps
// instead of one, and one stamped ahead, which only a clock on the right steps takes when
// its twin does; the interval is also changed while the item is parked.
TEST_F(MonitoredItems, AParkedItemQueuesWhatAnItemAskedByEveryCycleQueues) {
    struct Case {
        const char* name;
        double sampling;
        double modifiedTo;  // 0: kept
    } cases[] = {{"500 ms", 500, 0}, {"700 ms", 700, 0}, {"500 ms, then 1200 ms while parked", 500, 1200}};
    for (const auto& c : cases) {
        const std::string node = Variable(ua::Variant::Scalar(0.0));
        auto filed = Item(ItemRequest(node, c.sampling));
        auto twin = Item(ItemRequest(node, c.sampling));
        ASSERT_TRUE(sub->AddMonitoredItem(filed));
        auto drain = [](MonitoredItem& item, std::vector<double>& into) {
            for (const auto& d : item.Notifications(100).Values) into.push_back(ItemDoubleOf(d).value_or(-1));
        };
        std::vector<double> got, want;
        for (int i = 1; i <= 40; ++i) {
            clock->Advance(300ms);
            ASSERT_TRUE(sub->PublishCycle(clock->Now()).Ok());
            (void)twin->IsNotificationsAvailable(clock->Now(), false);
            drain(*filed, got);
            drain(*twin, want);
            if (i == 20 && c.modifiedTo > 0) {
                tns::MonitoringParameters p = ItemRequest(node, c.modifiedTo).RequestedParameters;
                ASSERT_TRUE(filed->Modify(p).Ok());
                ASSERT_TRUE(twin->Modify(p).Ok());
            }
            if (i % 6 != 5) continue;
            for (auto [v, back] : {std::pair{i * 1.0, 1300ms}, std::pair{i + 0.5, 50ms}, std::pair{i + 0.75, -150ms}}) {
                Store(node, Stamped(v, back));
                filed->Poll(clock->Now(), {});
                twin->Poll(clock->Now(), {});
            }
        }
        EXPECT_FALSE(want.empty()) << c.name;
        EXPECT_EQ(got, want) << c.name;
        ui::MonitoredItemDelete(*sub, filed->MonitoredItemId());
        twin->Delete();
    }
}

// A sample of an unchanged node is not kept for the clock, yet it counts as one waiting:
// once disabling forgets the last value queued, it is a change, and re-enabled the item
// reports it before a first sample stamped ahead of the clock; a static node reports no
// more, and its next change is reported.
TEST_F(MonitoredItems, AnUnchangedSampleStillCountsWhenDisablingForgetsTheLastValue) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    std::shared_ptr<MonitoredItem> item;
    auto cycle = [&](std::chrono::milliseconds after) {
        clock->Advance(after);
        (void)item->IsNotificationsAvailable(clock->Now(), false);
        std::vector<double> got;
        for (const auto& d : item->Notifications(100).Values) got.push_back(ItemDoubleOf(d).value_or(-1));
        return got;
    };
    Store(node, Stamped(1, 1000ms));
    item = Item(ItemRequest(node));
    EXPECT_EQ(cycle(500ms), (std::vector<double>{1}));
    for (int i = 0; i < 3; ++i) {
        item->Poll(clock->Now(), {});
        EXPECT_EQ(cycle(500ms), (std::vector<double>{})) << "static " << i;
    }
    item->Poll(clock->Now(), {});
    EXPECT_EQ(item->Prequeued(), 1u);
    item->SetMonitoringMode(MonitoringMode::Disabled);
    Store(node, Stamped(2, -10000ms));
    item->SetMonitoringMode(MonitoringMode::Reporting);
    ASSERT_TRUE(item->StartMonitoring({}).has_value());
    EXPECT_EQ(item->Prequeued(), 2u);
    EXPECT_EQ(cycle(500ms), (std::vector<double>{1}));
    EXPECT_EQ(cycle(11000ms), (std::vector<double>{2}));
    Store(node, Stamped(3, 100ms));
    item->Poll(clock->Now(), {});
    EXPECT_EQ(cycle(500ms), (std::vector<double>{3}));
    item->Delete();
}

// The wall clock set back or forward while items sample: every step still takes its
// sample (stamped with the wall time) on the steady sampling clock; set back, the
// changes would otherwise wait until the wall clock is where it was.
TEST_F(MonitoredItems, SettingTheWallClockNeitherStallsNorFloodsTheSamplingClock) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    auto stampedNow = [&](double v) {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::ServerTimestamp;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
        d.ServerTimestamp = opc::DateTime::FromUnix(0, ns);
        return d;
    };
    Store(node, stampedNow(0));
    auto item = Item(ItemRequest(node));
    double v = 0;
    // One step of 500 ms: a new value sampled 100 ms in, a publish cycle at its end, which
    // queues what the step before sampled.
    auto step = [&] {
        clock->Advance(100ms);
        Store(node, stampedNow(++v));
        item->Poll(clock->Now(), {});
        clock->Advance(400ms);
        (void)item->IsNotificationsAvailable(clock->Now(), false);
    };
    auto drain = [&] {
        std::vector<double> got;
        for (const auto& d : item->Notifications(100).Values) got.push_back(ItemDoubleOf(d).value_or(-1));
        return got;
    };
    step();
    step();
    EXPECT_EQ(drain(), (std::vector<double>{1}));
    struct Case {
        const char* name;
        std::chrono::nanoseconds wall;
    } cases[] = {{"set back an hour", -1h}, {"set forward a day", 24h}, {"set back a minute", -1min}};
    for (const auto& c : cases) {
        clock->SetWall(c.wall);
        const double first = v;
        for (int i = 0; i < 3; ++i) step();
        EXPECT_EQ(drain(), (std::vector<double>{first, first + 1, first + 2})) << c.name;
    }
    item->Delete();
}

TEST_F(MonitoredItems, PrequeueKeepsTheNewest1024Samples) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    auto item = Item(ItemRequest(node));
    // Stamped a day ahead: such samples wait for the sampling clock to reach them.
    ua::DataValue future = Dv(0);
    future.EncodingMask = future.EncodingMask.Bits | mask::ServerTimestamp;
    future.ServerTimestamp = opc::DateTime::FromUnix(
        std::chrono::duration_cast<std::chrono::seconds>((clock->Now() + 24h).time_since_epoch()).count());
    for (int i = 1; i <= 1500; ++i) {
        future.Value = ua::Variant::Scalar(double(i));
        Store(node, future);
        item->Poll(clock->Now(), {});
    }
    EXPECT_EQ(item->Prequeued(), monitored_item_data_change::MaxPrequeue);
    clock->Advance(1000ms);
    EXPECT_FALSE(item->IsNotificationsAvailable(clock->Now(), false));
    EXPECT_EQ(item->Prequeued(), 1024u);
    clock->Advance(25h);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    EXPECT_EQ(item->Prequeued(), 0u);
    auto batch = item->Notifications(100);
    ASSERT_EQ(batch.Values.size(), 1u);  // one step took them all: the newest counts
    EXPECT_EQ(ItemDoubleOf(batch.Values[0]), 1500.0);
}

// A publish cycle that does not come (its thread waits on the reply to a client that
// stopped reading) leaves an item no more than a few samples: the due ones go on to its
// queue, which keeps the newest, as the cycle would have found it.
TEST_F(MonitoredItems, SamplesDueWhileNoCycleComesGoOnToTheQueue) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    auto item = Item(ItemRequest(node, 100, 1));
    for (int i = 1; i <= 200; ++i) {
        Store(node, Dv(double(i)));
        item->Poll(clock->Now(), {});
        clock->Advance(100ms);
        ASSERT_LE(item->Prequeued(), monitored_item_data_change::PrequeueDrainAt + 1) << i;
    }
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    auto batch = item->Notifications(100);
    ASSERT_EQ(batch.Values.size(), 1u);
    EXPECT_GE(ItemDoubleOf(batch.Values.back()), 199.0) << "the newest due by the clock";
}

TEST_F(MonitoredItems, ItemsPastTheSubscriptionLimitAreRefused) {
    EXPECT_EQ(def::NewServerCapabilities().MaxMonitoredItemsPerSubscription, 100000u);
    caps.MaxMonitoredItemsPerSubscription = 3;
    app->SetServerCapabilities(caps);
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto bad = ItemRequest(node, 500, 1, true, 4);
    auto r = Create({ItemRequest(node), bad, ItemRequest(node), ItemRequest(node), ItemRequest(node)});
    ASSERT_EQ(r.size(), 5u);
    const sc::StatusCode want[] = {sc::Good, sc::BadNotImplemented, sc::Good, sc::Good, sc::BadTooManyMonitoredItems};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r[i].StatusCode, want[i]) << i;
    EXPECT_EQ(sub->Items().size(), 3u);
    EXPECT_EQ(Create({ItemRequest(node)})[0].StatusCode, sc::BadTooManyMonitoredItems);

    // Another subscription has room of its own; a freed place is taken again.
    auto other = NewSub(1000);
    EXPECT_EQ(Create({ItemRequest(node)}, other->SubscriptionId())[0].StatusCode, sc::Good);
    ui::MonitoredItemDelete(*sub, r[0].MonitoredItemId);
    EXPECT_EQ(Create({ItemRequest(node)})[0].StatusCode, sc::Good);
}

TEST_F(MonitoredItems, ItemsPastTheServerLimitAreRefusedWhicheverSubscriptionAsks) {
    caps.MaxMonitoredItems = 3;
    app->SetServerCapabilities(caps);
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto mine = Create({ItemRequest(node), ItemRequest(node)});
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1].StatusCode, sc::Good);
    auto other = NewSub(1000);
    auto theirs = Create({ItemRequest(node), ItemRequest(node)}, other->SubscriptionId());
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0].StatusCode, sc::Good);
    EXPECT_EQ(theirs[1].StatusCode, sc::BadTooManyMonitoredItems) << "the server's limit counts both subscriptions";
    EXPECT_EQ(Create({ItemRequest(node)})[0].StatusCode, sc::BadTooManyMonitoredItems);

    // A deleted item, or a closed subscription, frees its place.
    ui::MonitoredItemDelete(*sub, mine[0].MonitoredItemId);
    EXPECT_EQ(Create({ItemRequest(node)}, other->SubscriptionId())[0].StatusCode, sc::Good);
    manager->Delete(other->SubscriptionId());
    ASSERT_TRUE(other->Close().Ok());
    auto after = Create({ItemRequest(node), ItemRequest(node), ItemRequest(node)});
    const sc::StatusCode want[] = {sc::Good, sc::Good, sc::BadTooManyMonitoredItems};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i].StatusCode, want[i]) << i;
}

TEST_F(MonitoredItems, CreateGivesEachItemItsResultAndNextNumber) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    const std::string unreadable = Variable(ua::Variant::Scalar(1.0), "i=11", -1, 2);
    auto r = Create({ItemRequest(node), ItemRequest(node, 500, 1, true, 4), ItemRequest(node),
                     ItemRequest(unreadable), ItemRequest("ns=1;s=NoSuchNode")});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].StatusCode, sc::Good);
    EXPECT_EQ(r[1].StatusCode, sc::BadNotImplemented);
    EXPECT_EQ(r[1].MonitoredItemId, 0u);
    EXPECT_EQ(r[2].StatusCode, sc::Good);
    EXPECT_EQ(r[2].MonitoredItemId, r[0].MonitoredItemId + 2);
    EXPECT_EQ(r[3].StatusCode, sc::BadNotReadable);
    EXPECT_EQ(r[4].StatusCode, sc::BadNotReadable);
    auto item = sub->FindMonitoredItem(r[0].MonitoredItemId);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ClientHandle(), 77u);
}

TEST_F(MonitoredItems, IndexRangesAgainstTypeAndRank) {
    struct Case {
        const char* name;
        const char* range;
        const char* dataType;
        int32_t valueRank;
        sc::StatusCode status;
    } cases[] = {
        {"empty", "", "i=11", -1, sc::Good},
        {"2 on an Int32 array", "2", "i=6", 1, sc::Good},
        {"5:2", "5:2", "i=6", 1, sc::BadIndexRangeInvalid},
        {"2:2", "2:2", "i=6", 1, sc::BadIndexRangeInvalid},
        {"negative", "-1", "i=6", 1, sc::BadIndexRangeInvalid},
        {"not a number", "1x", "i=6", 1, sc::BadIndexRangeInvalid},
        {"empty dimension", "1,", "i=6", 2, sc::BadIndexRangeInvalid},
        {"beyond Int32", "4294967296", "i=6", 1, sc::BadIndexRangeInvalid},
        {"1:3 on a scalar String", "1:3", "i=12", -1, sc::Good},
        {"1 on a scalar Double", "1", "i=11", -1, sc::BadIndexRangeNoData},
        {"1,2 on a String array", "1,2", "i=12", 1, sc::Good},
        {"1,2 on a Double array", "1,2", "i=11", 1, sc::BadIndexRangeNoData},
        {"1,2 scalar or one dimension, Double", "1,2", "i=11", -3, sc::BadIndexRangeNoData},
        {"1,2 any rank", "1,2", "i=11", -2, sc::Good},
        {"a DataType without a built-in type", "1", "ns=1;s=NoType", 1, sc::BadIndexRangeInvalid},
        {"LocaleId leads to String", "1:2", "i=295", -1, sc::Good},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service::ValidateIndexRange(*app, c.range, ua::NodeId(c.dataType), c.valueRank), c.status) << c.name;

    // And through CreateMonitoredItems.
    const std::string scalar = Variable(ua::Variant::Scalar(1.0));
    auto r = ItemRequest(scalar);
    r.ItemToMonitor.IndexRange = "1";
    EXPECT_EQ(Create({r})[0].StatusCode, sc::BadIndexRangeNoData);
}

TEST_F(MonitoredItems, ServicesRefuseWholeRequestsAndResetTheLifetimeCounter) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    const uint32_t id = Create({ItemRequest(node)})[0].MonitoredItemId;
    const uint32_t subId = sub->SubscriptionId();
    auto create = [&](uint32_t s, uint32_t tsr, size_t n) {
        auto req = std::make_shared<tns::CreateMonitoredItemsRequest>();
        req->SubscriptionId = s;
        req->TimestampsToReturn = tsr;
        req->ItemsToCreate = std::vector<tns::MonitoredItemCreateRequest>(n, ItemRequest(node));
        return CallCreate(req);
    };
    auto modify = [&](uint32_t s, uint32_t tsr, std::vector<uint32_t> ids) {
        auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
        req->SubscriptionId = s;
        req->TimestampsToReturn = tsr;
        req->ItemsToModify.emplace();
        for (uint32_t i : ids) {
            tns::MonitoredItemModifyRequest m;
            m.MonitoredItemId = i;
            m.RequestedParameters = ItemRequest(node, 2000, 5).RequestedParameters;
            req->ItemsToModify->push_back(m);
        }
        return CallHandler(service::ModifyMonitoredItems, req);
    };
    auto setMode = [&](uint32_t s, std::vector<uint32_t> ids) {
        auto req = std::make_shared<tns::SetMonitoringModeRequest>();
        req->SubscriptionId = s;
        req->MonitoringMode = MonitoringMode::Sampling;
        req->MonitoredItemIds = std::move(ids);
        return CallHandler(service::SetMonitoringMode, req);
    };
    auto remove = [&](uint32_t s, std::vector<uint32_t> ids) {
        auto req = std::make_shared<tns::DeleteMonitoredItemsRequest>();
        req->SubscriptionId = s;
        req->MonitoredItemIds = std::move(ids);
        return CallHandler(service::DeleteMonitoredItems, req);
    };
    const std::vector<uint32_t> many(1001, id);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ui::Message>()> call;
        sc::StatusCode fault;
    } cases[] = {
        {"create, unknown subscription", [&] { return create(999, 0, 1); }, sc::BadNoSubscription},
        {"create, time-stamps 4", [&] { return create(subId, 4, 1); }, sc::BadTimestampsToReturnInvalid},
        {"create, no items", [&] { return create(subId, 0, 0); }, sc::BadNothingToDo},
        {"create, 1001 items", [&] { return create(subId, 0, 1001); }, sc::BadTooManyOperations},
        {"modify, unknown subscription", [&] { return modify(999, 0, {id}); }, sc::BadSubscriptionIdInvalid},
        {"modify, time-stamps 4", [&] { return modify(subId, 4, {id}); }, sc::BadTimestampsToReturnInvalid},
        {"modify, no items", [&] { return modify(subId, 0, {}); }, sc::BadNothingToDo},
        {"mode, unknown subscription", [&] { return setMode(999, {id}); }, sc::BadSubscriptionIdInvalid},
        {"mode, no items", [&] { return setMode(subId, {}); }, sc::BadNothingToDo},
        {"mode, 1001 items", [&] { return setMode(subId, many); }, sc::BadTooManyOperations},
        {"delete, unknown subscription", [&] { return remove(999, {id}); }, sc::BadNoSubscription},
        {"delete, no items", [&] { return remove(subId, {}); }, sc::BadNothingToDo},
        {"delete, 1001 items", [&] { return remove(subId, many); }, sc::BadTooManyOperations},
    };
    for (const auto& c : cases) {
        sub->SetLifetimeCounter(5);
        EXPECT_EQ(FaultOf(c.call()), c.fault) << c.name;
        if (c.fault != sc::BadNoSubscription && c.fault != sc::BadSubscriptionIdInvalid) {
            EXPECT_EQ(sub->LifetimeCounter(), 0u) << c.name;
        }
    }

    // Per-item results: an unknown id fails alone, the other item is changed.
    auto res = Answer<tns::ModifyMonitoredItemsResponse>(modify(subId, 0, {id + 1000, id}), "i=766");
    ASSERT_EQ(res.Results->size(), 2u);
    EXPECT_EQ((*res.Results)[0].StatusCode, sc::BadMonitoredItemIdInvalid);
    EXPECT_EQ((*res.Results)[1].StatusCode, sc::Good);
    EXPECT_EQ((*res.Results)[1].RevisedSamplingInterval, 2000);
    EXPECT_EQ((*res.Results)[1].RevisedQueueSize, 5u);

    auto modes = Answer<tns::SetMonitoringModeResponse>(setMode(subId, {id, id + 1000}), "i=772");
    EXPECT_EQ(*modes.Results, (std::vector<sc::StatusCode>{sc::Good, sc::BadMonitoredItemIdInvalid}));
    EXPECT_EQ(sub->FindMonitoredItem(id)->MonitoringMode(), MonitoringMode::Sampling);

    auto item = std::dynamic_pointer_cast<MonitoredItem>(sub->FindMonitoredItem(id));
    auto gone = Answer<tns::DeleteMonitoredItemsResponse>(remove(subId, {id, id + 1000}), "i=784");
    EXPECT_EQ(*gone.Results, (std::vector<sc::StatusCode>{sc::Good, sc::BadMonitoredItemIdInvalid}));
    EXPECT_EQ(sub->FindMonitoredItem(id), nullptr);
    ASSERT_NE(item, nullptr);
    item->Poll(clock->Now(), {});  // a poll already under way finds nothing to do
    EXPECT_EQ(item->Prequeued(), 0u);
    EXPECT_TRUE(item->ItemToMonitor().NodeId.Text.empty());
}

TEST_F(MonitoredItems, DisablingEmptiesTheQueueAndForgetsTheLastValue) {
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto item = Item(ItemRequest(node));
    clock->Advance(500ms);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));
    item->SetMonitoringMode(MonitoringMode::Disabled);
    item->StartMonitoring({});  // does nothing while disabled
    clock->Advance(5000ms);
    EXPECT_FALSE(item->IsNotificationsAvailable(clock->Now(), false));
    EXPECT_EQ(item->Notifications(100).Values.size(), 0u);

    item->SetMonitoringMode(MonitoringMode::Reporting);
    item->StartMonitoring({});
    clock->Advance(500ms);
    ASSERT_TRUE(item->IsNotificationsAvailable(clock->Now(), false));  // the same value counts again
    auto batch = item->Notifications(100);
    ASSERT_EQ(batch.Values.size(), 1u);
    EXPECT_EQ(ItemDoubleOf(batch.Values[0]), 1.0);

    // Sampling mode samples and queues, but reports only when triggered, which nothing does.
    item->SetMonitoringMode(MonitoringMode::Sampling);
    item->StartMonitoring({});
    Step(*item, node, 2.0);
    EXPECT_FALSE(item->IsNotificationsAvailable(clock->Now(), false));
}

namespace {
// Keeps what a publish cycle's take writes, as handle and number.
struct RecordingSink final : ui::MonitoredItem::NotificationSink {
    std::vector<std::pair<uint32_t, double>> Got;
    void Add(uint32_t handle, const ua::DataValue& v) override {
        Got.emplace_back(handle, ItemDoubleOf(v).value_or(-1));
    }
};
}  // namespace

// A cycle's take answers by the item's mode and trigger as they stand when it runs, not as
// they stood at the visit; the item's own one-lock take agrees with the general one (a
// mode read, then a batch) on a twin item in every case.
TEST_F(MonitoredItems, ACyclesTakeFollowsTheModeTriggerAndLimitAtTheTimeOfTheTake) {
    enum class Then { Nothing, Sampling, SamplingTriggered, Disabled, Deleted };
    struct Case {
        const char* name;
        Then then;  // what happens between the visit and the take
        uint32_t max;
        std::vector<double> want;
        bool more;
        bool triggeredAfter;
    };
    const Case cases[] = {
        {"reporting, all", Then::Nothing, 100, {1, 2, 3}, false, false},
        {"reporting, limited", Then::Nothing, 2, {1, 2}, true, false},
        {"reporting, no room", Then::Nothing, 0, {}, true, false},
        {"sampling since the visit", Then::Sampling, 100, {}, false, false},
        {"triggered sampling, limited", Then::SamplingTriggered, 1, {1}, true, true},
        {"triggered sampling, all", Then::SamplingTriggered, 100, {1, 2, 3}, false, false},
        {"disabled since the visit", Then::Disabled, 100, {}, false, false},
        {"deleted since the visit", Then::Deleted, 100, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string node = Variable(ua::Variant::Scalar(1.0));
        std::shared_ptr<MonitoredItem> twins[2] = {Item(ItemRequest(node, 500, 10)), Item(ItemRequest(node, 500, 10))};
        clock->Advance(500ms);
        for (auto& item : twins) ASSERT_TRUE(item->VisitCycle(clock->Now(), clock->Steady()).Available);
        for (double v : {2.0, 3.0}) {
            Store(node, Dv(v));
            for (auto& item : twins) item->Poll(clock->Now(), {});
            clock->Advance(500ms);
            for (auto& item : twins) ASSERT_TRUE(item->VisitCycle(clock->Now(), clock->Steady()).Available);
        }
        for (auto& item : twins) {
            switch (c.then) {
            case Then::Nothing: break;
            case Then::Sampling: item->SetMonitoringMode(MonitoringMode::Sampling); break;
            case Then::SamplingTriggered:
                item->SetMonitoringMode(MonitoringMode::Sampling);
                item->SetTriggered(true);
                break;
            case Then::Disabled: item->SetMonitoringMode(MonitoringMode::Disabled); break;
            case Then::Deleted: item->Delete(); break;
            }
        }
        RecordingSink own, general;
        const ui::MonitoredItem::Reported r = twins[0]->Report(c.max, own);
        const ui::MonitoredItem::Reported g = twins[1]->ui::MonitoredItem::Report(c.max, general);
        std::vector<std::pair<uint32_t, double>> want;
        for (double v : c.want) want.emplace_back(77u, v);
        EXPECT_EQ(own.Got, want);
        EXPECT_EQ(general.Got, want);
        EXPECT_EQ(r.Taken, c.want.size());
        EXPECT_EQ(g.Taken, c.want.size());
        EXPECT_EQ(r.More, c.more);
        EXPECT_EQ(g.More, c.more);
        EXPECT_EQ(twins[0]->IsTriggered(), c.triggeredAfter);
        EXPECT_EQ(twins[1]->IsTriggered(), c.triggeredAfter);
    }
}

TEST_F(MonitoredItems, SamplesGoThroughTheReadHookAndThePollGroup) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    std::atomic<int> hookCalls{0};
    events->SetReadEvent(ua::NodeId(node), 13, [&](const ui::RequestContext& ctx, ui::Application&, const tns::ReadValueId&) {
        EXPECT_FALSE(ctx.Stop.stop_possible());  // the background context
        Store(node, Dv(double(++hookCalls)));
        return velmora::Error::Text("ignored");
    });
    auto scheduler = ui::NewScheduler({});
    app->SetScheduler(scheduler);
    auto item = Item(ItemRequest(node));
    EXPECT_EQ(hookCalls.load(), 1);  // the first sample
    auto group = scheduler->PollGroup(500ms);
    EXPECT_EQ(group->Len(), 1u);
    group->Poll(clock->Now());
    EXPECT_EQ(hookCalls.load(), 2);
    EXPECT_EQ(item->Prequeued(), 2u);

    auto r = ItemRequest(node, 2000);
    ASSERT_TRUE(ui::MonitoredItemModify(*item, r.RequestedParameters, 1, {}).Ok());
    EXPECT_EQ(group->Len(), 0u);
    EXPECT_EQ(scheduler->PollGroup(2000ms)->Len(), 1u);
    item->Delete();
    EXPECT_EQ(scheduler->PollGroup(2000ms)->Len(), 0u);
    ASSERT_TRUE(scheduler->Close().Ok());
}

// One poll of a group reads a node once for the items that read it alike, and each item
// still gets what a read of its own would give: items that differ in node, time-stamps
// or index range, polled in whatever order the group holds them, against twins polled on
// their own; and the items of a hooked node share one run of the hook per poll.
TEST_F(MonitoredItems, AGroupPollReadsANodeOnceForItemsThatReadItAlike) {
    // Sampling every minute: the group's own ticker (on the system clock) stays out of it.
    auto scheduler = ui::NewScheduler({});
    app->SetScheduler(scheduler);
    auto stamped = [&](double v) {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::ServerTimestamp | mask::SourceTimestamp;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
        d.ServerTimestamp = opc::DateTime::FromUnix(0, ns);
        d.SourceTimestamp = opc::DateTime::FromUnix(0, ns - 1000000);
        return d;
    };
    const std::string x = Variable(ua::Variant::Scalar(0.0)), y = Variable(ua::Variant::Scalar(0.0));
    const std::string a = Variable(ua::Variant::Array(std::vector<double>{0, 0}), "i=11", 1);
    auto stampedPair = [&](double v) {
        ua::DataValue d = stamped(v);
        d.Value = ua::Variant::Array(std::vector<double>{v, -v});
        return d;
    };
    struct Case {
        const char* name;
        const std::string* node;
        uint32_t timestamps;
        const char* range;
    } cases[] = {{"x, both stamps", &x, 2, nullptr},   {"x again", &x, 2, nullptr},
                 {"x, source stamp", &x, 0, nullptr},  {"x, neither", &x, 3, nullptr},
                 {"a, whole", &a, 2, nullptr},        {"a, an index range", &a, 2, "1"},
                 {"y", &y, 2, nullptr},               {"x, both stamps, third", &x, 2, nullptr}};
    std::vector<std::shared_ptr<MonitoredItem>> grouped, alone;
    for (const auto& c : cases) {
        auto r = ItemRequest(*c.node, 60000, 10);
        if (c.range) r.ItemToMonitor.IndexRange = c.range;
        for (auto* into : {&grouped, &alone}) {
            auto item = monitored_item_data_change::NewMonitoredItem(++nextId, app, sub, c.timestamps, r);
            ASSERT_TRUE(item->Modify(r.RequestedParameters).Ok());
            into->push_back(item);
        }
    }
    for (auto& item : grouped) ASSERT_TRUE(item->StartMonitoring({}).has_value());
    auto group = scheduler->PollGroup(60000ms);
    ASSERT_EQ(group->Len(), grouped.size());
    std::vector<std::vector<ua::DataValue>> got(grouped.size()), want(grouped.size());
    for (int i = 1; i <= 3; ++i) {
        clock->Advance(60000ms);
        Store(x, stamped(i));
        Store(y, stamped(-i));
        Store(a, stampedPair(i));
        group->Poll(clock->Now());
        for (auto& item : alone) item->Poll(clock->Now(), {});
        clock->Advance(60000ms);
        for (size_t k = 0; k < grouped.size(); ++k) {
            (void)grouped[k]->IsNotificationsAvailable(clock->Now(), false);
            (void)alone[k]->IsNotificationsAvailable(clock->Now(), false);
            for (auto& v : grouped[k]->Notifications(100).Values) got[k].push_back(v);
            for (auto& v : alone[k]->Notifications(100).Values) want[k].push_back(v);
        }
    }
    for (size_t k = 0; k < grouped.size(); ++k) {
        // The grouped ones also took a first sample when they started.
        ASSERT_FALSE(got[k].empty()) << cases[k].name;
        got[k].erase(got[k].begin());
        EXPECT_EQ(got[k], want[k]) << cases[k].name;
        EXPECT_GE(want[k].size(), 2u) << cases[k].name;
    }
    // The ranged item reports its part of the array, not the whole one a twin reads.
    const size_t ranged = 5;
    ASSERT_STREQ(cases[ranged].range, "1");
    for (const ua::DataValue& v : want[ranged]) {
        const auto* values = v.Value ? v.Value->ValuesOf<double>() : nullptr;
        ASSERT_NE(values, nullptr);
        ASSERT_EQ(values->size(), 1u);
        EXPECT_LT(values->front(), 0);  // the second element of {i, -i}
    }
    for (auto& item : grouped) item->Delete();

    const std::string hooked = Variable(ua::Variant::Scalar(0.0));
    std::atomic<int> hookCalls{0};
    events->SetReadEvent(ua::NodeId(hooked), 13, [&](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
        Store(hooked, stamped(double(++hookCalls)));
        return velmora::Error{};
    });
    std::vector<std::shared_ptr<MonitoredItem>> items;
    for (int i = 0; i < 4; ++i) items.push_back(Item(ItemRequest(hooked, 60000, 10)));
    // The first poll finds the node changed by the items' own first samples: only an item
    // that saw the newest one runs the hook. From then on they agree.
    for (int i = 1; i <= 3; ++i) {
        clock->Advance(60000ms);
        const int before = hookCalls.load();
        group->Poll(clock->Now());
        if (i == 1) EXPECT_LE(hookCalls.load() - before, 1);
        else EXPECT_EQ(hookCalls.load() - before, 1) << "poll " << i;
    }
    clock->Advance(60000ms);
    std::vector<std::vector<ua::DataValue>> last;
    for (auto& item : items) {
        (void)item->IsNotificationsAvailable(clock->Now(), false);
        std::vector<ua::DataValue> values = item->Notifications(100).Values;
        ASSERT_GE(values.size(), 2u);
        last.emplace_back(values.end() - 2, values.end());
        EXPECT_EQ(last.back(), last.front());
        item->Delete();
    }
    ASSERT_TRUE(scheduler->Close().Ok());
}

// The items of one request start on one read of each node they share: an item must
// still start on its own node's value when the request mixes nodes and index ranges (a
// ranged item's sample holds its part of the value), and later changes reach only the
// items of the changed node.
// The fixture's clock, counting how often its wall time is read.
class CountingClock final : public ui::Clock {
public:
    explicit CountingClock(std::shared_ptr<testing::FakeClock> c) : c_(std::move(c)) {}
    TimePoint Now() const override {
        looks_.fetch_add(1);
        return c_->Now();
    }
    SteadyPoint Steady() const override { return c_->Steady(); }
    bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override { return c_->Sleep(d, stop); }
    uint64_t Looks() const { return looks_.load(); }

private:
    std::shared_ptr<testing::FakeClock> c_;
    mutable std::atomic<uint64_t> looks_{0};
};

// Notifications carry the time-stamps their item was last asked for: for Server and Both
// the time the sample was read, one look at the clock for a whole request's first samples
// and one for a whole poll pass, unless the node holds its own server time-stamp; the
// stored source time-stamp for Source and Both. ModifyMonitoredItems asks anew.
TEST_F(MonitoredItems, NotificationsCarryTheAskedTimeStampsAndModifyChangesThem) {
    auto counting = std::make_shared<CountingClock>(clock);
    auto made = subscriptions::NewManager("1ms", "60s", "10000ms", "3600000ms", counting);
    ASSERT_TRUE(made.Err.Ok());
    app->SetSubscriptions(made.Manager);
    std::swap(manager, made.Manager);  // closed by the fixture, the fixture's own below
    sub = NewSub(1000);
    auto scheduler = ui::NewScheduler({});  // groups of a minute: their own tickers stay out of it
    app->SetScheduler(scheduler);

    const opc::DateTime source = opc::DateTime::FromUnix(1'700'000'000, 100);
    const opc::DateTime own = opc::DateTime::FromUnix(1'700'000'100, 200);
    auto value = [&](double v, bool ownServer) {
        ua::DataValue d = Dv(v);
        d.EncodingMask = d.EncodingMask.Bits | mask::SourceTimestamp | (ownServer ? mask::ServerTimestamp : 0);
        d.SourceTimestamp = source;
        d.ServerTimestamp = ownServer ? own : opc::ZeroDate;
        return d;
    };
    const std::string x = Variable(ua::Variant::Scalar(0.0)), y = Variable(ua::Variant::Scalar(0.0));
    Store(x, value(1, false));
    Store(y, value(1, true));
    auto wall = [&] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
        return opc::DateTime::FromUnix(0, ns);
    };
    auto create = [&](uint32_t timestamps, const std::vector<std::string>& nodes) {
        auto req = std::make_shared<tns::CreateMonitoredItemsRequest>();
        req->SubscriptionId = sub->SubscriptionId();
        req->TimestampsToReturn = timestamps;
        req->ItemsToCreate.emplace();
        // y's items sample in a group of their own, so that a pass over x's is x's alone.
        for (const auto& n : nodes) req->ItemsToCreate->push_back(ItemRequest(n, n == y ? 30000 : 60000));
        std::vector<std::shared_ptr<MonitoredItem>> items;
        const auto res = Answer<tns::CreateMonitoredItemsResponse>(CallCreate(req), "i=754");
        for (const auto& r : res.Results.value_or(std::vector<tns::MonitoredItemCreateResult>{})) {
            EXPECT_EQ(r.StatusCode, sc::Good);
            items.push_back(std::dynamic_pointer_cast<MonitoredItem>(sub->FindMonitoredItem(r.MonitoredItemId)));
        }
        return items;
    };
    const uint64_t looksBefore = counting->Looks();
    const opc::DateTime created = wall();
    auto both = create(2, {x, x, x});
    EXPECT_LE(counting->Looks() - looksBefore, 1u) << "one look for the request's first samples";
    auto ownStamped = create(2, {y});
    auto onlySource = create(0, {x});
    auto onlyServer = create(1, {x});
    struct Case {
        const char* name;
        std::shared_ptr<MonitoredItem> item;
        bool server, sourced;
        bool ownServer;
    } cases[] = {
        {"both on x", both[0], true, true, false},
        {"both on x again", both[1], true, true, false},
        {"both on x, third", both[2], true, true, false},
        {"both on y, its own server time", ownStamped[0], true, true, true},
        {"source on x", onlySource[0], false, true, false},
        {"server on x", onlyServer[0], true, true, false},
    };
    // One publish cycle a millisecond on: what it queued.
    auto cycle = [&] {
        clock->Advance(1ms);
        std::vector<std::vector<ua::DataValue>> got;
        for (const auto& c : cases) {
            (void)c.item->IsNotificationsAvailable(clock->Now(), false);
            got.push_back(c.item->Notifications(100).Values);
        }
        return got;
    };
    auto check = [&](const std::vector<std::vector<ua::DataValue>>& got, const opc::DateTime& readAt,
                     const char* what) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            ASSERT_EQ(got[i].size(), 1u) << c.name << ", " << what;
            const ua::DataValue& v = got[i][0];
            EXPECT_EQ(v.EncodingMask.Has(mask::SourceTimestamp), c.sourced) << c.name << ", " << what;
            EXPECT_EQ(v.SourceTimestamp, source) << c.name << ", " << what;
            EXPECT_EQ(v.EncodingMask.Has(mask::ServerTimestamp), c.server || c.ownServer) << c.name << ", " << what;
            if (c.server) {
                EXPECT_EQ(v.ServerTimestamp, c.ownServer ? own : readAt) << c.name << ", " << what;
            }
        }
    };
    check(cycle(), created, "first samples");

    // A pass of the poll group samples both nodes with one look at the clock.
    clock->Advance(60000ms);
    Store(x, value(2, false));
    Store(y, value(2, true));
    const opc::DateTime polled = wall();
    const uint64_t looksAtPass = counting->Looks();
    scheduler->PollGroup(60000ms)->Poll(clock->Now());
    EXPECT_LE(counting->Looks() - looksAtPass, 1u) << "one look for the whole pass";
    scheduler->PollGroup(30000ms)->Poll(clock->Now());
    clock->Advance(60000ms);
    check(cycle(), polled, "a poll pass");

    // Modify: Source for the first, Server for the one made with Source; the next sample
    // carries what was asked.
    auto modify = [&](const std::shared_ptr<MonitoredItem>& item, uint32_t timestamps) {
        auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
        req->SubscriptionId = sub->SubscriptionId();
        req->TimestampsToReturn = timestamps;
        tns::MonitoredItemModifyRequest m;
        m.MonitoredItemId = item->MonitoredItemId();
        m.RequestedParameters = ItemRequest(x, 60000).RequestedParameters;
        req->ItemsToModify = std::vector{m};
        auto res = Answer<tns::ModifyMonitoredItemsResponse>(
            CallHandler(service::ModifyMonitoredItems, req), "i=766");
        EXPECT_EQ((*res.Results)[0].StatusCode, sc::Good);
    };
    modify(both[0], 0);
    modify(onlySource[0], 1);
    cases[0].server = false;
    cases[4].server = true;
    Store(x, value(3, false));
    Store(y, value(3, true));
    const opc::DateTime repolled = wall();
    scheduler->PollGroup(60000ms)->Poll(clock->Now());
    scheduler->PollGroup(30000ms)->Poll(clock->Now());
    clock->Advance(60000ms);
    check(cycle(), repolled, "after Modify");

    for (const auto& c : cases) c.item->Delete();
    ASSERT_TRUE(scheduler->Close().Ok());
    app->SetSubscriptions(made.Manager);
    std::swap(manager, made.Manager);
    ASSERT_TRUE(made.Manager->Close().Ok());
}

TEST_F(MonitoredItems, ItemsMadeByOneRequestStartOnTheirOwnNodesValues) {
    const std::string x = Variable(ua::Variant::Scalar(1.0)), y = Variable(ua::Variant::Scalar(2.0));
    const std::string a = Variable(ua::Variant::Array(std::vector<double>{5, 6, 7}), "i=11", 1);
    struct Case {
        const char* name;
        const std::string& node;
        const char* range;
        std::vector<double> first;  // the values of the first notification
    } cases[] = {
        {"x", x, nullptr, {1}},         {"x again", x, nullptr, {1}}, {"y", y, nullptr, {2}},
        {"a", a, nullptr, {5, 6, 7}},   {"a[1]", a, "1", {6}},        {"a whole again", a, nullptr, {5, 6, 7}},
        {"x after the rest", x, nullptr, {1}}, {"a[1:2] again", a, "1:2", {6, 7}},
    };
    std::vector<tns::MonitoredItemCreateRequest> requests;
    for (const auto& c : cases) {
        auto r = ItemRequest(c.node, 500, 10);
        if (c.range) r.ItemToMonitor.IndexRange = c.range;
        requests.push_back(r);
    }
    auto results = Create(requests);
    ASSERT_EQ(results.size(), std::size(cases));
    std::vector<std::shared_ptr<MonitoredItem>> items;
    for (const auto& result : results) {
        ASSERT_EQ(result.StatusCode, sc::Good);
        items.push_back(std::dynamic_pointer_cast<MonitoredItem>(sub->FindMonitoredItem(result.MonitoredItemId)));
        ASSERT_NE(items.back(), nullptr);
    }
    auto values = [](const ua::DataValue& d) {
        std::vector<double> out;
        if (const auto* list = d.Value ? d.Value->ValuesOf<double>() : nullptr) out.assign(list->begin(), list->end());
        return out;
    };
    clock->Advance(500ms);
    for (size_t k = 0; k < items.size(); ++k) {
        ASSERT_TRUE(items[k]->IsNotificationsAvailable(clock->Now(), false)) << cases[k].name;
        auto batch = items[k]->Notifications(100);
        ASSERT_EQ(batch.Values.size(), 1u) << cases[k].name;
        EXPECT_EQ(values(batch.Values[0]), cases[k].first) << cases[k].name;
    }
    Store(x, Dv(3));
    for (auto& item : items) item->Poll(clock->Now(), {});
    clock->Advance(500ms);
    for (size_t k = 0; k < items.size(); ++k) {
        const bool isX = &cases[k].node == &x;
        EXPECT_EQ(items[k]->IsNotificationsAvailable(clock->Now(), false), isX) << cases[k].name;
        if (isX) {
            EXPECT_EQ(ItemDoubleOf(items[k]->Notifications(100).Values.at(0)), 3.0) << cases[k].name;
        }
    }
}

// A series variable: its read hook stores the source's newest row, stamped with the time
// of the read. A client writes the node, and the source gains a newer row before the next
// sample: the write is still reported, in order, and so is every later row. A client's
// server time-stamp from the future holds nothing back.
TEST_F(MonitoredItems, AWriteBetweenSamplesOfAHookedNodeIsReported) {
    const std::string node = Variable(ua::Variant::Scalar(0.0));
    double newestRow = 1;
    events->SetReadEvent(ua::NodeId(node), 13, [&](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
        ua::DataValue d = Dv(newestRow);
        d.EncodingMask = d.EncodingMask.Bits | mask::ServerTimestamp;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch());
        d.ServerTimestamp = opc::DateTime::FromUnix(0, ns.count());
        Store(node, std::move(d));
        return velmora::Error{};
    });
    struct Case {
        const char* Name;
        std::optional<std::chrono::hours> ClientServerTime;  // relative to now; none: not sent
    };
    for (const Case& c : {Case{"no time-stamps", std::nullopt}, Case{"a server time-stamp a day ahead", 24h}}) {
        SCOPED_TRACE(c.Name);
        newestRow = 1;
        auto item = Item(ItemRequest(node));  // samples row 1
        // Samples 100 ms into each step of 500 ms, a publish cycle at its end.
        auto sample = [&] {
            clock->Advance(100ms);
            item->Poll(clock->Now(), {});
        };
        auto publish = [&] {
            clock->Advance(400ms);
            (void)item->IsNotificationsAvailable(clock->Now(), false);
        };
        publish();
        tns::WriteValue w;
        w.NodeId = ua::NodeId(node);
        w.AttributeId = 13;
        w.Value = Dv(4000.5);
        if (c.ClientServerTime) {
            w.Value.EncodingMask = w.Value.EncodingMask.Bits | mask::ServerTimestamp;
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                (clock->Now() + *c.ClientServerTime).time_since_epoch());
            w.Value.ServerTimestamp = opc::DateTime::FromUnix(at.count());
        }
        ASSERT_EQ(ui::WriteValue({}, app, w), sc::Good);
        // The source has moved on to row 2 before the next sample, then to row 3.
        for (double next : {2.0, 2.0, 3.0}) {
            newestRow = next;
            sample();
            publish();
        }
        publish();
        std::vector<double> got;
        for (const auto& v : item->Notifications(100).Values) got.push_back(ItemDoubleOf(v).value_or(-1));
        EXPECT_EQ(got, (std::vector<double>{1, 4000.5, 2, 3}));
        EXPECT_EQ(item->Prequeued(), 0u);
        item->Delete();
    }
}

// A namespace that counts the reads that look a node up by its text, then passes every
// call on; reads through a slot pass on uncounted.
class LookupCountingNamespace final : public ui::Namespace {
public:
    std::shared_ptr<node_provider_static::Namespace> Inner = node_provider_static::New(16);
    mutable std::atomic<int> Lookups{0};

    ui::SharedDataValue Attribute(const ua::NodeId& id, ui::AttributeId a) const override {
        ++Lookups;
        return Inner->Attribute(id, a);
    }
    ui::NodeAttribute ReadNodeAttribute(const ua::NodeId& id, ui::AttributeId a) const override {
        ++Lookups;
        return Inner->ReadNodeAttribute(id, a);
    }
    int32_t ReadNodeAttributes(const ua::NodeId& id, std::span<const ui::AttributeId> attrs,
                               std::span<ui::SharedDataValue> out) const override {
        ++Lookups;
        return Inner->ReadNodeAttributes(id, attrs, out);
    }
    ui::NodeAttribute ReadSlotAttribute(ui::NodeSlot& slot, const ua::NodeId& id, ui::AttributeId a) const override {
        return Inner->ReadSlotAttribute(slot, id, a);
    }
    void SetAttribute(const ua::NodeId& id, ui::AttributeId a, ui::SharedDataValue dv) override {
        Inner->SetAttribute(id, a, std::move(dv));
    }
    void SetAttributeValue(const ua::NodeId& id, ui::AttributeId a, std::shared_ptr<const ua::Variant> v) override {
        Inner->SetAttributeValue(id, a, std::move(v));
    }
    ui::ReferenceList References(const ua::NodeId& id) const override { return Inner->References(id); }
    void AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) override {
        Inner->AppendReferences(id, refs);
    }
    void Delete(const ua::NodeId& id) override { Inner->Delete(id); }
};

// A hook registry that counts the lookups of read hooks, then passes every call on.
class LookupCountingEvents final : public ui::EventManager {
public:
    std::shared_ptr<event_manager::EventManager> Inner = event_manager::New();
    mutable std::atomic<int> Lookups{0};

    ui::AcceptEvent GetAcceptEvent() const override { return Inner->GetAcceptEvent(); }
    ui::SecureChannelCloseEvent GetCloseChannelEvent() const override { return Inner->GetCloseChannelEvent(); }
    ui::ReadEvent GetReadEvent(const tns::ReadValueId& id) const override {
        ++Lookups;
        return Inner->GetReadEvent(id);
    }
    void RunReadEvent(const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) const override {
        ++Lookups;
        Inner->RunReadEvent(ctx, app, id);
    }
    uint64_t ReadHooksEpoch() const override { return Inner->ReadHooksEpoch(); }
    ui::ReadHookSlot FindReadHook(const tns::ReadValueId& id) const override {
        ++Lookups;
        return Inner->FindReadHook(id);
    }
    ui::WriteEvent GetWriteEvent(const tns::WriteValue& value) const override { return Inner->GetWriteEvent(value); }
    void SetAcceptEvent(ui::AcceptEvent hook) override { Inner->SetAcceptEvent(std::move(hook)); }
    void SetCloseChannelEvent(ui::SecureChannelCloseEvent hook) override { Inner->SetCloseChannelEvent(std::move(hook)); }
    void SetReadEvent(const ua::NodeId& id, uint32_t attributeId, ui::ReadEvent hook) override {
        Inner->SetReadEvent(id, attributeId, std::move(hook));
    }
    void SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, ui::WriteEvent hook) override {
        Inner->SetWriteEvent(id, attributeId, std::move(hook));
    }
};

// An item finds its node and the node's read hook as it starts, not at every sample, and
// finds them again when the address space is rebuilt under the live subscription: its
// node removed and made anew with a hook of its own, the whole address space replaced by
// one with the node and a new hook; an item whose node is gone reports what a read
// reports, and the node's values again once it is back.
TEST_F(MonitoredItems, AnItemFollowsItsNodeThroughARebuiltAddressSpace) {
    auto counted = std::make_shared<LookupCountingNamespace>();
    auto countedEvents = std::make_shared<LookupCountingEvents>();
    as = address_space::New(counted);
    app->SetAddressSpace(as);
    app->SetEventManager(countedEvents);
    const std::string hooked = FreshId("Rebuilt"), plain = FreshId("Vanishing");
    auto makeNode = [&](const std::string& id, double v) {
        tns::VariableNode n;
        n.NodeId = ua::NodeId(id);
        n.NodeClass = NodeClass::Variable;
        n.BrowseName = ua::QualifiedName{1, id};
        n.Value = ua::Variant::Scalar(v);
        n.DataType = ua::NodeId("i=11");
        n.ValueRank = -1;
        n.AccessLevel = 3;
        ui::SetVariableNode(Ns(), n);
    };
    // Each build's hook stores its own run of rows, stamped with the time of the read as a
    // series hook does: 101, 102, ... then 201, ... then 301, ...
    auto hookOfBuild = [&](int build) {
        auto rows = std::make_shared<int>(0);
        countedEvents->SetReadEvent(ua::NodeId(hooked), 13,
                                    [this, build, rows, hooked](const ui::RequestContext&, ui::Application&,
                                                               const tns::ReadValueId&) {
                                        Store(hooked, Stamped(100.0 * build + ++*rows, 0ms));
                                        return velmora::Error{};
                                    });
    };
    makeNode(hooked, 100);
    makeNode(plain, 1);
    hookOfBuild(1);
    auto item = Item(ItemRequest(hooked, 500, 100));
    auto other = Item(ItemRequest(plain, 500, 100));
    auto samples = [&](int n) {
        // Samples 100 ms into each step of 500 ms, a publish cycle at its end.
        for (int i = 0; i < n; ++i) {
            clock->Advance(100ms);
            item->Poll(clock->Now(), {});
            other->Poll(clock->Now(), {});
            clock->Advance(400ms);
            (void)item->IsNotificationsAvailable(clock->Now(), false);
            (void)other->IsNotificationsAvailable(clock->Now(), false);
        }
    };
    auto reported = [](MonitoredItem& i) {
        std::vector<double> got;
        for (const auto& v : i.Notifications(100).Values)
            got.push_back(v.Status == sc::Good ? ItemDoubleOf(v).value_or(-1) : -double(v.Status.Code >> 16));
        return got;
    };
    const int nodeLookups = counted->Lookups.load(), hookLookups = countedEvents->Lookups.load();
    samples(4);
    EXPECT_EQ(counted->Lookups.load(), nodeLookups) << "samples read the node found when the item started";
    EXPECT_EQ(countedEvents->Lookups.load(), hookLookups) << "and run the hook found then";
    EXPECT_EQ(hookLookups, 2) << "one lookup of the hook per item, as it starts";

    // The node rebuilt: removed, made anew with its first value, and a hook of its own.
    Ns().Delete(ua::NodeId(hooked));
    makeNode(hooked, 200);
    hookOfBuild(2);
    samples(3);

    // The whole address space replaced by one holding the node, and the node's hook
    // registered again, as a build does.
    counted = std::make_shared<LookupCountingNamespace>();
    as = address_space::New(counted);
    makeNode(hooked, 300);
    makeNode(plain, 3);
    app->SetAddressSpace(as);
    hookOfBuild(3);
    samples(3);
    const int rebuiltLookups = counted->Lookups.load();
    samples(2);
    EXPECT_EQ(counted->Lookups.load(), rebuiltLookups) << "found once in the new address space";

    // The plain node gone: its item reports what a read of it gives, then its values once
    // it is made again.
    Ns().Delete(ua::NodeId(plain));
    samples(2);
    tns::ReadValueId id;
    id.NodeId = ua::NodeId(plain);
    id.AttributeId = attribute_id::AttributeId::Value;
    const ua::DataValue read = ui::ReadNode(Ns(), 1, id, opc::ZeroDate);
    ASSERT_EQ(read.Status, sc::BadNodeIdUnknown);
    makeNode(plain, 4);
    samples(2);
    EXPECT_EQ(reported(*other), (std::vector<double>{1, 3, -double(sc::BadNodeIdUnknown.Code >> 16), 4}));
    // Stamped rows are reported a step after their sample. The first sample, as the item
    // started, and the first poll share a step; a new node's first value is seen as
    // stored in between, and the new hook runs from the next sample on.
    EXPECT_EQ(reported(*item), (std::vector<double>{102, 103, 104, 105, 200, 201, 202, 300, 301, 302, 303, 304, 305,
                                                    306, 307}));
    item->Delete();
    other->Delete();
}

TEST_F(MonitoredItems, ModifyWithSamplingMinusOneWhileTheSubscriptionPublishesEveryMillisecond) {
    // The real clock: the publishing thread runs its cycles on its own.
    auto made = subscriptions::NewManager("1ms", "60s", "10000ms", "3600000ms");
    ASSERT_TRUE(made.Err.Ok());
    auto realManager = made.Manager;
    app->SetSubscriptions(realManager);
    caps.MinSupportedSampleRate = 0;
    app->SetServerCapabilities(caps);
    tns::CreateSubscriptionRequest sreq;
    sreq.RequestedPublishingInterval = 1;
    sreq.RequestedLifetimeCount = 100000;
    sreq.RequestedMaxKeepAliveCount = 10000;
    sreq.PublishingEnabled = true;
    auto s = subscriptions::NewSubscription(realManager, session, sreq);
    ASSERT_TRUE(s.has_value());
    realManager->Add(*s);
    sub = *s;
    sub->StartPublishing();
    ASSERT_EQ(sub->PublishingInterval(), 1);
    const std::string node = Variable(ua::Variant::Scalar(1.0));
    auto r = ItemRequest(node, -1);
    const uint32_t id = Create({r})[0].MonitoredItemId;
    auto item = sub->FindMonitoredItem(id);
    ASSERT_NE(item, nullptr);

    // ModifyMonitoredItems as a connection's thread runs it, again and again.
    auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            Store(node, Dv(double(i)));
            auto req = std::make_shared<tns::ModifyMonitoredItemsRequest>();
            req->SubscriptionId = sub->SubscriptionId();
            tns::MonitoredItemModifyRequest m;
            m.MonitoredItemId = id;
            m.RequestedParameters = r.RequestedParameters;
            req->ItemsToModify = std::vector{m};
            auto reply = CallHandler(service::ModifyMonitoredItems, req);
            const auto* res = dynamic_cast<const tns::ModifyMonitoredItemsResponse*>(reply->Body());
            if (!res || !res->Results || res->Results->size() != 1 || (*res->Results)[0].StatusCode != sc::Good ||
                (*res->Results)[0].RevisedSamplingInterval != 1)
                return false;
        }
        return true;
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "Modify and the publish cycle deadlocked";
        std::abort();  // the stuck threads cannot be joined
    }
    EXPECT_TRUE(done.get());
    EXPECT_EQ(item->SamplingInterval(), 1);
    ASSERT_TRUE(realManager->Close().Ok());
    app->SetSubscriptions(manager);
}

}  // namespace
}  // namespace velmora::service_test
