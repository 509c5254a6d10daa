// Endpoints: URLs, the channel table, listening, descriptions, and the set-up stages.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "address_space/application/application.h"
#include "stack/endpoint/endpoint.h"
#include "stack/service/endpoint_stages.h"
#include "stack/stage_fakes.h"
#include "stack/uacp/conn.h"
#include "stack/uanet.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/descriptions.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Stands in for the system's host name, so the expected URLs do not depend on the machine. The
// lambda keeps its own copy of the name and may outlive the argument.
uanet::HostNameFunc Named(std::string name) {
    return [name] { return std::expected<std::string, Error>(name); };
}
std::expected<std::string, Error> NoName() { return std::unexpected(Error::Text("no name")); }

TEST(EndpointURLs, SchemesAddressesAndHostNames) {
    EXPECT_EQ(uanet::EndpointURL({"tcp", "0.0.0.0:4840"}, "/ua"), "opc.tcp://0.0.0.0:4840/ua");
    EXPECT_EQ(uanet::EndpointURL({"tcp", "0.0.0.0:4840"}, ""), "opc.tcp://0.0.0.0:4840");
    // The path is appended as it stands, with no slash put in, so "h:1" and "p" give "h:1p". The
    // udp scheme gets no "opc." prefix, unlike tcp and wss.
    EXPECT_EQ(uanet::EndpointURL({"udp", "h:1"}, "p"), "udp://h:1p");
    EXPECT_EQ(uanet::EndpointURL({"wss", "h:1"}, ""), "opc.wss://h:1");
    // The URL by address comes first, then the one by host name with the same port. When the name
    // lookup fails, the address is left as the one entry.
    EXPECT_EQ(uanet::EndpointURLs("tcp", "192.168.1.10:4840", "/p", Named("srv1")),
              (std::vector<std::string>{"opc.tcp://192.168.1.10:4840/p", "opc.tcp://srv1:4840/p"}));
    EXPECT_EQ(uanet::EndpointURLs("tcp", "192.168.1.10:4840", "/p", NoName),
              (std::vector<std::string>{"opc.tcp://192.168.1.10:4840/p"}));

    struct Case {
        const char* Address;
        const char* Client;
    } cases[] = {
        {"0.0.0.0:4840", "srv1:4840"}, {"[::]:4840", "srv1:4840"},        {":4840", "srv1:4840"},
        {"[0::0]:1", "srv1:1"},        {"127.0.0.1:4840", "127.0.0.1:4840"}, {"[::1]:4840", "[::1]:4840"},
        {"plc:4840", "plc:4840"},      {"0.0.0.1:4840", "0.0.0.1:4840"},
    };
    for (const auto& c : cases) EXPECT_EQ(uanet::ClientAddress(c.Address, Named("srv1")), c.Client) << c.Address;
    EXPECT_EQ(uanet::ClientAddress("0.0.0.0:4840", NoName), "0.0.0.0:4840");
}

// Loopback connections whose server ends are channels as the accept path makes them.
struct Channels {
    tcp::Listener ln = *tcp::Listener::Listen("127.0.0.1", 0);
    std::vector<std::shared_ptr<uasc::SecureConn>> server, client;

    // Dial can return before Accept is called, because the system completes the connection in the
    // listener's backlog; one thread is enough for both ends. A failed ASSERT leaves this method
    // but not the test that called it.
    void Connect(int n) {
        for (int i = 0; i < n; ++i) {
            auto c = tcp::Dial("127.0.0.1", ln.Port(), 5s);
            auto s = ln.Accept(tcp::After(5s));
            ASSERT_TRUE(c && s);
            server.push_back(std::make_shared<uasc::SecureConn>(
                std::make_shared<uacp::Conn>(std::move(*s), ui::Acknowledge{}, "/"), 3600000));
            client.push_back(std::make_shared<uasc::SecureConn>(
                std::make_shared<uacp::Conn>(std::move(*c), ui::Acknowledge{}, "/"), 3600000));
        }
    }
};

