// The "exec" commands and the copy of time-series objects into the OPC tree, against the
// time-series simulator (its bases: alpha with temp and state, beta with flow).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "app/cust_error.h"
#include "app/web_client_api/commands.h"
#include "app/web_client_api/objects.h"
#include "history/tsdb_sim.h"
#include "no_writer.h"
#include "open_sockets.h"
#include "small_fs.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"

namespace velmora::commands_test {
namespace {

namespace fs = std::filesystem;
using history_test::TsdbSim;
using pdb::Doc;
using pdb::Map;
using pdb::Value;
using web_client_api::InPacketT;
using web_client_api::SessionT;
using web_client_api::web_api_types::OutPacketT;
using testing::NoWriter;

// The encoder takes a map, so the value is wrapped under the key v and the wrapping cut off again.
// For true the text is {"v":true}, 10 characters: 5 are skipped and 10 - 6 = 4 kept. An encoding
// error comes back as text in angle brackets, so a failed comparison shows the reason.
std::string JsonOf(const Value& v) {
    if (v.IsNull()) return "null";
    Map wrap{{"v", v}};
    auto text = pdb::encoders::Json.Marshal(wrap);
    if (!text) return "<" + text.error().Message() + ">";
    // {"v":...}
    return text->substr(5, text->size() - 6);
}

// Follows the names down through nested maps and gives nullptr when a step is missing or its
// parent is not a map. The result points into v, so it must not outlive it; a temporary lasts just
// to the end of the full expression.
const Value* At(const Value& v, std::initializer_list<const char*> names) {
    const Value* cur = &v;
    for (const char* n : names) {
        const Map* m = cur->Members();
        if (!m) return nullptr;
        auto it = m->find(n);
        if (it == m->end()) return nullptr;
        cur = &it->second;
    }
    return cur;
}

// Gives -1 both for a missing member and for one that is not a number, so -1 is no use as an
// expected value.
double NumberAt(const Value& v, std::initializer_list<const char*> names) {
    const Value* x = At(v, names);
    return x && x->Number() ? *x->Number() : -1;
}

// A number counts as no text here, so comparing a port through this also proves that it was stored
// as text.
std::string TextAt(const Value& v, std::initializer_list<const char*> names) {
    const Value* x = At(v, names);
    return x && x->Text() ? *x->Text() : "<none>";
}

// Shares one simulator across the suite but gives a test its own store folder. Commands go in
// through Exec or Copy as client JSON; the tests then compare the reply, the documents in the
// store and the events caught on the bus. Some tests call TearDown and SetUp themselves to start
// afresh within a loop, so both must work repeatedly on one fixture object.
class Commands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = TsdbSim::Start(); }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        ASSERT_NE(sim_, nullptr);
        // Lifts refusals that an earlier test left switched on in the shared simulator.
        ASSERT_TRUE(sim_->Control("clear"));
        std::string tmpl = (fs::temp_directory_path() / "commands-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        auto db = pdb::Open((root_ / "cfg" / "main.cfg").string(),
                            project::StoreOptions("server-key-0123456789abcdefghijk", "user-key-0123456789abcdefghijklm"));
        ASSERT_TRUE(db) << db.error().Message();
        prj_.DB = *db;
        prj_.Events = &bus_;
        // A second SetUp within one test must not see the events of the previous round.
        events_.clear();
        observer_ = bus_.Attach([this](int type, const Value& payload) {
            std::lock_guard lock(mu_);
            events_.push_back({type, payload});
        });
    }
    // GoogleTest runs this even after SetUp failed, so the simulator may be null and the store not
    // open.
    void TearDown() override {
        // No command, failed or not, leaves a connection to the simulator behind.
        if (sim_) {
            EXPECT_EQ(test_sockets::OpenConnectionsTo(sim_->Port()), 0);
        }
        bus_.Detach(observer_);
        // objects_ lives through repeated SetUp calls, so a separator changed by a test has to be
        // put back here.
        objects_.Cfg.OpcPathSeparator = "/";
        prj_.DB.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Put(const std::string& folder, const Doc& doc) {
        // Insert returns an error, which is true on failure, so success is the false case; Remove
        // and Select work the other way round. A fatal failure here ends Put, not the calling
        // test.
        ASSERT_FALSE(prj_.DB->NewInsert().To(folder).Insert(doc)) << folder;
    }
    // port is a Value so that a test can store it as text or as a number; the copy has to take
    // both.
    void PutServer(const std::string& folder, const std::string& name, Value port) {
        Put(folder, Doc{{"refName", name},
                        {"displayName", name + " display"},
                        {"type", "OremundDbServer"},
                        {"props", Map{{"ip", "127.0.0.1"}, {"port", std::move(port)}, {"login", "tester"},
                                      {"pass", "s3cret"}}}});
    }
    std::vector<std::string> Keys(const std::string& folder) {
        auto recs = prj_.DB->NewSelect().From(folder).Select();
        std::vector<std::string> out;
        if (recs)
            for (const auto& r : *recs) out.push_back(r.Id);
        return out;
    }

    // p is pasted in as raw JSON, so it may also be a non-object such as a bare string. The packet
    // goes through the client decoder first; if that refuses it, the check fails and the reply
    // returns with its fields untouched by the command.
    OutPacketT Exec(const std::string& p) {
        auto in = InPacketT::Decode(R"({"cmd":"exec","id":"1","p":)" + p + "}");
        EXPECT_TRUE(in) << p;
        OutPacketT out;
        out.Command = "exec";
        out.Id = "1";
        if (in) web_client_api::commands::Exec(objects_, session_, *in, out);
        return out;
    }
    OutPacketT Copy(const std::string& clientPath) {
        return Exec(R"({"cmd":"toOpcTag","path":")" + clientPath + R"("})");
    }

    std::vector<std::pair<int, Value>> Events(int type) {
        std::lock_guard lock(mu_);
        std::vector<std::pair<int, Value>> out;
        for (const auto& e : events_)
            if (e.first == type) out.push_back(e);
        return out;
    }
    // The items of each insert event as "path:refName".
    std::vector<std::vector<std::string>> Inserted() {
        // The outer list has one entry for an insert event, so comparing the whole result also
        // fixes the number of events: a copy is expected to send its items in one.
        std::vector<std::vector<std::string>> out;
        for (const auto& [type, payload] : Events(event::Inserted)) {
            EXPECT_EQ(TextAt(payload, {"cmd"}), "insert");
            std::vector<std::string> items;
            if (const Value* list = At(payload, {"items"}); list && list->Items())
                for (const auto& item : *list->Items())
                    items.push_back(TextAt(item, {"path"}) + ":" + TextAt(item, {"refName"}));
            out.push_back(std::move(items));
        }
        return out;
    }
    // The last progress record of the copy (code 0), which its end sends.
    Value LastProgress() {
        // Takes the newest long-operation event; with none it gives a null Value, on which
        // NumberAt yields -1.
        auto ops = Events(event::LongOperation);
        return ops.empty() ? Value() : ops.back().second;
    }

    static inline std::unique_ptr<TsdbSim> sim_;
    fs::path root_;
    web_client_api::ObjectsT objects_;
    event::EventSystemT& bus_ = objects_.Event;
    project::ProjectT& prj_ = objects_.Prj;
    SessionT session_{"admin", "127.0.0.1:5000", std::make_shared<NoWriter>(), std::chrono::milliseconds(300)};
    std::mutex mu_;
    std::vector<std::pair<int, Value>> events_;
    int observer_ = -1;
};

