// The configuration parse and build: error texts in check order, completion, base
// numbers, the root address, progress counts, and a two-server build into nodes.
#include "app/config_build.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/fake_components.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "app/cust_error.h"
#include "app/logger.h"
#include "seed_store/seed.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using pdb::Doc;
using pdb::Map;
using pdb::Value;

// Records every long-operation call as one line.
class RecordingLong final : public project::LongOperations {
public:
    // Every operation gets the same id, so code under test can be handed "op1" directly without a
    // Create call before it, as the base checks below do with ParseBase.
    std::string Create(int64_t code, int64_t total) override {
        Lines.push_back("create " + std::to_string(code) + " " + std::to_string(total));
        return "op1";
    }
    // Accumulates silently. Only Create, forced updates and Remove leave a line, so Lines does not
    // depend on how often the build adds to its counts.
    void Add(const std::string&, int64_t total, int64_t current) override {
        Total += total;
        Current += current;
    }
    // Unforced updates are dropped, which keeps the recorded lines independent of any throttling
    // of progress reports.
    void Update(const std::string&, bool forced) override {
        if (forced) Lines.push_back("forced " + std::to_string(Current) + "/" + std::to_string(Total));
    }
    void Remove(const std::string&) override {
        Lines.push_back("remove " + std::to_string(Current) + "/" + std::to_string(Total));
    }
    std::vector<std::string> Lines;
    // Running sums that Create does not reset. A second build on the same recorder carries on from
    // the old counts, so exact numbers hold only for the first build of a test.
    int64_t Total = 0, Current = 0;
};

// Wraps props in a series document. The name is also the last part of the path in error texts, for
// example 'S/B/x'.
Doc Series(const std::string& name, Map props) {
    return Doc{{"refName", name}, {"type", "opcDbSeries"}, {"props", std::move(props)}};
}

// Gives each test a freshly seeded project in its own temporary directory, plus a build
// environment whose Assemble is a small fake. Some tests call TearDown and SetUp by hand between
// cases; that renews the directory and project, but long_ and settingsSeen_ keep their contents.
class ConfigBuild : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string, and
        // the real path is read back from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "config-build-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        settings_ = (root_ / "velmora.settings").string();
        file_ = (root_ / "cfg" / "main.cfg").string();
        // The install path "." is what later shows up as the "./" prefix of the node set and
        // certificate paths handed to Assemble.
        std::ofstream(settings_) << "InstallPath=.\n";
        // An Error converts to true when something went wrong, hence ASSERT_FALSE for success.
        // Seeding has to come first, since Open works on the same file and settings.
        ASSERT_FALSE(seed_store::Seed(file_, settings_));
        prj_ = std::make_unique<project::ProjectT>();
        ASSERT_FALSE(prj_->Open(file_, settings_));
        // The environment borrows raw pointers. The project object is new after each SetUp, so Prj
        // must be set again here or it would point at the one already destroyed.
        env_.Prj = prj_.get();
        env_.Long = &long_;
        // Stands in for the real server assembly: it notes the settings the build derived, then
        // returns an application with an address space, an event manager and one fake endpoint.
        // The second member of the result stays null, which matters when a project is run.
        env_.Assemble = [this](const project::ServerSettingsT& s) -> std::expected<project::AssembledT, Error> {
            settingsSeen_ = s;
            auto app = application::New();
            app->SetAddressSpace(address_space::New(node_provider_static::New(64)));
            app->SetEventManager(event_manager::New());
            app->AppendEndpoints({std::make_shared<testing::FakeEndpoint>(std::make_shared<std::vector<std::string>>(),
                                                                          "endpoint")});
            return project::AssembledT{app, nullptr};
        };
    }
    void TearDown() override {
        // The project goes before its directory, so nothing is still using the files when they are
        // removed. The error_code overload keeps a failed removal from throwing.
        prj_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // An ASSERT inside a helper returns from the helper only. The test goes on after a failed
    // insert, though it is still marked as failed.
    void Put(const std::string& folder, const Doc& doc) {
        ASSERT_FALSE(prj_->DB->NewInsert().To(folder).Insert(doc)) << folder;
    }
    // Changes only the address of the root document: the stored record is read, edited as a copy
    // and put back, so the path and other props survive. The old record is removed before the
    // insert, so the key "opc" stands for one document.
    void SetRoot(const std::string& address) {
        auto recs = prj_->DB->NewSelect().From("/").PKs({"opc"}).Select();
        ASSERT_TRUE(recs && recs->size() == 1);
        Doc d = (*recs)[0].Data;
        (*d["props"].Members())["address"] = address;
        ASSERT_EQ(prj_->DB->NewRemove().From("/").PKs({"opc"}).Remove(), 1);
        ASSERT_FALSE(prj_->DB->NewInsert().To("/").Insert(d));
    }
    // Server S with base B and the given series.
    void OneServer(Map serverProps, Map baseProps, std::vector<Doc> series) {
        // The children of a document named X live in the folder .dir_X beside it, so servers sit
        // in /.dir_opc, bases in .dir_S below that and series in .dir_B below that.
        Put("/.dir_opc", Doc{{"refName", "S"}, {"type", "opcDbServer"}, {"props", std::move(serverProps)}});
        Put("/.dir_opc/.dir_S", Doc{{"refName", "B"}, {"type", "opcDbBase"}, {"props", std::move(baseProps)}});
        for (auto& s : series) Put("/.dir_opc/.dir_S/.dir_B", s);
    }

    fs::path root_;
    std::string settings_, file_;
    std::unique_ptr<project::ProjectT> prj_;
    RecordingLong long_;
    project::BuildEnvT env_;
    project::ServerSettingsT settingsSeen_;
};

