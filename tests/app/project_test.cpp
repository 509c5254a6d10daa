// The project store: folder options, library keys, type look-ups and the document record.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/child.h"
#include "app/cust_error.h"
#include "app/logger.h"
#include "app/project.h"
#include "app/types.h"
#include "platform/settings.h"
#include "seed_store/seed.h"
#include "store/pdb/crypt/crypt.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/update.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using pdb::Doc;
using pdb::Map;
using pdb::Value;
using project::ProjectT;
using types::DocT;
using types::LibKeyT;

// Both keys are exactly 32 bytes long (11 + 10 + 11 characters here, 9 + 10 + 13 below), the
// length the program demands of a folder key. They differ so that a folder resolved to the other
// key shows up in a comparison.
const std::string ServerKey = "server-key-0123456789abcdefghijk";
const std::string UserKey = "user-key-0123456789abcdefghijklm";

// Gives each test a temporary root with its own settings file, store path, log folder and captured
// output. Tests write settings first, then seed, then open the project on the same two paths,
// file_ and settings_.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string; afterwards tmpl holds the name of the folder that was made.
        std::string tmpl = (fs::temp_directory_path() / "project-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        settings_ = (root_ / "velmora.settings").string();
        file_ = (root_ / "cfg" / "main.cfg").string();
        fs::create_directories(root_ / "log");
        // The logger's console output goes to a file of the test's own, so that Stdout() can read
        // back what was logged without touching the real standard output.
        outFd_ = ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(outFd_, 0);
        // The log folder must exist by now, and its path is passed with a trailing separator.
        logger::Init((root_ / "log").string() + "/", {}, outFd_);
    }
    void TearDown() override {
        // The logger lets go of the descriptor before it is closed. In the other order a later log
        // line could go to a closed number, or to another file that had since been given the same
        // number.
        logger::Init("/nonexistent/", {}, -1);
        if (outFd_ >= 0) ::close(outFd_);
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // Replaces the whole settings file with the two fixed keys, which are also the defaults of
    // Raw(), so the project and a raw handle can open each other's documents. The temporary stream
    // closes at the end of the statement, so the text is on disk when the next call reads it.
    void OwnKeys() const {
        std::ofstream(settings_) << "InstallPath=.\nServerFoldersKey=" << ServerKey << "\nUserFoldersKey=" << UserKey << "\n";
    }
    // A store handle of our own on the same files, under `server` and `user`.
    std::shared_ptr<pdb::ProjectDbT> Raw(const std::string& server = ServerKey, const std::string& user = UserKey) const {
        // A failed open is recorded but does not stop the test, since EXPECT does not return; the
        // caller gets a null pointer and has to check it before use.
        auto db = pdb::Open(file_, project::StoreOptions(server, user));
        EXPECT_TRUE(db);
        return db ? *db : nullptr;
    }
    // Reads the file from its start on each call, so the result holds everything logged since
    // SetUp, not just what the last step added.
    std::string Stdout() const { return testing::ReadAll(root_ / "stdout"); }

    fs::path root_;
    std::string settings_, file_;
    int outFd_ = -1;
};