// ---- commands

struct CommandCase {
    const char* name;
    // Server state set before the command; by the case names 0 is stopped, 1 starting and 2
    // running.
    int state;
    std::string p;
    int64_t code;
    std::string desc;
};

// A refused command must leave the server state alone and reply with an empty parameter object,
// not null. Argument cases for opcKillConnection run in state 2, since state 0 would already end
// in 16000.
TEST_F(Commands, StateArgumentAndUnknownCommandErrors) {
    const CommandCase cases[] = {
        {"build while running", 2, R"({"cmd":"build"})", 16000, "#16000 invalid server state"},
        {"run while running", 2, R"({"cmd":"opcRun"})", 16000, "#16000 invalid server state"},
        {"build and run while starting", 1, R"({"cmd":"buildAndRun"})", 16000, "#16000 invalid server state"},
        {"stop while stopped", 0, R"({"cmd":"opcStop"})", 16000, "#16000 invalid server state"},
        {"copy while running", 2, R"({"cmd":"toOpcTag","path":"root/dbs/srv1"})", 16000,
         "#16000 invalid server state"},
        {"connections while stopped", 0, R"({"cmd":"opcGetConnections"})", 16000, "#16000 invalid server state"},
        {"kill while stopped", 0, R"({"cmd":"opcKillConnection","connection":"1.2.3.4:5"})", 16000,
         "#16000 invalid server state"},
        {"kill without a connection", 2, R"({"cmd":"opcKillConnection"})", 16002, "#16002 invalid connection field"},
        {"kill with an empty connection", 2, R"({"cmd":"opcKillConnection","connection":""})", 16002,
         "#16002 invalid connection field"},
        {"kill of one not open", 2, R"({"cmd":"opcKillConnection","connection":"127.0.0.1:1"})", 16003,
         "#16003 invalid connection address"},
        {"cmd not a text", 0, R"({"cmd":5})", 11001, "#11001 bad packet"},
        {"p not an object", 0, R"("build")", 11001, "#11001 bad packet"},
        {"unknown command", 0, R"({"cmd":"Build"})", 10000, "unknown command: Build"},
        {"copy from the OPC tree", 0, R"({"cmd":"toOpcTag","path":"root/opc/srv1"})", 17002, "#17002 bad path"},
        {"copy without a path", 0, R"({"cmd":"toOpcTag"})", 17002, "#17002 bad path"},
        {"copy of an empty path", 0, R"({"cmd":"toOpcTag","path":""})", 17002, "#17002 bad path"},
        {"copy of the area itself", 0, R"({"cmd":"toOpcTag","path":"root/dbs"})", 17002, "#17002 bad path"},
        {"build without a configuration", 0, R"({"cmd":"build"})", 17009,
         "#17009 execute command error '#15000 configuration not found'"},
        {"run without a build", 0, R"({"cmd":"opcRun"})", 16001, "#16001 configuration not build"},
    };
    // A store with a document, but no configuration.
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prj_.SetState(c.state);
        OutPacketT out = Exec(c.p);
        EXPECT_EQ(out.Code, c.code);
        EXPECT_EQ(out.Description, c.desc);
        EXPECT_EQ(JsonOf(out.Param), "{}");
        EXPECT_EQ(prj_.State(), c.state);
    }
    prj_.SetState(0);
}