// Leaves out "pass" on purpose of the completion step: a built server then has an empty password.
// The port is a number here, while the built configuration holds it as text.
Map GoodServer() { return Map{{"inWork", true}, {"ip", "127.0.0.1"}, {"port", 7000}, {"login", "tester"}}; }
// The nodeId is fixed, so a second series in the same project needs one of its own; otherwise the
// build stops with a duplicate node id.
Map GoodSeries() {
    return Map{{"inWork", true}, {"id", 1}, {"type", 3}, {"viewTimeMod", 0}, {"nodeId", "s=S/B/x"}};
}

TEST(ParseSeries, EveryCheckInOrderWithItsText) {
    struct Case {
        const char* name;
        Doc doc;
        std::string want;  // error text, empty for success
    };
    // Changes are applied before drops, so a key named in both ends up missing.
    auto with = [](std::initializer_list<std::pair<const std::string, Value>> change, std::vector<std::string> drop = {}) {
        Map p = GoodSeries();
        for (auto& [k, v] : change) p[k] = v;
        for (auto& k : drop) p.erase(k);
        return Series("x", p);
    };
    // Many rows carry two faults, and the expected text shows which check comes first. With type
    // 11 and no viewTimeMod the time mod is reported, so the code is looked up only after that
    // check; with type 11 and no nodeId the unsupported type wins. A series with inWork false
    // passes with no other member present.
    const Case cases[] = {
        {"no name", Doc{{"props", GoodSeries()}}, "bad series name on 'S/B/'"},
        {"no props, bad everything else", Doc{{"refName", "x"}, {"props", 5}}, "bad series instance on 'S/B/x'"},
        {"inWork a text", with({{"inWork", "yes"}, {"id", "1"}}), "bad series inWork on 'S/B/x'"},
        {"id a text, type too", with({{"id", "1"}, {"type", "3"}}), "bad series id on 'S/B/x'"},
        {"type a text, time mod too", with({{"type", "3"}, {"viewTimeMod", "0"}}), "bad series type on 'S/B/x'"},
        {"time mod missing, code bad", with({{"type", 11}}, {"viewTimeMod"}), "bad series time mod on 'S/B/x'"},
        {"type 11, no nodeId", with({{"type", 11}}, {"nodeId"}), "#15003 unsupported type\nerror path 'S/B/x'"},
        {"nodeId a number", with({{"nodeId", 7}}), "bad series nodeId on 'S/B/x'"},
        {"off, with nothing else", Series("x", Map{{"inWork", false}}), ""},
        {"good", with({}), ""},
    };
    // "S/B" is the parent path. The error texts join it to the series name with a slash, so a
    // missing name leaves 'S/B/'.
    for (const auto& c : cases) {
        auto r = project::ParseSeries(c.doc, "S/B");
        if (c.want.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().Message(), c.want) << c.name;
        }
    }
}