// A folder without options of its own takes those of the nearest configured folder above it.
// "/.dir_lib/.dir_pumps" therefore resolves as "lib", "/.dir_lib/.keys/x" as "keys" rather than
// "lib", and "/anything/below" falls through to the root's "prj".
TEST_F(ProjectTest, EachFolderResolvesItsTagKeyAndSeal) {
    OwnKeys();
    ASSERT_FALSE(seed_store::Seed(file_, settings_));
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    struct Case {
        std::string folder;
        std::string tag, pk;
        bool sealed;
        // Null for a folder that is not sealed; the comparison below then expects an empty
        // SecureKey.
        const std::string* key;
    } cases[] = {
        {"/", "prj", "refName", false, nullptr},
        {"/anything/below", "prj", "refName", false, nullptr},
        {"/.dir_lib", "lib", "refName", false, nullptr},
        {"/.dir_lib/.dir_pumps", "lib", "refName", false, nullptr},
        {"/.dir_lib/.keys", "keys", "Key", false, nullptr},
        {"/.dir_lib/.keys/x", "keys", "Key", false, nullptr},
        {"/.dir_types", "types", "refName", false, nullptr},
        {"/.dir_types/a", "types", "refName", false, nullptr},
        {"/.dir_actions", "actions", "refName", false, nullptr},
        {"/.dir_actions/a", "actions", "refName", false, nullptr},
        {"/.dir_dbs", "dbs", "refName", true, &ServerKey},
        {"/.dir_dbs/.dir_f1", "dbs", "refName", true, &ServerKey},
        {"/.dir_opc", "opc", "refName", true, &ServerKey},
        {"/.dir_opc/.dir_s/.dir_b", "opc", "refName", true, &ServerKey},
        {"/.userStore", "store", "key", true, &UserKey},
        {"/.userStore/ivan", "store", "key", true, &UserKey},
        {"/.store", "store", "key", true, &UserKey},
        {"/.store/x", "store", "key", true, &UserKey},
    };
    for (const auto& c : cases) {
        // The options are computed from the path alone, so none of these folders needs to exist in
        // the store.
        pdb::OptionsInstT o = prj.DB->CalcOption(c.folder);
        EXPECT_EQ(o.Tag, c.tag) << c.folder;
        EXPECT_EQ(o.PK, c.pk) << c.folder;
        EXPECT_EQ(o.Encryption, c.sealed) << c.folder;
        EXPECT_EQ(o.SecureKey, c.key ? *c.key : "") << c.folder;
        // Compares addresses: the folder must point at the shared Json encoder object itself.
        EXPECT_EQ(o.Encoder, &pdb::encoders::Json) << c.folder;
        EXPECT_FALSE(o.Ident) << c.folder;
    }
}

