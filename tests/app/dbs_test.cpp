// The time-series browse area: finding a server document below root/dbs, browsing the
// server over a short-lived connection, and removing server documents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/cust_error.h"
#include "app/project.h"
#include "app/web_client_api/dbs.h"
#include "open_sockets.h"
#include "history/tsdb_sim.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/select.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace dbs = web_client_api::dbs;
using history_test::TsdbSim;
using pdb::Doc;
using pdb::Map;
using pdb::Value;

// "srv" with its connection members.
Doc ServerDoc(const std::string& name, Value port, const std::string& pass = "s3cret") {
    // `port` is a Value and not a text so that a test can store it as a number or a text, both of
    // which the browse accepts.
    return Doc{{"refName", name},
               {"displayName", name},
               {"type", "OremundDbServer"},
               {"props", Map{{"ip", "127.0.0.1"}, {"port", std::move(port)}, {"login", "tester"}, {"pass", pass}}}};
}

// Gives an empty text for a value that is not an object, and the error in angle brackets when
// encoding fails, so a failure shows up in the comparison instead of being dereferenced.
std::string JsonOf(const Value& v) {
    auto text = v.Members() ? pdb::encoders::Json.Marshal(*v.Members()) : std::expected<std::string, Error>("");
    return text ? *text : "<" + text.error().Message() + ">";
}

// One simulator serves the whole suite, while each test gets a store of its own in a new temporary
// folder. Tests that count requests therefore note the log's size first and look only at what
// follows.
class DbsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = TsdbSim::Start(); }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        ASSERT_NE(sim_, nullptr);
        // The simulator outlives each test, so this goes out first, ahead of any command such as
        // "cut BaseGetList 3" that a test sends for itself.
        ASSERT_TRUE(sim_->Control("clear"));
        std::string tmpl = (fs::temp_directory_path() / "dbs-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable buffer,
        // and root_ is taken from that buffer only after the call has succeeded.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        auto db = pdb::Open((root_ / "cfg" / "main.cfg").string(),
                            project::StoreOptions("server-key-0123456789abcdefghijk", "user-key-0123456789abcdefghijklm"));
        ASSERT_TRUE(db) << db.error().Message();
        db_ = *db;
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, so sim_ may be null,
    // db_ unset and root_ empty here.
    void TearDown() override {
        // No case, failed or not, leaves a connection to the simulator behind.
        if (sim_) {
            EXPECT_EQ(test_sockets::OpenConnectionsTo(sim_->Port()), 0);
        }
        // Lets go of the store before its files are deleted; the error code keeps a failed removal
        // from throwing.
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Insert returns an error that tests true on failure. The ASSERT leaves only this helper, so a
    // test whose Put failed is marked as failed but runs on.
    void Put(const std::string& folder, const Doc& doc) {
        ASSERT_FALSE(db_->NewInsert().To(folder).Insert(doc)) << folder;
    }
    std::vector<std::string> Keys(const std::string& folder) {
        auto recs = db_->NewSelect().From(folder).Select();
        std::vector<std::string> out;
        if (!recs) return out;
        for (const auto& r : *recs) out.push_back(r.Id);
        return out;
    }
    // A client path below root/dbs, translated: the elements go to the store unchanged.
    static dbs::AreaPathT PathOf(const std::vector<std::string>& elements) {
        // Path keeps the client's spelling and Segments the store's: {"srv1", "alpha"} gives
        // "/dbs/srv1/alpha" and {"", ".dir_dbs", "srv1", "alpha"}.
        dbs::AreaPathT p{"/dbs", {"", ".dir_dbs"}};
        for (const auto& e : elements) {
            p.Path += "/" + e;
            p.Segments.push_back(e);
        }
        return p;
    }
    // Two layers come back: an error on the outside, and inside it a value that is absent when
    // there was nothing to browse.
    std::expected<dbs::RecsT, Error> Select(const std::vector<std::string>& elements) {
        return dbs::Select(PathOf(elements), *db_);
    }

    static inline std::unique_ptr<TsdbSim> sim_;
    fs::path root_;
    std::shared_ptr<pdb::ProjectDbT> db_;
};

// What a select answers: no "recs", a list of refNames, one object, or an error.
struct Want {
    enum Kind { NoRecs, List, Object, BadPath, Text, StoreError } kind;
    std::vector<std::string> names;  // List: the refNames in order; Object: the one refName
    std::string text;                // Text: the error's whole text
};
Want NoRecs() { return Want{Want::NoRecs, {}, ""}; }
Want Listed(std::vector<std::string> names) { return Want{Want::List, std::move(names), ""}; }
Want One(std::string name) { return Want{Want::Object, {std::move(name)}, ""}; }
Want Bad() { return Want{Want::BadPath, {}, ""}; }
Want Says(std::string text) { return Want{Want::Text, {}, std::move(text)}; }
// Says only that the store refused: the text is not fixed, just that there is one and that no
// server was contacted.
Want StoreFails() { return Want{Want::StoreError, {}, ""}; }