TEST(ParseSeries, TypeCodesAccessAndTimeFormat) {
    struct Case {
        double code;
        const char* type;
    };
    // Codes arrive as doubles and lose their fraction: 3.9 becomes 3 and gives Int32. Several
    // codes share one type, as 1, 5, 21 and 23 all give Byte.
    for (const Case& c : {Case{0, "Boolean"}, Case{1, "Byte"}, Case{5, "Byte"}, Case{21, "Byte"}, Case{23, "Byte"},
                          Case{2, "Int16"}, Case{3.9, "Int32"}, Case{4, "Int64"}, Case{6, "UInt16"}, Case{7, "UInt32"},
                          Case{8, "UInt64"}, Case{9, "Float"}, Case{10, "Double"}, Case{19, "String"}}) {
        Map p = GoodSeries();
        p["type"] = c.code;
        auto r = project::ParseSeries(Series("x", p), "S/B");
        // Two layers are checked: that parsing gave no error, and that the value it returned
        // actually holds a series.
        ASSERT_TRUE(r && *r) << c.code;
        EXPECT_EQ((*r)->Type, c.type) << c.code;
    }
    Map p = GoodSeries();
    // The id is cut, not rounded: 42.7 becomes 42.
    p["id"] = 42.7;
    p["viewTimeMod"] = 1;
    auto r = project::ParseSeries(Series("x", p), "S/B");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Id, 42);
    EXPECT_EQ((*r)->Access, 1);  // missing: read and write
    EXPECT_EQ((*r)->TimeFormat, "ns");
    EXPECT_EQ((*r)->NodeId, "s=S/B/x");
    // An explicit 0 must be kept apart from a missing access, which reads as 1.
    p["access"] = 0;
    // An unknown time mode is no error; it yields an empty format.
    p["viewTimeMod"] = 5;
    r = project::ParseSeries(Series("x", p), "S/B");
    EXPECT_EQ((*r)->Access, 0);
    EXPECT_EQ((*r)->TimeFormat, "");
}

