#pragma once
// The view, attribute and history services against the standard address space (loaded
// once per process from the nodeset file) plus small fixture nodes in namespace 1, with an
// activated session on a recording channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/nodeset.h"
#include "services/fake_channel.h"
#include "services/serve_row.h"
#include "services/service/handler.h"
#include "services/session/session.h"
#include "services/session_manager/session_manager.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service_test {

namespace sc = status_code;
using node_class::NodeClass;

inline constexpr uint32_t kChannelId = 11;
inline constexpr const char* kTestNamespace = "urn:velmora:test";

inline tns::ReferenceNode Ref(const char* type, bool inverse, const char* target) {
    return ui::NewReference(ua::NodeId(type), inverse, ua::ExpandedNodeId(target));
}

// Fixture nodes:
//   ns=1;s=Five   an Object with five forward Organizes references to ns=1;s=V1..V5
//   ns=1;s=Mixed  an Object with, in this order: Organizes V1, HasComponent M1 (Method),
//                 HasComponent O1 (Object), Organizes Gone (no such node), Organizes to a
//                 namespace URI nobody knows, and an inverse Organizes from Objects (i=85)
//   V1 has two forward HasTypeDefinition references (i=63, then i=68); M1 and O1 one each.
inline void AddFixtureNodes(ui::Namespace& ns) {
    auto node = [](auto& n, const std::string& id, NodeClass c, std::vector<tns::ReferenceNode> refs) {
        n.NodeId = ua::NodeId(id);
        n.NodeClass = c;
        n.BrowseName = ua::QualifiedName{1, id.substr(id.rfind(";s=") + 3)};
        n.DisplayName.Text = id.substr(id.rfind(";s=") + 3);
        n.References = std::move(refs);
    };
    for (int i = 1; i <= 5; ++i) {
        tns::VariableNode v;
        std::vector<tns::ReferenceNode> refs;
        if (i == 1) refs = {Ref("i=40", false, "i=63"), Ref("i=40", false, "i=68")};
        node(v, "ns=1;s=V" + std::to_string(i), NodeClass::Variable, std::move(refs));
        v.Value = ua::Variant::Scalar(double(i));
        v.DataType = ua::NodeId("i=11");
        v.AccessLevel = 1;
        ui::SetVariableNode(ns, v);
    }
    tns::ObjectNode five;
    node(five, "ns=1;s=Five", NodeClass::Object,
         {Ref("i=35", false, "ns=1;s=V1"), Ref("i=35", false, "ns=1;s=V2"), Ref("i=35", false, "ns=1;s=V3"),
          Ref("i=35", false, "ns=1;s=V4"), Ref("i=35", false, "ns=1;s=V5")});
    ui::SetObjectNode(ns, five);
    tns::MethodNode m1;
    node(m1, "ns=1;s=M1", NodeClass::Method, {Ref("i=40", false, "i=58")});
    ui::SetMethodNode(ns, m1);
    tns::ObjectNode o1;
    node(o1, "ns=1;s=O1", NodeClass::Object, {Ref("i=40", false, "i=61")});
    ui::SetObjectNode(ns, o1);
    tns::ObjectNode mixed;
    node(mixed, "ns=1;s=Mixed", NodeClass::Object,
         {Ref("i=35", false, "ns=1;s=V1"), Ref("i=47", false, "ns=1;s=M1"), Ref("i=47", false, "ns=1;s=O1"),
          Ref("i=35", false, "ns=1;s=Gone"), Ref("i=35", false, "nsu=urn:nobody;s=X"), Ref("i=35", true, "i=85")});
    ui::SetObjectNode(ns, mixed);
}

