// The build's server assembly: the settings the build fixes reach the application and
// the endpoint's stages, the common logger, line limit and hosts through the fall-through.
#include <gtest/gtest.h>

#include "app/server_assembly.h"
#include "stack/service/endpoint_stages.h"
#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/ui/descriptions.h"

namespace velmora::project {
namespace {

class Lines final : public line_logger::Logger {
public:
    void Println(std::string_view) const override {}
    bool Discards() const override { return false; }
    bool WritesToConsole() const override { return false; }
};

ui::Services Walk(std::shared_ptr<ui::Service> s) {
    ui::Services out;
    while (s) {
        out.push_back(s);
        auto next = s->NextServices();
        s = next.empty() ? nullptr : next.front();
    }
    return out;
}

TEST(ServerAssembly, TheBuildsSettingsReachTheServer) {
    struct Case {
        const char* name;
        std::string host;
        std::string url, uri;
    } cases[] = {
        {"one address", "127.0.0.1", "opc.tcp://127.0.0.1:4855/opc/ua", "urn:127.0.0.1:4855:opc:ua"},
        {"every interface", "", "opc.tcp://:4855/opc/ua", "urn::4855:opc:ua"},
        {"IPv6", "::1", "opc.tcp://[::1]:4855/opc/ua", "urn:::1:4855:opc:ua"},
    };
    for (const Case& c : cases) {
        ServerSettingsT s;
        s.Listen = {c.host, 4855, "/opc/ua"};
        s.NodeSetPath.clear();  // no nodeset: the assembly alone is under test
        auto logger = std::make_shared<Lines>();
        s.Logger = logger;
        s.SoftwareVersion = "9.8.7";
        auto a = AssembleServer(s);
        ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
        ASSERT_EQ(a->Opc->Endpoints().size(), 1u) << c.name;
        EXPECT_EQ(ui::LocalEndpointURL(*a->Opc->Endpoints()[0]), c.url) << c.name;
        EXPECT_EQ(a->Opc->ApplicationUri(), c.uri) << c.name;
        EXPECT_EQ(a->Opc->ServerCapabilities().OperationLimits.MaxNodesPerBrowse, 1000u) << c.name;
        EXPECT_EQ(a->Opc->ServerCapabilities().MaxBrowseContinuationPoints, 1000u) << c.name;
        EXPECT_EQ(a->Opc->ServerStatusDataType().BuildInfo.ProductName, "Oremund Velmora") << c.name;
        EXPECT_EQ(a->Opc->ServerStatusDataType().BuildInfo.SoftwareVersion, "9.8.7") << c.name;
        // Top chain: ErrorLogger (the common logger) ... Async -> Endpoint -> the tree.
        auto top = Walk(a->Ser);
        ASSERT_GE(top.size(), 7u) << c.name;
        EXPECT_EQ(dynamic_cast<service::ErrorLogger&>(*top[0]).Logger, logger) << c.name;
        auto trees = top[6]->NextServices();
        ASSERT_EQ(trees.size(), 1u) << c.name;
        auto tree = Walk(trees[0]->NextServices().front());
        ASSERT_GE(tree.size(), 4u) << c.name;
        EXPECT_EQ(dynamic_cast<service::ErrorLogger&>(*tree[0]).Logger, logger) << c.name;
        auto& cert = dynamic_cast<service::EndpointLoadCertificate&>(*tree[2]);
        EXPECT_EQ(cert.CertPath, "./cert.pem") << c.name;
        EXPECT_EQ(cert.KeyPath, "./key.pem") << c.name;
        EXPECT_EQ(cert.Hosts.substr(0, c.uri.size()), c.uri) << c.name;
    }
}

}  // namespace
}  // namespace velmora::project
