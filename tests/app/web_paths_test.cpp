// Client paths to store folders, the fit of documents to their folder, and errors in
// replies, on a project store in a temporary folder.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/cust_error.h"
#include "app/project.h"
#include "app/web_client_api/locate.h"
#include "app/web_client_api/util.h"
#include "app/web_client_api/ws.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/store_fixture.h"

namespace velmora {
namespace {

using web_client_api::locate::PathT;
using web_client_api::web_api_types::OutPacketT;

// A store with /.dir_opc/srv1 (and its folder), the library documents f, g, nochild and
// empty, and a file outside the store's folder that nothing may reach.
class Paths : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use db_ without
    // checking it. Each library document serves particular rows of the tables below: f accepts
    // every type, g only type A, nochild takes no children and empty has an empty list of types.
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        auto db = pdb::Open(dir_.Path() + "/cfg/main.cfg", project::StoreOptions("server-key-0123456789abcdefghijk", "user-key-0123456789abcdefghijklm"));
        ASSERT_TRUE(db) << db.error().Message();
        db_ = *db;
        // ASSERT_FALSE returns only from this lambda, so the later documents are still tried after
        // one fails; the recorded fatal failure still keeps the test body from running.
        auto put = [&](const std::string& folder, pdb::Doc d) {
            Error e = db_->NewInsert().To(folder).Insert(d);
            ASSERT_FALSE(e) << folder << ": " << e.Message();
        };
        put("/.dir_opc", {{"refName", "srv1"}, {"type", "opcDbServer"}, {"hasChilds", true}});
        // The children of a document live in a folder named after it with the prefix .dir_, so
        // base1 lies below srv1. No document is put below base1, which leaves its own folder
        // missing for the path cases that need a gap.
        put("/.dir_opc/.dir_srv1", {{"refName", "base1"}, {"type", "opcDbBase"}});
        put("/.dir_lib", {{"refName", "f"}, {"type", "Folder"}, {"hasChilds", true}, {"contentTypes", pdb::List{"*"}}});
        put("/.dir_lib", {{"refName", "g"}, {"type", "G"}, {"hasChilds", true}, {"contentTypes", pdb::List{"A"}}});
        put("/.dir_lib", {{"refName", "nochild"}, {"type", "N"}, {"hasChilds", false}});
        put("/.dir_lib", {{"refName", "empty"}, {"type", "E"}, {"hasChilds", true}, {"contentTypes", pdb::List{}}});
        // The type is a number where a string is expected, so this document can be stored but not
        // decoded as a parent.
        put("/.dir_lib", {{"refName", "bad"}, {"type", 5}});
        // This file lies beside the store's cfg folder, where a path that climbed out with ".."
        // could reach it.
        testing::WriteFile(dir_.Path() + "/x", "outside");
    }

    // Members are destroyed in reverse order, so the fixture lets go of the store before the
    // temporary folder's object ends.
    testing::TempDir dir_;
    std::shared_ptr<pdb::ProjectDbT> db_;
};