TEST_F(ProjectTest, OpenLoadsEveryLibraryKeyAndGetTypeFindsTheDocument) {
    OwnKeys();
    ASSERT_FALSE(seed_store::Seed(file_, settings_));
    // A second handle on the same files prepares the library before the project opens, because the
    // project loads its keys during Open.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Pump types in a library folder, named by a client path and by a store path.
    auto addType = [&](const std::string& type, const std::string& keyPath, const std::string& folder, Doc doc) {
        // A library type is stored in two parts: a key document named after the type in the keys
        // folder, and the type's own document named type + "Doc" in a library folder. keyPath and
        // folder are separate arguments because the key may spell the folder in the client's form.
        // An ASSERT in here leaves just the lambda, so the test itself carries on.
        LibKeyT k;
        k.FullPath = keyPath;
        k.RefName = type + "Doc";
        k.Key = type;
        k.Entry = {"a", "b"};
        ASSERT_FALSE(raw->NewInsert().To(std::string(project::LibKeysFolder)).Insert(k)) << type;
        // refName is the primary key in library folders, so it has to equal the key's RefName for
        // the look-up to find the document. doc was taken by value, so the caller's copy is not
        // changed.
        doc["refName"] = k.RefName;
        ASSERT_FALSE(raw->NewInsert().To(folder).Insert(doc)) << type;
    };
    // The client form carries a leading "root": "root/.dir_lib/Pumps" has to lead to the store
    // folder "/.dir_lib/Pumps".
    addType("PumpA", "root/.dir_lib/Pumps", "/.dir_lib/Pumps",
            Doc{{"type", "PumpA"}, {"displayName", "Pump A"}, {"props", Map{{"rpm", Map{{"value", 1500}}}}}});
    // No displayName and a member DocT does not know: the type must still be found, with an empty
    // name.
    addType("PumpB", "/.dir_lib/Pumps", "/.dir_lib/Pumps", Doc{{"type", "PumpB"}, {"unknownMember", 7}});
    addType("Gone", "/.dir_lib", "/.dir_lib", Doc{{"type", "Gone"}});
    // hasChilds holds text where a switch belongs. Open still accepts the key, since the fault
    // shows when GetType decodes the document.
    addType("Odd", "/.dir_lib", "/.dir_lib", Doc{{"type", "Odd"}, {"hasChilds", "yes"}});
    // Only a path longer than "root" that begins "root/" loses the "root".
    addType("Rootless", "rootx/.dir_lib", "/rootx/.dir_lib", Doc{{"type", "Rootless"}});
    // Takes away the document but leaves its key, so that the next Open meets a key that leads
    // nowhere. The result is the number of documents removed.
    ASSERT_EQ(raw->NewRemove().From("/.dir_lib").PKs({"GoneDoc"}).Remove(), 1);

    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    EXPECT_TRUE(prj.Opened);
    // auto makes a copy of the table, so the operator[] look-ups below cannot insert anything into
    // the project's own.
    auto lib = prj.Lib();
    std::vector<std::string> names;
    // Expected in byte order, which puts capitals before the names starting with "opc". Five names
    // come from the seed; Odd, PumpA, PumpB and Rootless are the added ones that survive.
    for (const auto& [name, key] : lib) names.push_back(name);
    // The key whose document is gone is rolled back: its name is free again.
    EXPECT_EQ(names, (std::vector<std::string>{"Folder", "Odd", "OremundDbServer", "PumpA", "PumpB", "Rootless",
                                               "opcDbBase", "opcDbSeries", "opcDbServer"}));
    // The roll-back reaches the disk as well as the table; otherwise the same key would turn up
    // again at the next opening.
    EXPECT_FALSE(fs::exists(root_ / "cfg" / ".dir_lib" / ".keys" / "Gone"));
    EXPECT_NE(Stdout().find("library key Gone named no document and was removed"), std::string::npos) << Stdout();
    // The path stays as it was written, "root" included; it is translated for the look-up and not
    // in the table.
    EXPECT_EQ(lib["PumpA"].FullPath, "root/.dir_lib/Pumps");
    EXPECT_EQ(lib["PumpA"].RefName, "PumpADoc");
    EXPECT_EQ(lib["PumpA"].Entry, (std::vector<std::string>{"a", "b"}));

    // A row takes one of three ways through the loop: err set means that very program error,
    // errText set means another error containing those words, and both empty means the document is
    // found.
    struct Case {
        std::string type;
        std::string displayName;  // of the document found
        const Error* err;          // a program error expected
        std::string errText;       // or words of another error
    } cases[] = {
        {"PumpA", "Pump A", nullptr, ""},
        {"PumpB", "", nullptr, ""},
        {"Rootless", "", nullptr, ""},
        {"opcDbServer", "Time-series server", nullptr, ""},
        {"NoSuchType", "", &cust_error::LibItemTypeNotExist(), ""},
        {"Gone", "", &cust_error::LibItemTypeNotExist(), ""},
        {"Odd", "", nullptr, "'hasChilds'"},
    };
    for (const auto& c : cases) {
        auto t = prj.GetType(c.type);
        if (c.err) {
            ASSERT_FALSE(t) << c.type;
            EXPECT_TRUE(t.error().Is(*c.err)) << c.type << ": " << t.error().Message();
            // "Gone" and "NoSuchType" give the same text: once its key is rolled back, a type
            // cannot be told from one that was never there.
            EXPECT_EQ(t.error().Message(), "#14014 type not exist") << c.type;
        } else if (!c.errText.empty()) {
            ASSERT_FALSE(t) << c.type;
            EXPECT_NE(t.error().Message().find(c.errText), std::string::npos) << c.type << ": " << t.error().Message();
        } else {
            ASSERT_TRUE(t) << c.type << ": " << t.error().Message();
            // The result joins the key from the table with the document just read, and both halves
            // have to name the type that was asked for.
            EXPECT_EQ(t->Key, c.type);
            EXPECT_EQ(t->Item.Type, c.type);
            EXPECT_EQ(t->Item.DisplayName, c.displayName) << c.type;
        }
    }
    // PumpA's key is in the client form, so this also shows the nested props arriving whole
    // through the translated path.
    auto a = prj.GetType("PumpA");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Item.Props, (Map{{"rpm", Map{{"value", 1500}}}}));
    // The table keeps the key without its document.
    EXPECT_EQ(prj.Lib()["PumpA"].Item, DocT{});

    // An edit through the store is seen at the next call.
    ASSERT_FALSE(prj.DB->NewUpdate().To("/.dir_lib/Pumps").PKs({"PumpADoc"}).FieldSet(Doc{{"displayName", "Pump A2"}}).Update());
    // GetType reads the document again on each call, so no reopening is needed to see "Pump A2".
    auto edited = prj.GetType("PumpA");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->Item.DisplayName, "Pump A2");
}

