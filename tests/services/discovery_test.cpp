// The discovery services over a recording channel: FindServers and its ServerUris filter,
// GetEndpoints and its ProfileUris filter, the URL every description carries (the
// client's for an endpoint on every interface), the channel check, the byte form of the
// reply, and the client-side GetEndpoints request stage.
#include <gtest/gtest.h>

#include "messages/tns/registry.h"
#include "services/builder/builder.h"
#include "services/def/def.h"
#include "services/fake_channel.h"
#include "services/serve_row.h"
#include "services/service/discovery.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

// The fake channel is built with this id and Call puts it in requests by default, so a request
// passes the channel check unless a test gives another id.
constexpr uint32_t kChannelId = 9;
constexpr const char* kBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// Captures what a stage hands on.
class Capture final : public SingleServiceProvider {
public:
    // Holds the message from the latest Run. Sharing ownership keeps it readable after the stage
    // under test has returned.
    std::shared_ptr<ui::Message> Got;
    // Ends the chain: the message is kept, nothing is passed further, and the empty result reports
    // no error.
    ui::RunResult Run(ui::Context&, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>&,
                      const std::shared_ptr<ui::Application>&) override {
        Got = m;
        return {};
    }
};

// A test calls Assemble first, since it fills app and ep, which Call hands to the service. Call
// sends one request and returns the reply, and Endpoints wraps it for GetEndpoints with the checks
// common to successful replies.
class Discovery : public ::testing::Test {
protected:
    // A default server without its nodeset, whose endpoints carry a certificate.
    void Assemble(std::vector<std::string> addresses) {
        std::vector<builder::Endpoint> eps;
        for (auto& a : addresses) {
            builder::Endpoint e;
            e.LocalAddr = {"tcp", a};
            e.LocalPath = "/velmora";
            eps.push_back(e);
        }
        builder::Builder b = def::NewServer(eps, {});
        // The path has to be cleared before ServerService builds the application from the builder.
        b.Application.AddressSpace.Namespace.NodeSetPath.clear();
        auto s = b.ServerService();
        // A failed ASSERT returns from this function alone, and it needs a void return type, which
        // is why Assemble returns nothing.
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        app = s->App;
        // The counter gives each endpoint different certificate bytes, {0x30, 1} then {0x30, 2},
        // so a test can tell whose certificate a description carries.
        uint8_t n = 1;
        for (const auto& e : app->Endpoints()) {
            e->SetCertificate({{opc::Bytes{0x30, n++}}, nullptr});
            e->SetEndpointDescriptions(b.ApplicationService.Endpoints[0].EndpointDescriptions);
        }
        // Requests are served as if they arrived on the first endpoint, even when there are more.
        // At least one address is needed for front() to be valid.
        ep = app->Endpoints().front();
    }

    // channelId goes into the message alone; the channel passed along stays the fixture's. Passing
    // another value is how a test makes the two disagree.
    std::shared_ptr<ui::Message> Call(std::shared_ptr<opc::UA> body, const std::string& typeId,
                                      uint32_t channelId = kChannelId) {
        msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, channelId,
                                        std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 4, typeId, body);
        std::shared_ptr<ui::SecureChannel> c = ch.Channel;
        // The type id picks the service: "i=422" selects FindServers and anything else
        // GetEndpoints, so it has to match the body's type.
        return service_test::ServeRow(service_test::RowOf(typeId == "i=422" ? FindServers : GetEndpoints), state, ctx,
                                      buf, msg, c, ep, app);
    }
    // A body that isn't a ServiceFault yields 0, the same number as Good, so callers look at the
    // reply's type id as well.
    static uint32_t FaultOf(const std::shared_ptr<ui::Message>& m) {
        const auto* f = dynamic_cast<const tns::ServiceFault*>(m->Body());
        return f ? f->ResponseHeader.ServiceResult.Code : 0;
    }
    std::vector<tns::EndpointDescription> Endpoints(opc::List<opc::String> profiles, opc::String url = std::nullopt) {
        auto req = std::make_shared<tns::GetEndpointsRequest>();
        req->RequestHeader.RequestHandle = 77;
        req->ProfileUris = std::move(profiles);
        req->EndpointUrl = std::move(url);
        auto m = Call(req, "i=428");
        EXPECT_EQ(m->TypeId(), "i=431");
        const auto* res = dynamic_cast<const tns::GetEndpointsResponse*>(m->Body());
        // ASSERT can't be used in a function that returns a value, so the failure is recorded by
        // hand and an empty list goes back to the caller.
        if (!res) {
            ADD_FAILURE() << "no GetEndpointsResponse, fault " << FaultOf(m);
            return {};
        }
        EXPECT_EQ(res->ResponseHeader.RequestHandle, 77u);
        EXPECT_EQ(res->ResponseHeader.ServiceResult.Code, 0u);
        // An absent list is turned into an empty one, so callers can compare sizes without telling
        // the two apart.
        return res->Endpoints.value_or(std::vector<tns::EndpointDescription>{});
    }

    ui::Context ctx;
    ui::Buffer buf{65535};
    ServiceSetState state;
    // One channel serves a whole test, so an endpoint URL set on it stays in force for later
    // calls.
    testing::FakeChannel ch = testing::NewFakeChannel(kChannelId);
    std::shared_ptr<ui::Message> msg;
    std::shared_ptr<ui::Application> app;
    std::shared_ptr<ui::Endpoint> ep;
};

