// The server assembly: components chosen by type names in any letter case, the in-memory
// capacity written back, the application URI and host forms, the fall-through, the
// endpoint objects, the stage trees around the dispatcher, the expansion of description
// templates and the pause of a failed reverse-connect pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <typeinfo>

#include "address_space/application/application.h"
#include "stack/endpoint/endpoint.h"
#include "history/hd/history_database_default.h"
#include "history/hd/history_database_memory.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/korvid/assembly.h"
#include "history/hd/switcher/switcher.h"
#include "services/builder/builder.h"
#include "services/def/def.h"
#include "services/fake_channel.h"
#include "services/service/activate_session_trace.h"
#include "services/service/adapters.h"
#include "services/service/discovery.h"
#include "services/service/receive_service_set.h"
#include "services/service/sessions_run.h"
#include "stack/service/accept.h"
#include "stack/service/close_secure_channel.h"
#include "stack/service/handshake.h"
#include "stack/service/endpoint_stages.h"
#include "stack/service/error_stages.h"
#include "stack/service/message_stages.h"
#include "stack/service/open_secure_channel.h"
#include "stack/service/startup.h"
#include "stack/service/trace.h"
#include "platform/tcp.h"
#include "stack/uanet.h"
#include "stack/uapolicy/name.h"
#include "stack/ui/descriptions.h"