TEST_F(DbsTest, SelectFindsTheServerAndBrowsesIt) {
    const double port = std::stod(sim_->Port());
    // The port as a number, with a fraction that only its whole part survives.
    Put("/.dir_dbs", ServerDoc("srv1", Value(port + 0.75)));
    Put("/.dir_dbs", ServerDoc("srvText", Value(sim_->Port())));
    Put("/.dir_dbs", ServerDoc("srvBadPass", Value(sim_->Port()), "wrong"));
    Put("/.dir_dbs", Doc{{"refName", "srvPortKind"}, {"type", "OremundDbServer"}, {"props", Map{{"port", true}}}});
    Put("/.dir_dbs", Doc{{"refName", "note"}, {"type", "Note"}});
    Put("/.dir_dbs", Doc{{"refName", "broken"}, {"type", Value(5)}});
    // A folder with a server below it, and one with nothing but another folder document.
    Put("/.dir_dbs", Doc{{"refName", "f1"}, {"type", "Folder"}});
    Put("/.dir_dbs/.dir_f1", ServerDoc("srv2", Value(sim_->Port())));
    Put("/.dir_dbs", Doc{{"refName", "f2"}, {"type", "Folder"}});
    // f3 exists only as a document here, so walking through f2 finds neither a server nor a
    // further folder.
    Put("/.dir_dbs/.dir_f2", Doc{{"refName", "f3"}, {"type", "Folder"}});
    Put("/.dir_dbs", Doc{{"refName", "f4"}, {"type", "Folder"}});  // its folder was never made
    // A folder without its folder document, reached only by its ".dir_" name.
    Put("/.dir_dbs/.dir_g1", ServerDoc("srv3", Value(sim_->Port())));
    Put("/.dir_dbs/.dir_g1/.dir_g2", ServerDoc("srv4", Value(sim_->Port())));
    // A document file that no longer opens under the folder's seal.
    std::ofstream(root_ / "cfg" / ".dir_dbs" / "scrambled") << "not a sealed document";

    struct Case {
        std::vector<std::string> path;
        Want want;
    };
    // Elements are folders up to the first server document, then a base, then a series. {"f1",
    // "srv2", "beta", "flow"} passes through folder f1 to server srv2 and asks it for series flow
    // of base beta. Stopping at the server lists its bases, stopping at the base lists its series,
    // and a name past the series is a bad path.
    const std::vector<Case> cases = {
        {{"srv1"}, Listed({"alpha", "beta"})},
        {{"srvText"}, Listed({"alpha", "beta"})},
        {{"srv1", "alpha"}, Listed({"temp", "state"})},
        {{"srv1", "beta"}, Listed({"flow"})},
        {{"srv1", "alpha", "temp"}, One("temp")},
        {{"srv1", "alpha", "temp", "x"}, Bad()},
        {{"srv1", "nosuch"}, Says("base not found")},
        {{"srv1", "alpha", "nosuch"}, Says("series not found")},
        {{"srvBadPass"}, Says("invalid login or password")},
        {{"srvPortKind"}, Says("'Port': expected a text, got a boolean")},
        {{"nosuch"}, NoRecs()},
        {{"nosuch", "alpha"}, NoRecs()},
        {{"note"}, NoRecs()},
        {{"note", "srv1"}, NoRecs()},
        {{"broken"}, Says("document 'type': expected a text, got a number")},
        {{"scrambled"}, StoreFails()},
        {{".."}, StoreFails()},
        {{"f1"}, NoRecs()},
        {{"f1", "srv2"}, Listed({"alpha", "beta"})},
        {{"f1", "srv2", "beta", "flow"}, One("flow")},
        {{"f2"}, NoRecs()},
        {{"f2", "f3"}, NoRecs()},
        {{"f2", "srv1"}, NoRecs()},
        {{"f4", "srv1"}, NoRecs()},
        {{".dir_g1", "srv3"}, Listed({"alpha", "beta"})},
        {{".dir_g1", ".dir_g2", "srv4", "alpha"}, Listed({"temp", "state"})},
        {{"g1", "srv3"}, NoRecs()},  // no folder document named g1
        {{".dir_f1", "srv2"}, Listed({"alpha", "beta"})},
        // The last element is a document's key even when it names a folder: reading the
        // folder as a document fails in the store.
        {{".dir_g1"}, StoreFails()},
        {{}, NoRecs()},
    };
    for (const auto& c : cases) {
        // Serves both as the trace text and as the expected "path" of each listed record, for
        // example "root/dbs/srv1".
        std::string name = "root" + PathOf(c.path).Path;
        SCOPED_TRACE(name);
        size_t from = sim_->Log().size();
        auto got = Select(c.path);
        switch (c.want.kind) {
        case Want::NoRecs:
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_FALSE(got->has_value()) << JsonOf(**got);
            // Nothing to browse: the server was never dialled.
            EXPECT_EQ(sim_->Log().size(), from);
            break;
        case Want::List: {
            ASSERT_TRUE(got) << got.error().Message();
            ASSERT_TRUE(got->has_value());
            const pdb::List* list = (*got)->Items();
            ASSERT_NE(list, nullptr);
            std::vector<std::string> names;
            for (const auto& d : *list) {
                ASSERT_NE(d.Members(), nullptr);
                const Value& path = d.Members()->at("path");
                // A listed record carries the path that was browsed, without its own name at the
                // end; that name is in refName.
                EXPECT_EQ(*path.Text(), name);
                names.push_back(*d.Members()->at("refName").Text());
            }
            EXPECT_EQ(names, c.want.names);
            break;
        }
        case Want::Object:
            ASSERT_TRUE(got) << got.error().Message();
            ASSERT_TRUE(got->has_value());
            ASSERT_NE((*got)->Members(), nullptr);
            EXPECT_EQ(*(*got)->Members()->at("refName").Text(), c.want.names[0]);
            break;
        case Want::BadPath:
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Is(cust_error::BadPath())) << got.error().Message();
            break;
        case Want::Text:
            ASSERT_FALSE(got);
            // Not one of the program's own errors: the reply gets the browsing code 12010.
            EXPECT_FALSE(got.error().Is(cust_error::BadPath()));
            EXPECT_EQ(got.error().Message(), c.want.text);
            break;
        case Want::StoreError:
            ASSERT_FALSE(got);
            EXPECT_FALSE(got.error().Is(cust_error::BadPath()));
            EXPECT_FALSE(got.error().Message().empty());
            // An unchanged log shows that the failure came before any request reached the
            // simulator.
            EXPECT_EQ(sim_->Log().size(), from);
            break;
        }
        // Checked after each row and not only in TearDown, so a connection left open is reported
        // under the row that left it.
        EXPECT_EQ(test_sockets::OpenConnectionsTo(sim_->Port()), 0);
    }
}