TEST_F(Discovery, FindServersFilter) {
    Assemble({"127.0.0.1:4840"});
    const std::string own = app->ApplicationUri();
    // An absent and an empty filter both let the server through. Naming it twice still gives one
    // entry, and the URI with a trailing space shows that matching is exact.
    struct Case {
        const char* name;
        opc::List<opc::String> uris;
        size_t want;
    } cases[] = {
        {"absent", std::nullopt, 1},
        {"empty", std::vector<opc::String>{}, 1},
        {"own twice", std::vector<opc::String>{own, own}, 1},
        {"own among others", std::vector<opc::String>{"urn:other", own}, 1},
        {"only others", std::vector<opc::String>{"urn:other", own + " "}, 0},
    };
    for (const Case& c : cases) {
        auto req = std::make_shared<tns::FindServersRequest>();
        req->RequestHeader.RequestHandle = 3;
        req->ServerUris = c.uris;
        auto m = Call(req, "i=422");
        ASSERT_EQ(m->TypeId(), "i=425") << c.name;
        const auto* res = dynamic_cast<const tns::FindServersResponse*>(m->Body());
        ASSERT_NE(res, nullptr) << c.name;
        EXPECT_EQ(res->ResponseHeader.ServiceResult.Code, 0u) << c.name;
        EXPECT_EQ(res->ResponseHeader.RequestHandle, 3u) << c.name;
        ASSERT_EQ(res->Servers.value_or(std::vector<tns::ApplicationDescription>{}).size(), c.want) << c.name;
        // front() is valid only when a server is expected, so the case with no match skips these
        // checks.
        if (c.want) {
            const auto& s = res->Servers->front();
            EXPECT_EQ(s.ApplicationUri, own);
            EXPECT_EQ(s.ProductUri, std::string(def::ProductUri));
            EXPECT_EQ(s.DiscoveryUrls, (std::vector<opc::String>{"opc.tcp://127.0.0.1:4840/velmora"}));
        }
    }
}

