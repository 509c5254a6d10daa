// Publish replies written while other threads change the subscription, and an endpoint
// closed while connections come and go: the locks these share, run under
// ThreadSanitizer by scripts/test (and under the normal test build like any test).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messages/tns/publish.h"
#include "services/fake_channel.h"
#include "services/session/session.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "stack/endpoint/endpoint.h"
#include "stack/ui/secure_message.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(PublishRace, RepliesModifySweepsAndCloseOverlap) {
    auto made = subscriptions::NewManager("1ms", "60s", "10000ms", "3600000ms");
    ASSERT_TRUE(made.Err.Ok());
    auto manager = made.Manager;
    auto ch = testing::NewFakeChannel(7);
    session::Params p;
    p.SessionId = ua::NodeId("ns=1;i=77");
    p.AuthenticationToken = ua::NodeId("ns=1;i=78");
    p.SecureChannel = ch.Channel;
    auto session = session::NewSession(std::move(p));
    tns::CreateSubscriptionRequest req;
    req.RequestedPublishingInterval = 1;
    req.RequestedMaxKeepAliveCount = 1;
    req.RequestedLifetimeCount = 100000;
    req.PublishingEnabled = true;
    auto s = subscriptions::NewSubscription(manager, session, req);
    ASSERT_TRUE(s.has_value());
    manager->Add(*s);
    ASSERT_TRUE((*s)->StartPublishing().has_value());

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
            (void)(*s)->HandleLatePublishRequest(ch.Channel, *msg, {}, nullptr);
            std::this_thread::sleep_for(200us);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) (void)(*s)->Modify(1 + i % 3, 100000, 1, 0, 0);
    });
    threads.emplace_back([&] {
        while (!done) manager->Sweep();
    });
    threads.emplace_back([&] {
        while (!done) (void)(*s)->RetransmissionQueue();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*s)->Close().Ok());
    done = true;
    threads.clear();
    EXPECT_TRUE(manager->Close().Ok());
    EXPECT_FALSE(ch.Messages().empty());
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