// The standard nodeset and the fixture nodes, loaded once; tests never change the
// references of these nodes, and writes go to nodes of their own.
inline std::shared_ptr<ui::Namespace> SharedNamespace() {
    static std::shared_ptr<ui::Namespace> ns = [] {
        std::shared_ptr<ui::Namespace> n = node_provider_static::New(8192);
        velmora::Error e = ui::UnmarshalNodeSet(*n, VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml");
        EXPECT_FALSE(e) << e.Message() << " (scripts/test installs the nodeset file)";
        AddFixtureNodes(*n);
        return n;
    }();
    return ns;
}

// A history database that records every call and answers each node of a read with
// `ReadStatus`, and each update with `UpdateStatus` and one Good per value.
class RecordingHistory final : public ui::HistoryDatabase {
public:
    struct Call {
        std::string Kind;
        std::vector<std::string> Nodes;  // of a read: the nodes to read; of an update: its node
        tns::UpdateDataDetails Update;   // of UpdateData
    };
    std::vector<Call> Calls;
    sc::StatusCode ReadStatus = sc::GoodNoData;
    sc::StatusCode UpdateStatus = sc::Good;

    velmora::Error Close() override { return {}; }
    velmora::Error Init(std::stop_token, const ui::ApplicationRef&) override { return {}; }
    velmora::Error Open(std::stop_token) override { return {}; }
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                               const tns::HistoryUpdateRequest&,
                                               const tns::DeleteRawModifiedDetails& d) override {
        Calls.push_back({"DeleteRawModified", {d.NodeId.Text}, {}});
        tns::HistoryUpdateResult r;
        r.StatusCode = UpdateStatus;
        return r;
    }
    tns::HistoryReadResponse ReadAnnotationData(const ui::RequestContext&, const ui::ApplicationRef&,
                                                const tns::HistoryReadRequest& req,
                                                const tns::ReadAnnotationDataDetails&) override {
        return Read("ReadAnnotationData", req);
    }
    tns::HistoryReadResponse ReadAtTime(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryReadRequest& req,
                                        const tns::ReadAtTimeDetails&) override {
        return Read("ReadAtTime", req);
    }
    tns::HistoryReadResponse ReadEvent(const ui::RequestContext&, const ui::ApplicationRef&,
                                       const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails&) override {
        return Read("ReadEvent", req);
    }
    tns::HistoryReadResponse ReadProcessed(const ui::RequestContext&, const ui::ApplicationRef&,
                                           const tns::HistoryReadRequest& req,
                                           const tns::ReadProcessedDetails&) override {
        return Read("ReadProcessed", req);
    }
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails&) override {
        return Read("ReadRawModified", req);
    }
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryUpdateRequest&,
                                        const tns::UpdateDataDetails& d) override {
        Calls.push_back({"UpdateData", {d.NodeId.Text}, d});
        tns::HistoryUpdateResult r;
        r.StatusCode = UpdateStatus;
        r.OperationResults = std::vector<sc::StatusCode>(d.UpdateValues ? d.UpdateValues->size() : 0, sc::Good);
        return r;
    }

private:
    tns::HistoryReadResponse Read(const char* kind, const tns::HistoryReadRequest& req) {
        Call c{kind, {}, {}};
        tns::HistoryReadResponse resp;
        resp.ResponseHeader.RequestHandle = 999999;  // the service must put its own header in
        std::vector<tns::HistoryReadResult> results;
        for (const auto& n : req.NodesToRead.value_or(std::vector<tns::HistoryReadValueId>{})) {
            c.Nodes.push_back(n.NodeId.Text);
            tns::HistoryReadResult r;
            r.StatusCode = ReadStatus;
            results.push_back(std::move(r));
        }
        resp.Results = std::move(results);
        Calls.push_back(std::move(c));
        return resp;
    }
};

// A node id of namespace 1 that no other test uses.
inline std::string FreshId(const std::string& stem) {
    static std::atomic<int> n{0};
    return "ns=1;s=" + stem + "." + std::to_string(++n);
}