// LongOperations starts as null and turns into an empty object once an operation has come and
// gone, so a client has to accept both forms of none.
TEST_F(Commands, GetStateIsNullBeforeAnyLongOperationAndEmptyAfter) {
    OutPacketT out = Exec(R"({"cmd":"getState"})");
    EXPECT_EQ(out.Code, 0);
    EXPECT_EQ(JsonOf(out.Param), R"({"status":{"LongOperations":null,"Status":0}})");

    prj_.SetState(2);
    auto op = prj_.LongOperationCreate(project::LongOperationCopy, 3);
    out = Exec(R"({"cmd":"getState"})");
    EXPECT_EQ(NumberAt(out.Param, {"status", "Status"}), 2);
    EXPECT_EQ(NumberAt(out.Param, {"status", "LongOperations", op->Id.c_str(), "total"}), 3);
    EXPECT_EQ(TextAt(out.Param, {"status", "LongOperations", op->Id.c_str(), "id"}), op->Id);

    prj_.LongOperationRemove(op);
    out = Exec(R"({"cmd":"getState"})");
    EXPECT_EQ(JsonOf(*At(out.Param, {"status", "LongOperations"})), "{}");
    prj_.SetState(0);
}

TEST_F(Commands, GetTypesStripsFolderMarksAndRefusesBrokenKeys) {
    // An empty keys folder: made by an insert, emptied again.
    Put(std::string(project::LibKeysFolder), Doc{{"Key", "tmp"}, {"type", "tmp"}, {"path", "root"}});
    // Leaves a folder that exists and holds nothing, the case where recs must be an empty list.
    ASSERT_TRUE(prj_.DB->NewRemove().From(std::string(project::LibKeysFolder)).PKs({"tmp"}).Remove());
    OutPacketT out = Exec(R"({"cmd":"getTypes"})");
    EXPECT_EQ(out.Code, 0) << out.Description;
    EXPECT_EQ(JsonOf(out.Param), R"({"recs":[]})");

    // Stored paths carry a .dir_ mark on folder names; the reply drops it, so
    // root/.dir_lib/.dir_pumps becomes root/lib/pumps.
    Put(std::string(project::LibKeysFolder),
        Doc{{"Key", "pump"}, {"type", "pump"}, {"refName", "pump"}, {"path", "root/.dir_lib/.dir_pumps"}});
    out = Exec(R"({"cmd":"getTypes"})");
    EXPECT_EQ(out.Code, 0) << out.Description;
    const Value* recs = At(out.Param, {"recs"});
    ASSERT_TRUE(recs && recs->Items() && recs->Items()->size() == 1) << JsonOf(out.Param);
    EXPECT_EQ(TextAt(recs->Items()->front(), {"path"}), "root/lib/pumps");
    EXPECT_EQ(TextAt(recs->Items()->front(), {"type"}), "pump");

    // A path that is a number makes the command fail as a whole, though the pump record is still
    // intact.
    Put(std::string(project::LibKeysFolder), Doc{{"Key", "valve"}, {"type", "valve"}, {"path", 7}});
    out = Exec(R"({"cmd":"getTypes"})");
    EXPECT_EQ(out.Code, 12000);
    EXPECT_EQ(out.Description, "fatal error broken types data");
    // The lock is free again.
    EXPECT_EQ(Exec(R"({"cmd":"getTypes"})").Code, 12000);
}