TEST(ParseRoot, AddressForms) {
    struct Case {
        Value address;
        std::string host;  // listening address; empty: all interfaces
        int port;          // -1: refused with `err`
        std::string err;
    };
    const Case cases[] = {
        {":4840", "", 4840, ""},
        {"localhost:4840", "", 4840, ""},
        {"127.0.0.1:4841", "127.0.0.1", 4841, ""},
        {"[::1]:4840", "::1", 4840, ""},
        {"0.0.0.0:1:extra", "0.0.0.0", 1, ""},
        {"127.0.0.1:70000", "", -1, "root port 70000 is above 65535"},
        {"127.0.0.1:x", "", -1, "invalid root port 'x'"},
        {"127.0.0.1:", "", -1, "invalid root port ''"},
        {"::1:4840", "", -1, "invalid root port ''"},
        {"[pump]:4840", "", -1, "root address '[pump]:4840' holds no IPv6 address"},
        {"[::1]4840", "", -1, "root address '[::1]4840' is not [address]:port"},
        {"4840", "", -1, "root address '4840' has no port"},
        {4840, "", -1, "root address is missing or not a text"},
    };
    for (const auto& c : cases) {
        Doc root{{"refName", "opc"}, {"props", Map{{"address", c.address}, {"path", "/x"}}}};
        auto r = project::ParseRoot(root);
        // Text() is null for a value that is not a text, so the numeric row gets a label of its
        // own in failure messages.
        const std::string name = c.address.Text() ? *c.address.Text() : "number";
        if (c.port < 0) {
            ASSERT_FALSE(r.has_value()) << name;
            EXPECT_EQ(r.error().Message(), c.err) << name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
        EXPECT_EQ(r->Host, c.host) << name;
        EXPECT_EQ(r->Port, c.port) << name;
        EXPECT_EQ(r->Path, "/x") << name;
    }
    // The address is valid here, so the missing path is the only fault left to report.
    Doc noPath{{"refName", "opc"}, {"props", Map{{"address", ":1"}}}};
    EXPECT_EQ(project::ParseRoot(noPath).error().Message(), "root path is missing or not a text");
}

TEST_F(ConfigBuild, ServerAndBaseChecksInOrder) {
    struct Case {
        const char* name;
        Map server;
        Doc base;
        std::string want;
    };
    // Works like the series helper above: start from a good server, apply changes, then drop keys.
    auto srv = [](std::initializer_list<std::pair<const std::string, Value>> change, std::vector<std::string> drop = {}) {
        Map p = GoodServer();
        for (auto& [k, v] : change) p[k] = v;
        for (auto& k : drop) p.erase(k);
        return p;
    };
    const Doc goodBase{{"refName", "B"}, {"props", Map{{"inWork", true}}}};
    // Rows with two faults fix the order inWork, ip, port, login for a server. For a base the name
    // is checked before the props: refName 3 with props 5 complains about the name.
    const Case cases[] = {
        {"ip empty, port bad", srv({{"ip", ""}, {"port", true}}), goodBase, "invalid server ip address"},
        {"port a switch, login empty", srv({{"port", true}, {"login", ""}}), goodBase, "invalid server ip port"},
        {"login missing", srv({}, {"login"}), goodBase, "invalid value server login"},
        {"inWork a number", srv({{"inWork", 1}, {"ip", ""}}), goodBase, "bad server inWork on 'S'"},
        {"base without a name", GoodServer(), Doc{{"refName", 3}, {"props", 5}}, "bad base name '' on S"},
        {"base without props", GoodServer(), Doc{{"refName", "B"}}, "bad base instance on 'S/B'"},
        {"base inWork a text", GoodServer(), Doc{{"refName", "B"}, {"props", Map{{"inWork", "on"}}}},
         "bad base inWork on 'S/B'"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty project; otherwise the faulty server of an earlier case
        // would still be stored and could be the one reported.
        TearDown();
        SetUp();
        Put("/.dir_opc", Doc{{"refName", "S"}, {"props", c.server}});
        // The store names a document by its refName; a base without a text name is
        // written under a name of its own and then has its member replaced.
        Doc base = c.base;
        // The contains test has to come first, because operator[] on a missing key would add an
        // empty refName to the document.
        if (!base.contains("refName") || !base["refName"].Text()) {
            Doc named = base;
            named["refName"] = "B";
            Put("/.dir_opc/.dir_S", named);
            auto recs = prj_->DB->NewSelect().From("/.dir_opc/.dir_S").Select();
            ASSERT_TRUE(recs && recs->size() == 1) << c.name;
            project::BaseIdT ids;
            // The nameless base is passed straight to ParseBase with the folder, operation id and
            // server name given by hand, since Build could only see the stored copy, which has a
            // valid name.
            auto r = project::ParseBase(env_, ids, base, "/.dir_opc/.dir_S", "op1", "S");
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().Message(), c.want) << c.name;
            continue;
        }
        Put("/.dir_opc/.dir_S", base);
        project::ConfigT cfg;
        auto e = project::Build(env_, cfg);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e.Message(), c.want) << c.name;
    }
}