namespace velmora::builder {
namespace {

using message_security_mode::MessageSecurityMode;
using user_token_type::UserTokenType;

// The address goes in as given, with no check of its form, so the tables below can pass ":4840" or
// "no-port". The network is set to "tcp" and the remote address stays unset; tests of reverse
// endpoints fill it in themselves.
Endpoint At(std::string address, std::string path = "") {
    Endpoint e;
    e.LocalAddr = {"tcp", std::move(address)};
    e.LocalPath = std::move(path);
    return e;
}

// The stages of a chain, following the first next stage of each.
ui::Services Walk(std::shared_ptr<ui::Service> s) {
    // The walk stops at a null stage or at one with no next stages. Only the front branch is
    // taken, so the other branches of a fan-out are absent from the result, and a chain that led
    // back to itself would never end.
    ui::Services out;
    while (s) {
        out.push_back(s);
        auto next = s->NextServices();
        s = next.empty() ? nullptr : next.front();
    }
    return out;
}

// A null stage gives false, because a dynamic_cast of a null pointer is null. Classes derived from
// T match as well. The plain signature lets IsA<T> serve directly as the predicate of
// std::find_if.
template <class T>
bool IsA(const std::shared_ptr<ui::Service>& s) {
    return dynamic_cast<T*>(s.get()) != nullptr;
}

// An application record without a nodeset file, so that assembling it costs nothing.
Application Bare() {
    Builder b = def::NewServer({}, {});
    b.Application.AddressSpace.Namespace.NodeSetPath.clear();
    return b.Application;
}

TEST(BuilderComponents, TypeNamesInAnyCase) {
    // The want columns tell a null component from a present one. An address space is made for "",
    // for "address_space" and for "default" in any case, while the other three components need
    // their full name: "session_managers" and "event" are near misses and give null.
    struct Case {
        const char* name;
        const char* sessions;
        const char* events;
        const char* addressSpace;
        const char* ns;
        bool wantSessions, wantEvents, wantAddressSpace, wantNamespace;
    } cases[] = {
        {"defaults", "session_manager", "event_manager", "address_space", "node_provider_static", true, true, true, true},
        {"mixed case", "Session_Manager", "EVENT_Manager", "Address_Space", "NODE_PROVIDER_STATIC", true, true, true,
         true},
        {"empty address space and namespace", "", "", "", "", false, false, true, false},
        {"default address space", "x", "y", "DEFAULT", "z", false, false, true, false},
        {"unknown address space", "session_managers", "event", "other", "node_provider_static", false, false, false,
         false},
    };
    for (const Case& c : cases) {
        // Each row takes a fresh record, since assembling can write into the record it is called
        // on, as the capacity test below shows.
        Application a = Bare();
        a.Sessions.Type = c.sessions;
        a.EventManager.Type = c.events;
        a.AddressSpace.Type = c.addressSpace;
        a.AddressSpace.Namespace.Type = c.ns;
        // An unknown type name is not an error here: the call succeeds in all five rows, and the
        // component in question is simply null.
        auto app = a.NewApplication();
        ASSERT_TRUE(app.has_value()) << c.name << ": " << app.error().Message();
        EXPECT_EQ((*app)->Sessions() != nullptr, c.wantSessions) << c.name;
        EXPECT_EQ((*app)->EventManager() != nullptr, c.wantEvents) << c.name;
        auto as = (*app)->AddressSpace();
        EXPECT_EQ(as != nullptr, c.wantAddressSpace) << c.name;
        if (as) {
            EXPECT_EQ(as->Namespace() != nullptr, c.wantNamespace) << c.name;
            // The array has two entries even in the rows where the address space was made without
            // a namespace component.
            EXPECT_EQ(as->NamespaceArray()->size(), 2u) << c.name;
        }
    }
}

TEST(BuilderComponents, HistoryTypes) {
    struct Case {
        const char* type;
        // Holding a reference is enough, because the object that typeid refers to lives until the
        // program ends.
        const std::type_info& want;
    } cases[] = {
        {"history_database_memory", typeid(history_database_memory::HistoryDatabase)},
        {"HISTORY_DATABASE_MEMORY", typeid(history_database_memory::HistoryDatabase)},
        {"History_Database_Korvid", typeid(hd::korvid::AssemblyForm)},
        {"history_database_postgres", typeid(history_database_postgres::HistoryDatabase)},
        {"history_database_SWITCHER", typeid(hd::switcher::HistoryDatabase)},
        {"", typeid(history_database_default::HistoryDatabase)},
        {"history_database_mem", typeid(history_database_default::HistoryDatabase)},
    };
    for (const Case& c : cases) {
        HistoryDatabase r;
        r.Type = c.type;
        auto hd = r.New();
        // This has to stop the row on null, because typeid applied to a dereferenced null pointer
        // throws.
        ASSERT_NE(hd, nullptr) << c.type;
        // The comparison is on the exact dynamic type, so a derived class would not pass.
        // "history_database_mem" shows that a mere prefix of a known name falls back to the
        // default database, just as "" does.
        EXPECT_EQ(typeid(*hd), c.want) << c.type;
    }
}

TEST(BuilderComponents, MemoryCapacityZeroIsWrittenBackAs512) {
    Application a = Bare();
    a.HistoryDatabase.Type = "History_Database_Memory";
    ASSERT_TRUE(a.NewApplication().has_value());
    EXPECT_EQ(a.HistoryDatabase.Capacity, 512u);

    // This replaces the 512 that the first assembly left in the record. A nonzero capacity is kept
    // as it is.
    a.HistoryDatabase.Capacity = 7;
    ASSERT_TRUE(a.NewApplication().has_value());
    EXPECT_EQ(a.HistoryDatabase.Capacity, 7u);

    // Another type leaves the record alone.
    a.HistoryDatabase.Type = "history_database_postgres";
    // The record still holds 7 from the step before, so it has to go back to 0; only then would a
    // wrongly applied 512 show.
    a.HistoryDatabase.Capacity = 0;
    ASSERT_TRUE(a.NewApplication().has_value());
    EXPECT_EQ(a.HistoryDatabase.Capacity, 0u);
}

TEST(BuilderComponents, SwitcherRecordsNest) {
    HistoryDatabase inner;
    inner.Type = "history_database_switcher";
    inner.Default = std::make_shared<HistoryDatabase>();
    inner.Default->Type = "history_database_memory";
    HistoryDatabase r;
    r.Type = "history_database_switcher";
    // Copying the record copies its Default pointer and not the record behind it, so inner and the
    // map's entry share one nested default. A capacity written through that pointer would
    // therefore reach the caller, which the last check of this test rules out.
    r.Map["ns=1;s=a"] = inner;
    // Indexing the map creates the second record. Its empty type selects the default database.
    r.Map["ns=1;s=b"].Type = "";
    auto hd = std::dynamic_pointer_cast<hd::switcher::HistoryDatabase>(r.New());
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->Form(), hd::switcher::HistoryDatabase::Kind::Assembly);
    // No default was set on the outer record, and the switcher keeps it null instead of putting a
    // default database in its place.
    EXPECT_EQ(hd->Default, nullptr);
    ASSERT_EQ(hd->Map.size(), 2u);
    auto a = std::dynamic_pointer_cast<hd::switcher::HistoryDatabase>(hd->Map["ns=1;s=a"]);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<history_database_memory::HistoryDatabase>(a->Default), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<history_database_default::HistoryDatabase>(hd->Map["ns=1;s=b"]), nullptr);
    // The map's records were copied: the caller's nested default still has capacity 0.
    EXPECT_EQ(r.Map["ns=1;s=a"].Default->Capacity, 0u);
}

TEST(BuilderComponents, NodeSetFileThatCannotBeOpenedEndsTheAssembly) {
    // Nothing is run in this test: the nodeset is read while ServerService assembles, so the error
    // comes back from that call and names the path.
    Builder b = def::NewServer({At("127.0.0.1:0", "/x")}, {});
    b.Application.AddressSpace.Namespace.NodeSetPath = "/nonexistent/Opc.Ua.NodeSet2.xml";
    auto s = b.ServerService();
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find("/nonexistent/Opc.Ua.NodeSet2.xml"), std::string::npos) << s.error().Message();
}

TEST(BuilderComponents, ServiceRecordsMustMatchTheEndpoints) {
    Builder b = def::NewServer({At("127.0.0.1:0", "/x")}, {});
    // With the path cleared, a nodeset file cannot be the reason for the failure expected below.
    b.Application.AddressSpace.Namespace.NodeSetPath.clear();
    // NewServer made its service records for the one endpoint it was given. Adding an endpoint
    // afterwards leaves two endpoints against one service record, and the assembly must refuse
    // that.
    b.Endpoints.push_back(At("127.0.0.1:1", "/y"));
    EXPECT_FALSE(b.ServerService().has_value());
}