TEST_F(DbsTest, MadeUpDocumentsCarryTheirFieldsAndLeaveOutTheEmptyOnes) {
    Put("/.dir_dbs", ServerDoc("srv1", Value(std::stod(sim_->Port()))));
    auto bases = Select({"srv1"});
    ASSERT_TRUE(bases && bases->has_value()) << (bases ? "no recs" : bases.error().Message());
    ASSERT_EQ((*bases)->Items()->size(), 2u);
    // A base carries no props member at all, yet its empty parentType is written out.
    EXPECT_EQ(JsonOf((*bases)->Items()->at(0)),
              R"({"contentTypes":["OremundTsRow"],"displayName":"alpha","hasChilds":true,"interface":["dbsRoot"],)"
              R"("parentType":"","path":"root/dbs/srv1","refName":"alpha","type":"OremundTsBase"})");

    auto series = Select({"srv1", "beta", "flow"});
    ASSERT_TRUE(series && series->has_value()) << (series ? "no recs" : series.error().Message());
    // Asked for by name, a series has its own name at the end of path; listed under its base, as
    // further down, it has the base's path.
    EXPECT_EQ(JsonOf(**series),
              R"({"contentTypes":null,"displayName":"flow","hasChilds":false,"interface":["OremundTsBase"],)"
              R"("parentType":"","path":"root/dbs/srv1/beta/flow","props":{"access":1,"id":3,"type":10,)"
              R"("viewTimeMod":2},"refName":"flow","type":"OremundTsRow"})");

    auto all = Select({"srv1", "alpha"});
    ASSERT_TRUE(all && all->has_value());
    EXPECT_EQ(JsonOf((*all)->Items()->at(1)),
              R"({"contentTypes":null,"displayName":"state","hasChilds":false,"interface":["OremundTsBase"],)"
              R"("parentType":"","path":"root/dbs/srv1/alpha","props":{"access":1,"id":2,"type":12,)"
              R"("viewTimeMod":0},"refName":"state","type":"OremundTsRow"})");
}