TEST_F(ConfigBuild, CompletionFillsOnlyTheBuildsCopies) {
    // A server without "ip", "port", "login": the library's defaults apply ("login" is ""
    // there, so the build stops at the login check, after ip and port passed).
    Put("/.dir_opc", Doc{{"refName", "S"}, {"props", Map{{"inWork", true}}}});
    Put("/.dir_opc/.dir_S", Doc{{"refName", "B"}, {"props", Map{{"inWork", true}}}});
    project::ConfigT cfg;
    EXPECT_EQ(project::Build(env_, cfg).Message(), "invalid value server login");
    // Reads the server back after the failed build: its props still hold inWork alone, so the
    // defaults went into a copy and were not written to the store.
    auto stored = prj_->DB->NewSelect().From("/.dir_opc").Select();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ((*stored)[0].Data.at("props"), Value(Map{{"inWork", true}}));

    types::DocT type;
    // Each type property is a map whose optional "value" is the default. So "a" is filled with 1,
    // "b" has no default and becomes null, and "c" keeps the document's own value instead of "z".
    type.Props = Map{{"a", Map{{"value", 1}}}, {"b", Map{}}, {"c", Map{{"value", "z"}}}};
    Doc doc{{"props", Map{{"c", "kept"}}}};
    ASSERT_FALSE(project::Complete(doc, type));
    EXPECT_EQ(doc.at("props"), Value(Map{{"a", 1}, {"b", nullptr}, {"c", "kept"}}));
    // A document without props is left as it is; completion does not create the member.
    Doc noProps{{"refName", "x"}};
    ASSERT_FALSE(project::Complete(noProps, type));
    EXPECT_EQ(noProps, (Doc{{"refName", "x"}}));
    // A property description that is not a map makes completion fail, even though the document's
    // other props are already complete.
    type.Props["d"] = 5;
    EXPECT_EQ(project::Complete(doc, type).Message(), "invalid data type");
}

TEST_F(ConfigBuild, TwoServersBuildIntoNodesWithBaseNumbersAndProgress) {
    // Server "one": bases a (series), b without a series folder, c off, d (series).
    Put("/.dir_opc", Doc{{"refName", "one"}, {"props", GoodServer()}});
    Put("/.dir_opc/.dir_one", Doc{{"refName", "a"}, {"props", Map{{"inWork", true}}}});
    Put("/.dir_opc/.dir_one", Doc{{"refName", "b"}, {"props", Map{{"inWork", true}}}});
    Put("/.dir_opc/.dir_one", Doc{{"refName", "c"}, {"props", Map{{"inWork", false}}}});
    Put("/.dir_opc/.dir_one", Doc{{"refName", "d"}, {"props", Map{{"inWork", true}}}});
    Map s1 = GoodSeries();
    s1["nodeId"] = "s=one/a/x";
    Put("/.dir_opc/.dir_one/.dir_a", Series("x", s1));
    Map s2 = GoodSeries();
    s2["nodeId"] = "s=one/d/y";
    s2["type"] = 10;
    s2.erase("viewTimeMod");  // completed from the base type
    Put("/.dir_opc/.dir_one/.dir_d", Series("y", s2));
    // Server "three" is off; server "two" has "pass" missing and a numeric port.
    Put("/.dir_opc", Doc{{"refName", "three"}, {"props", Map{{"inWork", false}}}});
    Map two = GoodServer();
    // A numeric port also loses its fraction on its way to text: 7001.9 is built as "7001".
    two["port"] = 7001.9;
    Put("/.dir_opc", Doc{{"refName", "two"}, {"props", two}});
    Put("/.dir_opc/.dir_two", Doc{{"refName", "e"}, {"props", Map{{"inWork", true}}}});
    Map s3 = GoodSeries();
    s3["nodeId"] = "s=two/e/z";
    Put("/.dir_opc/.dir_two/.dir_e", Series("z", s3));
    SetRoot("[::1]:4840");

    project::ConfigT cfg;
    // The second Build in the message runs only if the first one fails, so the progress counts
    // checked at the end come from a single build.
    ASSERT_FALSE(project::Build(env_, cfg)) << project::Build(env_, cfg).Message();
    EXPECT_EQ(settingsSeen_.Listen.Host, "::1");
    EXPECT_EQ(settingsSeen_.Listen.Port, 4840);
    EXPECT_EQ(settingsSeen_.NodeSetPath, "./Opc.Ua.NodeSet2.xml");
    EXPECT_EQ(settingsSeen_.CertificateFile, "./cert.pem");

    // Three servers are stored but two are built: "three" is off and leaves no gap, so "two" moves
    // up to index 1.
    ASSERT_EQ(cfg.Servers.size(), 2u);
    EXPECT_EQ(cfg.Servers[0].Name, "one");
    EXPECT_EQ(cfg.Servers[1].Port, "7001");
    EXPECT_EQ(cfg.Servers[1].Pass, "");
    ASSERT_EQ(cfg.Servers[0].Bases.size(), 2u);
    EXPECT_EQ(cfg.Servers[0].Bases[0]->Id, 101);  // a
    EXPECT_EQ(cfg.Servers[0].Bases[1]->Id, 103);  // d: b used 102 up, c none
    // Base numbers run on across servers instead of starting again at 101 for each.
    EXPECT_EQ(cfg.Servers[1].Bases[0]->Id, 104);
    EXPECT_EQ(cfg.Servers[0].Bases[1]->Series[0].TimeFormat, "ms");
    ASSERT_EQ(cfg.BackEnd->Endpoints.size(), 2u);
    EXPECT_EQ(cfg.BackEnd->Endpoints[1].Conn->Port, "7001");
    EXPECT_EQ(cfg.BackEnd->NodeSeries.size(), 3u);
    // Endpoint and Base are positions, not base numbers: server "two" is endpoint 1, and base d is
    // at position 1 although its Id is 103.
    EXPECT_EQ(cfg.BackEnd->NodeSeries.at("s=two/e/z").Endpoint, 1u);
    EXPECT_EQ(cfg.BackEnd->NodeSeries.at("s=one/d/y").Base, 1u);
    EXPECT_EQ(cfg.Opc->GetHistoryDatabase(), cfg.Switcher);
    auto ns = cfg.Opc->AddressSpace()->Namespace();
    // A nonzero encoding mask means the attribute read returned something. The node of a built
    // series must exist, while the server that is off must have no node at all.
    EXPECT_NE(ns->Attribute(ua::NodeId("s=one/d/y"), ui::AttributeId::NodeClass).EncodingMask, 0);
    EXPECT_EQ(ns->Attribute(ua::NodeId("s=three"), ui::AttributeId::NodeClass).EncodingMask, 0);

    // Three servers, then 4 bases of one and 1 of two, then one series each of a, d, e.
    EXPECT_EQ(long_.Lines.front(), "create 1 0");
    EXPECT_EQ(long_.Lines.back(), "remove 11/11");
    EXPECT_EQ(long_.Lines[1], "forced 0/3");
}

