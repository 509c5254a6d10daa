// The default server record: identity forms, separate service records, and the 11
// default endpoint descriptions in their order.
#include <gtest/gtest.h>

#include "services/def/def.h"
#include "stack/uanet.h"
#include "stack/ui/certificate.h"
#include "stack/uapolicy/name.h"

namespace velmora::def {
namespace {

using message_security_mode::MessageSecurityMode;

// Only the network, address and path are set here. The address isn't parsed, so forms such as
// ":4840" or "[::1]:4840" reach NewServer as written.
builder::Endpoint At(std::string address, std::string path = "") {
    builder::Endpoint e;
    e.LocalAddr = {"tcp", std::move(address)};
    e.LocalPath = std::move(path);
    return e;
}

TEST(DefaultServer, IdentityFromTheFirstEndpoint) {
    // If the host name can't be read this becomes an empty string, and the case without endpoints
    // then expects "urn:" as its URI and an empty name.
    const std::string host = uanet::OsHostName().value_or("");
    struct Case {
        const char* name;
        std::vector<builder::Endpoint> endpoints;
        std::string uri, text, hosts;
    } cases[] = {
        {"all interfaces", {At("0.0.0.0:4840", "/opcua")}, "urn:0.0.0.0:4840:opcua", "0.0.0.0:4840:opcua",
         "urn:0.0.0.0:4840:opcua,0.0.0.0"},
        {"no host, no path", {At(":4840")}, "urn::4840", ":4840", "urn::4840"},
        {"no endpoints", {}, "urn:" + host, host, "urn:" + host},
        {"v6 host in brackets", {At("[::1]:4840", "/v")}, "urn:::1:4840:v", "::1:4840:v", "urn:::1:4840:v,[::1]"},
    };
    for (const Case& c : cases) {
        builder::Builder b = NewServer(c.endpoints, {});
        const auto& a = b.Application;
        EXPECT_EQ(a.ApplicationUri, c.uri) << c.name;
        EXPECT_EQ(a.ApplicationName.Locale, "en") << c.name;
        EXPECT_EQ(a.ApplicationName.Text, c.text) << c.name;
        // The vectors are compared in order: the OPC UA namespace has to hold index 0, and the
        // application's own URI follows at index 1.
        EXPECT_EQ(a.AddressSpace.NamespaceArray, (std::vector<std::string>{"http://opcfoundation.org/UA/", c.uri}))
            << c.name;
        EXPECT_EQ(b.ApplicationService.Service.Hosts, c.hosts) << c.name;
        // There is one service record per endpoint, so a server without endpoints has none, while
        // the server-wide Service record still carries its hosts.
        EXPECT_EQ(b.ApplicationService.Endpoints.size(), c.endpoints.size()) << c.name;
        EXPECT_TRUE(b.ApplicationService.ReverseEndpoints.empty()) << c.name;
        EXPECT_EQ(a.ApplicationType, application_type::ApplicationType::Server) << c.name;
    }
}

TEST(DefaultServer, CertificateHostsMakeACertificate) {
    // The list mixes a plain address, wildcards for both IP versions, a missing host, a bracketed
    // IPv6 host and a DNS name, since each shapes the Hosts string differently.
    for (const char* address : {"127.0.0.1:4840", "0.0.0.0:4840", ":4840", "[::1]:4840", "[::]:4840", "host.example:1"}) {
        builder::Builder b = NewServer({At(address, "/velmora")}, {});
        const auto& s = b.ApplicationService.Service;
        auto pem = ui::CreateCertificate(s.Hosts, s.NotBefore, s.NotAfter, s.IsCA, 1024);
        // The streamed message is evaluated only when the expectation fails, so error() isn't
        // called on a result that holds a value.
        EXPECT_TRUE(pem.has_value()) << address << " (" << s.Hosts << "): " << pem.error().Message();
    }
    // Without the hosts' fall-through an endpoint's own record names no host; its
    // certificate is still made.
    builder::Builder b = NewServer({At("127.0.0.1:4840", "/velmora")}, {});
    const auto& own = b.ApplicationService.Endpoints[0];
    EXPECT_EQ(own.Hosts, "");
    auto pem = ui::CreateCertificate(own.Hosts, own.NotBefore, own.NotAfter, own.IsCA, 1024);
    EXPECT_TRUE(pem.has_value()) << pem.error().Message();
}

TEST(DefaultServer, ServiceRecordsAreSeparateCopies) {
    builder::Builder b = NewServer({At("127.0.0.1:1"), At("127.0.0.1:2")}, {At("127.0.0.1:3")});
    // The server-wide record and the first endpoint's record are changed in different fields. The
    // reads below then look for either change in the records that weren't written.
    b.ApplicationService.Service.CertPath = "/elsewhere/cert.pem";
    b.ApplicationService.Endpoints[0].KeyPath = "/k0.pem";
    EXPECT_EQ(b.ApplicationService.Endpoints[0].CertPath, "./cert.pem");
    EXPECT_EQ(b.ApplicationService.Endpoints[1].CertPath, "./cert.pem");
    EXPECT_EQ(b.ApplicationService.Endpoints[1].KeyPath, "./key.pem");
    EXPECT_EQ(b.ApplicationService.ReverseEndpoints[0].CertPath, "./cert.pem");
    // Each record has an error stage of its own.
    EXPECT_NE(b.ApplicationService.Endpoints[0].ReceiveCloseSecureChannelError,
              b.ApplicationService.Endpoints[1].ReceiveCloseSecureChannelError);
}

TEST(DefaultServer, CloseErrorIsAGoodStatus) {
    builder::Service s = NewService();
    ASSERT_NE(s.ReceiveCloseSecureChannelError, nullptr);
    const velmora::Error& e = s.ReceiveCloseSecureChannelError->Err;
    // An Error can be set and still carry status 0: it tests true here, while the next line reads
    // the Good code from it.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.AsStatus(), 0u);
    EXPECT_NE(e.Message().find("Good"), std::string::npos);
    // The lifetime is compared exactly, at 365 days plus 60 seconds, so both ends have to derive
    // from one clock reading.
    EXPECT_EQ(s.NotAfter - s.NotBefore, std::chrono::hours(24 * 365) + std::chrono::seconds(60));
}

TEST(DefaultServer, ElevenDescriptionsInTableOrder) {
    using M = MessageSecurityMode;
    // The order is None first, then five policies under Sign, then the same five under
    // SignAndEncrypt: 1 + 5 + 5 = 11.
    const std::pair<M, std::string_view> want[] = {
        {M::None, uapolicy::NoneURI},
        {M::Sign, uapolicy::Basic128Rsa15URI},
        {M::Sign, uapolicy::Basic256URI},
        {M::Sign, uapolicy::Aes128Sha256RsaOaepURI},
        {M::Sign, uapolicy::Basic256Sha256URI},
        {M::Sign, uapolicy::Aes256Sha256RsaPssURI},
        {M::SignAndEncrypt, uapolicy::Basic128Rsa15URI},
        {M::SignAndEncrypt, uapolicy::Basic256URI},
        {M::SignAndEncrypt, uapolicy::Aes128Sha256RsaOaepURI},
        {M::SignAndEncrypt, uapolicy::Basic256Sha256URI},
        {M::SignAndEncrypt, uapolicy::Aes256Sha256RsaPssURI},
    };
    auto ds = NewEndpointDescription();
    // The loop indexes want by the size of ds, so a longer list must stop the test here before it
    // reads past the table.
    ASSERT_EQ(ds.size(), 11u);
    for (size_t i = 0; i < ds.size(); ++i) {
        const auto& d = ds[i];
        EXPECT_EQ(d.SecurityMode, want[i].first) << i;
        EXPECT_EQ(d.SecurityPolicyUri, std::string(want[i].second)) << i;
        const bool deprecated = want[i].second == uapolicy::Basic128Rsa15URI || want[i].second == uapolicy::Basic256URI;
        // With Sign as 2 and SignAndEncrypt as 3, a deprecated policy gets level 1 signed and 2
        // encrypted, and a current one gets 3 and 4. A current policy that merely signs therefore
        // ranks above a deprecated one that encrypts.
        const int level = want[i].first == M::None ? 0 : static_cast<int>(want[i].first) - 1 + (deprecated ? 0 : 2);
        EXPECT_EQ(d.SecurityLevel, level) << i;
        EXPECT_EQ(d.TransportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary") << i;
        // URL and certificate stay unset because these descriptions are templates shared by
        // endpoints; a discovery reply carries the values of the endpoint it describes.
        EXPECT_FALSE(d.EndpointUrl.has_value()) << i;
        EXPECT_FALSE(d.ServerCertificate.has_value()) << i;
        ASSERT_TRUE(d.UserIdentityTokens.has_value()) << i;
        // One policy per kind; a user name always travels encrypted under a current policy:
        // the channel's own (an empty URI) or, over None, Basic256Sha256.
        ASSERT_EQ(d.UserIdentityTokens->size(), 2u) << i;
        const auto& anonymous = (*d.UserIdentityTokens)[0];
        const auto& user = (*d.UserIdentityTokens)[1];
        EXPECT_EQ(anonymous.TokenType, user_token_type::UserTokenType::Anonymous) << i;
        EXPECT_EQ(user.TokenType, user_token_type::UserTokenType::UserName) << i;
        // A client names its chosen token policy by PolicyId, so the two must differ within one
        // description.
        EXPECT_NE(anonymous.PolicyId, user.PolicyId) << i;
        const bool none = want[i].first == M::None;
        // value_or treats an absent URI and an empty one alike; both leave the choice to the
        // channel's policy.
        EXPECT_EQ(user.SecurityPolicyUri.value_or(""), none ? std::string(uapolicy::Basic256Sha256URI) : "") << i;
        EXPECT_EQ(user.PolicyId, none ? "UserName_Basic256Sha256" : "UserName") << i;
    }
}

}  // namespace
}  // namespace velmora::def
