// Binding the standard Server object's variables to the application object.
#include <gtest/gtest.h>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/bind_namespace_opcua.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/node_records.h"
#include "address_space/ui/nodeset.h"
#include "messages/tns/read_write.h"

namespace velmora {
namespace {

using testing::RecordingNamespace;

constexpr const char* kAppUri = "urn:host:velmora";

// A small server for the tests: a recording namespace, an address space over it, an event manager
// and an application that refers to both. Binding is left to the test, which can first change the
// application's state.
struct Server {
    std::shared_ptr<RecordingNamespace> ns = std::make_shared<RecordingNamespace>();
    std::shared_ptr<address_space::AddressSpace> as = address_space::New(ns);
    std::shared_ptr<event_manager::EventManager> events = event_manager::New();
    std::shared_ptr<application::Application> app = application::New();

    // Creates one variable node without a value for each identifier. Binding handles only nodes
    // that are present, so the list decides what a test can observe.
    explicit Server(std::initializer_list<const char*> variables) {
        for (const char* id : variables) {
            tns::VariableNode v;
            v.NodeId = id;
            v.NodeClass = node_class::NodeClass::Variable;
            v.BrowseName = {0, id};
            ui::SetVariableNode(*ns, v);
        }
        // Drops the calls made while creating the nodes, so that a later look at the log sees only
        // what binding did.
        ns->Calls.clear();
        as->SetNamespaceArray({"http://opcfoundation.org/UA/", kAppUri});
        app->SetApplicationUri(kAppUri);
        app->SetAddressSpace(as);
        app->SetEventManager(events);
    }