TEST(BuilderNames, ApplicationUriAndHosts) {
    // The URI of a builder without endpoints is built from this name. If the system gives none,
    // the expected URI shrinks to "urn:".
    const std::string host = uanet::OsHostName().value_or("");
    struct Case {
        const char* name;
        std::vector<Endpoint> listening, reverse;
        std::string uri;
        // There is one slot per endpoint, listening before reverse. The slots after a failed split
        // stay empty: for "a:1", "no-port", "c:3" the result is "a", "", "", although the third
        // address is well formed.
        std::vector<std::string> hosts;
        bool hostsError;
    } cases[] = {
        {"all interfaces v4", {At("0.0.0.0:4840", "/a/b")}, {}, "urn:0.0.0.0:4840:a:b", {"0.0.0.0"}, false},
        {"no host, no path", {At(":4840")}, {}, "urn::4840", {""}, false},
        {"no endpoints", {}, {}, "urn:" + host, {}, false},
        {"v6 loopback", {At("[::1]:4841", "/v")}, {}, "urn:::1:4841:v", {"::1"}, false},
        {"listening then reverse", {At("127.0.0.1:1", "/p")}, {At("10.0.0.1:2")}, "urn:127.0.0.1:1:p",
         {"127.0.0.1", "10.0.0.1"}, false},
        {"split error stops the walk", {At("a:1"), At("no-port"), At("c:3")}, {}, "urn:a:1", {"a", "", ""}, true},
        {"first address without a port", {At("no-port", "/p")}, {}, "urn:::p", {""}, true},
    };
    for (const Case& c : cases) {
        Builder b;
        b.Endpoints = c.listening;
        b.ReverseEndpoints = c.reverse;
        EXPECT_EQ(b.DefaultApplicationUri(), c.uri) << c.name;
        // The list and the error come back together, so the hosts found before a failure can still
        // be checked.
        auto [hosts, err] = b.Hosts();
        EXPECT_EQ(hosts, c.hosts) << c.name;
        EXPECT_EQ(static_cast<bool>(err), c.hostsError) << c.name;
    }
}

TEST(BuilderNames, CertificateHosts) {
    struct Case {
        const char* uri;
        std::vector<std::string> hosts;
        const char* want;
    } cases[] = {
        {"urn:a:1", {"a"}, "urn:a:1,a"},
        {"urn:a:1", {}, "urn:a:1"},
        {"urn::1", {""}, "urn::1"},
        {"", {"a", "b"}, "a,b"},
        {"urn:x", {"a", "b"}, "urn:x,a,b"},
    };
    for (const Case& c : cases) {
        Builder b;
        b.Application.ApplicationUri = c.uri;
        // The URI comes first, then the hosts, joined by commas, and empty parts are dropped along
        // with their comma: "urn::1" with one empty host stays "urn::1", and an empty URI with "a"
        // and "b" gives "a,b".
        EXPECT_EQ(b.CertificateHosts(c.hosts), c.want) << c.uri;
    }
}

TEST(BuilderFallThrough, OnlyFlaggedSettingsReachTheEndpoints) {
    auto common = std::make_shared<testing::RecordingLogger>();
    // The run with the flags off proves that the endpoints' own values survive; the run with them
    // on proves that they are overwritten.
    for (bool on : {false, true}) {
        ApplicationService s;
        s.Service.Hosts = "common";
        s.Service.Logger = common;
        s.Service.LoggerLimit = 7;
        s.Service.CycledDialSecureChannelDelay = std::chrono::seconds(3);
        s.Service.CertPath = "common.pem";
        s.Service.MaxSecurityTokenLifetime = 5;
        // The new records are default-made, which is why the run with the flags off expects a null
        // logger and a zero delay below.
        s.Endpoints.resize(2);
        s.ReverseEndpoints.resize(1);
        for (auto* list : {&s.Endpoints, &s.ReverseEndpoints})
            for (auto& e : *list) {
                e.Hosts = "own";
                e.LoggerLimit = 1;
                e.CertPath = "own.pem";
            }
        // All four flags move together, so the test does not depend on their order, and it does
        // not show which flag governs which setting.
        s.ServiceFallThrough = {on, on, on, on};
        s.ServiceFallThrough.FallThrough(s);
        for (auto* list : {&s.Endpoints, &s.ReverseEndpoints})
            for (const auto& e : *list) {
                EXPECT_EQ(e.Hosts, on ? "common" : "own") << on;
                EXPECT_EQ(e.Logger, on ? common : nullptr) << on;
                EXPECT_EQ(e.LoggerLimit, on ? 7u : 1u) << on;
                EXPECT_EQ(e.CycledDialSecureChannelDelay, on ? Duration(std::chrono::seconds(3)) : Duration(0)) << on;
                // Never falls through.
                EXPECT_EQ(e.CertPath, "own.pem");
                EXPECT_EQ(e.MaxSecurityTokenLifetime, 0u);
            }
    }
}

