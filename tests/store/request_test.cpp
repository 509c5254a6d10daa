/*
 * Runs the store's selects, inserts, updates and removals against real files in a temporary
 * folder. The fixture opens a fresh store before the tests' bodies run; a test then builds
 * requests from it and checks the returned records, the error text or the files left on disk.
 * Several tests repeat the same steps on an unencrypted and an encrypted folder, so that
 * encryption cannot change a result unnoticed. Steps inside a test often depend on what earlier
 * ones stored or cached, so their order matters. Two tests race threads for one document name and
 * expect a single winner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/update.h"
#include "store/pdb/util/util.h"
#include "store/store_fixture.h"

namespace velmora::pdb {

// Stands outside the unnamed namespace below because a type in there would be a different one from
// velmora::pdb::RemoveTestAccess and could not be named by other files.
struct RemoveTestAccess {
    static void SetTop(RemoveT& r, int64_t top) { r.top_ = top; }
};

namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::Tree;

using velmora::testing::kKey;

// A store with a plain folder "/plain" and a sealed folder "/sealed", both keyed by refName.
class Requests : public ::testing::Test {
protected:
    // The test framework calls this before each test body. The ASSERT lines leave only this
    // function, so db_ stays null if the store does not open.
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        OptionsT o;
        o.Opt.PK = "refName";
        o.Opt.Encoder = &encoders::Json;
        OptionsInstT sealed;
        sealed.Encryption = true;
        sealed.SecureKey = kKey;
        // Only encryption and its key are set for this folder, yet the tests still expect its
        // documents to be keyed by refName.
        o.Direct["/sealed"] = sealed;
        o.TriggerInsert = triggers_;
        auto s = Open(dir_.Path() + "/main.cfg", std::move(o));
        ASSERT_TRUE(s.has_value());
        db_ = *s;
    }
    // A failed ASSERT here returns from Put alone: the test is marked failed, but its body carries
    // on with the next statement.
    void Put(const std::string& folder, Doc d) {
        Error e = db_->NewInsert().To(folder).Insert(d);
        ASSERT_FALSE(e) << e.Message();
    }
    // Keeps the order of the records. A failed select becomes a one-element list holding its
    // message, so a comparison with the wanted ids fails and prints the reason, with no unwrapping
    // in the caller.
    std::vector<std::string> Ids(const std::expected<std::vector<RecT>, Error>& r) {
        std::vector<std::string> out;
        if (!r) return {"error: " + r.error().Message()};
        for (const auto& x : *r) out.push_back(x.Id);
        return out;
    }
    // The three documents differ on purpose: props is a map in a1, text in a2 and absent in a3,
    // and only a2 has Ck. The cases on missing fields, on merging and on removing nested paths
    // rely on this. The names must be free beforehand, since inserting an existing key is refused.
    void Fill(const std::string& folder) {
        Put(folder, {{"refName", "a1"}, {"Cn", 1}, {"props", Map{{"a", 1}, {"b", 2}}}});
        Put(folder, {{"refName", "a2"}, {"Cn", 2}, {"Ck", 1}, {"props", "text"}});
        Put(folder, {{"refName", "a3"}, {"Cn", 3}});
    }

    // Declared before db_, so it is destroyed after it: the fixture lets go of the store before
    // the folder object goes.
    TempDir dir_;
    // Read by SetUp when it opens the store; entries added later take effect only through another
    // SetUp.
    std::map<std::string, std::shared_ptr<TriggerT>, std::less<>> triggers_;
    std::shared_ptr<ProjectDbT> db_;
};

const char* kFolders[] = {"/plain", "/sealed"};

TEST_F(Requests, SelectPagingFieldsConditionsAndNames) {
    for (const char* f : kFolders) {
        Fill(f);
        struct Case {
            const char* Name;
            SelectT Sel;
            // Ids in the order they must come back. Named documents follow the order asked for,
            // duplicates included: a3, a1, a3 gives three records. Documents that lack the field
            // of a condition, or hold none of the requested fields, are left out without an error.
            std::vector<std::string> Want;
        } cases[] = {
            {"all", db_->NewSelect().From(f), {"a1", "a2", "a3"}},
            {"top 0", db_->NewSelect().From(f).Top(0), {}},
            {"skip 2 top 1", db_->NewSelect().From(f).Skip(2).Top(1), {"a3"}},
            {"skip before condition", db_->NewSelect().From(f).Skip(1).Where("Cn == 1"), {}},
            {"condition", db_->NewSelect().From(f).Where("Cn > 1"), {"a2", "a3"}},
            {"missing field is no match", db_->NewSelect().From(f).Where("Ck == 1"), {"a2"}},
            {"repeated names", db_->NewSelect().From(f).PKs({"a3", "a1", "a3"}), {"a3", "a1", "a3"}},
            {"no field held", db_->NewSelect().From(f).Fields({"zz"}), {}},
            {"some hold the field", db_->NewSelect().From(f).Fields({"props"}).Top(1), {"a1"}},
            {"callback", db_->NewSelect().From(f).WhereFunc([](const Doc& d) { return d.contains("props"); }),
             {"a1", "a2"}},
        };
        for (auto& c : cases) EXPECT_EQ(Ids(c.Sel.Select()), c.Want) << f << ": " << c.Name;

        // Data is cut down to the requested fields the document has: zz is absent from a2 and
        // ignored, and even the key field refName is gone.
        auto cut = db_->NewSelect().From(f).Fields({"props", "zz"}).PKs({"a2"}).Select();
        ASSERT_TRUE(cut.has_value());
        EXPECT_EQ((*cut)[0].Data, (Doc{{"props", "text"}})) << f;

        // One missing name fails the whole select, although a1 could be read.
        auto missing = db_->NewSelect().From(f).PKs({"a1", "nope"}).Select();
        ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().Is(util::ErrNotExist())) << missing.error().Message();
    }
    // Made directly on disk, so the folder exists without a document and the condition is never
    // evaluated against one.
    fs::create_directories(dir_.Path() + "/empty");
    auto bad = db_->NewSelect().From("/empty").Where("Cn ==").Select();
    EXPECT_FALSE(bad.has_value()) << "a condition that does not parse fails also over no documents";
    auto noFolder = db_->NewSelect().From("/none").Select();
    ASSERT_FALSE(noFolder.has_value());
    EXPECT_TRUE(noFolder.error().Is(cust_error::FolderNotFound()));

    // Closing affects this one request; running it afterwards gives an error of its own kind
    // instead of an empty result.
    auto s = db_->NewSelect().From("/plain");
    s.Close();
    auto closed = s.Select();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().Is(cust_error::SelectIsClosed()));
}

// A select stops before its next document once its caller gives up on it or its deadline
// has passed, and says which; the documents read so far are not returned.
TEST_F(Requests, SelectStopsAtItsDeadlineOrWhenCancelled) {
    // Twenty documents are more than the cut-short cases may reach, so a select that ignored its
    // limit would exceed MaxSeen.
    for (int i = 0; i < 20; ++i) Put("/plain", {{"refName", "d" + std::to_string(i)}, {"Cn", i}});
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string Name;
        bool Cancel;
        int SleepMs;  // in the filter, per document
        Clock::duration Limit;
        // nullptr means the select must succeed. The others point at the errors' own objects,
        // which the functions return by reference.
        const Error* Want;
        // Upper bound on filter calls. With 20 ms per document and a 50 ms limit, calls start no
        // earlier than 0, 20 and 40 ms, and a fourth could not start before 60 ms; 6 leaves some
        // slack. A deadline already passed allows no call at all.
        int MaxSeen;
    } cases[] = {
        {"cancelled after the third document", true, 0, std::chrono::hours(1), &cust_error::SelectCancelled(), 3},
        {"deadline already passed", false, 0, -std::chrono::milliseconds(1), &cust_error::SelectTimeLimit(), 0},
        {"deadline passed while reading", false, 20, std::chrono::milliseconds(50), &cust_error::SelectTimeLimit(), 6},
        {"neither", false, 0, std::chrono::hours(1), nullptr, 20},
    };
    for (const auto& c : cases) {
        std::stop_source stop;
        int seen = 0;
        auto r = db_->NewSelect()
                     .From("/plain")
                     .Where("TRUE")
                     .WhereFunc([&](const Doc&) {
                         ++seen;
                         // The stop is requested from inside the third call, which still finishes;
                         // the check before the fourth document then ends the select, so seen
                         // stays 3.
                         if (c.Cancel && seen == 3) stop.request_stop();
                         if (c.SleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.SleepMs));
                         return true;
                     })
                     .Deadline(Clock::now() + c.Limit)
                     .Stop(stop.get_token())
                     .Select();
        if (c.Want) {
            ASSERT_FALSE(r.has_value()) << c.Name;
            EXPECT_TRUE(r.error().Is(*c.Want)) << c.Name << ": " << r.error().Message();
        } else {
            ASSERT_TRUE(r.has_value()) << c.Name << ": " << r.error().Message();
            EXPECT_EQ(r->size(), 20u) << c.Name;
        }
        // Not an equality, because a slow machine may reach the deadline after fewer documents.
        EXPECT_LE(seen, c.MaxSeen) << c.Name;
    }
    EXPECT_EQ(cust_error::SelectTimeLimit().Message(), "#30002 select time limit exceeded");
    EXPECT_EQ(cust_error::SelectCancelled().Message(), "#30003 select cancelled");
}

// The first select leaves a listing in the cache. The later insert must show up in it, and at its
// end: "a" sorts before "b" and "c" but comes back last.
TEST_F(Requests, SelectListsNewDocumentsAfterTheCachedListing) {
    Put("/plain", {{"refName", "b"}});
    Put("/plain", {{"refName", "c"}});
    EXPECT_EQ(Ids(db_->NewSelect().From("/plain").Select()), (std::vector<std::string>{"b", "c"}));
    Put("/plain", {{"refName", "a"}});
    EXPECT_EQ(Ids(db_->NewSelect().From("/plain").Select()), (std::vector<std::string>{"b", "c", "a"}));
}

// Same check for the root, whose path is just "/": an insert there must reach the listing cached
// under that path.
TEST_F(Requests, InsertIntoTheRootShowsInACachedSelectOfIt) {
    Put("/", {{"refName", "opc"}});
    EXPECT_EQ(Ids(db_->NewSelect().From("/").Select()), (std::vector<std::string>{"opc"}));
    Put("/", {{"refName", "second"}});
    EXPECT_EQ(Ids(db_->NewSelect().From("/").Select()), (std::vector<std::string>{"opc", "second"}));
}

TEST_F(Requests, InsertKeysAndRefusals) {
    // Numeric keys become file names the way printf's %g writes them, with six significant digits:
    // 123456 stays as it is while 1e6 turns into 1e+06, and 0.0001 stays while 1e-5 turns into
    // 1e-05. The accepted names are all different, so no case fails as a duplicate of another.
    struct Case {
        const char* Name;
        Value Doc;
        const char* File;  // nullptr: refused with Err
        const char* Err;
    } cases[] = {
        {"text", Map{{"refName", "k1"}}, "k1", ""},
        {"integer", Map{{"refName", 12}}, "12", ""},
        {"fraction", Map{{"refName", 2.5}}, "2.5", ""},
        {"six digits", Map{{"refName", 123456}}, "123456", ""},
        {"million", Map{{"refName", 1e6}}, "1e+06", ""},
        {"small", Map{{"refName", 0.0001}}, "0.0001", ""},
        {"smaller", Map{{"refName", 1e-5}}, "1e-05", ""},
        {"boolean", Map{{"refName", true}}, "true", ""},
        {"no key", Map{{"x", 1}}, nullptr, "key field not found"},
        {"text document", Value("abc"), nullptr, "invalid type"},
        {"list document", Value(List{}), nullptr, "invalid type"},
        {"climbing key", Map{{"refName", ".."}}, nullptr, "invalid document name \"..\""},
    };
    for (const auto& c : cases) {
        Error e = db_->NewInsert().To("/plain").Insert(c.Doc);
        if (c.File) {
            EXPECT_FALSE(e) << c.Name << ": " << e.Message();
            EXPECT_TRUE(fs::exists(dir_.Path() + "/plain/" + c.File)) << c.Name;
        } else {
            EXPECT_EQ(e.Message(), c.Err) << c.Name;
        }
    }
    // A second insert under the same key is refused and must leave the first document intact. The
    // value is read back through a select because the file in this folder is encrypted.
    Put("/sealed", {{"refName", "s"}, {"v", 1}});
    Error again = db_->NewInsert().To("/sealed").Insert(Doc{{"refName", "s"}, {"v", 2}});
    EXPECT_EQ(again.Message(), "document key:s exist");
    auto kept = db_->NewSelect().From("/sealed").PKs({"s"}).Select();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)[0].Data.at("v"), Value(1));

    // The folder is given without a leading slash and none of its parents exist; the insert
    // creates them all.
    Put("deep/er/still", {{"refName", "x"}});
    EXPECT_TRUE(fs::exists(dir_.Path() + "/deep/er/still/x"));
    // The mask drops special bits such as setgid. What remains must be exactly read, write and
    // search for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(dir_.Path() + "/deep/er").permissions() & fs::perms::all, fs::perms::owner_all);
    // Not made by NewInsert, so it has no store behind it and must report that as an error.
    InsertT unbound;
    EXPECT_TRUE(unbound.Insert(Doc{{"refName", "z"}}).Is(cust_error::IncorrectBaseNotOpened()));
}

// A record type that describes its own fields. Hidden and RefName both carry refName as third
// string, so a key lookup has to pass over the one marked "-"; Key goes by "type" in the stored
// document, so its member name and stored name can be told apart.
struct KeyRec {
    std::string Hidden;
    std::string RefName;
    std::string Key;
    std::vector<std::string> Entry;
    double N = 0;
    static std::span<const structs::FieldT<KeyRec>> StructFields() {
        // Static because the returned span only points at the table, which must outlive the call.
        static const structs::FieldT<KeyRec> t[] = {
            structs::Field<&KeyRec::Hidden>("Hidden", "hidden", "refName", "-"),
            structs::Field<&KeyRec::RefName>("RefName", "refName", "refName", ""),
            structs::Field<&KeyRec::Key>("Key", "type", "type", ""),
            structs::Field<&KeyRec::Entry>("Entry", "entry", "entry", ""),
            structs::Field<&KeyRec::N>("N", "n", "", ""),
        };
        return t;
    }
};

TEST_F(Requests, InsertRecordsAndReadThemBack) {
    KeyRec r{"never", "pumpDoc", "Pump", {"a", "b"}, 3};
    ASSERT_FALSE(db_->NewInsert().To("/plain").Insert(r));  // refName by db tag, not the "-" field
    ASSERT_TRUE(fs::exists(dir_.Path() + "/plain/pumpDoc"));
    // The members are written in table order under their second string. The "-" mark keeps Hidden
    // from being the key, not from being stored, and the double 3 is written without a fraction.
    EXPECT_EQ(ReadFile(dir_.Path() + "/plain/pumpDoc"),
              R"({"hidden":"never","refName":"pumpDoc","type":"Pump","entry":["a","b"],"n":3})");
    // Overrides the key for this one insert, using the member name "Key" rather than the stored
    // name "type". The file is therefore named after the value, Pump.
    OptionsInstT byName = db_->CalcOption("/keys");
    byName.PK = "Key";
    ASSERT_FALSE(db_->NewInsert().To("/keys").InsertWithOption(&r, byName));
    ASSERT_TRUE(fs::exists(dir_.Path() + "/keys/Pump"));

    auto got = db_->NewSelect().From("/plain").Select();
    ASSERT_TRUE(got.has_value());
    KeyRec back;
    ASSERT_FALSE((*got)[0].ToStruct(back));
    EXPECT_EQ(back.RefName, "pumpDoc");
    EXPECT_EQ(back.Key, "Pump");
    EXPECT_EQ(back.Entry, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.N, 3);
    // A number where the record has a string must fail the conversion.
    RecT wrong{"x", {{"type", 5}}};
    EXPECT_TRUE(wrong.ToStruct(back));
    // A null record pointer is refused like any other unsuitable document.
    const KeyRec* none = nullptr;
    EXPECT_EQ(db_->NewInsert().To("/plain").Insert(none).Message(), "invalid type");
}

// Notes the folder of each call and returns the preset Answer, so a test can see which patterns
// matched and steer what the insert does next.
class Recorder final : public TriggerT {
public:
    Result Answer;
    std::vector<std::string> Folders;
    Result F(ProjectDbT&, std::string_view folder, const Doc&, const OptionsInstT&) override {
        Folders.emplace_back(folder);
        return Answer;
    }
};

TEST_F(Requests, TriggersFireByPattern) {
    auto star = std::make_shared<Recorder>();
    auto exact = std::make_shared<Recorder>();
    auto cancel = std::make_shared<Recorder>();
    cancel->Answer.Cancel = true;
    // Set together with Cancel to show that Cancel wins: the insert is dropped without reporting
    // this error, which is why the Put into /cancel still passes.
    cancel->Answer.Err = Error::Text("ignored");
    auto replace = std::make_shared<Recorder>();
    replace->Answer.Replacement = Doc{{"other", 1}};
    triggers_ = {{"/.dir_opc/*", star}, {"/.dir_opc/", exact}, {"/cancel/", cancel}, {"/repl/", replace}};
    // Opens the store again at the same path, as the one opened before the test body was given an
    // empty trigger map.
    SetUp();
    Put("/.dir_opc", {{"refName", "a"}});
    Put("/.dir_opc/.dir_a", {{"refName", "b"}});
    EXPECT_EQ(star->Folders, (std::vector<std::string>{"/.dir_opc", "/.dir_opc/.dir_a"}));
    EXPECT_EQ(exact->Folders, (std::vector<std::string>{"/.dir_opc"}));
    Put("/cancel", {{"refName", "c"}});
    EXPECT_FALSE(fs::exists(dir_.Path() + "/cancel/c"));
    Put("/repl", {{"refName", "k"}});
    EXPECT_EQ(ReadFile(dir_.Path() + "/repl/k"), R"({"other":1})") << "the key stays the computed one";
}

// All threads insert the same key at once. Exactly one may succeed, the others must get the
// duplicate error, and the file must hold the winner's document whole.
TEST_F(Requests, ConcurrentInsertsOfOneKeyLeaveTheWinner) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<Error> results(kThreads);
    {
        // The threads join when this vector leaves the block, so results is complete before it is
        // read. Each thread writes only its own slot, so no lock is needed.
        std::vector<std::jthread> ts;
        for (int i = 0; i < kThreads; ++i)
            ts.emplace_back([&, i] {
                // Each thread reports in and spins until all eight are running, which makes the
                // inserts overlap as much as possible.
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                results[i] = db_->NewInsert().To("/plain").Insert(Doc{{"refName", "k"}, {"who", i}});
            });
    }
    int wins = 0, winner = -1;
    for (int i = 0; i < kThreads; ++i) {
        if (!results[i]) {
            ++wins;
            winner = i;
        } else {
            EXPECT_EQ(results[i].Message(), "document key:k exist");
        }
    }
    ASSERT_EQ(wins, 1);
    EXPECT_EQ(ReadFile(dir_.Path() + "/plain/k"), R"({"refName":"k","who":)" + std::to_string(winner) + "}");
}

TEST_F(Requests, UpdateMergesStrictlyAndRenames) {
    for (const char* f : kFolders) {
        Fill(f);
        // Both updates aim at a2, whose props is text. Setting a map there is refused even without
        // Strict, and a refused update must leave the file byte for byte the same.
        struct Case {
            const char* Name;
            Doc Set;
            bool Strict;
            const char* Err;
        } cases[] = {
            {"unknown key strict", {{"foo", 1}}, true, "invalid key name \"foo\""},
            {"not a map", {{"props", Map{{"a", 1}}}}, false, "invalid filed type \"props\""},
        };
        for (const auto& c : cases) {
            auto before = Tree(dir_.Path());
            auto before2 = ReadFile(dir_.Path() + f + "/a2");
            Error e = db_->NewUpdate().To(f).PKs({"a2"}).FieldSet(c.Set).Strict(c.Strict).Update();
            EXPECT_EQ(e.Message(), c.Err) << f << ": " << c.Name;
            EXPECT_EQ(ReadFile(dir_.Path() + f + "/a2"), before2) << c.Name;
        }
        // No Strict call here: strict is the default, and it reaches into nested maps, so the
        // unknown key c inside props is refused.
        Error nested = db_->NewUpdate().To(f).PKs({"a1"}).FieldSet({{"props", Map{{"c", 1}}}}).Update();
        EXPECT_EQ(nested.Message(), "invalid key name \"c\"");
        // Maps are merged, not replaced: props goes from a 1, b 2 to a 9, b 2.
        ASSERT_FALSE(db_->NewUpdate().To(f).PKs({"a1"}).FieldSet({{"props", Map{{"a", 9}}}, {"Cn", 7}}).Update());
        ASSERT_FALSE(db_->NewUpdate().To(f).PKs({"a3"}).FieldSet({{"foo", 1}}).Strict(false).Update());
        auto s = db_->NewSelect().From(f).PKs({"a1", "a3"}).Select();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ((*s)[0].Data, (Doc{{"refName", "a1"}, {"Cn", 7}, {"props", Map{{"a", 9}, {"b", 2}}}}));
        EXPECT_EQ((*s)[1].Data, (Doc{{"refName", "a3"}, {"Cn", 3}, {"foo", 1}}));

        // Also puts the listing in the cache, so the rename below has to correct a cached listing:
        // a1 leaves the front and b2 appears at the end.
        ASSERT_EQ(Ids(db_->NewSelect().From(f).Select()), (std::vector<std::string>{"a1", "a2", "a3"}));
        ASSERT_FALSE(db_->NewUpdate().To(f).PKs({"a1"}).FieldSet({{"refName", "b2"}}).Update());
        EXPECT_EQ(Ids(db_->NewSelect().From(f).Select()), (std::vector<std::string>{"a2", "a3", "b2"}));
        EXPECT_EQ(db_->NewUpdate().To(f).PKs({"a2"}).FieldSet({{"refName", "b2"}}).Update().Message(),
                  "pk b2 value already exist");
        // At this point Cn is 2 in a2, 3 in a3 and 7 in b2, so a2 and b2 match. a2 is renamed to c
        // first, then b2 finds c taken.
        EXPECT_EQ(db_->NewUpdate().To(f).Where("Cn != 3").FieldSet({{"refName", "c"}}).Update().Message(),
                  "pk c value already exist");
        EXPECT_EQ(Ids(db_->NewSelect().From(f).Select()), (std::vector<std::string>{"a3", "b2", "c"}))
            << "the first match is renamed, the second fails";
        // Documents are updated one after another without rollback: a3 already has its new Cn when
        // the missing name ends the request.
        Error gone = db_->NewUpdate().To(f).PKs({"a3", "nope"}).FieldSet({{"Cn", 4}}).Update();
        EXPECT_TRUE(gone.Is(util::ErrNotExist())) << gone.Message();
        auto a3 = db_->NewSelect().From(f).PKs({"a3"}).Select();
        ASSERT_TRUE(a3.has_value());
        EXPECT_EQ((*a3)[0].Data.at("Cn"), Value(4));
    }
    EXPECT_TRUE(UpdateT().Update().Is(cust_error::IncorrectBaseNotOpened()));
}

// Two documents are renamed to the same free name at once. One rename must win and the other fail
// without overwriting the winner or losing its own document.
TEST_F(Requests, ConcurrentRenamesOntoOneNameKeepBothDocuments) {
    Put("/plain", {{"refName", "x"}, {"v", 1}});
    Put("/plain", {{"refName", "y"}, {"v", 2}});
    Error ex, ey;
    {
        // Declared before the threads so that it is destroyed after they have joined; ex and ey
        // live outside the block and are read only after it.
        std::atomic<int> ready{0};
        std::jthread a([&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            ex = db_->NewUpdate().To("/plain").PKs({"x"}).FieldSet({{"refName", "n"}}).Update();
        });
        std::jthread b([&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            ey = db_->NewUpdate().To("/plain").PKs({"y"}).FieldSet({{"refName", "n"}}).Update();
        });
    }
    EXPECT_NE(ex.Ok(), ey.Ok()) << ex.Message() << " / " << ey.Message();
    EXPECT_EQ((ex ? ex : ey).Message(), "pk n value already exist");
    auto all = db_->NewSelect().From("/plain").Select();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    // The v values tell the documents apart whichever rename won; finding both 1 and 2 proves that
    // neither content was lost.
    std::set<double> vs;
    for (const auto& r : *all) vs.insert(*r.Data.at("v").Number());
    EXPECT_EQ(vs, (std::set<double>{1, 2}));
}

TEST_F(Requests, RemoveDocumentsAndFields) {
    for (const char* f : kFolders) {
        Fill(f);
        // A document in a subfolder, which removing the documents of the parent must not touch.
        Put(std::string(f) + "/sub", {{"refName", "s"}});
        ASSERT_EQ(Ids(db_->NewSelect().From(f).Select()).size(), 3u);  // the listing is cached
        auto gone = db_->NewRemove().From(f).PKs({"nope"}).Remove();
        ASSERT_FALSE(gone.has_value());
        EXPECT_TRUE(gone.error().Is(util::ErrNotExist()));

        auto fields = db_->NewRemove().From(f).PKs({"a1", "a2"}).Fieldset({"props/a", "props/b"}).Remove();
        ASSERT_TRUE(fields.has_value()) << fields.error().Message();
        // Counts the paths asked for per document, not the fields actually deleted: two paths
        // times two documents is 4, although a2's props is text and has nothing to remove.
        EXPECT_EQ(*fields, 4);
        auto s = db_->NewSelect().From(f).PKs({"a1", "a2"}).Select();
        ASSERT_TRUE(s.has_value());
        // Removing the last entries leaves an empty map behind; the field itself stays.
        EXPECT_EQ((*s)[0].Data.at("props"), Value(Map{}));
        EXPECT_EQ((*s)[1].Data.at("props"), Value("text"));

        RemoveT none = db_->NewRemove().From(f);
        // A limit of zero removes nothing and counts as success. The fallback of -1 in these
        // checks keeps an error from looking like a count of 0.
        RemoveTestAccess::SetTop(none, 0);
        EXPECT_EQ(none.Remove().value_or(-1), 0);

        auto two = db_->NewRemove().From(f).PKs({"a1", "a2"}).Remove();
        EXPECT_EQ(two.value_or(-1), 2);
        EXPECT_EQ(Ids(db_->NewSelect().From(f).Select()), (std::vector<std::string>{"a3"}));
        // Without names the request takes every document left in the folder, here just a3.
        EXPECT_EQ(db_->NewRemove().From(f).Remove().value_or(-1), 1);
        EXPECT_EQ(Ids(db_->NewSelect().From(f).Select()), (std::vector<std::string>{}));
        EXPECT_TRUE(fs::exists(dir_.Path() + f + "/sub/s"));
    }
    // A write-back that fails in field mode reports the paths counted so far, the failing
    // document's included; the document before it stays rewritten.
    for (const char* f : kFolders) {
        // Possible only because the loop above removed all three documents; otherwise these
        // inserts would be refused as duplicates.
        Fill(f);
        // A folder where a2's write temporary would go makes its write-back fail.
        fs::create_directory(dir_.Path() + f + "/a2\\new");
        auto cut = db_->NewRemove().From(f).PKs({"a1", "a2", "a3"}).Fieldset({"props/a", "Cn"}).RemoveCounted();
        EXPECT_TRUE(cut.Err) << f;
        // Two paths for a1 and two for a2, whose write-back fails, make 4. The request ends there,
        // so a3 is not counted and keeps its Cn.
        EXPECT_EQ(cut.Count, 4) << f;
        auto s = db_->NewSelect().From(f).PKs({"a1", "a3"}).Select();
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        EXPECT_FALSE((*s)[0].Data.contains("Cn")) << f;
        EXPECT_TRUE((*s)[1].Data.contains("Cn")) << f;
        EXPECT_EQ(db_->NewRemove().From(f).PKs({"nope"}).RemoveCounted().Count, 0) << f;
    }
    auto climb = db_->NewRemove().From("/plain").PKs({"ok", "../x"}).Remove();
    EXPECT_FALSE(climb.has_value());
    EXPECT_FALSE(RemoveT().Remove().has_value());
}

}  // namespace
}  // namespace velmora::pdb