// A rebuild of the same project makes the same series variables: every attribute of each
// reads as it did in the build before, and in each build the variables alike keep what
// they have alike once.
TEST_F(ConfigBuild, ARebuildReadsEverySeriesAttributeAsBefore) {
    std::vector<Doc> series;
    // The three series differ only in name, id and nodeId, so most of their attributes have equal
    // values, which the sharing check further down relies on.
    for (int i = 1; i <= 3; ++i) {
        Map s = GoodSeries();
        s["id"] = i;
        s["type"] = 10;
        s["nodeId"] = "s=S/B/x" + std::to_string(i);
        series.push_back(Series("x" + std::to_string(i), s));
    }
    OneServer(GoodServer(), Map{{"inWork", true}}, series);
    project::ConfigT first, second;
    ASSERT_FALSE(project::Build(env_, first));
    ASSERT_FALSE(project::Build(env_, second));
    auto before = first.Opc->AddressSpace()->Namespace(), after = second.Opc->AddressSpace()->Namespace();
    ASSERT_NE(before, after) << "a rebuild makes a new address space";
    for (int i = 1; i <= 3; ++i) {
        const ua::NodeId id("s=S/B/x" + std::to_string(i));
        // The range also takes in attributes that a variable does not carry. For those the status
        // and the absence of a value have to agree between the two builds.
        for (uint32_t a = 1; a <= 28; ++a) {
            const std::string at = id.String() + " attribute " + std::to_string(a);
            const ui::SharedDataValue was = before->Attribute(id, static_cast<ui::AttributeId>(a));
            const ui::SharedDataValue is = after->Attribute(id, static_cast<ui::AttributeId>(a));
            EXPECT_EQ(is.EncodingMask.Bits, was.EncodingMask.Bits) << at;
            EXPECT_EQ(is.Status, was.Status) << at;
            // Timestamps must match too, so an attribute stamped with the clock time of its build
            // would fail here.
            EXPECT_TRUE(is.SourceTimestamp == was.SourceTimestamp && is.ServerTimestamp == was.ServerTimestamp) << at;
            // Both values are null or both are set. This has to be an ASSERT, because the next
            // step dereferences both after testing only one.
            ASSERT_EQ(is.Value == nullptr, was.Value == nullptr) << at;
            if (is.Value) {
                EXPECT_EQ(*is.Value, *was.Value) << at;
            }
        }
        // Without this, a node missing from both builds would pass, as two failed reads look
        // alike.
        EXPECT_NE(before->Attribute(id, ui::AttributeId::NodeClass).EncodingMask, 0) << id.String();
    }
    using A = ui::AttributeId;
    for (const auto& ns : {before, after}) {
        for (A a : {A::DataType, A::ValueRank, A::AccessLevel, A::UserAccessLevel, A::Historizing, A::AccessLevelEx,
                    A::RolePermissions}) {
            // Compares the addresses of the values, not their contents: within one address space,
            // x1 and x3 must share the same object.
            EXPECT_EQ(ns->Attribute(ua::NodeId("s=S/B/x1"), a).Value.get(),
                      ns->Attribute(ua::NodeId("s=S/B/x3"), a).Value.get())
                << attribute_id::String(a) << " kept once";
        }
    }
    EXPECT_EQ(second.BackEnd->NodeSeries.size(), 3u);
}