TEST(BuilderEndpoints, ListeningFirstThenReverseWithTheirAddresses) {
    Builder b;
    b.Endpoints = {At("127.0.0.1:1", "/a"), At("127.0.0.1:2", "/b")};
    Endpoint r = At("127.0.0.1:3", "/c");
    r.RemoteAddr = ui::NetAddr{"tcp", "10.1.1.1:9"};
    r.RemotePath = "/peer";
    b.ReverseEndpoints = {r};
    // The index tells the kinds apart: 0 and 1 are the listening endpoints, 2 is the reverse one.
    // Code that pairs endpoints with stage trees by index relies on this order.
    auto eps = b.NewEndpoints();
    ASSERT_EQ(eps.size(), 3u);
    const char* want[] = {"opc.tcp://127.0.0.1:1/a", "opc.tcp://127.0.0.1:2/b", "opc.tcp://127.0.0.1:3/c"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ui::LocalEndpointURL(*eps[i]), want[i]);
        // A new endpoint carries only its addresses and paths. Descriptions, certificate, limits
        // and channels start out empty.
        EXPECT_TRUE(eps[i]->EndpointDescriptions().empty());
        EXPECT_TRUE(eps[i]->Certificate().Chain.empty());
        EXPECT_EQ(eps[i]->Acknowledge(), ui::Acknowledge{});
        EXPECT_TRUE(eps[i]->SecureChannels().empty());
    }
    ASSERT_TRUE(eps[2]->RemoteAddr().has_value());
    EXPECT_EQ(eps[2]->RemoteAddr()->Address, "10.1.1.1:9");
    EXPECT_EQ(eps[2]->RemotePath(), "/peer");
}

TEST(BuilderTrees, TopChainAndOneEndpointStagePerEndpoint) {
    Endpoint r = At("127.0.0.1:3", "/rev");
    r.RemoteAddr = ui::NetAddr{"tcp", "127.0.0.1:9"};
    Builder b = def::NewServer({At("127.0.0.1:1", "/a"), At("127.0.0.1:2", "/b")}, {r});
    b.Application.AddressSpace.Namespace.NodeSetPath.clear();
    auto s = b.ServerService();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ui::Services top = Walk(s->Top);
    // At least seven and not exactly seven, because Walk does not stop at the Async stage but goes
    // on into the tree of the first endpoint.
    ASSERT_GE(top.size(), 7u);
    EXPECT_TRUE(IsA<service::ErrorLogger>(top[0]));
    ASSERT_TRUE(IsA<service::Application>(top[1]));
    // It has to be the very application object that the builder returned, since the tests reach
    // the running server through s->App.
    EXPECT_EQ(dynamic_cast<service::Application&>(*top[1]).App, s->App);
    // From here the order matters: the history database is initialised, then opened, before
    // subscriptions and sessions run, and the endpoints' trees come last.
    EXPECT_TRUE(IsA<service::HistoryDatabaseInit>(top[2]));
    EXPECT_TRUE(IsA<service::HistoryDatabaseOpen>(top[3]));
    EXPECT_TRUE(IsA<service::SubscriptionsRun>(top[4]));
    EXPECT_TRUE(IsA<service::SessionsRun>(top[5]));
    ASSERT_TRUE(IsA<service::Async>(top[6]));
    // The branches are taken from the stage directly, because Walk would show only the first of
    // them.
    ui::Services trees = top[6]->NextServices();
    auto endpoints = s->App->Endpoints();
    ASSERT_EQ(trees.size(), 3u);
    ASSERT_EQ(endpoints.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        auto* ep = dynamic_cast<service::Endpoint*>(trees[i].get());
        ASSERT_NE(ep, nullptr) << i;
        // Tree i holds endpoint i. If the two lists fell out of step, a tree would serve under
        // another endpoint's address.
        EXPECT_EQ(ep->Held(), endpoints[i]) << i;
        ASSERT_FALSE(ep->NextServices().empty());
        EXPECT_TRUE(IsA<service::ErrorLogger>(ep->NextServices().front()) ||
                    IsA<service::Ticker>(ep->NextServices().front()))
            << i;
    }
    // The reverse endpoint's record got its ReverseHello.
    const auto& rh = b.ApplicationService.ReverseEndpoints[0].ReverseHello;
    // ServerService writes into the builder's own service records, so the message can be read from
    // b after the call. Only the reverse record gets one; the listening record checked at the end
    // keeps null.
    ASSERT_NE(rh, nullptr);
    EXPECT_EQ(rh->ServerUri, b.Application.ApplicationUri);
    EXPECT_EQ(rh->EndpointUrl, "opc.tcp://127.0.0.1:3/rev");
    EXPECT_EQ(b.ApplicationService.Endpoints[0].ReverseHello, nullptr);
}

