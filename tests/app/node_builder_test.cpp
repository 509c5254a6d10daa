// The node builder's nodes and hooks, the value conversions, and the hooks against the
// time-series simulator and against a PostgreSQL server in a throwaway cluster.
#include "app/node_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <mutex>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node/node.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/node_records.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/korvid/nodes.h"
#include "history/korvid_connector/connection.h"
#include "history/damaging_relay.h"
#include "history/late_answers.h"
#include "history/pg_cluster.h"
#include "history/sim_endpoint.h"
#include "history/tsdb_sim.h"
#include "line_recorder.h"
#include "messages/tns/history_read.h"
#include "messages/tns/read_write.h"
#include "services/ui/attribute.h"
#include "types/status_code/status_codes.h"

namespace velmora {
namespace {

namespace nb = node_builder;
namespace hk = hd::korvid;
namespace kc = korvid_connector;
using history_test::TsdbSim;

// An application with an empty node store, an event manager, and a back end of two
// servers: "one" with bases alpha (101) and beta (102), "two" with alpha (103).
class NodeBuilder : public ::testing::Test {
public:
    void SetUp() override {
        app_ = application::New();
        ns_ = node_provider_static::New(64);
        app_->SetAddressSpace(address_space::New(ns_));
        app_->SetEventManager(event_manager::New());
        backEnd_ = std::make_shared<hk::HistoryDatabase>();
        switcher_ = std::make_shared<hd::switcher::HistoryDatabase>();
        switcher_->Default = backEnd_;
    }

    static std::shared_ptr<hk::Base> BaseOf(int64_t id, std::string name, std::vector<hk::Series> series) {
        auto b = std::make_shared<hk::Base>();
        b->Id = id;
        b->Name = std::move(name);
        b->Series = std::move(series);
        return b;
    }
    static hk::Series SeriesOf(int64_t id, std::string name, std::string type, std::string nodeId, int64_t access = 1) {
        hk::Series s;
        s.Id = id;
        s.Name = std::move(name);
        s.Type = std::move(type);
        s.NodeId = std::move(nodeId);
        s.Access = access;
        return s;
    }
    void TwoServers(const std::string& portOne = "1", const std::string& portTwo = "1") {
        hk::Endpoint one = history_test::SimEndpoint("one", portOne);
        one.Conn->TimeOut = std::chrono::seconds(2);
        one.Bases.push_back(BaseOf(101, "alpha", {SeriesOf(1, "temp", "Int64", "s=one/alpha/temp", 0),
                                                  SeriesOf(2, "state", "Byte", "s=one/alpha/state", 2)}));
        one.Bases.push_back(BaseOf(102, "beta", {SeriesOf(3, "flow", "Double", "s=one/beta/flow")}));
        hk::Endpoint two = history_test::SimEndpoint("two", portTwo);
        two.Conn->TimeOut = std::chrono::seconds(2);
        two.Bases.push_back(BaseOf(103, "alpha", {SeriesOf(1, "temp", "Int64", "s=two/alpha/temp", 7)}));
        backEnd_->Endpoints.push_back(std::move(one));
        backEnd_->Endpoints.push_back(std::move(two));
    }

    std::vector<std::string> Refs(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& r : ns_->References(ua::NodeId(id))) {
            out.push_back(std::string(r.IsInverse ? "<" : ">") + r.ReferenceTypeId.String() + " " +
                          r.TargetId.String());
        }
        return out;
    }
    ui::SharedDataValue Attr(const std::string& id, ui::AttributeId a) const { return ns_->Attribute(ua::NodeId(id), a); }

    Error Read(const std::string& id, const ui::RequestContext& ctx = {}) {
        tns::ReadValueId rid;
        rid.NodeId = ua::NodeId(id);
        rid.AttributeId = ui::AttributeId::Value;
        auto hook = app_->EventManager()->GetReadEvent(rid);
        if (!hook) return Error::Text("no read hook");
        return hook(ctx, *app_, rid);
    }
    Error Write(const std::string& id, ua::DataValue dv) {
        tns::WriteValue wv;
        wv.NodeId = ua::NodeId(id);
        wv.AttributeId = 13;
        wv.Value = std::move(dv);
        auto hook = app_->EventManager()->GetWriteEvent(wv);
        if (!hook) return Error::Text("no write hook");
        return hook(ui::RequestContext(), *app_, wv);
    }

    std::shared_ptr<application::Application> app_;
    std::shared_ptr<ui::Namespace> ns_;
    std::shared_ptr<hk::HistoryDatabase> backEnd_;
    std::shared_ptr<hd::switcher::HistoryDatabase> switcher_;
};

TEST_F(NodeBuilder, MakesTheTabledNodesReferencesAndIndexes) {
    TwoServers();
    auto table = nb::Init(*app_, backEnd_, switcher_);
    ASSERT_TRUE(table.has_value()) << table.error().Message();

    EXPECT_EQ(table->size(), 4u);
    struct Index {
        const char* id;
        size_t e, b, s;
    };
    for (const Index& c : {Index{"s=one/alpha/temp", 0, 0, 0}, Index{"s=one/alpha/state", 0, 0, 1},
                           Index{"s=one/beta/flow", 0, 1, 0}, Index{"s=two/alpha/temp", 1, 0, 0}}) {
        auto it = table->find(c.id);
        ASSERT_NE(it, table->end()) << c.id;
        EXPECT_EQ(it->second.Endpoint, c.e) << c.id;
        EXPECT_EQ(it->second.Base, c.b) << c.id;
        EXPECT_EQ(it->second.Series, c.s) << c.id;
    }

    EXPECT_EQ(Refs("s=one"), (std::vector<std::string>{">i=40 i=61", "<i=35 i=85", ">i=35 s=one_alpha", ">i=35 s=one_beta"}));
    auto objects = Refs("i=85");
    EXPECT_EQ(objects, (std::vector<std::string>{">i=35 s=one", ">i=35 s=two"}));
    // The base object: no type definition, no reference back to its folder.
    EXPECT_EQ(Refs("s=one_alpha"), (std::vector<std::string>{">i=35 s=one/alpha/temp", ">i=35 s=one/alpha/state"}));
    EXPECT_EQ(Refs("s=one/alpha/temp"), (std::vector<std::string>{">i=40 i=2365", "<i=35 s=one_alpha"}));

    struct Access {
        const char* id;
        uint8_t level;
    };
    for (const Access& c : {Access{"s=one/alpha/temp", 13}, Access{"s=one/alpha/state", 14},
                            Access{"s=one/beta/flow", 15}, Access{"s=two/alpha/temp", 12}}) {
        auto a = Attr(c.id, ui::AttributeId::AccessLevel);
        ASSERT_NE(a.Variant(), nullptr) << c.id;
        EXPECT_EQ(*a.Variant(), ua::Variant::Scalar(c.level)) << c.id;
        EXPECT_EQ(*Attr(c.id, ui::AttributeId::UserAccessLevel).Variant(), ua::Variant::Scalar(uint8_t{15})) << c.id;
    }
    auto v = Attr("s=one/alpha/state", ui::AttributeId::Value);
    EXPECT_EQ(v.EncodingMask.Bits, 3);
    EXPECT_EQ(v.Status, status_code::Good);
    ASSERT_NE(v.Variant(), nullptr);
    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(uint8_t{0}));
    EXPECT_EQ(*Attr("s=one/beta/flow", ui::AttributeId::DataType).Variant(), ua::Variant::Scalar(ua::NodeId("i=11")));
    EXPECT_EQ(*Attr("s=one/beta/flow", ui::AttributeId::Historizing).Variant(), ua::Variant::Scalar(true));
    EXPECT_EQ(*Attr("s=one/beta/flow", ui::AttributeId::ValueRank).Variant(), ua::Variant::Scalar(int32_t{-1}));
    EXPECT_EQ(*Attr("s=one/beta/flow", ui::AttributeId::DisplayName).Variant(),
              ua::Variant::Scalar(ua::LocalizedText{std::string("en-US"), std::string("flow")}));
}