// The two server ends have different remote addresses, since each client socket has a port of its
// own, so both fit in the table.
TEST(Endpoint, ChannelTableIsKeyedByRemoteAddressAndHandedOutAsACopy) {
    Channels net;
    net.Connect(2);
    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "/ua");
    ep.AddSecureChannel(net.server[0]);
    ep.AddSecureChannel(net.server[1]);
    auto copy = ep.SecureChannels();
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.at(net.server[1]->RemoteAddr()), net.server[1]);
    ep.DeleteSecureChannel(*net.server[0]);
    EXPECT_EQ(copy.size(), 2u);  // later changes do not show in a copy
    EXPECT_EQ(ep.SecureChannels().size(), 1u);
    ep.DeleteSecureChannel(*net.server[0]);  // nothing there: nothing happens

    // The client ends both have the listener's address as their remote address.
    endpoint::Endpoint same({"tcp", "127.0.0.1:0"}, "");
    // Both channels have the same key here, so the second takes the place of the first and the
    // table ends with one entry.
    same.AddSecureChannel(net.client[0]);
    same.AddSecureChannel(net.client[1]);
    auto one = same.SecureChannels();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin()->second, net.client[1]);
}

TEST(Endpoint, CloseKeepsAChannelThatFailsToCloseAndJoinsTheErrors) {
    Channels net;
    net.Connect(2);
    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "");
    ASSERT_TRUE(ep.Listen().Ok());
    ep.AddSecureChannel(net.server[0]);
    ep.AddSecureChannel(net.server[1]);
    // Closing this channel beforehand makes its close inside ep.Close fail, while the other
    // channel and the listener still close without error. That is why the joined error has one
    // member and one channel is left.
    ASSERT_TRUE(net.server[1]->Close().Ok());  // a second close fails
    Error e = ep.Close();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(tcp::Closed())) << e.Message();
    EXPECT_EQ(e.Members().size(), 1u) << e.Message();
    auto left = ep.SecureChannels();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second, net.server[1]);
    EXPECT_NE(ep.Listener(), nullptr);  // stays stored
    // The listener closed too: a second Close reports it and the failing channel again.
    EXPECT_EQ(ep.Close().Members().size(), 2u);
}

// A transport whose Close waits until it is let go, as closing a socket to a stalled
// peer can; nothing arrives on it.
class SlowClosing final : public ui::UACPConn {
public:
    explicit SlowClosing(std::string remote) : remote_(std::move(remote)) {}
    ui::Acknowledge Acknowledge() const override { return {}; }
    void SetAcknowledge(const ui::Acknowledge&) override {}
    std::string Path() const override { return "/"; }
    std::expected<size_t, Error> Read(std::span<uint8_t>) override { return std::unexpected(tcp::Closed()); }
    std::expected<size_t, Error> Write(std::span<const uint8_t> b) override { return b.size(); }
    std::string LocalAddr() const override { return "127.0.0.1:4840"; }
    std::string RemoteAddr() const override { return remote_; }
    Error SetDeadline(tcp::Deadline) override { return {}; }
    Error SetReadDeadline(tcp::Deadline) override { return {}; }
    Error SetWriteDeadline(tcp::Deadline) override { return {}; }
    Error Close() override {
        // Tells the test that the close has begun, then blocks until `release` is set. A promise
        // can be set once, so a second Close of the same object would throw.
        closing.set_value();
        released.wait();
        return {};
    }
    std::string String() const override { return "slow " + remote_; }

    std::promise<void> closing;
    std::promise<void> release;
    // Made from `release`, so it must be declared after it. A shared future can be waited on more
    // than once.
    std::shared_future<void> released = release.get_future().share();

private:
    std::string remote_;
};

