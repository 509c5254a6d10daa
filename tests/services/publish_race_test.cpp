// Publish replies written while other threads change the subscription, and an endpoint
// closed while connections come and go: the locks these share, run under
// ThreadSanitizer by scripts/test (and under the normal test build like any test).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/node_records.h"
#include "messages/tns/publish.h"
#include "services/fake_channel.h"
#include "services/monitored_item_data_change/monitored_item.h"
#include "services/ui/scheduler.h"
#include "services/session/session.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "stack/endpoint/endpoint.h"
#include "stack/ui/secure_message.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// What both races run against: a manager, one session on a fake channel, and a
// subscription on them publishing every millisecond (added, not started). The session's
// id is ns=1;i=<sessionId> and its token the next number.
struct Raced {
    std::shared_ptr<subscriptions::Manager> Manager;
    testing::FakeChannel Channel = testing::NewFakeChannel(7);
    std::shared_ptr<session::Session> Session;
    std::shared_ptr<subscriptions::Subscription> Subscription;

    explicit Raced(uint32_t sessionId) {
        auto made = subscriptions::NewManager("1ms", "60s", "10000ms", "3600000ms");
        if (!made.Err.Ok()) return;
        Manager = made.Manager;
        session::Params p;
        p.SessionId = ua::NodeId("ns=1;i=" + std::to_string(sessionId));
        p.AuthenticationToken = ua::NodeId("ns=1;i=" + std::to_string(sessionId + 1));
        p.SecureChannel = Channel.Channel;
        Session = session::NewSession(std::move(p));
        tns::CreateSubscriptionRequest req;
        req.RequestedPublishingInterval = 1;
        req.RequestedMaxKeepAliveCount = 1;
        req.RequestedLifetimeCount = 100000;
        req.PublishingEnabled = true;
        auto s = subscriptions::NewSubscription(Manager, Session, req);
        if (!s) return;
        Subscription = *s;
        Manager->Add(Subscription);
    }
    bool Made() const { return Subscription != nullptr; }
};

TEST(PublishRace, RepliesModifySweepsAndCloseOverlap) {
    Raced r(77);
    ASSERT_TRUE(r.Made());
    auto& [manager, ch, session, s] = r;
    ASSERT_TRUE(s->StartPublishing().has_value());

    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    // Publish requests keep arriving; each is answered by the publishing thread or late.
    threads.emplace_back([&] {
        opc::Bytes buf(8192);
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, 7, std::make_shared<ui::SymmetricSecurityHeader>(1),
                                             0, 1, "i=826", std::make_shared<tns::PublishRequest>());
        for (uint32_t id = 1; !done; ++id) {
            auto op = std::make_shared<ui::PublishOperation>();
            op->SecureChannel = ch.Channel;
            op->RequestId = id;
            (void)session->AddPublishRequest(buf, op);
            (void)s->HandleLatePublishRequest(ch.Channel, *msg, {}, nullptr);
            std::this_thread::sleep_for(200us);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) (void)s->Modify(1 + i % 3, 100000, 1, 0, 0);
    });
    threads.emplace_back([&] {
        while (!done) manager->Sweep();
    });
    threads.emplace_back([&] {
        while (!done) (void)s->RetransmissionQueue();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(s->Close().Ok());
    done = true;
    threads.clear();
    EXPECT_TRUE(manager->Close().Ok());
    EXPECT_FALSE(ch.Messages().empty());
}

// Data-change items of one node sampled by their poll group's thread, visited and taken
// by a subscription publishing every millisecond, written, modified (their queues moving
// between the slot and a ring), switched between modes and finally deleted by others: the
// items' own lock against the group's, the subscription's and the cycle board's.
TEST(PublishRace, ItemsSampleWhileTheyArePublishedModifiedAndDeleted) {
    auto app = application::New();
    std::shared_ptr<ui::Namespace> ns = node_provider_static::New(64);
    tns::VariableNode v;
    v.NodeId = ua::NodeId("ns=1;s=Raced");
    v.NodeClass = node_class::NodeClass::Variable;
    v.BrowseName = ua::QualifiedName{1, "Raced"};
    v.Value = ua::Variant::Scalar(0.0);
    v.DataType = ua::NodeId("i=11");
    v.AccessLevel = 3;
    ui::SetVariableNode(*ns, v);
    app->SetAddressSpace(address_space::New(ns));
    app->SetEventManager(event_manager::New());
    auto scheduler = ui::NewScheduler({});
    app->SetScheduler(scheduler);
    Raced r(79);
    ASSERT_TRUE(r.Made());
    auto& [manager, ch, session, s] = r;
    app->SetSubscriptions(manager);

    tns::MonitoredItemCreateRequest create;
    create.ItemToMonitor.NodeId = v.NodeId;
    create.ItemToMonitor.AttributeId = static_cast<attribute_id::AttributeId>(13);
    create.MonitoringMode = monitoring_mode::MonitoringMode::Reporting;
    create.RequestedParameters.SamplingInterval = 1;
    create.RequestedParameters.QueueSize = 1;
    std::vector<std::shared_ptr<monitored_item_data_change::MonitoredItem>> items;
    {
        monitored_item_data_change::ItemMaker maker(app, s, 0);
        ui::ContextShares shares;
        const ui::RequestContext start = monitored_item_data_change::StartSamples(ui::RequestContext{}, shares);
        for (uint32_t id = 1; id <= 16; ++id) {
            auto item = maker.New(id, create);
            ASSERT_TRUE(item->Modify(create.RequestedParameters).Ok());
            ASSERT_TRUE(s->AddMonitoredItem(item));
            ASSERT_TRUE(item->StartMonitoring(start).has_value());
            items.push_back(std::move(item));
        }
    }
    ASSERT_TRUE(s->StartPublishing().has_value());

    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        opc::Bytes buf(8192);
        for (uint32_t id = 1; !done; ++id) {
            auto op = std::make_shared<ui::PublishOperation>();
            op->SecureChannel = ch.Channel;
            op->RequestId = id;
            (void)session->AddPublishRequest(buf, op);
            std::this_thread::sleep_for(200us);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            ns->SetAttribute(v.NodeId, ui::AttributeId::Value,
                             ui::SharedDataValue::FromDataValue([&] {
                                 ua::DataValue d;
                                 d.EncodingMask = data_value_encoding_mask::Value;
                                 d.Value = ua::Variant::Scalar(double(i));
                                 return d;
                             }()));
            std::this_thread::sleep_for(100us);
        }
    });
    threads.emplace_back([&] {
        tns::MonitoringParameters params = create.RequestedParameters;
        for (int i = 0; !done; ++i) {
            auto& item = *items[i % items.size()];
            params.QueueSize = i % 3 == 0 ? 4 : 1;
            params.DiscardOldest = i % 2 == 0;
            (void)ui::MonitoredItemModify(item, params, 0, {});
            if (i % 5 == 0) {
                item.SetMonitoringMode(i % 10 == 0 ? monitoring_mode::MonitoringMode::Sampling
                                                   : monitoring_mode::MonitoringMode::Reporting);
                (void)item.StartMonitoring({});
                item.SetTriggered(i % 4 == 0);
            }
        }
    });
    std::this_thread::sleep_for(300ms);
    for (size_t k = 0; k < items.size(); k += 2) ui::MonitoredItemDelete(*s, items[k]->MonitoredItemId());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s->Close().Ok());
    done = true;
    threads.clear();
    EXPECT_TRUE(manager->Close().Ok());
    EXPECT_TRUE(scheduler->Close().Ok());
    EXPECT_FALSE(ch.Messages().empty());
}