// The project's builder and the assembly's form make the same series variable: every
// attribute and reference agrees for a series that both describe alike (writable, named
// by the assembly's node id scheme).
TEST_F(NodeBuilder, BothFormsMakeTheSameSeriesVariable) {
    auto endpoint = [] {
        hk::Endpoint ep;
        ep.BrowseName.Name = "one";
        ep.Bases.push_back(BaseOf(101, "alpha", {SeriesOf(1, "temp", "Int16", "s=one_alpha_temp", 1)}));
        return ep;
    };
    backEnd_->Endpoints.push_back(endpoint());
    ASSERT_TRUE(nb::Init(*app_, backEnd_, switcher_).has_value());

    auto other = application::New();
    auto otherNs = node_provider_static::New(64);
    other->SetAddressSpace(address_space::New(otherNs));
    other->SetEventManager(event_manager::New());
    std::vector<hk::Endpoint> eps;
    eps.push_back(endpoint());
    hk::TreeRules assembly;  // as the assembly's form builds its tree
    assembly.Name = hk::AssemblySeriesName;
    ASSERT_TRUE(hk::MakeTree(*other, eps, assembly).has_value());

    for (const char* id : {"s=one_alpha_temp", "s=one_alpha", "s=one"}) {
        const ua::NodeId node(id);
        for (uint32_t a = 1; a <= 27; ++a) {
            auto mine = ns_->Attribute(node, static_cast<ui::AttributeId>(a));
            auto theirs = otherNs->Attribute(node, static_cast<ui::AttributeId>(a));
            EXPECT_EQ(mine.EncodingMask.Bits, theirs.EncodingMask.Bits) << id << " attribute " << a;
            EXPECT_EQ(mine.Status, theirs.Status) << id << " attribute " << a;
            ASSERT_EQ(mine.Variant() == nullptr, theirs.Variant() == nullptr) << id << " attribute " << a;
            if (mine.Variant()) {
                EXPECT_EQ(*mine.Variant(), *theirs.Variant()) << id << " attribute " << a;
            }
        }
        std::vector<std::string> refs;
        for (const auto& r : otherNs->References(node))
            refs.push_back(std::string(r.IsInverse ? "<" : ">") + r.ReferenceTypeId.String() + " " + r.TargetId.String());
        EXPECT_EQ(Refs(id), refs) << id;
    }
}