// Close closes each channel outside the table's lock: while one channel takes its time,
// the accept path files new channels and the list is read.
TEST(Endpoint, AChannelSlowToCloseBlocksNoOtherUseOfTheTable) {
    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "");
    auto slow = std::make_shared<SlowClosing>("127.0.0.1:50001");
    auto other = std::make_shared<SlowClosing>("127.0.0.1:50002");
    // Let go in advance, so closing this one would not wait.
    other->release.set_value();
    auto slowCh = std::make_shared<uasc::SecureConn>(slow, 3600000);
    ep.AddSecureChannel(slowCh);
    auto closer = std::async(std::launch::async, [&] { return ep.Close(); });
    // From here on ep.Close is known to be inside the slow channel's Close, so the operations
    // below really run during a close. Without this wait they could finish before it began.
    ASSERT_EQ(slow->closing.get_future().wait_for(5s), std::future_status::ready);
    struct Case {
        const char* name;
        std::function<void()> op;
    } cases[] = {
        {"list", [&] { EXPECT_TRUE(ep.SecureChannels().empty()); }},  // it left the table to be closed
        {"add", [&] { ep.AddSecureChannel(std::make_shared<uasc::SecureConn>(other, 3600000)); }},
        {"limits", [&] { (void)ep.Acknowledge(); }},
    };
    // The future of std::async waits in its destructor for its task. Kept in the loop, a blocked
    // operation would hang the test there, before the slow close is let go; kept here, it outlives
    // the release.
    std::vector<std::future<void>> pending;
    for (const auto& c : cases) {
        pending.push_back(std::async(std::launch::async, c.op));
        // The wait has a limit, so an operation that needs a lock held by the close is reported by
        // name.
        EXPECT_EQ(pending.back().wait_for(2s), std::future_status::ready) << c.name << " waited for the close";
    }
    // Must come before closer.get(), which returns once the slow Close has ended.
    slow->release.set_value();
    EXPECT_FALSE(closer.get());
    for (auto& p : pending) p.wait();
    // The channel filed meanwhile stays.
    EXPECT_EQ(ep.SecureChannels().size(), 1u);
}

TEST(Endpoint, ListensOnTheLocalAddressAndNamesItsURLs) {
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        endpoint::Endpoint ep({"tcp", std::string(host) + ":0"}, "/ua");
        EXPECT_EQ(ep.Listener(), nullptr);
        ASSERT_TRUE(ep.Listen().Ok()) << host;
        ASSERT_NE(ep.Listener(), nullptr);
        auto c = tcp::Dial("127.0.0.1", ep.Listener()->Port(), 5s);
        ASSERT_TRUE(c) << host;
        auto s = ep.Listener()->Accept(tcp::After(5s));
        ASSERT_TRUE(s) << host;
        EXPECT_TRUE(ep.Close().Ok());
        // Set up and listened on again after a close.
        ASSERT_TRUE(ep.Listen().Ok());
        EXPECT_TRUE(ep.Close().Ok());
    }
    // An address without a port fails before a listener is stored, so Listener stays null.
    endpoint::Endpoint bad({"tcp", "127.0.0.1"}, "");
    EXPECT_EQ(bad.Listen().Message(), "listen tcp 127.0.0.1: missing port in address");
    EXPECT_EQ(bad.Listener(), nullptr);
    endpoint::Endpoint udp({"udp", "127.0.0.1:0"}, "");
    // Error converts to true when it holds an error, so this expects the listen on udp to fail.
    EXPECT_TRUE(udp.Listen());

    EXPECT_EQ(endpoint::Endpoint({"tcp", "0.0.0.0:4840"}, "/ua").String(), "opc.tcp://0.0.0.0:4840/ua");
    // With a second address and path the text shows both URLs, joined by "->".
    EXPECT_EQ(endpoint::Endpoint({"tcp", "0.0.0.0:4840"}, "/ua", ui::NetAddr{"tcp", "10.0.0.2:4841"}, "/r").String(),
              "opc.tcp://0.0.0.0:4840/ua->opc.tcp://10.0.0.2:4841/r");
}

// The level also goes into the policy text, so a description can be told from its neighbours after
// it has been copied.
tns::EndpointDescription Configured(uint8_t level) {
    tns::EndpointDescription d;
    d.SecurityPolicyUri = "policy" + std::to_string(level);
    d.SecurityLevel = level;
    d.TransportProfileUri = "tp";
    return d;
}