TEST_F(Commands, ServerInfoAndConnectionsWhileRunning) {
    OutPacketT out = Exec(R"({"cmd":"getServerInfo"})");
    EXPECT_EQ(out.Code, 0);
    EXPECT_EQ(NumberAt(out.Param, {"ServerInfo", "webApiConnections"}), 0);

    // opcGetConnections is refused with 16000 in state 0. The test changes the state alone and
    // opens no OPC connection, so the map is empty, yet an object and not null.
    prj_.SetState(2);
    out = Exec(R"({"cmd":"opcGetConnections"})");
    EXPECT_EQ(out.Code, 0);
    EXPECT_EQ(JsonOf(out.Param), R"({"connections":{}})");
    prj_.SetState(0);
}

// ---- the copy into the OPC tree

TEST_F(Commands, CopyOfANewServerAnnouncesServerThenEachBaseWithItsSeries) {
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    OutPacketT out = Copy("root/dbs/srv1");
    ASSERT_EQ(out.Code, 0) << out.Description;
    EXPECT_EQ(JsonOf(out.Param), "{}");
    using V = std::vector<std::string>;
    // One event carries the six items, a parent ahead of its children and a base followed at once
    // by its series. The event has temp before state, while Keys gives state before temp, so the
    // two orders are not tied.
    EXPECT_EQ(Inserted(), (std::vector<V>{{"root/opc:srv1", "root/opc/srv1:alpha", "root/opc/srv1/alpha:temp",
                                           "root/opc/srv1/alpha:state", "root/opc/srv1:beta",
                                           "root/opc/srv1/beta:flow"}}));
    EXPECT_EQ(Keys("/.dir_opc"), V{"srv1"});
    EXPECT_EQ(Keys("/.dir_opc/.dir_srv1"), (V{"alpha", "beta"}));
    EXPECT_EQ(Keys("/.dir_opc/.dir_srv1/.dir_alpha"), (V{"state", "temp"}));

    auto srv = prj_.DB->NewSelect().From("/.dir_opc").PKs({"srv1"}).Select();
    ASSERT_TRUE(srv && srv->size() == 1);
    Value doc(srv->front().Data);
    EXPECT_EQ(TextAt(doc, {"type"}), "opcDbServer");
    EXPECT_EQ(TextAt(doc, {"displayName"}), "srv1 display");
    // The port was text in the source and stays text; inWork is not in the source and is added by
    // the copy.
    EXPECT_EQ(TextAt(doc, {"props", "port"}), sim_->Port());
    EXPECT_EQ(JsonOf(*At(doc, {"props", "inWork"})), "true");

    auto temp = prj_.DB->NewSelect().From("/.dir_opc/.dir_srv1/.dir_alpha").PKs({"temp"}).Select();
    ASSERT_TRUE(temp && temp->size() == 1);
    EXPECT_EQ(JsonOf(*At(Value(temp->front().Data), {"props"})),
              R"({"access":1,"comment":"temperature","id":1,"inWork":true,"nodeId":"s=srv1/alpha/temp","type":4,"viewTimeMod":1})");

    // Total: the server, two bases, three series; the new server is not counted as current.
    Value last = LastProgress();
    // Status 2 marks the end of the operation, not its success: failing copies finish with it too.
    EXPECT_EQ(NumberAt(last, {"status"}), 2);
    EXPECT_EQ(NumberAt(last, {"code"}), 0);
    EXPECT_EQ(NumberAt(last, {"total"}), 6);
    EXPECT_EQ(NumberAt(last, {"current"}), 5);
    EXPECT_TRUE(prj_.LongOperationTable().empty());
}