// Entries are held by their Key: setting a key that is already there replaces the entry, and the
// changes show in Lib() at once.
TEST_F(ProjectTest, TheLibraryTableChangesByKey) {
    OwnKeys();
    ASSERT_FALSE(seed_store::Seed(file_, settings_));
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    LibKeyT k;
    k.Key = "Folder";
    k.FullPath = "/.dir_lib/other";
    k.RefName = "F2";
    prj.SetLibKey(k);
    EXPECT_EQ(prj.Lib()["Folder"].RefName, "F2");
    // The new entry points at a document that does not exist, which gives the same error as a type
    // missing from the table.
    EXPECT_TRUE(prj.GetType("Folder").error().Is(cust_error::LibItemTypeNotExist()));
    prj.RemoveLibKey("Folder");
    // The second call removes a name that is no longer there and has to be harmless.
    prj.RemoveLibKey("Folder");
    EXPECT_FALSE(prj.Lib().contains("Folder"));
}

TEST_F(ProjectTest, ASealedDocumentDoesNotOpenUnderAnotherKey) {
    OwnKeys();
    ASSERT_FALSE(seed_store::Seed(file_, settings_));
    auto raw = Raw();
    // The "/.dir_opc" folder is sealed, so this document is written under ServerKey, the key the
    // settings hold at this point.
    ASSERT_FALSE(raw->NewInsert().To("/.dir_opc").Insert(Doc{{"refName", "srv1"}, {"type", "opcDbServer"}}));

    // Another installation's keys: the library opens, the server document does not.
    std::ofstream(settings_) << "InstallPath=.\nServerFoldersKey=" << std::string(32, 'x') << "\nUserFoldersKey=" << UserKey
                             << "\n";
    // Opening succeeds because the library folders are not sealed, so nothing read during Open
    // depends on the changed server key.
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    // One document that cannot be opened fails the whole selection; it is not quietly left out of
    // the result.
    auto recs = prj.DB->NewSelect().From("/.dir_opc").Select();
    ASSERT_FALSE(recs);
    EXPECT_TRUE(recs.error().Is(pdb::crypt::AuthenticationFailed())) << recs.error().Message();
    // A library type whose document lies in a sealed folder passes the error on.
    prj.SetLibKey(LibKeyT{"/.dir_opc", "srv1", "Srv", {}, {}});
    // The error must not turn into "type not exist": the document is there but cannot be read, and
    // a caller has to be able to tell the two apart.
    auto t = prj.GetType("Srv");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(pdb::crypt::AuthenticationFailed())) << t.error().Message();
}