// A run is known by its stop token: BeginRun names it and WaitListening asks about it. The tokens
// serve as identities here; no stop is ever requested on them.
TEST(Endpoint, ReportsToTheRunBegunLastWhetherItListens) {
    // Keeps its port in use for the whole test, so that the listen of `busy` on the same address
    // fails.
    auto held = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(held);
    const std::string heldAddr = "127.0.0.1:" + std::to_string(held->Port());
    std::stop_source a, b;
    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "/ua");
    // No run has begun: nothing to report, the wait ends at its time-out.
    EXPECT_EQ(ep.WaitListening(a.get_token(), 20ms).Message(),
              "endpoint opc.tcp://127.0.0.1:0/ua does not listen after 20 ms");
    ep.BeginRun(a.get_token());
    ASSERT_FALSE(ep.Listen());
    EXPECT_FALSE(ep.WaitListening(a.get_token(), 5s));
    // A run that has not begun is not answered by the one before it.
    EXPECT_TRUE(ep.WaitListening(b.get_token(), 20ms));
    // The end replaces the earlier answer: the same token that was told the endpoint listens now
    // gets the end's error.
    ep.EndRun(Error::Text("accept: use of closed network connection"));
    EXPECT_EQ(ep.WaitListening(a.get_token(), 5s).Message(), "accept: use of closed network connection");
    ASSERT_FALSE(ep.Close());

    // A listen that fails is the run's answer; the end that follows keeps it.
    endpoint::Endpoint busy({"tcp", heldAddr}, "");
    busy.BeginRun(b.get_token());
    Error failed = busy.Listen();
    ASSERT_TRUE(failed);
    busy.EndRun(failed);
    EXPECT_EQ(busy.WaitListening(b.get_token(), 5s).Message(), failed.Message());

    // Through the Endpoint stage: a branch that ends before it listens.
    auto next = std::make_shared<stages_testing::Fake>("setup", ui::RunResult{Error::Text("certificate: no key")});
    service::Endpoint stage(std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:0"}, ""));
    stage.SetNextServices({next});
    ui::Context ctx;
    // Run goes on a thread of its own, so the wait below may start before or after the run begins;
    // both orders must give the same answer.
    std::thread t([&] { (void)stage.Run(ctx, {}, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(stage.WaitListening(ctx.StopToken(), 5s).Message(), "certificate: no key");
    // Joined before next->Result is changed, so the thread cannot be reading it at that moment.
    t.join();
    // A branch that ends without an error has stopped serving all the same.
    next->Result = {};
    // A new context has a new stop token, so the answer expected below belongs to the second run
    // and not to the first.
    ui::Context again;
    (void)stage.Run(again, {}, nullptr, nullptr, nullptr, nullptr);
    // The URL shows port 0 because it is built from the configured address.
    EXPECT_EQ(stage.WaitListening(again.StopToken(), 5s).Message(), "endpoint opc.tcp://127.0.0.1:0 ended");
}

TEST(Endpoint, DescriptionsCarryEachEndpointsClientURLAndCertificate) {
    auto app = std::make_shared<application::Application>();
    app->SetApplicationUri("urn:velmora");
    tns::ServerStatusDataType status;
    status.BuildInfo.ProductUri = "urn:product";
    app->SetServerStatusDataType(status);
    auto any = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "0.0.0.0:4840"}, "/ua");
    auto local = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:4841"}, "");
    any->SetEndpointDescriptions({Configured(1), Configured(2), Configured(3)});
    local->SetEndpointDescriptions({Configured(4), Configured(5)});
    ui::Certificate cert;
    // Two certificates in the chain, but the descriptions are expected to carry the first alone,
    // {1, 2, 3}.
    cert.Chain = {opc::Bytes{1, 2, 3}, opc::Bytes{4}};
    local->SetCertificate(cert);  // `any` has none yet
    app->AppendEndpoints({any, local});

    auto got = ui::EndpointDescriptions(*app, Named("srv1"));
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // Levels 1 to 5 were given out in order, so index + 1 shows that the endpoints come in the
        // order they were appended, each with its descriptions in their own order.
        EXPECT_EQ(got[i].SecurityLevel, i + 1);
        EXPECT_EQ(got[i].TransportProfileUri, "tp");
        EXPECT_EQ(got[i].Server.ApplicationUri, "urn:velmora");
        EXPECT_EQ(got[i].Server.ProductUri, "urn:product");
        // Each description lists the URLs of both endpoints, while its EndpointUrl names just the
        // one it belongs to: indexes 0 to 2 are `any`, 3 and 4 `local`.
        EXPECT_EQ(got[i].Server.DiscoveryUrls,
                  (opc::List<opc::String>{{"opc.tcp://srv1:4840/ua", "opc.tcp://127.0.0.1:4841"}}));
        EXPECT_EQ(got[i].EndpointUrl, i < 3 ? "opc.tcp://srv1:4840/ua" : "opc.tcp://127.0.0.1:4841");
        EXPECT_EQ(got[i].ServerCertificate, i < 3 ? opc::ByteString() : opc::ByteString(opc::Bytes{1, 2, 3}));
    }
    // The accept log keeps the address it listens on.
    EXPECT_EQ(ui::LocalEndpointURL(*any), "opc.tcp://0.0.0.0:4840/ua");
    // With the real host name.
    auto name = uanet::OsHostName();
    ASSERT_TRUE(name);
    // Without a host name function the system's own name is used, so the expected URL is built
    // from the same lookup.
    EXPECT_EQ(ui::EndpointDescriptions(*app)[0].EndpointUrl, "opc.tcp://" + *name + ":4840/ua");
}