    // What the Read service does: the hook, if any, then the stored value.
    ui::SharedDataValue Read(const char* id) {
        tns::ReadValueId rv;
        rv.NodeId = id;
        rv.AttributeId = attribute_id::AttributeId::Value;
        // The hook's error is ignored, since the tests judge the value it left in the namespace.
        // Without an event manager hook for the node, the stored value is returned as it is.
        if (auto hook = events->GetReadEvent(rv)) (void)hook({}, *app, rv);
        return ns->Attribute(id, ui::AttributeId::Value);
    }
};

// Gives an empty list for a missing value or one that holds no strings; a null string becomes
// "<null>", so it cannot pass for an empty one.
std::vector<std::string> StringsOf(const ui::SharedDataValue& dv) {
    std::vector<std::string> r;
    if (!dv.Value) return r;
    if (const auto* v = dv.Value->ValuesOf<opc::String>())
        for (const auto& s : *v) r.push_back(s.value_or("<null>"));
    return r;
}

TEST(BindNamespaceOPCUA, WithoutTheServerObjectBindsNothing) {
    Server s({});
    ui::BindNamespaceOPCUA(*s.app);
    // Not even an attempted write may reach the namespace when the nodes are absent.
    EXPECT_TRUE(s.ns->Calls.empty());
    tns::ReadValueId rv;
    rv.NodeId = "i=2258";
    rv.AttributeId = attribute_id::AttributeId::Value;
    EXPECT_FALSE(s.events->GetReadEvent(rv));

    auto bare = application::New();
    ui::BindNamespaceOPCUA(*bare);  // no address space: nothing to do, nothing fails
}

TEST(BindNamespaceOPCUA, WritesTheValuesOfTheNodesPresent) {
    Server s({"i=2267", "i=3709", "i=11273", "i=11274", "i=11242", "i=2259", "i=11705", "i=2735", "i=2272", "i=2271",
              "i=2269", "i=2294", "i=2285", "i=2262"});
    tns::ServerStatusDataType status;
    // Suspended has the value 3, which is what i=2259 must hold below as an Int32.
    status.State = tns::ServerState::Suspended;
    status.BuildInfo.ProductUri = "urn:velmora:product";
    s.app->SetServerStatusDataType(status);
    ui::ServerCapabilities caps;
    // The limits differ from one another, so a value bound to the wrong node shows up. Those left
    // unset test the defaults, such as 0 for i=11274.
    caps.OperationLimits.MaxNodesPerRead = 1000;
    caps.MaxBrowseContinuationPoints = 7;
    caps.MinSupportedSampleRate = 12.5;
    caps.LocaleIdArray = std::vector<opc::String>{"en-US", "de-DE"};
    caps.MaxReturnDataValues = 2500;
    s.app->SetServerCapabilities(caps);
    tns::ServerDiagnosticsSummaryDataType summary;
    summary.CurrentSubscriptionCount = 3;
    s.app->SetServerDiagnosticsSummary(summary);
    s.app->SetServerDiagnosticsEnabledFlag(true);

    // A stored status and time-stamps survive the binding.
    ui::SharedDataValue loaded = testing::Dv(ua::Variant::Scalar(int32_t{255}), 0x01 | 0x02 | 0x04);
    // The mask 0x07 marks the value, the status and the source time as present. Binding must
    // replace the 255 with 0 and keep the other two.
    loaded.Status.Code = 0x40000000;
    loaded.SourceTimestamp = opc::DateTime::Date(2020, 5, 6);
    s.ns->SetAttribute("i=3709", ui::AttributeId::Value, loaded);

    ui::BindNamespaceOPCUA(*s.app);

    auto value = [&](const char* id) { return s.ns->Attribute(id, ui::AttributeId::Value); };
    struct Want {
        const char* id;
        ua::Variant v;
    };
    const Want wants[] = {
        {"i=2267", ua::Variant::Scalar(uint8_t{255})},
        {"i=3709", ua::Variant::Scalar(int32_t{0})},
        {"i=11273", ua::Variant::Scalar(uint32_t{2500})},
        {"i=11274", ua::Variant::Scalar(uint32_t{0})},
        {"i=11242", ua::Variant::Scalar(false)},
        {"i=2259", ua::Variant::Scalar(int32_t{3})},
        {"i=11705", ua::Variant::Scalar(uint32_t{1000})},
        {"i=2735", ua::Variant::Scalar(uint16_t{7})},
        {"i=2272", ua::Variant::Scalar(12.5)},
        {"i=2294", ua::Variant::Scalar(true)},
        {"i=2285", ua::Variant::Scalar(uint32_t{3})},
        {"i=2262", ua::Variant::Scalar(opc::String("urn:velmora:product"))},
        {"i=2269", ua::Variant::Array(std::vector<opc::String>{})},
        {"i=2271", ua::Variant::Array(std::vector<opc::String>{"en-US", "de-DE"})},
    };
    for (const auto& w : wants) {
        const auto dv = value(w.id);
        ASSERT_NE(dv.Value, nullptr) << w.id;
        // Equal text does not prove equal types, as a Byte and an Int32 can print alike. The
        // encoding mask compares the type and array bits, and the length tells an empty array from
        // a scalar.
        EXPECT_EQ(dv.Value->String(), w.v.String()) << w.id;
        EXPECT_EQ(dv.Value->ArrayLength, w.v.ArrayLength) << w.id;
        EXPECT_EQ(dv.Value->EncodingMask.Bits, w.v.EncodingMask.Bits) << w.id;
    }
    const auto redundancy = value("i=3709");
    EXPECT_EQ(redundancy.Status.Code, 0x40000000u);
    EXPECT_TRUE(redundancy.SourceTimestamp == opc::DateTime::Date(2020, 5, 6));
    EXPECT_EQ(redundancy.EncodingMask.Bits, 0x07);
}

TEST(BindNamespaceOPCUA, HookedNodesAreCurrentOnEveryRead) {
    Server s({"i=2254", "i=2255", "i=2256", "i=2258", "i=2259", "i=2992"});
    ui::BindNamespaceOPCUA(*s.app);

    EXPECT_EQ(StringsOf(s.Read("i=2255")), (std::vector<std::string>{"http://opcfoundation.org/UA/", kAppUri}));
    // Replaced after binding and without binding again, so the third entry can only come from a
    // hook that asks the address space at the read.
    s.as->SetNamespaceArray({"http://opcfoundation.org/UA/", kAppUri, "urn:third"});
    EXPECT_EQ(StringsOf(s.Read("i=2255")).size(), 3u) << "the table is read live";
    const auto servers = s.Read("i=2254");
    EXPECT_EQ(StringsOf(servers), std::vector<std::string>{kAppUri});
    EXPECT_EQ(servers.Value->ArrayLength, 1);

    const auto t1 = s.Read("i=2258");
    const auto t2 = s.Read("i=2258");
    // Stops the test before the pointers are dereferenced below.
    ASSERT_NE(t1.Value->First<opc::DateTime>(), nullptr);
    ASSERT_NE(t2.Value->First<opc::DateTime>(), nullptr);
    EXPECT_FALSE(t2.Value->First<opc::DateTime>()->Before(*t1.Value->First<opc::DateTime>()));
    EXPECT_TRUE(s.app->ServerStatusDataType().CurrentTime.Equal(*t2.Value->First<opc::DateTime>()))
        << "the hook stamps the application's status record";

    // The whole record says what its components say at each read.
    auto status = [&s] {
        // i=2256 holds the whole record as an extension object, so its body is decoded again to
        // look at single fields. The chain of && keeps a missing value or body from being
        // dereferenced; the check then fails and a default record is returned.
        const auto dv = s.Read("i=2256");
        tns::ServerStatusDataType st;
        const auto* eo = dv.Value ? dv.Value->First<ua::ExtensionObject>() : nullptr;
        EXPECT_TRUE(eo && eo->Body && st.UnmarshalDefaultBinary(*eo->Body, 0).has_value());
        return st;
    };
    const tns::ServerStatusDataType bound = s.app->ServerStatusDataType();
    const tns::ServerStatusDataType r1 = status();
    EXPECT_EQ(s.app->ServerStatusDataType().CurrentTime.Ticks(), r1.CurrentTime.Ticks()) << "stamped at the read";
    EXPECT_LT(bound.CurrentTime.Ticks(), r1.CurrentTime.Ticks()) << "not the binding's time";
    // Writes the component nodes directly and leaves the application's record alone, so the 3 and
    // the 30 in the next record can only have come from the nodes.
    node_attribute_provider::set::Attribute(*s.ns, ua::NodeId("i=2259"), ui::AttributeId::Value, ua::Variant::Scalar(int32_t{3}));
    node_attribute_provider::set::Attribute(*s.ns, ua::NodeId("i=2992"), ui::AttributeId::Value, ua::Variant::Scalar(uint32_t{30}));
    const tns::ServerStatusDataType r2 = status();
    EXPECT_GE(r2.CurrentTime.Ticks(), r1.CurrentTime.Ticks());
    EXPECT_EQ(static_cast<int32_t>(r2.State), 3) << "State as its component says";
    EXPECT_EQ(r2.SecondsTillShutdown, 30u);
    // StartTime's own node is not among those created here, so the field must keep the value from
    // the application's record.
    EXPECT_EQ(r2.StartTime.Ticks(), bound.StartTime.Ticks());
}

// A hook writes into the address space of the application it is called with, as that
// application holds it at the call: never into one remembered from binding, so a replaced
// address space or another application gets the value.
TEST(BindNamespaceOPCUA, HooksWriteIntoTheAddressSpaceTheyAreCalledWith) {
    struct Case {
        const char* id;
        const char* name;
    };
    const Case cases[] = {{"i=2254", "ServerArray"}, {"i=2255", "NamespaceArray"}, {"i=2258", "CurrentTime"}};
    // Whether a hook has stored its value there (each stores at least one value).
    auto written = [](const Server& s, const char* id) {
        // The nodes start without a value and binding must not put one in, otherwise the checks on
        // the old address space below would fail without any hook having run.
        const ui::SharedDataValue dv = s.ns->Attribute(id, ui::AttributeId::Value);
        return dv.Value && dv.Value->Count() > 0;
    };
    for (const Case& c : cases) {
        Server bound({c.id});
        ui::BindNamespaceOPCUA(*bound.app);
        tns::ReadValueId rv;
        rv.NodeId = c.id;
        rv.AttributeId = attribute_id::AttributeId::Value;

        // The same application after its address space was replaced.
        Server replacement({c.id});
        bound.app->SetAddressSpace(replacement.as);
        // The hook was registered while the application still held the first address space; one
        // that had kept that pointer would write there and fail both checks.
        bound.events->RunReadEvent({}, *bound.app, rv);
        EXPECT_TRUE(written(replacement, c.id)) << c.name << ": replaced address space";
        EXPECT_FALSE(written(bound, c.id)) << c.name << ": the old one stays as it was";

        // Another application altogether.
        Server other({c.id});
        // The hooks come from the first server's event manager, but the application passed in is
        // the other one, and it alone decides where the value goes.
        bound.events->RunReadEvent({}, *other.app, rv);
        EXPECT_TRUE(written(other, c.id)) << c.name << ": other application";
        EXPECT_FALSE(written(bound, c.id)) << c.name;
    }
}

// A history database that says it does what it is told to.
class CapableHistory : public ui::HistoryDatabase {
public:
    // The capabilities are fixed at construction, so a test changes them by giving the application
    // another database.
    explicit CapableHistory(ui::HistoryCapabilities caps) : caps_(caps) {}
    ui::HistoryCapabilities Capabilities() const override { return caps_; }

private:
    ui::HistoryCapabilities caps_;
};

// Each history capability says what the history database the application holds at the
// read does, also after the database was replaced, and false without one.
TEST(BindNamespaceOPCUA, HistoryCapabilitiesSayWhatTheHistoryDatabaseHeldAtTheReadDoes) {
    struct Flag {
        const char* id;
        // A pointer to member lets the loops below set and check each capability without naming
        // it.
        bool ui::HistoryCapabilities::*field;
    };
    const Flag flags[] = {
        {"i=11193", &ui::HistoryCapabilities::AccessData}, {"i=11196", &ui::HistoryCapabilities::InsertData},
        {"i=11197", &ui::HistoryCapabilities::ReplaceData}, {"i=11198", &ui::HistoryCapabilities::UpdateData},
        {"i=11199", &ui::HistoryCapabilities::DeleteRaw},  {"i=11200", &ui::HistoryCapabilities::DeleteAtTime},
    };
    Server s({"i=11193", "i=11196", "i=11197", "i=11198", "i=11199", "i=11200"});
    // Bound once, before any database is set, so every later change must be noticed at the read.
    ui::BindNamespaceOPCUA(*s.app);
    auto read = [&](const char* id) {
        const auto dv = s.Read(id);
        const auto* b = dv.Value ? dv.Value->ValuesOf<bool>() : nullptr;
        // A mask of exactly 1 is the Boolean type with neither array bit set, so an array holding
        // one Boolean would fail.
        EXPECT_TRUE(b && b->size() == 1 && dv.Value->EncodingMask.Bits == 1) << id << ": one Boolean";
        return b && !b->empty() && (*b)[0];
    };
    for (const Flag& f : flags) EXPECT_FALSE(read(f.id)) << f.id << " without a history database";
    // Each flag alone, then all of them: each node follows its own flag.
    for (const Flag& set : flags) {
        ui::HistoryCapabilities caps;
        // The dot binds tighter than .*, so this reads as caps.*(set.field).
        caps.*set.field = true;
        s.app->SetHistoryDatabase(std::make_shared<CapableHistory>(caps));
        // Compares the pointers, not the text, which works because both entries come from the same
        // table. Of the 36 reads over both loops, the six where the two entries coincide expect
        // true.
        for (const Flag& f : flags) EXPECT_EQ(read(f.id), f.id == set.id) << f.id << " with only " << set.id;
    }
    s.app->SetHistoryDatabase(std::make_shared<CapableHistory>(ui::HistoryCapabilities{true, true, true, true, true, true}));
    for (const Flag& f : flags) EXPECT_TRUE(read(f.id)) << f.id;
    s.app->SetHistoryDatabase(nullptr);
    for (const Flag& f : flags) EXPECT_FALSE(read(f.id)) << f.id << " once the database is gone";
}

TEST(BindNamespaceOPCUA, WithoutAnEventManagerTheValuesAreStillBound) {
    Server s({"i=2258", "i=2267"});
    // Removed before binding, so the CurrentTime node i=2258 has nowhere to register its hook,
    // while the plain value of i=2267 must still be written.
    s.app->SetEventManager(nullptr);
    ui::BindNamespaceOPCUA(*s.app);
    EXPECT_NE(s.ns->Attribute("i=2267", ui::AttributeId::Value).Value, nullptr);
}

TEST(BindNamespaceOPCUA, StandardNodeset) {
    // The plain store instead of the recording one: this test runs the binding against the node
    // definitions of the full standard nodeset.
    auto ns = std::make_shared<node_provider_static::Namespace>();
    ASSERT_FALSE(ui::UnmarshalNodeSet(*ns, VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml"))
        << "the standard nodeset is missing: scripts/test installs it";
    auto as = address_space::New(ns);
    as->SetNamespaceArray({"http://opcfoundation.org/UA/", kAppUri});
    auto events = event_manager::New();
    auto app = application::New();
    app->SetApplicationUri(kAppUri);
    app->SetAddressSpace(as);
    app->SetEventManager(events);
    ui::BindNamespaceOPCUA(*app);

    // Works like Server::Read on this test's own objects. A missing value turns into a text that
    // matches none of the expected ones, so it fails as an ordinary mismatch.
    auto read = [&](const char* id) {
        tns::ReadValueId rv;
        rv.NodeId = id;
        rv.AttributeId = attribute_id::AttributeId::Value;
        if (auto hook = events->GetReadEvent(rv)) (void)hook({}, *app, rv);
        const auto dv = ns->Attribute(id, ui::AttributeId::Value);
        return dv.Value ? dv.Value->String() : std::string("no value");
    };
    // No capabilities were set on this application, so the limits appear as their default of 0.
    EXPECT_EQ(read("i=11273"), ua::Variant::Scalar(uint32_t{0}).String());
    EXPECT_EQ(read("i=11274"), ua::Variant::Scalar(uint32_t{0}).String());
    EXPECT_EQ(read("i=3709"), ua::Variant::Scalar(int32_t{0}).String());
    EXPECT_EQ(read("i=2255"),
              ua::Variant::Array(std::vector<opc::String>{"http://opcfoundation.org/UA/", kAppUri}).String());
    EXPECT_EQ(read("i=2254"), ua::Variant::Array(std::vector<opc::String>{kAppUri}).String());

    auto time = [&] {
        (void)read("i=2258");
        const auto dv = ns->Attribute("i=2258", ui::AttributeId::Value);
        const auto* t = dv.Value ? dv.Value->First<opc::DateTime>() : nullptr;
        // A missing value gives the zero date, which the IsZero check below reports as a failure.
        return t ? *t : opc::ZeroDate;
    };
    const auto t1 = time();
    const auto t2 = time();
    EXPECT_FALSE(t1.IsZero());
    EXPECT_FALSE(t2.Before(t1));
}

}  // namespace
}  // namespace velmora