TEST_F(Paths, ClientPathsToStoreFolders) {
    struct Case {
        const char* client;
        const char* real;  // nullptr: BadPath
    };
    // The slash after "root" is optional, so "rootopc/srv1" gives the same as "root/opc/srv1", and
    // area names are case-sensitive, so "Opc" is refused. Most areas prefix every element with
    // .dir_; dbs leaves its elements bare, and userStore puts the user's name in between. For
    // "root/opc/srv1/base1/x/y" the folders of base1 and x are both missing, which makes two gaps
    // and a bad path; without y, x is the last element and only one gap counts.
    const Case cases[] = {
        {"roo", nullptr},
        {"tree/x", nullptr},
        {"root", "/"},
        {"root/", "/"},
        {"rootopc/srv1", "/.dir_opc/.dir_srv1"},
        {"root/xyz", nullptr},
        {"root/Opc", nullptr},
        {"root/opc/srv1/base1", "/.dir_opc/.dir_srv1/.dir_base1"},
        {"root/dbs/srv1/base1", "/.dir_dbs/srv1/base1"},
        {"root/dbs", "/.dir_dbs"},
        {"root/userStore/a", "/.userStore/ivan/.dir_a"},
        {"root/store/k", "/.store/.dir_k"},
        {"root/types/t", "/.dir_types/.dir_t"},
        {"root/actions/t", "/.dir_actions/.dir_t"},
        // One missing folder on the way is tolerated, a second is not.
        {"root/lib/a/b", "/.dir_lib/.dir_a/.dir_b"},
        {"root/lib/a/b/c", nullptr},
        // The last folder is never tested.
        {"root/opc/srv1/base1/x/y", nullptr},
        {"root/opc/srv1/base1/x", "/.dir_opc/.dir_srv1/.dir_base1/.dir_x"},
        // An element that already is a folder name keeps its one prefix.
        {"root/opc/.dir_srv1/.dir_base1", "/.dir_opc/.dir_srv1/.dir_base1"},
        // Elements below other areas are plain names however they read.
        {"root/lib/..", "/.dir_lib/.dir_.."},
    };
    for (const Case& c : cases) {
        PathT p;
        Error e = p.GenerateRealPath(c.client, "ivan", *db_);
        // The loop must go on here for a refused path, because the comparisons below would build a
        // string from a null pointer.
        if (!c.real) {
            EXPECT_TRUE(e.SameAs(cust_error::BadPath())) << c.client << ": " << e.Message();
            continue;
        }
        ASSERT_FALSE(e) << c.client << ": " << e.Message();
        EXPECT_EQ(p.Real, c.real) << c.client;
        // Len counts the empty segment before the leading slash too, so "/.dir_opc/.dir_srv1" has
        // a Len of 3.
        EXPECT_EQ(p.Len, p.SegmentsReal.size()) << c.client;
        EXPECT_TRUE(p.Path.starts_with('/')) << c.client;
        EXPECT_EQ(p.Segments.front(), "") << c.client;
    }
    PathT p;
    ASSERT_FALSE(p.GenerateRealPath("rootopc/srv1", "ivan", *db_));
    EXPECT_EQ(p.Path, "/opc/srv1");
    EXPECT_EQ(p.Segments, (std::vector<std::string>{"", "opc", "srv1"}));
    EXPECT_EQ(p.SegmentsReal, (std::vector<std::string>{"", ".dir_opc", ".dir_srv1"}));
    EXPECT_EQ(p.Len, 3u);
}

TEST_F(Paths, DocumentsFitTheirPlace) {
    // One code column holds both outcomes: 1 and -1 are the boolean answer of a call that
    // succeeded, while 0 and the positive codes above 1 mean that it failed.
    struct Case {
        const char* client;
        const char* type;
        int code;  // -1 false, 1 true, 0 an error of the store, else our error's code
        const char* real = nullptr;  // Real afterwards, when it matters
    };
    // The parent decides for library folders: g lists only A, so B gives 14012, and G, the
    // parent's own type, gives 14015, whereas a Folder inside the Folder f is no error. An empty
    // list of types admits A just as "*" admits X. In dbs the type decides how many elements get
    // the .dir_ prefix: one for PostgreSQLBase, two for PostgreSQLRow, so a row at "root/dbs/s1"
    // lacks an element and gives 17002. Other types leave the path as it was.
    const Case cases[] = {
        {"root/lib/f", "Folder", -1},
        {"root/lib/f", "X", 1},
        {"root/lib/g", "A", 1},
        {"root/lib/g", "B", 14012},
        {"root/lib/g", "G", 14015},
        {"root/lib/nochild", "Folder", 14012},
        {"root/lib/empty", "A", 1},
        // A parent that is missing is the store's error, passed on unchanged.
        {"root/lib/missing", "A", 0},
        {"root/lib", "Folder", -1},
        {"root/lib", "X", 1},
        {"root/dbs", "Folder", -1},
        {"root/dbs", "X", 1},
        {"root/dbs/s1", "PostgreSQLBase", 1, "/.dir_dbs/.dir_s1"},
        {"root/dbs/.dir_s1", "PostgreSQLBase", 1, "/.dir_dbs/.dir_s1"},
        {"root/dbs/s1/b1", "PostgreSQLRow", 1, "/.dir_dbs/.dir_s1/.dir_b1"},
        {"root/dbs/s1", "PostgreSQLRow", 17002},
        {"root/dbs/s1", "Other", 1, "/.dir_dbs/s1"},
        {"root/opc/srv1", "opcDbBase", -1},
        {"root/opc/nosuch", "opcDbBase", 0},
        {"root/opc", "opcDbServer", -1},
        {"root/userStore/a", "X", -1},
        {"root", "X", -1},
    };
    for (const Case& c : cases) {
        PathT p;
        // This succeeds even for "root/lib/missing" and "root/opc/nosuch", since the last folder
        // is not tested; the missing parent shows up only in ValidPathByType.
        ASSERT_FALSE(p.GenerateRealPath(c.client, "ivan", *db_)) << c.client;
        types::DocT d;
        d.Type = c.type;
        auto r = p.ValidPathByType(d);
        std::string what = std::string(c.client) + " " + c.type;
        if (c.code == 1 || c.code == -1) {
            ASSERT_TRUE(r) << what << ": " << r.error().Message();
            EXPECT_EQ(*r, c.code == 1) << what;
        } else {
            ASSERT_FALSE(r) << what;
            if (c.code == 0) {
                // Own gives a null pointer for an error that is not one of the program's own,
                // which is how a store error passed through is told apart.
                EXPECT_EQ(cust_error::Own(r.error()), nullptr) << what << ": " << r.error().Message();
                continue;
            }
            const Error::ProgramError* own = cust_error::Own(r.error());
            // The check has to be fatal, because the next line dereferences the pointer.
            ASSERT_TRUE(own) << what << ": " << r.error().Message();
            EXPECT_EQ(own->Code, c.code) << what;
        }
        if (c.real) {
            EXPECT_EQ(p.Real, c.real) << what;
        }
    }

    // A parent document that does not decode gives the decoding error, not a program error.
    PathT bad;
    ASSERT_FALSE(bad.GenerateRealPath("root/lib/bad", "ivan", *db_));
    // An empty document is enough, as the call already fails on the parent named bad.
    auto r = bad.ValidPathByType(types::DocT{});
    ASSERT_FALSE(r);
    EXPECT_EQ(cust_error::Own(r.error()), nullptr) << r.error().Message();
}