// The root document is read by its key: other files of the root folder, however damaged,
// leave the build alone, and without the root document the configuration is missing.
TEST_F(ConfigBuild, OnlyTheRootDocumentOfTheRootFolderIsRead) {
    OneServer(GoodServer(), Map{{"inWork", true}}, {Series("x", GoodSeries())});
    struct Case {
        const char* name;
        const char* file;
        const char* content;
    } cases[] = {
        {"empty file", "empty", ""},
        {"not JSON", "notes", "this is no document"},
        {"sorted before the root", "aaa", "{"},
    };
    for (const auto& c : cases) {
        // Written directly into the project folder, past the store. The temporary stream closes at
        // the end of the statement, so the content is on disk before the build. The files pile up,
        // so the last case builds with all three present.
        std::ofstream(root_ / "cfg" / c.file) << c.content;
        project::ConfigT cfg;
        Error e = project::Build(env_, cfg);
        EXPECT_FALSE(e) << c.name << ": " << e.Message();
    }
    ASSERT_EQ(prj_->DB->NewRemove().From("/").PKs({"opc"}).Remove(), 1);
    project::ConfigT cfg;
    Error e = project::Build(env_, cfg);
    EXPECT_TRUE(e.Is(cust_error::ConfigurationNotFound())) << e.Message();
}