TEST(BuilderTrees, DispatcherRowsAreWrappedAndCloseEndsTheLoop) {
    Service svc = def::NewService();
    auto logger = std::make_shared<testing::RecordingLogger>();
    svc.Logger = logger;
    svc.LoggerLimit = 99;
    svc.SendResponse = true;
    svc.Authenticator = ui::NewRefuseAllAuthenticator();
    // A text of its own lets the final stage of the close chain be recognised further down as the
    // one built from this setting.
    svc.ReceiveCloseSecureChannelError->Err = velmora::Error::Text("closed on purpose");
    auto set = std::dynamic_pointer_cast<service::ReceiveServiceSet>(svc.NewReceiveServiceSet());
    ASSERT_NE(set, nullptr);
    // Going through the table itself means that a row added later is checked too, and fails here
    // unless its chain has the common shape.
    for (const auto& row : service::ServiceRows()) {
        ui::Services chain = Walk(set->Stage(row.Name));
        ASSERT_GE(chain.size(), 3u) << row.Request;
        // This row starts with its own trace stage in place of PrintlnMessage, but logger and
        // limit must reach it in the same way.
        if (row.Request == "i=467") {
            auto* trace = dynamic_cast<service::ActivateSessionTrace*>(chain.front().get());
            ASSERT_NE(trace, nullptr);
            EXPECT_EQ(trace->Logger, logger);
            EXPECT_EQ(trace->LoggerLimit, 99u);
        } else {
            ASSERT_TRUE(IsA<service::PrintlnMessage>(chain.front())) << row.Request;
            auto& first = dynamic_cast<service::PrintlnMessage&>(*chain.front());
            EXPECT_EQ(first.Logger, logger);
            EXPECT_EQ(first.LoggerLimit, 99u);
        }
        // The chain is only three stages long, so the continue below also keeps the later checks
        // from indexing past its end.
        if (row.Request == "i=446") {
            // The OpenSecureChannel stage writes its reply itself.
            ASSERT_EQ(chain.size(), 3u);
            EXPECT_TRUE(IsA<service::ReceiveOpenSecureChannelRequest>(chain[1]));
            EXPECT_TRUE(IsA<service::PrintlnMessage>(chain[2]));
            continue;
        }
        // The usual chain is print, handler, write, print, which makes 4. The close row has one
        // more stage, an Error, which makes 5.
        const size_t want = row.Request == "i=452" ? 5u : 4u;
        ASSERT_EQ(chain.size(), want) << row.Request;
        EXPECT_TRUE(IsA<service::WriteMessage>(chain[2])) << row.Request;
        EXPECT_TRUE(IsA<service::PrintlnMessage>(chain[3])) << row.Request;
        if (row.Request == "i=452") {
            auto* close = dynamic_cast<service::ReceiveCloseSecureChannelRequest*>(chain[1].get());
            ASSERT_NE(close, nullptr);
            EXPECT_TRUE(close->SendResponse);
            auto* end = dynamic_cast<service::Error*>(chain[4].get());
            // This stage comes after the reply has been written and printed. Its error is what
            // ends the receive loop once the channel is closed.
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end->Err.Message(), "closed on purpose");
        }
        if (row.Request == "i=467") {
            auto* a = dynamic_cast<service::RequestAdapter*>(chain[1].get());
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(&a->Row(), service::ServiceRowNamed("ReceiveActivateSessionRequest"));
            const service::ActivateSessionOptions& o = set->State()->ActivateSession;
            // The authenticator is compared by pointer: the options in the set's state must hold
            // the same object that was set on the service.
            EXPECT_EQ(o.Authenticator, svc.Authenticator);
            // No rule was set in this test, so the single one found here comes from the defaults
            // of NewService.
            ASSERT_EQ(o.IdentityMappingRules.size(), 1u);
            EXPECT_EQ(o.IdentityMappingRules[0].NodeId, ua::NodeId("i=15644"));
        }
    }
}

// What the listening tree does for a client (the acknowledged limits, the certificate
// for the hosts, the descriptions, the token lifetime cap, the dispatch) is checked on
// the wire against the default server in tests/security/test_default_server.py. The
// reverse-connect branch is not reachable there: after the ReverseHello it waits for
// the client's acknowledgement, then serves requests and ticks.
// The per-address connection cap of the installation reaches the accept loop that enforces it.
TEST(BuilderTrees, TheAcceptLoopTakesThePerAddressConnectionCap) {
    // Zero is tried as well, to show that it arrives unchanged and is not replaced by some default
    // on the way.
    for (size_t cap : {size_t{0}, size_t{3}}) {
        Service svc = def::NewService();
        svc.MaxConnectionsPerAddress = cap;
        auto tree = Walk(svc.ReceiveService(svc.NewReceiveServiceSet()));
        // The stage is searched for by type, so stages can be added before it without breaking
        // this test.
        auto it = std::find_if(tree.begin(), tree.end(), IsA<service::AcceptSecureChannel>);
        ASSERT_NE(it, tree.end()) << cap;
        EXPECT_EQ(dynamic_cast<service::AcceptSecureChannel&>(**it).MaxConnectionsPerAddress, cap);
    }
}