TEST_F(Paths, DbsMovesAreDerivedAnewForEveryDocument) {
    PathT p;
    ASSERT_FALSE(p.GenerateRealPath("root/dbs/s1/b1", "ivan", *db_));
    types::DocT base, row;
    base.Type = "PostgreSQLBase";
    row.Type = "PostgreSQLRow";
    // The second round matters: after the row, Real ends in .dir_b1, and the base must bring it
    // back to plain b1. Prefixes added to the previous Real instead of the original segments would
    // fail here.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(p.ValidPathByType(base).value_or(false));
        EXPECT_EQ(p.Real, "/.dir_dbs/.dir_s1/b1") << round;
        ASSERT_TRUE(p.ValidPathByType(row).value_or(false));
        EXPECT_EQ(p.Real, "/.dir_dbs/.dir_s1/.dir_b1") << round;
        EXPECT_EQ(p.Len, 4u);
    }
}

// Elements of the dbs area reach the store as they are; the store refuses every folder
// path with a ".." element, so no request leaves the store's folder.
TEST_F(Paths, DotDotElementsTouchNothingOutsideTheStore) {
    const std::string outside = dir_.Path();
    // The snapshot is taken after SetUp, so it covers the store's own files as well as the one
    // outside; a refused call may change neither.
    auto before = testing::Tree(outside);
    for (const char* client : {"root/dbs/../x", "root/dbs/../../x", "root/dbs/a/../../../x", "root/dbs/..", "root/dbs/s1/.."}) {
        PathT p;
        ASSERT_FALSE(p.GenerateRealPath(client, "ivan", *db_)) << client;
        // The ".." must survive into Real, otherwise the calls below would not put the store's own
        // refusal to the test.
        EXPECT_NE(p.Real.find(".."), std::string::npos) << client;
        for (const std::string& folder : {p.Real}) {
            EXPECT_FALSE(db_->NewSelect().From(folder).Select()) << folder;
            // Insert returns an Error, which is true on failure, so EXPECT_TRUE here means that
            // the insert was refused.
            EXPECT_TRUE(db_->NewInsert().To(folder).Insert(pdb::Doc{{"refName", "x"}, {"v", 1}})) << folder;
            // The name is that of the file the store was opened on, so a write that went astray
            // could hit the store itself.
            EXPECT_TRUE(db_->NewInsert().To(folder).Insert(pdb::Doc{{"refName", "main.cfg"}})) << folder;
            EXPECT_FALSE(db_->NewRemove().From(folder).PKs({"x"}).Remove()) << folder;
            EXPECT_FALSE(db_->NewRemove().From(folder).Remove()) << folder;
        }
    }
    EXPECT_EQ(testing::Tree(outside), before);
    EXPECT_EQ(testing::ReadFile(outside + "/x"), "outside");
}