TEST_F(Commands, CopyOfAServerAlreadyInTheTreeCreatesNothing) {
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    ASSERT_EQ(Copy("root/dbs/srv1").Code, 0);
    events_.clear();

    OutPacketT out = Copy("root/dbs/srv1");
    ASSERT_EQ(out.Code, 0) << out.Description;
    EXPECT_TRUE(Inserted().empty());
    Value last = LastProgress();
    EXPECT_EQ(NumberAt(last, {"total"}), 6);
    // Here current reaches 6, as the server found in the tree counts; for a new one it stops at 5.
    EXPECT_EQ(NumberAt(last, {"current"}), 6);
}

struct SeriesCopyCase {
    const char* separator;
    const char* nodeId;
};

TEST_F(Commands, CopyOfOneSeriesJoinsTheNodeIdWithTheSeparator) {
    for (const auto& c : {SeriesCopyCase{"/", "s=srv1/alpha/temp"}, SeriesCopyCase{".", "s=srv1.alpha.temp"}}) {
        SCOPED_TRACE(c.separator);
        // GoogleTest has already run SetUp, so the loop tears down first and leaves one set-up
        // fixture for the final TearDown.
        TearDown();
        SetUp();
        objects_.Cfg.OpcPathSeparator = c.separator;
        // srv1 and alpha are in the tree already; the OPC server document holds a numeric
        // port, as an update in root/opc stores it.
        PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
        Put("/.dir_opc", Doc{{"refName", "srv1"},
                             {"type", "opcDbServer"},
                             {"props", Map{{"ip", "127.0.0.1"}, {"port", std::stod(sim_->Port())},
                                           {"login", "tester"}, {"pass", "s3cret"}}}});
        Put("/.dir_opc/.dir_srv1", Doc{{"refName", "alpha"}, {"type", "opcDbBase"}});

        OutPacketT out = Copy("root/dbs/srv1/alpha/temp");
        ASSERT_EQ(out.Code, 0) << out.Description;
        EXPECT_EQ(Inserted(), std::vector<std::vector<std::string>>{{"root/opc/srv1/alpha:temp"}});
        auto temp = prj_.DB->NewSelect().From("/.dir_opc/.dir_srv1/.dir_alpha").PKs({"temp"}).Select();
        ASSERT_TRUE(temp && temp->size() == 1);
        // The separator shapes the node id; the event path above keeps its slashes in both rounds.
        EXPECT_EQ(TextAt(Value(temp->front().Data), {"props", "nodeId"}), c.nodeId);
    }
}

// Server and base are missing in the tree and get created on the way to beta's series; alpha is
// left out, although the server has it. The source port is a number this time, which the
// connection accepts as well as text.
TEST_F(Commands, CopyOfOneBaseBringsItsSeriesOnly) {
    PutServer("/.dir_dbs", "srv1", Value(std::stod(sim_->Port())));
    OutPacketT out = Copy("root/dbs/srv1/beta");
    ASSERT_EQ(out.Code, 0) << out.Description;
    EXPECT_EQ(Inserted(), (std::vector<std::vector<std::string>>{
                              {"root/opc:srv1", "root/opc/srv1:beta", "root/opc/srv1/beta:flow"}}));
    Value last = LastProgress();
    EXPECT_EQ(NumberAt(last, {"total"}), 1);
    EXPECT_EQ(NumberAt(last, {"current"}), 2);
}

struct FailingCopyCase {
    const char* name;
    std::string control;  // a simulator switch, or empty
    std::string path;
    int64_t code;
    std::string desc;
    // What was created before the failure, in the order of the one insert event; an empty list
    // means that no event may be sent.
    std::vector<std::string> announced;
};