// A Publish request queued just as the session's last subscription expires on its
// publishing thread: the expiry finds no request and takes the subscription out of the
// table while the request is being queued and the table looked at. Whichever side comes
// second answers it (with the expiry's status change), so none is left waiting.
TEST(PublishRace, ARequestQueuedAsTheLastSubscriptionExpiresIsAnswered) {
    Raced r(81);
    ASSERT_TRUE(r.Made());
    auto& [manager, ch, session, first] = r;
    tns::CreateSubscriptionRequest req;
    req.RequestedPublishingInterval = 1;
    req.RequestedMaxKeepAliveCount = 1;
    req.PublishingEnabled = true;
    constexpr uint32_t kRounds = 2000;
    std::shared_ptr<subscriptions::Subscription> s = first;
    std::barrier start(2);
    std::jthread publisher([&] {
        opc::Bytes buf(8192);
        for (uint32_t id = 1; id <= kRounds; ++id) {
            auto op = std::make_shared<ui::PublishOperation>();
            op->SecureChannel = ch.Channel;
            op->RequestId = id;
            start.arrive_and_wait();
            // What the Publish service does once no late subscription took the request.
            (void)session->AddPublishRequest(buf, op);
            subscriptions::AnswerIfNoSubscriptionLeft(*manager, *session);
            start.arrive_and_wait();
        }
    });
    // Should a check below stop this thread, the publisher goes on alone.
    struct Drop {
        std::barrier<>& B;
        ~Drop() { B.arrive_and_drop(); }
    } drop{start};
    uint32_t left = 0;
    for (uint32_t round = 1; round <= kRounds; ++round) {
        // One cycle more and it expires: a keep-alive is due with the lifetime all but spent.
        ASSERT_TRUE(s->PublishCycle(std::chrono::system_clock::now()).Ok());
        s->SetLifetimeCounter(s->LifetimeCount() - 1);
        start.arrive_and_wait();
        ASSERT_TRUE(s->PublishCycle(std::chrono::system_clock::now()).Ok());
        start.arrive_and_wait();
        // Answered by the keep-alive, the status change or BadNoSubscription: by now.
        if (session->RemovePublishRequest()) ++left;
        (void)session->TakeStateChange();
        (void)s->Close();
        manager->Delete(s->SubscriptionId());
        auto next = subscriptions::NewSubscription(manager, session, req);
        ASSERT_TRUE(next.has_value());
        s = *next;
        manager->Add(s);
    }
    EXPECT_EQ(left, 0u) << "requests left waiting with no subscription to answer them";
    EXPECT_EQ(ch.Messages().size(), kRounds);
    (void)s->Close();
    EXPECT_TRUE(manager->Close().Ok());
}

TEST(PublishRace, AnEndpointClosesWhileChannelsComeAndGo) {
    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "");
    ASSERT_TRUE(ep.Listen().Ok());
    std::vector<testing::FakeChannel> channels;
    for (int i = 0; i < 8; ++i) channels.push_back(testing::NewFakeChannel(uint32_t(10 + i)));
    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        for (size_t i = 0; !done; ++i) ep.AddSecureChannel(channels[i % channels.size()].Channel);
    });
    threads.emplace_back([&] {
        for (size_t i = 0; !done; ++i) ep.DeleteSecureChannel(*channels[i % channels.size()].Channel);
    });
    threads.emplace_back([&] {
        while (!done) (void)ep.SecureChannels();
    });
    for (int i = 0; i < 200; ++i) (void)ep.Close();
    done = true;
    threads.clear();
}

}  // namespace
}  // namespace velmora