TEST(FillError, CodesAndTexts) {
    struct Case {
        const char* what;
        Error err;
        int64_t defaultCode;
        int64_t code;
        std::string desc;
    };
    // Only an own error passed as it is keeps its code. One wrapped in more text, or a new error
    // built with the same number and message, gets the caller's default: 17002 becomes 10000 in
    // the row "own code, other value". Success gives 0 whatever the default, and the description
    // is always the full error text.
    const Case cases[] = {
        {"success", Error(), 12000, 0, ""},
        {"own error", cust_error::BadPath(), 12000, 17002, "#17002 bad path"},
        {"own error, default 0", cust_error::LibIncorrectType(), 0, 14015, "#14015 incorrect type"},
        {"store error", pdb::cust_error::FolderNotFound(), 12010, 12010, "#20000 folder not found"},
        {"store error joined", Error::Join({pdb::cust_error::FolderNotFound(), Error::Text("open x: no such file")}), 12000,
         12000, "#20000 folder not found\nopen x: no such file"},
        {"plain text", Error::Text("json: malformed text"), 16000, 16000, "json: malformed text"},
        {"own code, other value", Error::Program(17002, "", "bad path"), 10000, 10000, "#17002 bad path"},
        {"own error wrapped", Error::Wrap("select: ", cust_error::BadPath()), 12010, 12010, "select: #17002 bad path"},
    };
    for (const Case& c : cases) {
        OutPacketT out;
        out.Command = "select";
        out.Id = "1";
        web_client_api::util::FillError(out, c.err, c.defaultCode);
        EXPECT_EQ(out.Code, c.code) << c.what;
        EXPECT_EQ(out.Description, c.desc) << c.what;
        EXPECT_EQ(out.Command, "select") << c.what;
    }
}

TEST(Packets, RepliesAndRequests) {
    OutPacketT out;
    out.Command = "ping";
    out.Id = "7";
    // A parameter that was never set is written as null, not left out; value_or turns a failed
    // encoding into an empty string, which fails the comparison.
    EXPECT_EQ(out.Json().value_or(""), R"({"cmd":"ping","id":"7","p":null,"code":0,"desc":""})");
    out.Param = pdb::Map{};
    EXPECT_EQ(out.Json().value_or(""), R"({"cmd":"ping","id":"7","p":{},"code":0,"desc":""})");
    out.Param = pdb::Map{{"b", 1.5}, {"a", "<\u2028>"}};
    EXPECT_EQ(out.Json().value_or(""), R"({"cmd":"ping","id":"7","p":{"a":"\u003c\u2028\u003e","b":1.5},"code":0,"desc":""})");
    // JSON has no form for NaN, so encoding the whole reply fails instead of sending a changed
    // value.
    out.Param = pdb::Map{{"n", std::nan("")}};
    EXPECT_FALSE(out.Json());

    using web_client_api::InPacketT;
    struct Case {
        const char* text;
        bool ok;
        const char* cmd;
        const char* id;
    };
    // A null id and a bare null packet decode to empty strings and unknown keys are ignored, but a
    // value of the wrong type, such as the number 7 as id, fails the whole packet.
    const Case cases[] = {
        {R"({"cmd":"ping","id":"7"})", true, "ping", "7"},
        {R"({"cmd":"ping","id":null,"x":1})", true, "ping", ""},
        {"null", true, "", ""},
        {R"({"cmd":"ping","id":7})", false, "", ""},
        {R"({"cmd":["ping"]})", false, "", ""},
        {"[1]", false, "", ""},
        {"{", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        auto p = InPacketT::Decode(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->Command, c.cmd) << c.text;
        EXPECT_EQ(p->Id, c.id) << c.text;
    }
    auto p = InPacketT::Decode(R"({"cmd":"select","id":"1","p":{"from":"root/opc"}})");
    ASSERT_TRUE(p);
    // The parameter stays a generic value after decoding, with its keys as the client sent them.
    EXPECT_EQ(p->Param, pdb::Value(pdb::Map{{"from", "root/opc"}}));
}

}  // namespace
}  // namespace velmora