TEST_F(ConfigBuild, AFailedBuildKeepsThePreviousConfiguration) {
    OneServer(GoodServer(), Map{{"inWork", true}}, {Series("x", GoodSeries())});
    project::ConfigT cfg;
    ASSERT_FALSE(project::Build(env_, cfg));
    // Kept as a pointer, so the later comparison asks for the very same application object, not an
    // equal one.
    auto previous = cfg.Opc;
    ASSERT_TRUE(previous);

    struct Case {
        const char* name;
        std::function<void(ConfigBuild&)> change;
        std::string want;
    };
    // An empty text means the case must fail but its message is left open. In the repeated nodeId
    // case the series have different names, and the error names the second one, y.
    const Case cases[] = {
        {"port 70000", [](ConfigBuild& t) { t.SetRoot("127.0.0.1:70000"); }, "root port 70000 is above 65535"},
        {"repeated nodeId",
         [](ConfigBuild& t) { t.Put("/.dir_opc/.dir_S/.dir_B", Series("y", GoodSeries())); },
         "duplicate node id 's=S/B/x' on 'S/B/y'"},
        {"bad nodeId",
         [](ConfigBuild& t) {
             Map p = GoodSeries();
             p["nodeId"] = "not a node";
             t.Put("/.dir_opc/.dir_S/.dir_B", Series("y", p));
         },
         "invalid node id 'not a node' on 'S/B/y'"},
        {"server without bases folder",
         [](ConfigBuild& t) { t.Put("/.dir_opc", Doc{{"refName", "T"}, {"props", GoodServer()}}); }, ""},
    };
    for (const auto& c : cases) {
        c.change(*this);
        auto e = project::Build(env_, cfg);
        ASSERT_TRUE(e) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(e.Message(), c.want) << c.name;
        }
        EXPECT_EQ(cfg.Opc, previous) << c.name;
        // A failed build must still close its progress operation, or the record would stay open.
        EXPECT_EQ(long_.Lines.back().substr(0, 6), "remove") << c.name;
        // Undo for the next case.
        TearDown();
        // cfg and previous outlive the renewed project, so each later case still compares with the
        // configuration from the very first build.
        SetUp();
        OneServer(GoodServer(), Map{{"inWork", true}}, {Series("x", GoodSeries())});
    }
}

TEST_F(ConfigBuild, BuildProjectFollowsItsProgressAsALongOperationAndKeepsTheResult) {
    OneServer(GoodServer(), Map{{"inWork", true}}, {Series("x", GoodSeries()), Series("y", [] {
                                                        Map p = GoodSeries();
                                                        p["nodeId"] = "s=S/B/y";
                                                        return p;
                                                    }())});
    event::EventSystemT bus;
    prj_->Events = &bus;
    std::vector<std::string> heard;
    bus.Attach([&](int type, const Value& v) {
        // The bus carries other event types as well, whose values need not have the members read
        // below.
        if (type != event::LongOperation) return;
        const auto& m = *v.Members();
        heard.push_back(std::to_string(static_cast<int>(*m.at("status").Number())) + " " +
                        std::to_string(static_cast<int>(*m.at("current").Number())) + "/" +
                        std::to_string(static_cast<int>(*m.at("total").Number())));
    });
    env_.Long = nullptr;  // the project's own long operations
    // Held until the end of the test, so it covers both builds and the call to Run.
    std::lock_guard lock(prj_->CommandMX);
    ASSERT_FALSE(project::BuildProject(*prj_, env_));
    // Only a lower bound: the first and last events are fixed, the number of updates between them
    // is not.
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard.front(), "0 0/0");
    EXPECT_EQ(heard.back(), "2 4/4");  // one server, one base, two series
    EXPECT_TRUE(prj_->LongOperationTable().empty());
    auto built = prj_->Config();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->BackEnd->NodeSeries.size(), 2u);

    // A failing build keeps the configuration; the progress record ends all the same.
    SetRoot("127.0.0.1:70000");
    // Drops the events of the good build, so that the last one checked below belongs to the
    // failing build.
    heard.clear();
    EXPECT_EQ(project::BuildProject(*prj_, env_).Message(), "root port 70000 is above 65535");
    EXPECT_EQ(prj_->Config(), built);
    ASSERT_FALSE(heard.empty());
    // Only the final status is compared, since the counts reached depend on where the build
    // stopped.
    EXPECT_EQ(heard.back().substr(0, 1), "2");

    // The fake assembly gives no processing chain: the run refuses it and stops again.
    EXPECT_TRUE(prj_->Run());
    EXPECT_EQ(prj_->State(), project::StateStopped);
}

TEST(BuildProject, AProjectNotOpenIsRefused) {
    project::ProjectT prj;
    // The check is for this particular error, so a failure caused by the empty environment would
    // not pass for the refusal.
    EXPECT_TRUE(project::BuildProject(prj, {}).Is(cust_error::PrjNotOpen()));
}

}  // namespace
}  // namespace velmora