TEST_F(NodeBuilder, RefusesRepeatedAndMalformedNodeIds) {
    struct Case {
        const char* name;
        std::function<void(NodeBuilder&)> arrange;
        const char* want;
    };
    const Case cases[] = {
        {"server a_b with base c meets server a with base b_c",
         [](NodeBuilder& t) {
             hk::Endpoint ab;
             ab.BrowseName.Name = "a_b";
             ab.Bases.push_back(BaseOf(101, "c", {}));
             hk::Endpoint a;
             a.BrowseName.Name = "a";
             a.Bases.push_back(BaseOf(102, "b_c", {}));
             t.backEnd_->Endpoints.push_back(std::move(ab));
             t.backEnd_->Endpoints.push_back(std::move(a));
         },
         "duplicate node id 's=a_b_c' on 'a/b_c'"},
        {"two series with one nodeId",
         [](NodeBuilder& t) {
             hk::Endpoint e;
             e.BrowseName.Name = "s";
             e.Bases.push_back(BaseOf(101, "b", {SeriesOf(1, "x", "Int32", "s=v"), SeriesOf(2, "y", "Int32", "s=v")}));
             t.backEnd_->Endpoints.push_back(std::move(e));
         },
         "duplicate node id 's=v' on 's/b/y'"},
        {"a series named like its own base",
         [](NodeBuilder& t) {
             hk::Endpoint e;
             e.BrowseName.Name = "s";
             e.Bases.push_back(BaseOf(101, "b", {SeriesOf(1, "x", "Int32", "s=s_b")}));
             t.backEnd_->Endpoints.push_back(std::move(e));
         },
         "duplicate node id 's=s_b' on 's/b/x'"},
        {"a series on the Objects folder",
         [](NodeBuilder& t) {
             ui::SetObjectNode(*t.ns_, node::NewFolder(ua::QualifiedName{0, std::string("Objects")}));
             hk::Endpoint e;
             e.BrowseName.Name = "s";
             e.Bases.push_back(BaseOf(101, "b", {SeriesOf(1, "x", "Int32", "s=Objects")}));
             t.backEnd_->Endpoints.push_back(std::move(e));
         },
         "duplicate node id 's=Objects' on 's/b/x'"},
        {"a nodeId that is no node id",
         [](NodeBuilder& t) {
             hk::Endpoint e;
             e.BrowseName.Name = "s";
             e.Bases.push_back(BaseOf(101, "b", {SeriesOf(1, "x", "Int32", "pump 7")}));
             t.backEnd_->Endpoints.push_back(std::move(e));
         },
         "invalid node id 'pump 7' on 's/b/x'"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange(*this);
        auto r = nb::Init(*app_, backEnd_, switcher_);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
}

TEST_F(NodeBuilder, WriteHookRowBytes) {
    TwoServers();
    ASSERT_TRUE(nb::Init(*app_, backEnd_, switcher_).has_value());
    struct Case {
        const char* id;
        ua::Variant v;
        bool withSource;
        std::string valueHex;
    };
    const Case cases[] = {
        {"s=one/alpha/state", ua::Variant::Scalar(uint8_t{200}), true, "00000000000000c8"},
        {"s=one/alpha/state", ua::Variant::Scalar(int8_t{-1}), true, "ffffffffffffffff"},
        {"s=one/beta/flow", ua::Variant::Scalar(1.5f), false, "3ff8000000000000"},
    };
    auto hex = [](std::span<const uint8_t> b) {
        static const char* d = "0123456789abcdef";
        std::string s;
        for (uint8_t c : b) (s += d[c >> 4]) += d[c & 15];
        return s;
    };
    for (const auto& c : cases) {
        hk::Base& base = *backEnd_->Endpoints[0].Bases[std::string(c.id).find("beta") == std::string::npos ? 0 : 1];
        base.Cache = {};
        ua::DataValue dv;
        dv.EncodingMask = c.withSource ? 0x07 : 0x03;
        dv.Value = c.v;
        dv.Status = 0x00A80000;  // Good with a sub-code, passed on as quality
        dv.SourceTimestamp = c.withSource ? opc::DateTime::FromUnix(1000, 7) : opc::ZeroDate;
        const auto before = opc::DateTime::NowUTC();
        ASSERT_TRUE(Write(c.id, dv).Ok()) << c.id;
        const auto after = opc::DateTime::NowUTC();
        ASSERT_EQ(base.Cache.Len(), 29u) << c.id;
        const auto& b = base.Cache.cache;
        EXPECT_EQ(b[8], 0) << "class";
        int64_t t = 0;
        for (int i = 9; i < 17; ++i) t = (t << 8) | b[i];
        if (c.withSource) {
            EXPECT_EQ(t, 1'000'000'000'007) << c.id;
        } else {
            EXPECT_GE(t, before.Sec * 1'000'000'000 + before.Nsec) << c.id;
            EXPECT_LE(t, after.Sec * 1'000'000'000 + after.Nsec) << c.id;
        }
        EXPECT_EQ(hex(std::span(b).subspan(17, 8)), c.valueHex) << c.id;
        EXPECT_EQ(hex(std::span(b).subspan(25, 4)), "00a80000") << c.id;
    }
    // A refused type appends nothing and answers BadTypeMismatch.
    hk::Base& beta = *backEnd_->Endpoints[0].Bases[1];
    beta.Cache = {};
    ua::DataValue dv;
    dv.EncodingMask = 0x01;
    dv.Value = ua::Variant::Scalar(int32_t{4});
    auto e = Write("s=one/beta/flow", dv);
    EXPECT_EQ(e.AsStatus().value_or(0), status_code::BadTypeMismatch.Code);
    EXPECT_EQ(beta.Cache.Len(), 0u);
}

// The hooks against the simulator: "one" and "two" are two simulators.
class NodeBuilderSim : public NodeBuilder {
protected:
    static void SetUpTestSuite() {
        first_ = TsdbSim::Start();
        second_ = TsdbSim::Start();
    }
    static void TearDownTestSuite() {
        first_.reset();
        second_.reset();
    }
    void SetUp() override {
        NodeBuilder::SetUp();
        ASSERT_NE(first_, nullptr);
        ASSERT_NE(second_, nullptr);
        ASSERT_TRUE(first_->Control("clear"));
        ASSERT_TRUE(second_->Control("clear"));
        firstFrom_ = first_->Log().size();
        TwoServers(first_->Port(), second_->Port());
        ASSERT_TRUE(nb::Init(*app_, backEnd_, switcher_).has_value());
        // Connected and opened by hand: no workers, so the caches stay as written.
        for (auto& ep : backEnd_->Endpoints) {
            ASSERT_TRUE(ep.Conn->Connect().Ok());
            for (auto& b : ep.Bases) ASSERT_TRUE(ep.Conn->OpenBase(b->Id, b->Name).Ok());
        }
    }
    void TearDown() override {
        for (auto& ep : backEnd_->Endpoints) (void)ep.Conn->Close();
    }

    static inline std::unique_ptr<TsdbSim> first_;
    static inline std::unique_ptr<TsdbSim> second_;
    size_t firstFrom_ = 0;
};

TEST_F(NodeBuilderSim, ReadGivesTheStoredRowAndKeepsItWithBadWhenTheServerIsGone) {
    // A row stored through the server's own connection: Int64 -5, quality Uncertain.
    kc::RowsCacheT rows;
    ASSERT_TRUE(rows.DataAddRow(1, 0, 5'000'000'123, 0x40000000, ua::PlainValue(int64_t{-5})).Ok());
    ASSERT_TRUE(backEnd_->Endpoints[0].Conn->DataAddRows(101, rows).Ok());

    ASSERT_TRUE(Read("s=one/alpha/temp").Ok());
    auto v = Attr("s=one/alpha/temp", ui::AttributeId::Value);
    EXPECT_EQ(v.EncodingMask.Bits, 15);
    ASSERT_NE(v.Variant(), nullptr);
    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(int64_t{-5}));
    EXPECT_EQ(v.Status.Code, 0x40000000u);
    EXPECT_EQ(v.SourceTimestamp, opc::DateTime::FromUnix(5, 123));

    // The server goes away: the value stays, with Bad.
    ASSERT_TRUE(first_->Control("drop"));
    EXPECT_FALSE(Read("s=one/alpha/temp").Ok());
    auto after = Attr("s=one/alpha/temp", ui::AttributeId::Value);
    EXPECT_EQ(after.Status, status_code::Bad);
    ASSERT_NE(after.Variant(), nullptr);
    EXPECT_EQ(*after.Variant(), ua::Variant::Scalar(int64_t{-5}));
    EXPECT_EQ(after.SourceTimestamp, v.SourceTimestamp);
    EXPECT_EQ(after.EncodingMask.Bits, 15);
}

TEST_F(NodeBuilderSim, AWriteLandsInItsOwnServersBaseCacheAndReadsBackOnceSent) {
    ua::DataValue dv;
    dv.EncodingMask = 0x05;
    dv.Value = ua::Variant::Scalar(int64_t{42});
    dv.SourceTimestamp = opc::DateTime::FromUnix(77);
    ASSERT_TRUE(Write("s=two/alpha/temp", dv).Ok());
    hk::Base& twoAlpha = *backEnd_->Endpoints[1].Bases[0];
    EXPECT_EQ(twoAlpha.Cache.count, 1);
    EXPECT_EQ(backEnd_->Endpoints[0].Bases[0]->Cache.count, 0);
    EXPECT_EQ(backEnd_->Endpoints[0].Bases[1]->Cache.count, 0);

    // Sent the way the base worker sends it, the row reads back through the read hook.
    {
        std::lock_guard lock(twoAlpha);
        ASSERT_TRUE(backEnd_->Endpoints[1].Conn->DataAddRows(twoAlpha.Id, twoAlpha.Cache).Ok());
    }
    ASSERT_TRUE(Read("s=two/alpha/temp").Ok());
    auto v = Attr("s=two/alpha/temp", ui::AttributeId::Value);
    ASSERT_NE(v.Variant(), nullptr);
    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(int64_t{42}));
    EXPECT_EQ(v.Status, status_code::Good);
    EXPECT_EQ(v.SourceTimestamp, opc::DateTime::FromUnix(77));
    // The first server never saw a row.
    for (const auto& name : first_->Names(firstFrom_)) EXPECT_NE(name, "DataAddRows");
}

// A Good Write is what the next Read shows, stamped with the time its row carries, until
// the server holds a newer row; a client that sends no source time gets the server's.
TEST_F(NodeBuilderSim, AReadAfterAWriteShowsTheWrittenValueOrANewerOne) {
    const std::string node = "s=one/beta/flow";  // Double, base 102, series 3
    hk::Base& beta = *backEnd_->Endpoints[0].Bases[1];
    auto store = [&](int64_t t, double v) {
        kc::RowsCacheT rows;
        ASSERT_TRUE(rows.DataAddRow(3, 0, t, 0, ua::PlainValue(v)).Ok());
        ASSERT_TRUE(backEnd_->Endpoints[0].Conn->DataAddRows(102, rows).Ok());
    };
    auto write = [&](double v, std::optional<opc::DateTime> source) {
        tns::WriteValue wv;
        wv.NodeId = ua::NodeId(node);
        wv.AttributeId = 13;
        wv.Value.EncodingMask = source ? 0x05 : 0x01;
        wv.Value.Value = ua::Variant::Scalar(v);
        if (source) wv.Value.SourceTimestamp = *source;
        return ui::WriteValue(ui::RequestContext(), app_, wv);
    };
    auto readBack = [&](const char* what) -> std::pair<ua::Variant, opc::DateTime> {
        EXPECT_TRUE(Read(node).Ok()) << what;
        auto v = Attr(node, ui::AttributeId::Value);
        if (!v.Variant()) return {};
        return {*v.Variant(), v.SourceTimestamp};
    };
    const int64_t nowNs = opc::DateTime::NowUTC().Sec * 1'000'000'000;
    store(nowNs - 60'000'000'000, 1.5);  // a minute old
    EXPECT_EQ(readBack("before").first, ua::Variant::Scalar(1.5));

    ASSERT_EQ(write(42.0, std::nullopt), status_code::Good);
    // The node and the row carry one source time, the server's clock's, never the zero date.
    const opc::DateTime stamped = Attr(node, ui::AttributeId::Value).SourceTimestamp;
    EXPECT_GE(stamped.Sec * 1'000'000'000 + stamped.Nsec, nowNs);
    ASSERT_EQ(beta.Cache.count, 1);
    int64_t rowT = 0;
    for (size_t i = 9; i < 17; ++i) rowT = (rowT << 8) | beta.Cache.cache[i];
    EXPECT_EQ(rowT, stamped.Sec * 1'000'000'000 + stamped.Nsec);
    auto [v, t] = readBack("right after the write");
    EXPECT_EQ(v, ua::Variant::Scalar(42.0));
    EXPECT_EQ(t, stamped);

    // A newer row on the server wins; a write stamped in the past does not hide it.
    store(rowT + 1'000'000, 7.0);
    EXPECT_EQ(readBack("newer row").first, ua::Variant::Scalar(7.0));
    ASSERT_EQ(write(8.0, opc::DateTime::FromUnix(5)), status_code::Good);
    EXPECT_EQ(readBack("old write").first, ua::Variant::Scalar(7.0));
}

// One Read of series on two servers that both stop answering: the servers are asked at
// once, so the Read waits one time-out between them, not one per server.
TEST_F(NodeBuilderSim, ARequestOnTwoStalledServersWaitsOneTimeOut) {
    constexpr auto kTimeOut = std::chrono::milliseconds(500);
    for (auto& ep : backEnd_->Endpoints) ep.Conn->TimeOut = kTimeOut;
    ASSERT_TRUE(first_->Control("silent DataGetLastValue"));
    ASSERT_TRUE(second_->Control("silent DataGetLastValue"));
    std::vector<tns::ReadValueId> ids;
    for (const char* node : {"s=one/alpha/temp", "s=one/beta/flow", "s=two/alpha/temp"}) {
        tns::ReadValueId id;
        id.NodeId = ua::NodeId(node);
        id.AttributeId = ui::AttributeId::Value;
        ids.push_back(id);
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
        ui::ContextShares shares;
        ui::RequestContext batch;
        batch.Batch = ids;
        batch.Shares = &shares;
        for (const auto& id : ids) EXPECT_FALSE(Read(id.NodeId.String(), batch).Ok()) << id.NodeId.String();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kTimeOut * 17 / 10) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                        << " ms: the servers were asked one after the other";
    for (const auto& id : ids) EXPECT_EQ(Attr(id.NodeId.String(), ui::AttributeId::Value).Status, status_code::Bad);
}

// The hooks of a series whose node the switcher hands to the PostgreSQL back end: the
// table of a real server, the korvid endpoints never dialled.
class NodeBuilderPostgres : public NodeBuilder {
protected:
    static void SetUpTestSuite() {
        std::string why;
        cluster_ = history_test::PgCluster::Start(why);
        if (!cluster_) why_ = why;
    }
    static void TearDownTestSuite() { cluster_.reset(); }
    void SetUp() override {
        NodeBuilder::SetUp();
        ASSERT_NE(cluster_, nullptr) << why_;
        TwoServers();
        ASSERT_TRUE(nb::Init(*app_, backEnd_, switcher_).has_value());
        sql_ = std::make_shared<history_database_postgres::HistoryDatabase>("postgres", cluster_->ConnInfo(),
                                                                            "series_rows");
        Error e = sql_->Open({});
        ASSERT_FALSE(e) << e.Message();
        ASSERT_FALSE(Exec("TRUNCATE TABLE series_rows"));
        switcher_->Map[kNode] = sql_;
    }
    void TearDown() override { (void)sql_->Close(); }

    Error Exec(const std::string& statement) {
        auto pool = hd::postgres::Pool::New(cluster_->ConnInfo());
        auto lease = pool->Acquire();
        if (!lease) return lease.error();
        auto r = lease->Exec({}, statement);
        return r ? Error{} : r.error();
    }
    Error WriteAt(int64_t v, std::optional<int64_t> unixSec) {
        ua::DataValue dv;
        dv.EncodingMask = unixSec ? 0x05 : 0x01;
        dv.Value = ua::Variant::Scalar(v);
        if (unixSec) dv.SourceTimestamp = opc::DateTime::FromUnix(*unixSec);
        return Write(kNode, dv);
    }

    static constexpr const char* kNode = "s=one/alpha/temp";  // an Int64 series
    static inline std::unique_ptr<history_test::PgCluster> cluster_;
    static inline std::string why_;
    std::shared_ptr<history_database_postgres::HistoryDatabase> sql_;
};

TEST_F(NodeBuilderPostgres, AReadStoresTheNewestRowAndAWriteInsertsOne) {
    // No row yet: Bad without a value.
    EXPECT_TRUE(Read(kNode));
    auto none = Attr(kNode, ui::AttributeId::Value);
    EXPECT_EQ(none.EncodingMask.Bits, 2);
    EXPECT_EQ(none.Status, status_code::Bad);

    // Rows through the write hook, the newest not the last written.
    ASSERT_FALSE(WriteAt(-3, 20));
    ASSERT_FALSE(WriteAt(7, 10));
    const auto before = opc::DateTime::NowUTC();
    ASSERT_FALSE(Read(kNode));
    auto v = Attr(kNode, ui::AttributeId::Value);
    EXPECT_EQ(v.EncodingMask.Bits, 15);
    EXPECT_EQ(v.Status, status_code::Good);
    ASSERT_NE(v.Variant(), nullptr);
    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(int64_t{-3}));
    EXPECT_EQ(v.SourceTimestamp, opc::DateTime::FromUnix(20));
    EXPECT_GE(v.ServerTimestamp.Ticks(), before.Ticks());
    // The korvid series of the other nodes kept their caches empty.
    for (const auto& ep : backEnd_->Endpoints)
        for (const auto& b : ep.Bases) EXPECT_EQ(b->Cache.count, 0);

    // A write without a source time is stamped now, so it is the newest row.
    const auto beforeWrite = opc::DateTime::NowUTC();
    ASSERT_FALSE(WriteAt(42, std::nullopt));
    ASSERT_FALSE(Read(kNode));
    v = Attr(kNode, ui::AttributeId::Value);
    ASSERT_NE(v.Variant(), nullptr);
    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(int64_t{42}));
    // The column keeps microseconds.
    EXPECT_GE(v.SourceTimestamp.Ticks(), beforeWrite.Ticks() / 10 * 10);
    EXPECT_LE(v.SourceTimestamp.Ticks(), opc::DateTime::NowUTC().Ticks());

    // A second value at a time already stored is refused, and the stored one stays.
    Error dup = WriteAt(5, 20);
    EXPECT_EQ(dup.AsStatus().value_or(0), status_code::Bad.Code) << dup.Message();
    tns::HistoryReadValueId node;
    node.NodeId = ua::NodeId(kNode);
    auto rows = sql_->Table().ReadRawModifiedOperation({}, *ns_,
                                                       "SELECT source_timestamp, value FROM series_rows WHERE node_id "
                                                       "= $1 ORDER BY source_timestamp",
                                                       node, {});
    ASSERT_EQ(rows.Values.size(), 3u);
    EXPECT_EQ(*rows.Values[1].Value, ua::Variant::Scalar(int64_t{-3}));

    // A failing statement (the table is gone) leaves the node its status alone.
    ASSERT_FALSE(Exec("DROP TABLE series_rows"));
    EXPECT_TRUE(Read(kNode));
    auto failed = Attr(kNode, ui::AttributeId::Value);
    EXPECT_EQ(failed.EncodingMask.Bits, 2);
    EXPECT_EQ(failed.Status, status_code::Bad);
    // The next case's Open creates the table again.
}

// The project's series of every type against the simulator's base "types" (id 101 here):
// boolean 1, byte 2, int16 3, uint16 4, int32 5, uint32 6, int64 7, uint64 8, float 9,
// double 10 and the text series string 11. The connection is opened by hand, as in
// NodeBuilderSim; `relay_` may stand between it and the simulator.
class NodeBuilderTypes : public NodeBuilder {
protected:
    static void SetUpTestSuite() {
        TsdbSim::Options o;
        o.types = true;
        sim_ = TsdbSim::Start(o);
    }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        NodeBuilder::SetUp();
        ASSERT_NE(sim_, nullptr);
        ASSERT_TRUE(sim_->Control("clear"));
        from_ = sim_->Log().size();
    }
    void TearDown() override {
        for (auto& ep : backEnd_->Endpoints) (void)ep.Conn->Close();
    }

    // One server "one" with the base "types" and `series` (id, name, type), reached at
    // `port`, built and opened.
    // Their rows of earlier cases are deleted first.
    void Build(const std::vector<hk::Series>& series, const std::string& port, size_t pipelineDepth = 32) {
        hk::Endpoint one = history_test::SimEndpoint("one", port);
        one.Conn->TimeOut = std::chrono::seconds(2);
        one.Conn->Reconnect.ReConnectTime = std::chrono::seconds(1);
        one.Conn->PipelineDepth = pipelineDepth;
        one.Bases.push_back(BaseOf(101, "types", series));
        backEnd_->Endpoints.push_back(std::move(one));
        auto table = nb::Init(*app_, backEnd_, switcher_);
        ASSERT_TRUE(table.has_value());
        backEnd_->NodeSeries = *table;  // as the build gives it to the back end
        ASSERT_TRUE(Conn().Connect().Ok());
        ASSERT_TRUE(Conn().OpenBase(101, "types").Ok());
        for (const auto& x : series) {
            auto gone = Conn().DataDeleteRows(ui::RequestContext{}, 101, x.Id, std::numeric_limits<int64_t>::min(),
                                              std::numeric_limits<int64_t>::max());
            ASSERT_TRUE(gone.has_value()) << gone.error().Message();
        }
        from_ = sim_->Log().size();
    }
    kc::ConnectionT& Conn() { return *backEnd_->Endpoints[0].Conn; }
    // Stores one row of series `id` through the server's connection.
    void Store(int64_t id, uint8_t cls, int64_t t, const ua::PlainValue& v) {
        kc::RowsCacheT rows;
        ASSERT_TRUE(rows.DataAddRow(id, cls, t, 0, v).Ok());
        ASSERT_TRUE(Conn().DataAddRows(101, rows).Ok());
    }
    // One Read of `nodes`, as the Read service makes it: every node's hook in one context.
    std::vector<ui::SharedDataValue> ReadAll(const std::vector<std::string>& nodes) {
        std::vector<tns::ReadValueId> ids;
        for (const auto& n : nodes) {
            tns::ReadValueId id;
            id.NodeId = ua::NodeId(n);
            id.AttributeId = ui::AttributeId::Value;
            ids.push_back(id);
        }
        ui::ContextShares shares;
        ui::RequestContext ctx;
        ctx.Batch = ids;
        ctx.Shares = &shares;
        std::vector<ui::SharedDataValue> out;
        for (const auto& n : nodes) {
            static_cast<void>(Read(n, ctx));
            out.push_back(Attr(n, ui::AttributeId::Value));
        }
        return out;
    }
    // One poll pass of a group sampling `nodes`, as a subscription's sampling makes it: the
    // group's shares kept from one pass to the next.
    std::vector<ui::SharedDataValue> SampleAll(const std::vector<std::string>& nodes) {
        ui::RequestContext ctx;
        ctx.PollPass = ++pass_;
        ctx.Shares = &group_;
        std::vector<ui::SharedDataValue> out;
        for (const auto& n : nodes) {
            static_cast<void>(Read(n, ctx));
            out.push_back(Attr(n, ui::AttributeId::Value));
        }
        return out;
    }

    static inline std::unique_ptr<TsdbSim> sim_;
    size_t from_ = 0;
    ui::ContextShares group_;
    uint64_t pass_ = 0;
};

// One Read of a text series among number series gives the text exact, and every number
// Good; a series that the project calls a number but whose server sends a text is that
// series' Bad alone, and the connection goes on.
TEST_F(NodeBuilderTypes, ATextSeriesReadsItsTextAndBreaksNoSeriesBesideIt) {
    std::vector<hk::Series> series;
    for (int64_t id = 1; id <= 6; ++id)
        series.push_back(SeriesOf(id, "d" + std::to_string(id), "Double", "s=d" + std::to_string(id)));
    series.push_back(SeriesOf(11, "string", "String", "s=string"));
    series.push_back(SeriesOf(11, "string as a number", "Double", "s=misnamed"));
    Build(series, sim_->Port());
    auto warnings = std::make_shared<velmora::testing::LineRecorder>();
    Conn().Warnings = warnings;
    for (int64_t id = 1; id <= 6; ++id) Store(id, 0, 1000 + id, ua::PlainValue(0.5 + static_cast<double>(id)));
    std::string big;
    for (int i = 0; big.size() < 65536; ++i) big += i % 2 ? "\u00e9t\u00e9 " : "\u6771\u4eac ";  // UTF-8, 64 KB and more
    struct Case {
        const char* name;
        std::string text;
        int64_t t;
    } cases[] = {{"a word", "hello", 5000}, {"four bytes, the length of a number", "12.5", 6000},
                 {"empty", "", 7000}, {"UTF-8 of 64 KB", big, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(11, 1, c.t, ua::PlainValue(opc::String(c.text)));
        std::vector<std::string> nodes{"s=d1", "s=d2", "s=d3", "s=string", "s=d4", "s=misnamed", "s=d5", "s=d6"};
        // A Read, and a subscription's sampling: a group's first pass asks for each series
        // on its own, the next for all of them in one run.
        for (const char* form : {"a Read", "a poll pass", "the next poll pass"}) {
            SCOPED_TRACE(form);
            auto got = std::string_view(form) == "a Read" ? ReadAll(nodes) : SampleAll(nodes);
            for (size_t i = 0; i < nodes.size(); ++i) {
                const auto& v = got[i];
                if (nodes[i] == "s=string") {
                    EXPECT_EQ(v.Status, status_code::Good);
                    ASSERT_NE(v.Variant(), nullptr);
                    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(opc::String(c.text)));
                    EXPECT_EQ(v.SourceTimestamp, opc::DateTime::FromUnix(0, c.t));
                } else if (nodes[i] == "s=misnamed") {
                    // A row of a 4-byte text has the very bytes of a number's row: nothing tells
                    // them apart. Any other text is no number.
                    if (c.text.size() != 4) {
                        EXPECT_EQ(v.Status, status_code::Bad) << "a text taken for a number";
                    }
                } else {
                    const int64_t id = nodes[i][3] - '0';
                    EXPECT_EQ(v.Status, status_code::Good) << nodes[i];
                    ASSERT_NE(v.Variant(), nullptr);
                    EXPECT_EQ(*v.Variant(), ua::Variant::Scalar(0.5 + static_cast<double>(id))) << nodes[i];
                }
            }
            EXPECT_FALSE(Conn().IsClose()) << "a text where a number was asked closed the connection";
        }
    }
    // The series whose answer was not what it asked for is named, once while it stays so.
    std::vector<std::string> named;
    for (const auto& l : warnings->Lines())
        if (l.find("base 101 series 11: ") != std::string::npos) named.push_back(l);
    EXPECT_EQ(named.size(), 2u) << "one line before the 4-byte text read as a number, one after";
}

// A text series takes no writes and serves no history, and says so; a number series says
// what its access code gives.
TEST_F(NodeBuilder, ASeriesVariableSaysOnlyWhatItServes) {
    hk::Endpoint ep;
    ep.BrowseName.Name = "one";
    ep.Bases.push_back(BaseOf(101, "alpha", {SeriesOf(1, "text", "String", "s=text", 1),
                                             SeriesOf(2, "text read", "String", "s=text0", 0),
                                             SeriesOf(3, "number", "Double", "s=number", 1),
                                             SeriesOf(4, "number read", "Double", "s=number0", 0)}));
    backEnd_->Endpoints.push_back(std::move(ep));
    ASSERT_TRUE(nb::Init(*app_, backEnd_, switcher_).has_value());
    struct Case {
        const char* node;
        uint8_t access, user;
    } cases[] = {{"s=text", 9, 9}, {"s=text0", 9, 9}, {"s=number", 15, 15}, {"s=number0", 13, 15}};
    for (const auto& c : cases) {
        auto level = Attr(c.node, ui::AttributeId::AccessLevel);
        auto user = Attr(c.node, ui::AttributeId::UserAccessLevel);
        ASSERT_NE(level.Variant(), nullptr) << c.node;
        ASSERT_NE(user.Variant(), nullptr) << c.node;
        EXPECT_EQ(*level.Variant(), ua::Variant::Scalar(c.access)) << c.node;
        EXPECT_EQ(*user.Variant(), ua::Variant::Scalar(c.user)) << c.node;
    }
    // What the Write service then answers a text written to the text series: not writable.
    tns::WriteValue wv;
    wv.NodeId = ua::NodeId("s=text");
    wv.AttributeId = 13;
    wv.Value.EncodingMask = 0x01;
    wv.Value.Value = ua::Variant::Scalar(opc::String("hello"));
    EXPECT_NE(ui::WriteValue(ui::RequestContext(), app_, wv), status_code::Good);
    EXPECT_EQ(backEnd_->Endpoints[0].Bases[0]->Cache.count, 0);
}

// A time the database cannot hold is refused, never moved to the end of its range: a
// Write stamped then stores no row; and the last nanosecond the database holds is in
// reach of a history read whose range covers it.
TEST_F(NodeBuilderTypes, TimesOutsideTheDatabaseAreRefusedAndItsLastNanosecondIsRead) {
    Build({SeriesOf(10, "double", "Double", "s=double")}, sim_->Port());
    hk::Base& base = *backEnd_->Endpoints[0].Bases[0];
    for (int year : {1650, 3000}) {
        tns::WriteValue wv;
        wv.NodeId = ua::NodeId("s=double");
        wv.AttributeId = 13;
        wv.Value.EncodingMask = 0x05;
        wv.Value.Value = ua::Variant::Scalar(1.5);
        wv.Value.SourceTimestamp = opc::DateTime::Date(year, 1, 1);
        EXPECT_EQ(ui::WriteValue(ui::RequestContext(), app_, wv), status_code::BadOutOfRange) << year;
        EXPECT_EQ(base.Cache.count, 0) << year << ": a row reached the cache";
    }
    for (const auto& name : sim_->Names(from_)) EXPECT_NE(name, "DataAddRows");

    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
    Store(10, 0, kLast - 1, ua::PlainValue(1.0));
    Store(10, 0, kLast, ua::PlainValue(2.0));
    tns::ReadRawModifiedDetails d;
    d.StartTime = opc::DateTime::Date(2262, 1, 1);
    // The first instant a DateTime names after the last nanosecond, which the range leaves out.
    d.EndTime = opc::DateTime::Date(2262, 4, 11, 23, 47, 16, 854775900);
    tns::HistoryReadRequest req;
    tns::HistoryReadValueId node;
    node.NodeId = ua::NodeId("s=double");
    req.NodesToRead.emplace().push_back(node);
    auto resp = backEnd_->ReadRawModified({}, nullptr, req, d);
    ASSERT_TRUE(resp.Results.has_value());
    ASSERT_EQ(resp.Results->size(), 1u);
    const auto& r = (*resp.Results)[0];
    EXPECT_EQ(r.StatusCode, status_code::Good);
    tns::HistoryData data;
    ASSERT_TRUE(r.HistoryData.Body.has_value());
    ASSERT_TRUE(data.UnmarshalDefaultBinary(*r.HistoryData.Body, 0).has_value());
    ASSERT_TRUE(data.DataValues.has_value());
    ASSERT_EQ(data.DataValues->size(), 2u);
    // The row at the last nanosecond, its time in the 100 ns the wire carries.
    ASSERT_TRUE((*data.DataValues)[1].Value.has_value());
    EXPECT_EQ(*(*data.DataValues)[1].Value, ua::Variant::Scalar(2.0));
    EXPECT_EQ((*data.DataValues)[1].SourceTimestamp, opc::DateTime::FromUnix(0, kLast / 100 * 100));
    // A range that ends later than that asks for times the database cannot hold.
    d.EndTime = opc::DateTime::Date(2300, 1, 1);
    resp = backEnd_->ReadRawModified({}, nullptr, req, d);
    ASSERT_TRUE(resp.Results.has_value());
    EXPECT_EQ((*resp.Results)[0].StatusCode, status_code::BadOutOfRange);
}

// Every series type through both directions: a value written through its node's write
// hook reaches the server as its row, and that row reads back as the written value through
// the read hook (a Read, a poll group's first pass and its next) and through a history
// read. The text series takes no write and serves no history; the text the server holds
// is its value. The server time-stamp of a value read is the time its answer came.
TEST_F(NodeBuilderTypes, EverySeriesTypeReadsBackWhatItsWriteStored) {
    struct Case {
        const char* type;
        int64_t id;  // of the simulator's base "types"
        ua::Variant written;
        ua::Variant read;
    };
    const uint64_t big = (uint64_t{1} << 63) + 5;
    const Case cases[] = {
        {"Boolean", 1, ua::Variant::Scalar(true), ua::Variant::Scalar(true)},
        {"Byte", 2, ua::Variant::Scalar(uint8_t{200}), ua::Variant::Scalar(uint8_t{200})},
        {"Int16", 3, ua::Variant::Scalar(int16_t{-5}), ua::Variant::Scalar(int16_t{-5})},
        {"UInt16", 4, ua::Variant::Scalar(uint16_t{65531}), ua::Variant::Scalar(uint16_t{65531})},
        {"Int32", 5, ua::Variant::Scalar(int8_t{-70}), ua::Variant::Scalar(int32_t{-70})},
        {"UInt32", 6, ua::Variant::Scalar(uint32_t{4'000'000'000u}), ua::Variant::Scalar(uint32_t{4'000'000'000u})},
        {"Int64", 7, ua::Variant::Scalar(int64_t{-5'000'000'000'000}), ua::Variant::Scalar(int64_t{-5'000'000'000'000})},
        {"UInt64", 8, ua::Variant::Scalar(big), ua::Variant::Scalar(big)},
        {"Float", 9, ua::Variant::Scalar(0.1f), ua::Variant::Scalar(0.1f)},
        {"Double", 10, ua::Variant::Scalar(-2.5f), ua::Variant::Scalar(static_cast<double>(-2.5f))},
        {"String", 11, ua::Variant::Scalar(opc::String("refused")), ua::Variant::Scalar(opc::String("a text"))},
    };
    std::vector<hk::Series> series;
    std::vector<std::string> nodes;
    for (const auto& c : cases) {
        nodes.push_back("s=" + std::string(c.type));
        series.push_back(SeriesOf(c.id, c.type, c.type, nodes.back()));
    }
    Build(series, sim_->Port());
    hk::Base& base = *backEnd_->Endpoints[0].Bases[0];
    const auto at = [](const Case& c) { return opc::DateTime::FromUnix(1000 + c.id, 300); };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ua::DataValue dv;
        dv.EncodingMask = 0x05;
        dv.Value = c.written;
        dv.SourceTimestamp = at(c);
        Error e = Write(nodes[i], dv);
        if (std::string_view(c.type) == "String") {
            EXPECT_EQ(e.AsStatus().value_or(0), status_code::BadTypeMismatch.Code) << c.type;
            Store(c.id, 1, (1000 + c.id) * int64_t{1'000'000'000} + 300, ua::PlainValue(opc::String("a text")));
        } else {
            EXPECT_TRUE(e.Ok()) << c.type << ": " << e.Message();
        }
    }
    // The written rows go to the server, and the base forgets them: what is read back is
    // the server's.
    {
        std::lock_guard lock(base);
        EXPECT_EQ(base.Cache.count, static_cast<int64_t>(std::size(cases) - 1));
        ASSERT_TRUE(Conn().DataAddRows(101, base.Cache).Ok());
        base.Cache = kc::RowsCacheT{};
        base.ForgetWritten(base.WriteCount());
    }
    for (const char* form : {"a Read", "a poll pass", "the next poll pass"}) {
        SCOPED_TRACE(form);
        const opc::DateTime before = opc::DateTime::NowUTC();
        auto got = std::string_view(form) == "a Read" ? ReadAll(nodes) : SampleAll(nodes);
        const opc::DateTime after = opc::DateTime::NowUTC();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            EXPECT_EQ(got[i].Status, status_code::Good) << c.type;
            ASSERT_NE(got[i].Variant(), nullptr) << c.type;
            EXPECT_EQ(*got[i].Variant(), c.read) << c.type;
            EXPECT_EQ(got[i].SourceTimestamp, at(c)) << c.type;
            EXPECT_GE(got[i].ServerTimestamp.Ticks(), before.Ticks()) << c.type;
            EXPECT_LE(got[i].ServerTimestamp.Ticks(), after.Ticks()) << c.type;
        }
    }
    tns::ReadRawModifiedDetails d;
    d.StartTime = opc::DateTime::FromUnix(1000);
    d.EndTime = opc::DateTime::FromUnix(2000);
    tns::HistoryReadRequest req;
    req.NodesToRead.emplace();
    for (const auto& n : nodes) {
        tns::HistoryReadValueId node;
        node.NodeId = ua::NodeId(n);
        req.NodesToRead->push_back(node);
    }
    auto resp = backEnd_->ReadRawModified({}, nullptr, req, d);
    ASSERT_TRUE(resp.Results.has_value());
    ASSERT_EQ(resp.Results->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const auto& r = (*resp.Results)[i];
        if (std::string_view(c.type) == "String") {
            EXPECT_EQ(r.StatusCode, status_code::Bad) << c.type;
            continue;
        }
        EXPECT_EQ(r.StatusCode, status_code::Good) << c.type;
        tns::HistoryData data;
        ASSERT_TRUE(r.HistoryData.Body.has_value()) << c.type;
        ASSERT_TRUE(data.UnmarshalDefaultBinary(*r.HistoryData.Body, 0).has_value()) << c.type;
        ASSERT_TRUE(data.DataValues.has_value()) << c.type;
        ASSERT_EQ(data.DataValues->size(), 1u) << c.type;
        const ua::DataValue& v = data.DataValues->front();
        ASSERT_TRUE(v.Value.has_value()) << c.type;
        EXPECT_EQ(*v.Value, c.read) << c.type;
        EXPECT_EQ(v.SourceTimestamp, at(c)) << c.type;
        EXPECT_EQ(v.Status, status_code::Good) << c.type;
    }
}

// A poll pass finds each item's row by its place in the pass's batch: passes that sample
// their items in the order of the last pass, reversed, shuffled, with items left out and
// with items new to the group give every item its own series' value, and the batch of
// each pass asks for the items of the pass before.
TEST_F(NodeBuilderTypes, EveryItemOfAPassTakesItsOwnRowWhateverItsPlace) {
    constexpr int64_t kSeries = 10;  // the numeric series 1 .. 10 of the base "types"
    constexpr size_t kNodes = 40;    // four nodes a series
    std::vector<hk::Series> series;
    std::vector<std::string> nodes;
    for (size_t i = 0; i < kNodes; ++i) {
        nodes.push_back("s=item" + std::to_string(i));
        series.push_back(SeriesOf(static_cast<int64_t>(i) % kSeries + 1, nodes.back(), "Int64", nodes.back()));
    }
    Build(series, sim_->Port());
    for (int64_t id = 1; id <= kSeries; ++id) Store(id, 0, 1000 + id, ua::PlainValue(id * 111));
    const auto valueOf = [&](const std::string& node) {
        const size_t i = std::stoul(node.substr(std::string("s=item").size()));
        return (static_cast<int64_t>(i) % kSeries + 1) * 111;
    };
    std::vector<std::string> inOrder = nodes, reversed(nodes.rbegin(), nodes.rend()), shuffled = nodes;
    for (size_t i = 0; i < shuffled.size(); ++i) std::swap(shuffled[i], shuffled[(i * 17 + 5) % shuffled.size()]);
    std::vector<std::string> fewer, more = nodes;
    for (size_t i = 0; i < nodes.size(); i += 3) fewer.push_back(nodes[i]);
    more.erase(more.begin() + 30, more.end());
    struct Case {
        const char* name;
        const std::vector<std::string>& order;
    } cases[] = {{"first", inOrder},   {"the same order", inOrder}, {"reversed", reversed},
                 {"shuffled", shuffled}, {"every third", fewer},   {"new ones among them", more},
                 {"all again", inOrder}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = SampleAll(c.order);
        for (size_t k = 0; k < c.order.size(); ++k) {
            EXPECT_EQ(got[k].Status, status_code::Good) << c.order[k];
            ASSERT_NE(got[k].Variant(), nullptr) << c.order[k];
            EXPECT_EQ(*got[k].Variant(), ua::Variant::Scalar(valueOf(c.order[k]))) << c.order[k];
        }
    }
}

// Through a relay that sends one answer of each run twice, or adds a made-up one, and
// holds what follows back: no series of the project's nodes is given another's value or
// one no series holds.
TEST_F(NodeBuilderTypes, NoSeriesOfAReadTakesALateAnswerForItsOwn) {
    history_test::DamagingRelay relay(sim_->Port());
    constexpr size_t kSeries = 10;
    std::vector<hk::Series> series;
    std::vector<std::string> nodes;
    for (size_t i = 0; i < kSeries; ++i) {
        nodes.push_back("s=n" + std::to_string(i + 1));
        series.push_back(SeriesOf(static_cast<int64_t>(i + 1), nodes.back(), "Int64", nodes.back()));
    }
    Build(series, relay.Port(), kSeries);
    for (size_t i = 0; i < kSeries; ++i)
        Store(static_cast<int64_t>(i + 1), 0, 1000, ua::PlainValue(history_test::LateAnswersValueOf(i)));
    history_test::ExpectNoLateAnswerTakenForAnother(relay, kSeries, [&] {
        std::vector<std::optional<int64_t>> got;
        for (const auto& v : ReadAll(nodes)) {
            const ua::PlainValue pv = v.Variant() ? ua::ScalarValue(v.Variant()) : ua::PlainValue();
            const auto* x = std::get_if<int64_t>(&pv);
            got.push_back(v.Status == status_code::Good && x ? std::optional<int64_t>(*x) : std::nullopt);
        }
        return got;
    });
}

}  // namespace
}  // namespace velmora