TEST_F(ProjectTest, AFreshInstallationSealsUnderItsOwnKeys) {
    // No settings file: the seed makes one with random keys.
    ASSERT_FALSE(seed_store::Seed(file_, settings_));
    // The mask keeps just the permission bits, which must be 0600, since this file holds the store
    // keys.
    EXPECT_EQ(fs::status(settings_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    // The primary key differs by folder: "refName" in "/.dir_opc" but "key" in "/.store". Its
    // value becomes the file name, hence cfg/.dir_opc/srv1 and cfg/.store/k1 below.
    ASSERT_FALSE(prj.DB->NewInsert().To("/.dir_opc").Insert(Doc{{"refName", "srv1"}}));
    ASSERT_FALSE(prj.DB->NewInsert().To("/.store").Insert(Doc{{"key", "k1"}}));
    for (const auto& [file, key] : {std::pair{"cfg/.dir_opc/srv1", std::string(project::ServerFoldersKeyDefault)},
                                    std::pair{"cfg/.store/k1", std::string(project::UserFoldersKeyDefault)}}) {
        std::string sealed = testing::ReadAll(root_ / file);
        // Guards the check after it: a missing or empty file would also fail to decrypt and so
        // pass for a sealed one.
        ASSERT_FALSE(sealed.empty()) << file;
        EXPECT_FALSE(pdb::crypt::DecryptAES(key, sealed)) << file;
    }
    // And the next opening reads them back.
    ProjectT again;
    // The second project gets its keys from the settings file alone, so reading srv1 back shows
    // that the generated keys were written there.
    ASSERT_FALSE(again.Open(file_, settings_));
    auto recs = again.DB->NewSelect().From("/.dir_opc").Select();
    ASSERT_TRUE(recs) << recs.error().Message();
    EXPECT_EQ(recs->size(), 1u);
    EXPECT_EQ(Stdout().find("WARNING"), std::string::npos) << Stdout();
}

TEST_F(ProjectTest, AStoreSealedUnderTheDefaultKeyStillOpensWithAWarning) {
    // Written before keys were settings: the library and a server under the printed default.
    std::ofstream(settings_) << "InstallPath=.\n";
    fs::permissions(settings_, fs::perms(0644));
    // Kept for the last check, which demands that later additions leave this text untouched.
    std::string settingsBefore = testing::ReadAll(settings_);
    {
        // The settings name no keys, so the defaults are passed explicitly. The block ends this
        // handle's life before the project opens the same files.
        auto raw = Raw(std::string(project::ServerFoldersKeyDefault), std::string(project::UserFoldersKeyDefault));
        LibKeyT k{"/.dir_lib", "Folder", "Folder", {}, {}};
        ASSERT_FALSE(raw->NewInsert().To(std::string(project::LibKeysFolder)).Insert(k));
        ASSERT_FALSE(raw->NewInsert().To("/.dir_lib").Insert(Doc{{"refName", "Folder"}, {"type", "Folder"}}));
        ASSERT_FALSE(raw->NewInsert().To("/.dir_opc").Insert(Doc{{"refName", "srv1"}, {"type", "opcDbServer"}}));
    }
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    // With no server key in the settings, the project has to go on using the default, or srv1
    // could not be read.
    auto recs = prj.DB->NewSelect().From("/.dir_opc").Select();
    ASSERT_TRUE(recs) << recs.error().Message();
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ(recs->front().Id, "srv1");
    std::string out = Stdout();
    // rfind with position 0 tests for a prefix: the warning must be the very first thing logged.
    EXPECT_EQ(out.rfind("WARNING: ", 0), 0u) << out;
    EXPECT_NE(out.find("/.dir_opc holds documents sealed under the default key"), std::string::npos) << out;
    // The warning names the folder but must not print the key itself.
    EXPECT_EQ(out.find(project::ServerFoldersKeyDefault), std::string::npos) << out;
    // The user folders hold nothing yet, so they got a key of their own.
    auto s = settings::Settings::Read(settings_);
    ASSERT_TRUE(s);
    // No server key is generated here, because a new one would not open the document already
    // sealed under the default.
    EXPECT_FALSE(s->Get("ServerFoldersKey"));
    ASSERT_TRUE(s->Get("UserFoldersKey"));
    EXPECT_EQ(s->Get("UserFoldersKey")->size(), 32u);
    // The new key is appended: the file still begins with the exact text it held before.
    EXPECT_EQ(testing::ReadAll(settings_).rfind(settingsBefore, 0), 0u);
}

// DocT has two written forms. Json() keeps a fixed member order and writes the path when there is
// one; the store form is sorted by name and leaves the path out. Both drop an empty interface,
// hidden, icon, system and props, but always write contentTypes, as null when it is absent.
TEST(DocT, OmitRulesOfJsonAndStore) {
    DocT full;
    full.FullPath = "root/opc";
    full.DisplayName = "D";
    full.RefName = "r";
    full.Type = "t";
    full.ParentType = "p";
    full.HasChilds = true;
    // Set on purpose although neither expected text contains it: children are left out of both
    // forms.
    full.Childs = Map{{"c", Map{{"refName", "c"}}}};
    full.ContentTypes = std::vector<std::string>{"a"};
    full.Interface = std::vector<std::string>{"i"};
    full.Hidden = true;
    full.Icon = "ico";
    full.System = true;
    full.Props = Map{{"k", 1}};
    // An optional that holds an empty list is not the same as one without a value: contentTypes
    // becomes [] instead of null, while interface is left out either way.
    DocT emptyLists;
    emptyLists.ContentTypes = std::vector<std::string>{};
    emptyLists.Interface = std::vector<std::string>{};
    struct Case {
        std::string name;
        DocT doc;
        std::string json, store;
    } cases[] = {
        {"empty", DocT{},
         R"({"displayName":"","refName":"","type":"","parentType":"","hasChilds":false,"contentTypes":null})",
         R"({"contentTypes":null,"displayName":"","hasChilds":false,"parentType":"","refName":"","type":""})"},
        {"empty lists", emptyLists,
         R"({"displayName":"","refName":"","type":"","parentType":"","hasChilds":false,"contentTypes":[]})",
         R"({"contentTypes":[],"displayName":"","hasChilds":false,"parentType":"","refName":"","type":""})"},
        {"full", full,
         R"({"path":"root/opc","displayName":"D","refName":"r","type":"t","parentType":"p","hasChilds":true,)"
         R"("contentTypes":["a"],"interface":["i"],"hidden":true,"icon":"ico","system":true,"props":{"k":1}})",
         R"({"contentTypes":["a"],"displayName":"D","hasChilds":true,"hidden":true,"icon":"ico","interface":["i"],)"
         R"("parentType":"p","props":{"k":1},"refName":"r","system":true,"type":"t"})"},
    };
    for (const auto& c : cases) {
        auto json = c.doc.Json();
        ASSERT_TRUE(json) << c.name;
        EXPECT_EQ(*json, c.json) << c.name;
        // StoreDoc() gives a document, not text, so it goes through the store's encoder to compare
        // what would end up in the file.
        auto store = pdb::encoders::Json.Marshal(c.doc.StoreDoc());
        ASSERT_TRUE(store) << c.name;
        EXPECT_EQ(*store, c.store) << c.name;
        // What the store keeps reads back the same, but for the members it never keeps.
        auto back = DocT::FromStore(c.doc.StoreDoc());
        ASSERT_TRUE(back) << c.name;
        // The expected value is the original without path and children, so a newly added member
        // that fails to survive the store shows up here once the full case sets it.
        DocT want = c.doc;
        want.FullPath.clear();
        want.Childs.clear();
        // An empty "interface" is left out, so it reads back as none.
        if (want.Interface && want.Interface->empty()) want.Interface.reset();
        EXPECT_EQ(*back, want) << c.name;
    }
}

// Decoding is strict about the type of a known member and lenient about the rest: unknown members
// and nulls pass, while a wrong type fails with the member's name in the message.
TEST(DocT, Decoding) {
    struct Case {
        std::string name;
        std::string json;
        bool ok;
        std::string errWords;
    } cases[] = {
        {"unknown members are ignored", R"({"refName":"a","other":{"x":1}})", true, ""},
        {"null members leave the field", R"({"refName":null,"contentTypes":null,"props":null})", true, ""},
        {"a text for a switch", R"({"hasChilds":"true"})", false, "'hasChilds'"},
        {"a number for a text", R"({"refName":5})", false, "'refName'"},
        {"a text for a list", R"({"interface":"i"})", false, "'interface'"},
        {"a number in a list of texts", R"({"contentTypes":["a",1]})", false, "'contentTypes'"},
        {"a list for the props", R"({"props":[1]})", false, "'props'"},
    };
    for (const auto& c : cases) {
        Doc d;
        // Each text is valid JSON, so a refusal in this table comes from FromPacket and not from
        // the parser.
        ASSERT_FALSE(pdb::encoders::Json.Unmarshal(c.json, d)) << c.name;
        auto r = DocT::FromPacket(d);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_NE(r.error().Message().find(c.errWords), std::string::npos) << c.name << ": " << r.error().Message();
        }
    }
    Doc d;
    ASSERT_FALSE(pdb::encoders::Json.Unmarshal(
        R"({"path":"root/lib","childs":{"x":{"refName":"x"}},"contentTypes":[],"refName":"r"})", d));
    // The same document goes through both readers: a packet takes path and childs, the store
    // reader ignores them.
    auto packet = DocT::FromPacket(d);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->FullPath, "root/lib");
    EXPECT_EQ(packet->Childs.size(), 1u);
    // An empty list must arrive as a present, empty value, distinct from the null case above,
    // which leaves the field unset.
    ASSERT_TRUE(packet->ContentTypes);
    EXPECT_TRUE(packet->ContentTypes->empty());
    // The store never reads what it never writes.
    auto stored = DocT::FromStore(d);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->FullPath, "");
    EXPECT_TRUE(stored->Childs.empty());
    EXPECT_EQ(stored->RefName, "r");
}

