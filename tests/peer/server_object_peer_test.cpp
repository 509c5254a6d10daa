// The Server object's structure values after the binding, on the standard nodeset,
// decoded by the outside peer's own factory under their type ids.
#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/bind_namespace_opcua.h"
#include "address_space/ui/nodeset.h"
#include "peer_fixture.h"

namespace velmora::peer {
namespace {

using ServerObjectPeer = PeerTest;

// Bodies are collected from our address space first and sent to the peer in one batch, then each
// reply is checked against the body with the same index.
TEST_F(ServerObjectPeer, BoundStructuresDecodeAsTheirTypes) {
    auto ns = std::make_shared<node_provider_static::Namespace>();
    // UnmarshalNodeSet gives a value that tests true on failure, hence ASSERT_FALSE; the test
    // stops here because every later lookup needs the nodes.
    ASSERT_FALSE(ui::UnmarshalNodeSet(*ns, VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml"))
        << "the standard nodeset is missing: scripts/test installs it";
    auto app = application::New();
    app->SetAddressSpace(address_space::New(ns));
    app->SetEventManager(event_manager::New());
    // The values set here are distinctive, so finding 42 or "1.2.3" in the peer's JSON at the end
    // shows that the field landed in its own place.
    tns::ServerStatusDataType status;
    status.StartTime = opc::DateTime::Date(2026, 12, 15, 8, 30, 0);
    status.State = tns::ServerState::Running;
    status.BuildInfo.ProductUri = "urn:velmora:server";
    status.BuildInfo.ManufacturerName = "Velmora";
    status.BuildInfo.SoftwareVersion = "1.2.3";
    app->SetServerStatusDataType(status);
    tns::ServerDiagnosticsSummaryDataType summary;
    summary.CumulatedSessionCount = 42;
    summary.SecurityRejectedSessionCount = 5;
    app->SetServerDiagnosticsSummary(summary);
    ui::BindNamespaceOPCUA(*app);

    struct Case {
        const char* node;
        // The id of the type's binary encoding, not of the data type itself: ServerStatusDataType
        // is i=862, its binary encoding i=864.
        const char* typeId;
        const char* name;
    };
    // The order matters: replies, bodies and the values[0] to values[2] checks at the end all use
    // these positions.
    const Case cases[] = {
        {"i=2256", "i=864", "ServerStatusDataType"},
        {"i=2275", "i=861", "ServerDiagnosticsSummaryDataType"},
        {"i=11493", "i=298", "Argument"},  // Server/GetMonitoredItems/InputArguments
    };
    std::vector<nlohmann::json> requests;
    std::vector<opc::Bytes> bodies;
    for (const auto& c : cases) {
        const auto dv = ns->Attribute(c.node, ui::AttributeId::Value);
        ASSERT_NE(dv.Value, nullptr) << c.node;
        const auto* eos = dv.Value->ValuesOf<ua::ExtensionObject>();
        ASSERT_TRUE(eos && !eos->empty()) << c.node << ": " << dv.Value->String();
        // Only the first element is examined; for the InputArguments array that is the first
        // argument.
        const ua::ExtensionObject& eo = eos->front();
        EXPECT_EQ(eo.TypeId.Text, c.typeId) << c.node;
        EXPECT_EQ(eo.Encoding.Value, 1) << c.node;
        ASSERT_TRUE(eo.Body) << c.node;
        // Copied because dv ends with this pass of the loop, while the bytes are compared only
        // after the batch returns.
        bodies.push_back(*eo.Body);
        requests.push_back(PeerClient::DecodeByIdRequest(eo.TypeId.Text, *eo.Body, true));
    }
    auto replies = Peer().Batch(requests);
    ASSERT_TRUE(replies) << replies.error().Message();
    std::vector<nlohmann::json> values;
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto d = PeerClient::FactoryDecodedFrom((*replies)[i]);
        ASSERT_TRUE(d) << cases[i].node << ": " << d.error().Message();
        EXPECT_EQ(d->Name, cases[i].name) << cases[i].node;
        EXPECT_EQ(d->Encoding, "binary") << cases[i].node;
        // A decoder that stops early could still give plausible fields, so the whole body must be
        // consumed.
        EXPECT_EQ(d->Consumed, bodies[i].size()) << cases[i].node;
        EXPECT_TRUE(SameBytes(d->Reencoded, bodies[i])) << cases[i].node;
        values.push_back(d->Value);
    }
    EXPECT_EQ(values[0]["buildInfo"]["productUri"], "urn:velmora:server") << values[0].dump();
    EXPECT_EQ(values[0]["buildInfo"]["softwareVersion"], "1.2.3") << values[0].dump();
    EXPECT_EQ(values[1]["cumulatedSessionCount"], 42) << values[1].dump();
    EXPECT_EQ(values[1]["securityRejectedSessionCount"], 5) << values[1].dump();
    // This name comes from the nodeset, not from a value set above.
    EXPECT_EQ(values[2]["name"], "SubscriptionId") << values[2].dump();
}

}  // namespace
}  // namespace velmora::peer