TEST(EndpointStages, SupplyTheEndpointAndSetLimitsCertificateAndDescriptions) {
    auto held = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:0"}, "/p");
    auto stage = std::make_shared<service::Endpoint>(held);
    auto ack = std::make_shared<service::EndpointSetAcknowledge>();
    ack->ReceiveBufferSize = 147456;
    ack->MaxChunkCount = 65535;
    auto cert = std::make_shared<service::EndpointSetCertificate>();
    cert->Certificate.Chain = {opc::Bytes{9}};
    auto desc = std::make_shared<service::EndpointSetEndpointDescriptions>();
    desc->EndpointDescriptions = {Configured(7)};
    auto last = std::make_shared<stages_testing::Fake>();
    auto root = ui::Chain({stage, ack, cert, desc, last});
    ui::Context ctx;
    auto r = stages_testing::RunRoot(*root, ctx);
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
    ASSERT_EQ(last->Runs(), 1);
    // The run started without an endpoint; the first stage put `held` in, and the setters passed
    // it on.
    EXPECT_EQ(last->Calls()[0].Endpoint, held);
    // The stage's whole set of limits is copied, so the three fields not set above arrive as 0.
    EXPECT_EQ(held->Acknowledge(), ui::Acknowledge(0, 147456, 0, 0, 65535));
    EXPECT_EQ(held->Certificate().Chain, cert->Certificate.Chain);
    EXPECT_EQ(held->EndpointDescriptions().at(0).SecurityLevel, 7);
    EXPECT_EQ(stage->LocalPath(), "/p");  // forwarded
    EXPECT_EQ(ack->String(), "ACK{0 147456 0 0 65535}");

    // Without an endpoint above them the setters fail instead of running on.
    last->Result = {};
    // Called directly, `ack` still has its link to the stages behind it. The run count staying at
    // 1 shows that it returned before it used that link.
    EXPECT_TRUE(ack->Run(ctx, {}, nullptr, nullptr, nullptr, nullptr).Err);
    EXPECT_EQ(last->Runs(), 1);
    // No next stage: the Endpoint stage gives 0 and no error.
    EXPECT_TRUE(service::Endpoint(held).Run(ctx, {}, nullptr, nullptr, nullptr, nullptr).Err.Ok());
}

}  // namespace
}  // namespace velmora