// An installation written before documents were bound to their place (tests/app/base_store:
// seed_store, then sealed documents put through the store, both of that time): it opens
// unchanged, every document reads, and a document rewritten is bound from then on.
TEST_F(ProjectTest, AnInstallationSealedBeforeTheBindingOpensUnchanged) {
    // The copy lands directly in root_, so its cfg folder is where file_ points. Working on a copy
    // keeps the sources unchanged when the document is rewritten below.
    fs::copy(VELMORA_SOURCE_DIR "/tests/app/base_store", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The raw sealed bytes, kept to show that opening and selecting do not write the file again.
    const auto before = testing::ReadAll(root_ / "cfg/.store/s1");
    ProjectT prj;
    ASSERT_FALSE(prj.Open(file_, settings_));
    EXPECT_EQ(prj.Lib().size(), 5u);
    auto t = prj.GetType("opcDbServer");
    ASSERT_TRUE(t) << t.error().Message();
    // One document is expected in each, from sealed and unsealed folders alike, including the root
    // and a nested server folder.
    for (const char* folder : {"/.dir_dbs", "/.dir_opc", "/.dir_opc/.dir_srv1", "/.store", "/"}) {
        auto recs = prj.DB->NewSelect().From(folder).Select();
        ASSERT_TRUE(recs) << folder << ": " << recs.error().Message();
        EXPECT_EQ(recs->size(), 1u) << folder;
    }
    EXPECT_EQ(Stdout().find("WARNING"), std::string::npos) << Stdout();
    EXPECT_EQ(testing::ReadAll(root_ / "cfg/.store/s1"), before) << "reading rewrites nothing";

    // Setting the primary key renames the document from s1 to s2, and the rewrite seals it for its
    // new place.
    ASSERT_FALSE(prj.DB->NewUpdate().To("/.store").PKs({"s1"}).FieldSet(Doc{{"key", "s2"}, {"v", 2}}).Strict(false).Update());
    ProjectT again;
    ASSERT_FALSE(again.Open(file_, settings_));
    auto s2 = again.DB->NewSelect().From("/.store").Select();
    ASSERT_TRUE(s2) << s2.error().Message();
    // Still one document: the rename must not leave s1 behind beside s2.
    ASSERT_EQ(s2->size(), 1u);
    EXPECT_EQ(s2->front().Id, "s2");
    // The variable may share the namespace's name, because a name looked up before "::" can only
    // be a namespace or a type.
    auto settings = settings::Settings::Read(settings_);
    ASSERT_TRUE(settings);
    const std::string key = *settings->Get("UserFoldersKey");
    const std::string sealed = testing::ReadAll(root_ / "cfg/.store/s2");
    // The place is part of the seal: the right key alone no longer opens the document, while the
    // key together with "/.store/s2" does.
    EXPECT_FALSE(pdb::crypt::DecryptAES(key, sealed)) << "bound to its place";
    EXPECT_TRUE(pdb::crypt::DecryptAES(key, sealed, "/.store/s2"));
}

}  // namespace
}  // namespace velmora