class ServiceFixture : public ::testing::Test {
public:
    void SetUp() override {
        app = application::New();
        as = address_space::New(SharedNamespace());
        as->SetNamespaceArray({"http://opcfoundation.org/UA/", kTestNamespace});
        app->SetAddressSpace(as);
        events = event_manager::New();
        app->SetEventManager(events);
        sessions = session_manager::NewSessions();
        app->SetSessions(sessions);
        SetLimits(1000, 0);
        ch = testing::NewFakeChannel(kChannelId);
        session::Params p;
        p.SessionId = ua::NodeId("ns=1;i=1");
        p.AuthenticationToken = token;
        p.SecureChannel = ch.Channel;
        session = session::NewSession(std::move(p));
        session->Activate();
        sessions->Add(token, session);
    }
    void SetLimits(uint32_t maxNodes, uint16_t maxContinuationPoints, uint16_t maxHistoryContinuationPoints = 0) {
        ui::ServerCapabilities caps;
        caps.MaxBrowseContinuationPoints = maxContinuationPoints;
        caps.MaxHistoryContinuationPoints = maxHistoryContinuationPoints;
        caps.OperationLimits.MaxNodesPerBrowse = maxNodes;
        caps.OperationLimits.MaxNodesPerRead = maxNodes;
        app->SetServerCapabilities(caps);
    }
    ui::Namespace& Ns() { return *as->Namespace(); }

    // The instant the next requests' messages arrived, as their reader stamps it; the
    // default: not stamped.
    std::chrono::steady_clock::time_point arrived{};
    // Runs the handler, through its row, on a request carrying the session's token and
    // `handle`.
    template <class H, class Req>
    std::shared_ptr<ui::Message> Call(H handler, std::shared_ptr<Req> body, uint32_t channelId = kChannelId) {
        return CallRow(RowOf(handler), std::move(body), token, channelId);
    }
    // The same through `row`, on a request carrying `t` and `handle`.
    template <class Req>
    std::shared_ptr<ui::Message> CallRow(const service::ServiceRow& row, std::shared_ptr<Req> body, const ua::NodeId& t,
                                         uint32_t channelId = kChannelId) {
        body->RequestHeader.AuthenticationToken = t;
        body->RequestHeader.RequestHandle = handle;
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, channelId,
                                             std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3, "i=0", body);
        msg->SetArrived(arrived);
        std::shared_ptr<ui::SecureChannel> c = ch.Channel;
        std::shared_ptr<ui::Endpoint> e;
        std::shared_ptr<ui::Application> a = app;
        return ServeRow(row, state, ctx, buf, msg, c, e, a);
    }
    // The fault status of a reply, or Good for a reply that is no fault.
    static sc::StatusCode FaultOf(const std::shared_ptr<ui::Message>& m) {
        if (const auto* f = dynamic_cast<const tns::ServiceFault*>(m->Body())) return f->ResponseHeader.ServiceResult;
        return sc::Good;
    }
    // A copy of the reply's body as a Resp, after checking its encoding id and response
    // header.
    template <class Resp>
    Resp Answer(const std::shared_ptr<ui::Message>& m, const char* encodingId) {
        const Resp none;
        EXPECT_EQ(FaultOf(m), sc::Good);
        EXPECT_EQ(m->TypeId(), encodingId);
        const auto* r = dynamic_cast<const Resp*>(m->Body());
        if (!r) {
            ADD_FAILURE() << "the reply is no " << Resp::TypeName;
            return none;
        }
        EXPECT_EQ(r->ResponseHeader.RequestHandle, handle);
        EXPECT_EQ(r->ResponseHeader.ServiceResult, sc::Good);
        return *r;
    }

    ui::Context ctx;
    ui::Buffer buf{65535};
    service::ServiceSetState state;
    std::shared_ptr<application::Application> app;
    std::shared_ptr<address_space::AddressSpace> as;
    std::shared_ptr<event_manager::EventManager> events;
    std::shared_ptr<session_manager::Sessions> sessions;
    std::shared_ptr<session::Session> session;
    testing::FakeChannel ch;
    ua::NodeId token{"ns=1;g=6d1e8f52-0000-4000-8000-00000000abcd"};
    uint32_t handle = 4711;
};

}  // namespace velmora::service_test