TEST_F(DbsTest, EachBrowseLogsInAndAsksOnceOnAConnectionOfItsOwn) {
    Put("/.dir_dbs", ServerDoc("srv1", Value(sim_->Port())));
    size_t from = sim_->Log().size();
    ASSERT_TRUE(Select({"srv1", "alpha", "temp"}));
    ASSERT_TRUE(Select({"srv1"}));
    auto log = sim_->Log();
    std::vector<std::string> names;
    // Two selects give two connection numbers; a shared connection would leave one in the set.
    std::set<int> conns;
    for (size_t i = from; i < log.size(); ++i) {
        names.push_back(log[i].name);
        conns.insert(log[i].conn);
    }
    // Three login requests come before the one query: SeriesGetInfo for a full path, BaseGetList
    // for a server alone. The second select repeats the login, so nothing is carried over from the
    // first.
    EXPECT_EQ(names, (std::vector<std::string>{"GetProtocolVersion", "LoginGetKeys", "LoginValidPass", "SeriesGetInfo",
                                               "GetProtocolVersion", "LoginGetKeys", "LoginValidPass", "BaseGetList"}));
    EXPECT_EQ(conns.size(), 2u);
}

TEST_F(DbsTest, AServerLostDuringTheBrowseIsNotReconnected) {
    Put("/.dir_dbs", ServerDoc("srv1", Value(sim_->Port())));
    // BaseGetList comes after the login requests, so the connection is lost when the session is
    // already established, not while it is being set up.
    ASSERT_TRUE(sim_->Control("cut BaseGetList 3"));
    size_t from = sim_->Log().size();
    auto got = Select({"srv1"});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(cust_error::BadPath()));
    // No resume and no second login after the cut.
    EXPECT_EQ(sim_->Names(from),
              (std::vector<std::string>{"GetProtocolVersion", "LoginGetKeys", "LoginValidPass", "BaseGetList"}));
}

TEST_F(DbsTest, AClosedPortFailsAtOnce) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0, left by the zeroed address, lets the kernel pick a free port; getsockname then reads
    // back which one it chose.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string port = std::to_string(ntohs(a.sin_port));
    ::close(s);  // bound and closed, never listened on: nothing answers there

    Put("/.dir_dbs", ServerDoc("gone", Value(port)));
    auto start = std::chrono::steady_clock::now();
    auto got = Select({"gone"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(cust_error::BadPath()));
    EXPECT_FALSE(got.error().Message().empty());
    // Well below the five-second time-out, so a refused connection has to be reported at once and
    // not waited out.
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(DbsTest, AServerThatNeverAnswersFailsAfterTheFiveSecondTimeOut) {
    // The kernel completes the handshake into the backlog; nobody ever reads or writes.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With the listener in place the connect succeeds, so the time-out measured here is spent
    // waiting for a reply.
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string port = std::to_string(ntohs(a.sin_port));

    Put("/.dir_dbs", ServerDoc("mute", Value(port)));
    auto start = std::chrono::steady_clock::now();
    auto got = Select({"mute"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(cust_error::BadPath()));
    // The bounds leave 100 ms for timer slack below five seconds and stay under the ten that two
    // time-outs in a row would take.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
    // Looked at while the listener is still open, so the connection is gone because the client
    // closed it.
    EXPECT_EQ(test_sockets::OpenConnectionsTo(port), 0);
    ::close(s);
}

TEST_F(DbsTest, DeleteRemovesTheNamedServersAndCountsThem) {
    // The third server is there to show that a delete touches just the names it is given.
    for (const char* n : {"srvA", "srvB", "srvC"}) Put("/.dir_dbs", ServerDoc(n, Value(sim_->Port())));
    const std::vector<std::string> area{"dbs"};

    auto removed = dbs::Delete(area, {"srvA", "srvB"}, *db_);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(Keys("/.dir_dbs"), std::vector<std::string>{"srvC"});

    // An empty list names nothing: the folder stays as it is.
    auto none = dbs::Delete(area, {}, *db_);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);

    // srvC exists, so the refusal is due to the path alone: Delete takes the area itself, not a
    // path that goes on to a server.
    auto deeper = dbs::Delete(std::vector<std::string>{"dbs", "srvC"}, {"srvC"}, *db_);
    ASSERT_FALSE(deeper);
    EXPECT_TRUE(deeper.error().Is(cust_error::BadPath()));

    auto missing = dbs::Delete(area, {"nosuch"}, *db_);
    ASSERT_FALSE(missing);
    // An unknown name is an error and not a count of 0, and it is kept apart from a bad path.
    EXPECT_FALSE(missing.error().Is(cust_error::BadPath()));
    // srvC is still listed, so neither of the refused calls removed anything.
    EXPECT_EQ(Keys("/.dir_dbs"), std::vector<std::string>{"srvC"});
}

}  // namespace
}  // namespace velmora