TEST(BuilderTrees, TheReverseBranchWaitsForTheAcknowledgementThenServes) {
    Service svc = def::NewService();
    auto tree = Walk(svc.ReceiveService(svc.NewReceiveServiceSet()));
    auto it = std::find_if(tree.begin(), tree.end(), IsA<service::ReceiveHandshake>);
    ASSERT_NE(it, tree.end());
    // The branch hangs on a field of the handshake stage, so it needs a walk of its own that
    // starts from that field.
    auto reverse = Walk(dynamic_cast<service::ReceiveHandshake&>(**it).ReverseHelloBranch);
    ASSERT_FALSE(reverse.empty());
    EXPECT_TRUE(IsA<service::ReverseHelloMessage>(reverse.front()));
    auto check = std::find_if(reverse.begin(), reverse.end(), IsA<service::CheckERRF>);
    ASSERT_NE(check, reverse.end());
    // The checks below index forward from the iterator, so two more stages must follow it.
    ASSERT_LT(check + 2, reverse.end());
    EXPECT_TRUE(IsA<service::Acknowledge>(check[1]));
    ASSERT_TRUE(IsA<service::FanIn>(check[2]));
    // Walk would list only the ticker here. Reading the next stages directly shows both branches:
    // one ticks while the other serves requests.
    auto fan = check[2]->NextServices();
    ASSERT_EQ(fan.size(), 2u);
    EXPECT_TRUE(IsA<service::Ticker>(fan[0]));
    EXPECT_TRUE(IsA<service::GetEndpointsRequest>(fan[1]));
}

TEST(BuilderTrees, EachEndpointHasItsOwnDispatcher) {
    Service svc = def::NewService();
    auto a = svc.NewReceiveServiceSet();
    auto b = svc.NewReceiveServiceSet();
    EXPECT_NE(a, b);
    auto sa = std::dynamic_pointer_cast<service::ReceiveServiceSet>(a);
    auto sb = std::dynamic_pointer_cast<service::ReceiveServiceSet>(b);
    // The stage objects must differ as well as the sets; a stage shared between two endpoints
    // would tie their dispatchers together.
    EXPECT_NE(sa->Stage("ReceiveCreateMonitoredItemsRequest"), sb->Stage("ReceiveCreateMonitoredItemsRequest"));
    EXPECT_NE(sa->State(), sb->State());
}

TEST(BuilderDescriptions, TemplateExpansion) {
    EndpointDescription t;
    t.TransportProfiles = {"p1", "p2"};
    // The value 0 is not a mode that can be offered, so it yields no description and does not end
    // the expansion either: the None after it still appears.
    t.SecurityModes = {MessageSecurityMode::SignAndEncrypt, static_cast<MessageSecurityMode>(0),
                       MessageSecurityMode::None};
    // These are no real policy URIs. They pass into the descriptions as they are, which makes the
    // order easy to read.
    t.SecurityPolicies = {"A", "B"};
    t.UserTokenTypes = {UserTokenType::Certificate, UserTokenType::UserName, UserTokenType::IssuedToken,
                        UserTokenType::Anonymous};
    t.EndpointUrl = "opc.tcp://x:1/";
    t.ServerCertificate = opc::Bytes{9};
    auto out = t.Build();
    // Profiles form the outer loop, then modes, then policies. SignAndEncrypt pairs with both
    // policies, while None ignores the list and gives one description with its own policy. That
    // makes 2 profiles times (2 + 1), or 6.
    const std::pair<const char*, const char*> want[] = {{"p1", "A"}, {"p1", "B"}, {"p1", "None"},
                                                        {"p2", "A"}, {"p2", "B"}, {"p2", "None"}};
    ASSERT_EQ(out.size(), std::size(want));
    for (size_t i = 0; i < out.size(); ++i) {
        const auto& d = out[i];
        EXPECT_EQ(d.TransportProfileUri, want[i].first) << i;
        const bool none = std::string_view(want[i].second) == "None";
        EXPECT_EQ(d.SecurityPolicyUri, none ? std::string(uapolicy::NoneURI) : want[i].second) << i;
        EXPECT_EQ(d.SecurityMode, none ? MessageSecurityMode::None : MessageSecurityMode::SignAndEncrypt) << i;
        EXPECT_EQ(d.SecurityLevel, none ? 0 : 2) << i;
        EXPECT_EQ(d.EndpointUrl, "opc.tcp://x:1/");
        EXPECT_EQ(d.ServerCertificate, opc::Bytes{9});
        // UserName first (its two policies), then Anonymous; the other kinds give none.
        ASSERT_TRUE(d.UserIdentityTokens.has_value());
        // Two tokens for UserName and one for Anonymous. The policies of the UserName tokens do
        // not come from the template's "A" and "B", and the same three tokens appear on the None
        // descriptions too.
        ASSERT_EQ(d.UserIdentityTokens->size(), 3u);
        EXPECT_EQ((*d.UserIdentityTokens)[0].PolicyId, "UserName");
        EXPECT_EQ((*d.UserIdentityTokens)[0].SecurityPolicyUri, std::string(uapolicy::Basic128Rsa15URI));
        EXPECT_EQ((*d.UserIdentityTokens)[1].SecurityPolicyUri, std::string(uapolicy::Basic256URI));
        EXPECT_EQ((*d.UserIdentityTokens)[2].PolicyId, "Anonymous");
        EXPECT_EQ((*d.UserIdentityTokens)[2].TokenType, UserTokenType::Anonymous);
        EXPECT_FALSE((*d.UserIdentityTokens)[2].SecurityPolicyUri.has_value());
    }

    // With only an unsupported kind left, the descriptions are still made. The check accepts an
    // absent token list as well as an empty one.
    t.UserTokenTypes = {UserTokenType::Certificate};
    for (const auto& d : t.Build())
        EXPECT_TRUE(!d.UserIdentityTokens || d.UserIdentityTokens->empty());
}