TEST_F(Discovery, GetEndpointsFilter) {
    Assemble({"127.0.0.1:4840", "127.0.0.1:4841"});
    // Two endpoints with 11 descriptions each make 22. Repeating a matching profile must not
    // repeat descriptions, and an unknown one gives an empty list with a Good result, not a fault.
    struct Case {
        const char* name;
        opc::List<opc::String> profiles;
        size_t want;
    } cases[] = {
        {"absent", std::nullopt, 22},
        {"binary profile", std::vector<opc::String>{kBinary}, 22},
        {"binary profile twice", std::vector<opc::String>{kBinary, "x", kBinary}, 22},
        {"unknown profile", std::vector<opc::String>{"http://example.com/profile"}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Endpoints(c.profiles).size(), c.want) << c.name;
}

TEST_F(Discovery, EveryDescriptionCarriesItsEndpointUrlAndCertificate) {
    Assemble({"127.0.0.1:4840", "127.0.0.1:4841"});
    // The client's URL names a different host on purpose: endpoints bound to a specific address
    // keep their own URL.
    auto ds = Endpoints(std::nullopt, "opc.tcp://somewhere.else:1/x");
    ASSERT_EQ(ds.size(), 22u);
    for (size_t i = 0; i < ds.size(); ++i) {
        // Descriptions come grouped by endpoint, so indexes 0 to 10 belong to the first and 11 to
        // 21 to the second.
        const bool second = i >= 11;
        EXPECT_EQ(ds[i].EndpointUrl, second ? "opc.tcp://127.0.0.1:4841/velmora" : "opc.tcp://127.0.0.1:4840/velmora")
            << i;
        EXPECT_EQ(ds[i].ServerCertificate, (opc::Bytes{0x30, uint8_t(second ? 2 : 1)})) << i;
        EXPECT_EQ(ds[i].Server.ApplicationUri, app->ApplicationUri()) << i;
        // The server part lists the URLs of both endpoints in each description, whichever endpoint
        // that description is for.
        EXPECT_EQ(ds[i].Server.DiscoveryUrls->size(), 2u) << i;
    }
}

TEST_F(Discovery, AnEndpointOnEveryInterfaceIsDescribedUnderTheClientsUrl) {
    // No socket is opened: the recording channel's local address is 127.0.0.1:4840.
    for (const char* address : {"0.0.0.0:4840", ":4840"}) {
        Assemble({address});
        // Neither the request nor the channel has a URL at this point, so the host comes from the
        // channel's local address.
        auto ds = Endpoints(std::nullopt);
        ASSERT_EQ(ds.size(), 11u) << address;
        for (const auto& d : ds) {
            EXPECT_EQ(d.EndpointUrl, "opc.tcp://127.0.0.1:4840/velmora") << address;
            EXPECT_EQ(d.Server.DiscoveryUrls, (std::vector<opc::String>{"opc.tcp://127.0.0.1:4840/velmora"}))
                << address;
        }
    }
    // The Hello's URL, which the channel keeps, names the host the client used.
    ch.Channel->SetEndpointUrl("opc.tcp://my-host:4840/velmora");
    for (const auto& d : Endpoints(std::nullopt)) {
        EXPECT_EQ(d.EndpointUrl, "opc.tcp://my-host:4840/velmora");
        EXPECT_EQ(d.Server.DiscoveryUrls, (std::vector<opc::String>{"opc.tcp://my-host:4840/velmora"}));
    }
    // The description helpers take the client's URL as given; an IPv6 host goes in brackets.
    auto ds = EndpointDescriptionsFor(*app, "opc.tcp://[::1]:4840/velmora");
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(ds.front().EndpointUrl, "opc.tcp://[::1]:4840/velmora");
    EXPECT_EQ(ServerDescriptionFor(*app, "opc.tcp://my-host:4840/velmora").DiscoveryUrls,
              (std::vector<opc::String>{"opc.tcp://my-host:4840/velmora"}));
}

TEST_F(Discovery, ForeignChannelIsRefusedFirst) {
    Assemble({"127.0.0.1:4840"});
    auto get = std::make_shared<tns::GetEndpointsRequest>();
    get->RequestHeader.RequestHandle = 5;
    // The message says channel 10 while the fixture's channel is 9.
    auto m = Call(get, "i=428", kChannelId + 1);
    EXPECT_EQ(m->TypeId(), "i=397");
    EXPECT_EQ(FaultOf(m), status_code::BadSecureChannelIdInvalid);
    auto find = std::make_shared<tns::FindServersRequest>();
    // FindServers is tried as well, because each service has to make this check for itself or
    // share it.
    m = Call(find, "i=422", kChannelId + 1);
    EXPECT_EQ(m->TypeId(), "i=397");
    EXPECT_EQ(FaultOf(m), status_code::BadSecureChannelIdInvalid);
}

TEST_F(Discovery, ReplyRoundTripsThroughTheCodec) {
    Assemble({"127.0.0.1:4840"});
    auto req = std::make_shared<tns::GetEndpointsRequest>();
    auto m = Call(req, "i=428");
    // Casting to a reference throws if the reply is a fault, which fails the test at once. The
    // body belongs to m, so res is valid while m lives.
    const auto& res = dynamic_cast<const tns::GetEndpointsResponse&>(*m->Body());
    opc::Bytes bytes(res.SizeDefaultBinary());
    ASSERT_TRUE(res.MarshalDefaultBinary(bytes, 0).has_value());
    tns::GetEndpointsResponse back;
    auto end = back.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(end.has_value());
    // The decoder's end offset must equal the computed size, which ties sizing, writing and
    // reading to the same length.
    EXPECT_EQ(*end, bytes.size());
    opc::Bytes again(back.SizeDefaultBinary());
    ASSERT_TRUE(back.MarshalDefaultBinary(again, 0).has_value());
    // Comparing the re-encoded bytes covers the encoded fields without listing them: a value lost
    // or altered in decoding would change the second encoding.
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(back.Endpoints->size(), 11u);
}

TEST(GetEndpointsRequestStage, SendsOneRequestWithTheChannelsNextHeader) {
    auto ch = testing::NewFakeChannel(3);
    auto stage = std::make_shared<GetEndpointsRequest>();
    auto next = std::make_shared<Capture>();
    stage->SetNextServices({next});
    ui::Context ctx;
    std::shared_ptr<ui::SecureChannel> c = ch.Channel;
    // Two runs are needed to see the request handle advance from one to the next.
    uint32_t handles[2] = {};
    for (uint32_t& h : handles) {
        ASSERT_FALSE(stage->Run(ctx, {}, nullptr, c, nullptr, nullptr).Err);
        // On the second pass Got could still hold the first message; the handle comparison after
        // the loop shows that a new one arrived.
        ASSERT_NE(next->Got, nullptr);
        EXPECT_EQ(next->Got->TypeId(), "i=428");
        EXPECT_EQ(next->Got->SecureChannelId(), 3u);
        const auto* req = dynamic_cast<const tns::GetEndpointsRequest*>(next->Got->Body());
        ASSERT_NE(req, nullptr);
        // With both filters absent the request asks for the endpoints without narrowing them by
        // profile or locale.
        EXPECT_FALSE(req->ProfileUris.has_value());
        EXPECT_FALSE(req->LocaleIds.has_value());
        // "i=0" is the null node id, used as the token because no session exists yet.
        EXPECT_EQ(req->RequestHeader.AuthenticationToken, ua::NodeId("i=0"));
        h = req->RequestHeader.RequestHandle;
    }
    EXPECT_EQ(handles[1], handles[0] + 1);
    // Without a channel there is no header to take, and the stage must return an error.
    EXPECT_FALSE(stage->Run(ctx, {}, nullptr, nullptr, nullptr, nullptr).Err.Ok());
}

}  // namespace
}  // namespace velmora::service
