// The default server record: identity forms and separate service records. What a client
// reads of it (the eleven endpoint descriptions, the Server object) is checked on the wire
// in tests/security/test_default_server.py.
#include <gtest/gtest.h>

#include "services/def/def.h"
#include "stack/uanet.h"
#include "stack/ui/certificate.h"

namespace velmora::def {
namespace {

builder::Endpoint At(std::string address, std::string path = "") {
    builder::Endpoint e;
    e.LocalAddr = {"tcp", std::move(address)};
    e.LocalPath = std::move(path);
    return e;
}

TEST(DefaultServer, IdentityFromTheFirstEndpoint) {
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
        EXPECT_EQ(a.AddressSpace.NamespaceArray, (std::vector<std::string>{"http://opcfoundation.org/UA/", c.uri}))
            << c.name;
        EXPECT_EQ(b.ApplicationService.Service.Hosts, c.hosts) << c.name;
        EXPECT_EQ(b.ApplicationService.Endpoints.size(), c.endpoints.size()) << c.name;
        EXPECT_TRUE(b.ApplicationService.ReverseEndpoints.empty()) << c.name;
        EXPECT_EQ(a.ApplicationType, application_type::ApplicationType::Server) << c.name;
    }
}

TEST(DefaultServer, CertificateHostsMakeACertificate) {
    for (const char* address : {"127.0.0.1:4840", "0.0.0.0:4840", ":4840", "[::1]:4840", "[::]:4840", "host.example:1"}) {
        builder::Builder b = NewServer({At(address, "/velmora")}, {});
        const auto& s = b.ApplicationService.Service;
        auto pem = ui::CreateCertificate(s.Hosts, s.NotBefore, s.NotAfter, s.IsCA, 1024);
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
    ASSERT_TRUE(e);
    EXPECT_EQ(e.AsStatus(), 0u);
    EXPECT_NE(e.Message().find("Good"), std::string::npos);
    EXPECT_EQ(s.NotAfter - s.NotBefore, std::chrono::hours(24 * 365) + std::chrono::seconds(60));
}

}  // namespace
}  // namespace velmora::def