// A next stage that fails (or not) and counts its runs.
class Outcome final : public service::SingleServiceProvider {
public:
    bool Fail = true;
    int Runs = 0;
    ui::RunResult Run(ui::Context&, const ui::Buffer&, const std::shared_ptr<ui::Message>&,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>&,
                      const std::shared_ptr<ui::Application>&) override {
        ++Runs;
        // A default-made Error converts to false and so stands for success.
        return {Fail ? velmora::Error::Text("dial: connection refused") : velmora::Error{}};
    }
};

// A clock that never blocks: sleeping moves its time forward at once and adds up the distance, so
// tests can measure pauses of whole seconds without waiting for them. The lock is needed because
// the loop under test sleeps on other threads while the test reads the total.
class StepClock final : public service::Clock {
public:
    TimePoint Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void SleepUntil(TimePoint t) const override {
        std::lock_guard lock(mu_);
        // The distance is added before the time moves; the other way round it would be zero. From
        // 0, sleeping until 1 s adds 1 s, and a later call for 0.5 s adds nothing, since time does
        // not run backwards.
        if (t > now_) slept_ += t - now_, now_ = t;
    }
    std::chrono::nanoseconds Slept() const {
        std::lock_guard lock(mu_);
        return slept_;
    }

private:
    mutable std::mutex mu_;  // guards the fields below
    // Mutable because the Clock interface declares its methods const, yet sleeping has to move the
    // time.
    mutable TimePoint now_{};
    mutable std::chrono::nanoseconds slept_{0};
};

TEST(BuilderReverse, AFailedPassWaitsOneSecondWhenNoSleepIsSet) {
    struct Case {
        const char* name;
        Duration before, after;
        bool fail;
        // This is the sleep taken by the pause stage alone. Setting either sleep of the service is
        // enough to turn the pause off, so the third row expects 0 and not 5 ms.
        Duration waited;
    } cases[] = {
        {"failed pass, no sleeps", Duration(0), Duration(0), true, std::chrono::seconds(1)},
        {"successful pass", Duration(0), Duration(0), false, Duration(0)},
        {"sleeps set: they pace the loop", std::chrono::milliseconds(5), Duration(0), true, Duration(0)},
    };
    for (const Case& c : cases) {
        Service svc = def::NewService();
        svc.SleepBefore = c.before;
        svc.SleepAfter = c.after;
        // A null dispatcher will do, because the tree itself is never run: the test only takes the
        // pause stage out of it.
        auto tree = svc.SendReverseHello(nullptr);
        std::shared_ptr<FailedPassPause> pause;
        for (const auto& s : Walk(tree))
            if (auto p = std::dynamic_pointer_cast<FailedPassPause>(s)) pause = p;
        ASSERT_NE(pause, nullptr) << c.name;
        auto clock = std::make_shared<StepClock>();
        pause->Clock = clock;
        auto next = std::make_shared<Outcome>();
        next->Fail = c.fail;
        // This cuts off the real dialling stages, so the outcome of the pass depends on Fail alone
        // and no socket is opened.
        pause->SetNextServices({next});
        ui::Context ctx;
        ui::RunResult r = pause->Run(ctx, {}, nullptr, nullptr, nullptr, nullptr);
        // The pause delays the error but does not swallow it; the stage above still sees that the
        // pass failed.
        EXPECT_EQ(static_cast<bool>(r.Err), c.fail) << c.name;
        EXPECT_EQ(clock->Slept(), c.waited) << c.name;
    }
}

TEST(BuilderReverse, AFailingDialIsRetriedOncePerSecondUntilTheRunStops) {
    Service svc = def::NewService();
    auto logger = std::make_shared<testing::RecordingLogger>();
    svc.Logger = logger;
    // The certificate is made in memory only.
    svc.CertPath.clear();
    svc.KeyPath.clear();
    svc.Hosts = "urn:test,127.0.0.1";
    svc.RSABits = 1024;
    auto tree = svc.SendReverseHello(svc.NewReceiveServiceSet());
    auto clock = std::make_shared<StepClock>();
    std::mutex mu;  // guards dials
    std::condition_variable cv;
    int dials = 0;
    for (const auto& s : Walk(tree)) {
        // Without this the loop would sleep for real, and the clock would have nothing to report.
        if (auto p = std::dynamic_pointer_cast<FailedPassPause>(s)) p->Clock = clock;
        // The replacement captures the mutex, the condition variable and the counter by reference,
        // so the loop thread has to end before they go out of scope.
        if (auto d = std::dynamic_pointer_cast<service::DialSecureChannel>(s))
            d->Dial = [&](const std::string&, const std::string& address) -> std::expected<tcp::Conn, velmora::Error> {
                std::lock_guard lock(mu);
                ++dials;
                cv.notify_all();
                return std::unexpected(velmora::Error::Text("dial " + address + ": connection refused"));
            };
    }
    auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:0"}, "/r",
                                                   ui::NetAddr{"tcp", "127.0.0.1:9"}, "/peer");
    ui::Context ctx;
    // Run keeps retrying until the context is stopped, so it needs a thread of its own while the
    // test waits for dials.
    std::jthread loop([&] { (void)tree->Run(ctx, ui::Buffer(1024), nullptr, nullptr, ep, nullptr); });
    {
        std::unique_lock lock(mu);
        // Three dials prove two full rounds of failing, pausing and dialling again. The 20 seconds
        // are real time and matter only if the loop hangs.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return dials >= 3; }));
    }
    ctx.RequestStop();
    // After the join no other thread touches dials, so the checks below may read it without the
    // lock.
    loop.join();
    // One second of the clock between two dials; none after the stop.
    EXPECT_GE(clock->Slept(), std::chrono::seconds(dials - 1));
    // The stop may fall before or after the pause that follows the last dial, hence a range: 3
    // dials allow from 2 s to 3 s.
    EXPECT_LE(clock->Slept(), std::chrono::seconds(dials));
    const auto lines = logger->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().find("dial 127.0.0.1:9: connection refused"), std::string::npos) << lines.front();
}