// A copy that fails on the simulator's side still announces the documents made so far. The deeper
// the failure, the longer the list: an unknown base yields the server, an unknown series the
// server and alpha.
TEST_F(Commands, FailingCopiesAnnounceWhatTheyCreated) {
    const FailingCopyCase cases[] = {
        {"a folder document in place of a server", "", "root/dbs/f1/alpha", 15002, "#15002 db server not found", {}},
        {"no such server", "", "root/dbs/nosuch", 15002, "#15002 db server not found", {}},
        {"a base list that cannot be read", "refuse BaseGetList", "root/dbs/srv1", 12000, "refused",
         {"root/opc:srv1"}},
        {"an unknown base", "", "root/dbs/srv1/gamma", 12000, "base not found", {"root/opc:srv1"}},
        {"an unknown series", "", "root/dbs/srv1/alpha/nosuch", 12000, "series not found",
         {"root/opc:srv1", "root/opc/srv1:alpha"}},
        {"a series list that cannot be read", "refuse SeriesGetAll", "root/dbs/srv1", 12000, "refused",
         {"root/opc:srv1", "root/opc/srv1:alpha"}},
        {"too deep", "", "root/dbs/srv1/alpha/temp/x", 17002, "#17002 bad path", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
        // f1 exists in the servers' folder but has the type Folder, so looking it up as a server
        // must give 15002.
        Put("/.dir_dbs", Doc{{"refName", "f1"}, {"type", "Folder"}});
        if (!c.control.empty()) {
            ASSERT_TRUE(sim_->Control(c.control));
        }
        OutPacketT out = Copy(c.path);
        EXPECT_EQ(out.Code, c.code) << out.Description;
        // Code 12000 covers several causes, so the text tells them apart; it is matched as a part
        // because more may surround it.
        EXPECT_NE(out.Description.find(c.desc), std::string::npos) << out.Description;
        auto inserted = Inserted();
        if (c.announced.empty()) {
            EXPECT_TRUE(inserted.empty());
        } else {
            EXPECT_EQ(inserted, std::vector<std::vector<std::string>>{c.announced});
        }
        EXPECT_EQ(NumberAt(LastProgress(), {"status"}), 2);
        EXPECT_TRUE(prj_.LongOperationTable().empty());
        ASSERT_TRUE(sim_->Control("clear"));
    }
}

// Reading a broken base document has to end the copy with an error that names its file, whether
// the whole server or alpha alone is picked.
TEST_F(Commands, ACopyStopsAtABaseDocumentThatCannotBeReadAndNamesIt) {
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    // The OPC server document is put in beforehand, so the copy gets past the server and meets
    // alpha first.
    Put("/.dir_opc", Doc{{"refName", "srv1"},
                         {"type", "opcDbServer"},
                         {"props", Map{{"ip", "127.0.0.1"}, {"port", sim_->Port()}, {"login", "tester"},
                                       {"pass", "s3cret"}}}});
    // The base document's file is there but cannot be read: taken for none, it would be
    // passed over or written over.
    Put("/.dir_opc/.dir_srv1", Doc{{"refName", "alpha"}, {"type", "opcDbBase"}});
    const fs::path alpha = root_ / "cfg" / ".dir_opc" / ".dir_srv1" / "alpha";
    {
        std::ofstream f(alpha, std::ios::trunc);
        f << "not a sealed document";
    }
    // A store opened afresh has nothing of it in its caches.
    auto db = pdb::Open((root_ / "cfg" / "main.cfg").string(),
                        project::StoreOptions("server-key-0123456789abcdefghijk", "user-key-0123456789abcdefghijklm"));
    ASSERT_TRUE(db);
    prj_.DB = *db;
    for (const char* picked : {"root/dbs/srv1", "root/dbs/srv1/alpha"}) {
        SCOPED_TRACE(picked);
        OutPacketT out = Copy(picked);
        EXPECT_EQ(out.Code, 12000) << out.Description;
        EXPECT_NE(out.Description.find("document " + (root_ / "cfg").string() + "/.dir_opc/.dir_srv1/alpha"),
                  std::string::npos)
            << out.Description;
        EXPECT_TRUE(Inserted().empty()) << "nothing after the base is copied";
        std::ifstream in(alpha);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a sealed document");
        // beta would come after alpha; its absence shows a stop, not a skipped base.
        EXPECT_TRUE(Keys("/.dir_opc/.dir_srv1/.dir_beta").empty());
    }
}

// A copy on a disk of its own that fills up or turns read-only: the reply is the write's
// own error naming the document, and nothing is left that a build would take for a whole
// server or base; once the disk takes writes again, the same copy completes the tree.
TEST_F(Commands, ACopyThatCannotWriteFailsWithTheWriteErrorAndLeavesNoPartOfABase) {
    // A small file system of 512 KiB of the test's own, so that it can be filled or made read-only
    // without touching the rest; where it cannot be set up, the test is skipped.
    testing::SmallFs disk(512 * 1024);
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    auto db = pdb::Open(disk.Path() + "/cfg/main.cfg",
                        project::StoreOptions("server-key-0123456789abcdefghijk", "user-key-0123456789abcdefghijklm"));
    ASSERT_TRUE(db);
    prj_.DB = *db;
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    using V = std::vector<std::string>;
    struct Case {
        const char* Name;
        std::function<bool()> Break;
        std::string Want;  // in the reply's text
        // Keys expected after the failed copy. A row with a server also asks for a complete copy
        // beforehand, from which alpha is then removed.
        V Servers, Bases, AlphaSeries;
    } cases[] = {
        // Room for the server's document, none for its first base: the server goes again.
        {"room for one document", [&] { return disk.Fill() && disk.Leave(4096); }, "No space left on device", {}, {}, {}},
        {"full, with the base alpha removed from the tree", [&] { return disk.Fill(); }, "No space left on device",
         {"srv1"}, {"beta"}, {}},
        {"read-only, with the base alpha removed", [&] { return disk.ReadOnly(true); }, "Read-only file system", {"srv1"},
         {"beta"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Servers.empty()) {
            ASSERT_EQ(Copy("root/dbs/srv1").Code, 0);
            ASSERT_TRUE(prj_.DB->NewRemove().From("/.dir_opc/.dir_srv1").PKs({"alpha"}).Remove());
            // The removal of the document leaves its folder with the series, so that goes in a
            // second step; RM, like Insert, returns an error on failure.
            ASSERT_FALSE(prj_.DB->RM("/.dir_opc/.dir_srv1/.dir_alpha"));
        }
        events_.clear();
        ASSERT_TRUE(c.Break());
        OutPacketT out = Copy("root/dbs/srv1");
        EXPECT_EQ(out.Code, 12000) << out.Description;
        EXPECT_NE(out.Description.find(c.Want), std::string::npos) << out.Description;
        EXPECT_NE(out.Description.find("/.dir_opc/.dir_srv1/alpha not written"), std::string::npos) << out.Description;
        // With the server and beta left from the preparation, the later rows show that undoing the
        // failed base touches neither of them.
        EXPECT_EQ(Keys("/.dir_opc"), c.Servers);
        EXPECT_EQ(Keys("/.dir_opc/.dir_srv1"), c.Bases);
        EXPECT_EQ(Keys("/.dir_opc/.dir_srv1/.dir_alpha"), c.AlphaSeries);
        // Nothing is announced, not even a server document that was written and taken back:
        // clients would otherwise show a node that is gone.
        EXPECT_TRUE(Inserted().empty());

        if (c.Want == "Read-only file system") {
            ASSERT_TRUE(disk.ReadOnly(false));
        } else {
            disk.Free();
        }
        out = Copy("root/dbs/srv1");
        ASSERT_EQ(out.Code, 0) << out.Description;
        auto sorted = [this](const std::string& folder) {
            V k = Keys(folder);
            std::sort(k.begin(), k.end());
            return k;
        };
        EXPECT_EQ(sorted("/.dir_opc/.dir_srv1"), (V{"alpha", "beta"}));
        EXPECT_EQ(sorted("/.dir_opc/.dir_srv1/.dir_alpha"), (V{"state", "temp"}));
        // From an empty tree for the next case.
        ASSERT_FALSE(prj_.DB->RM("/.dir_opc"));
    }
}

// srv1 in dbs has a good text login, so the error shows that the connection is made with the
// fields of the document in the OPC tree. A number passes for the port but not for the login.
TEST_F(Commands, OpcServerWithoutTextConnectionFieldsGives11005) {
    PutServer("/.dir_dbs", "srv1", Value(sim_->Port()));
    Put("/.dir_opc", Doc{{"refName", "srv1"},
                         {"type", "opcDbServer"},
                         {"props", Map{{"ip", "127.0.0.1"}, {"port", sim_->Port()}, {"login", 5}, {"pass", "s3cret"}}}});
    OutPacketT out = Copy("root/dbs/srv1");
    EXPECT_EQ(out.Code, 11005);
    EXPECT_EQ(out.Description, "#11005 incorrect value");
    EXPECT_TRUE(Inserted().empty());
}

}  // namespace
}  // namespace velmora::commands_test