TEST(BuilderReverse, ADialledPeerReceivesTheReverseHelloOfTheAssembledRecord) {
    // Port 0 lets the system pick a free port, which is then read back through Port() for the
    // endpoint's remote address.
    auto l = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    Endpoint r = At("127.0.0.1:4999", "/rev");
    r.RemoteAddr = ui::NetAddr{"tcp", "127.0.0.1:" + std::to_string(l->Port())};
    Builder b = def::NewServer({}, {r});
    b.Application.AddressSpace.Namespace.NodeSetPath.clear();
    auto logger = std::make_shared<testing::RecordingLogger>();
    // This refers to the record inside the builder, so the changes must be made before
    // ServerService assembles the stages from it.
    Service& own = b.ApplicationService.ReverseEndpoints[0];
    own.Logger = logger;
    own.CertPath.clear();
    own.KeyPath.clear();
    own.Hosts = b.ApplicationService.Service.Hosts;
    own.RSABits = 1024;
    auto s = b.ServerService();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto clock = std::make_shared<StepClock>();
    // Unlike Walk, this follows all the branches, as the pause sits below the Async stage. A
    // std::function is used because the lambda has to call itself by name.
    std::function<void(const std::shared_ptr<ui::Service>&)> fake = [&](const std::shared_ptr<ui::Service>& st) {
        if (!st) return;
        if (auto p = std::dynamic_pointer_cast<FailedPassPause>(st)) p->Clock = clock;
        for (const auto& n : st->NextServices()) fake(n);
    };
    // The clocks must be in place before Run; changing them later would race with the loop that
    // reads them.
    fake(s->Top);
    ui::Context run;
    // The call returns while the endpoint trees go on in the background, so the test can now act
    // as the dialled peer.
    ASSERT_FALSE(s->Top->Run(run, {}, nullptr, nullptr, nullptr, nullptr).Err);

    auto conn = l->Accept(tcp::Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::vector<uint8_t> head(8);
    velmora::Error readErr = conn->ReadFull(head, tcp::Clock::now() + std::chrono::seconds(20));
    ASSERT_FALSE(readErr) << readErr.Message() << " / " << (logger->Lines().empty() ? "" : logger->Lines().front());
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RHEF");
    // The size is little-endian and counts the 8 header bytes: 80, 0, 0, 0 means 80 bytes in all
    // and a body of 72. The top byte is widened first, as shifting it by 24 as a signed int could
    // reach the sign bit.
    const uint32_t size = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
    // The lower bound protects the subtraction below, which is unsigned and would wrap to a huge
    // length. The upper bound keeps a garbled size from causing a long read.
    ASSERT_GT(size, 8u);
    ASSERT_LT(size, 4096u);
    std::vector<uint8_t> body(size - 8);
    ASSERT_FALSE(conn->ReadFull(body, tcp::Clock::now() + std::chrono::seconds(20)));
    ui::ReverseHello got;
    ASSERT_TRUE(got.UnmarshalDefaultBinary(body, 0).has_value());
    // The server has no listening endpoint, so its URI falls back to the host name; the reverse
    // endpoint's address is not used for it.
    EXPECT_EQ(got.ServerUri, "urn:" + uanet::OsHostName().value_or(""));
    EXPECT_EQ(got.ServerUri, s->App->ApplicationUri());
    EXPECT_EQ(got.EndpointUrl, "opc.tcp://127.0.0.1:4999/rev");

    // The peer leaves; the loop dials again after its pause until the run stops.
    (void)conn->Close();
    // A second connection proves that the loop survives the loss of its peer. The pause runs on
    // the stepping clock, so no real second is spent on it.
    auto again = l->Accept(tcp::Clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(again.has_value());
    // The shutdown runs on its own thread so that its duration can be bounded. The application is
    // closed and the stop requested before the sockets go, and the join comes last because the
    // stages can only finish after that.
    auto done = std::async(std::launch::async, [&] {
        velmora::Error e = s->App->Close();
        run.RequestStop();
        if (again) (void)again->Close();
        (void)l->Close();
        run.Join();
        return e;
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Once joined, the context must count no background work any more.
    EXPECT_EQ(run.Running(), 0u);
}

}  // namespace
}  // namespace velmora::builder
