/*
 * Exercises the document store on real files: opening, option merging, path joining, listings,
 * reads, writes, removal, the current folder, refused names and file modes. Tests without the
 * fixture open stores that need nothing on disk, while the StoreFiles fixture gives each test a
 * fresh temporary root and one store whose encoder counts decodes. A document goes in through
 * PutDocument or an insert and is then looked at from three sides: the bytes on disk, the cached
 * entry, and what GetDocument returns. Folders are made by the test first, because PutDocument
 * does not make them; only the insert does.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "store/pdb/crypt/crypt.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/util/util.h"
#include "store/store_fixture.h"

namespace velmora::pdb {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::Tree;
using velmora::testing::WriteFile;

using velmora::testing::kKey;

// The JSON encoder, counting how often it decodes.
class CountingJson final : public encoders::EncoderT {
public:
    // Mutable because Unmarshal is const, and atomic because a reader thread may decode while the
    // test's own thread runs.
    mutable std::atomic<int> Decodes{0};
    // The marshalling overrides forward unchanged, so what the store writes can be compared byte
    // for byte with what encoders::Json gives.
    std::expected<std::string, Error> Marshal(const Doc& v) const override { return encoders::Json.Marshal(v); }
    std::expected<std::string, Error> Marshal(const encoders::Record& v) const override {
        return encoders::Json.Marshal(v);
    }
    std::expected<std::string, Error> MarshalIndent(const Doc& v, std::string_view p, std::string_view i) const override {
        return encoders::Json.MarshalIndent(v, p, i);
    }
    std::expected<std::string, Error> MarshalIndent(const encoders::Record& v, std::string_view p,
                                                    std::string_view i) const override {
        return encoders::Json.MarshalIndent(v, p, i);
    }
    // Counts before the hook and before parsing, so a decode that fails, or one still held up in
    // the hook, is counted too.
    Error Unmarshal(std::string_view bytes, Doc& dest) const override {
        ++Decodes;
        if (OnDecode) OnDecode();
        return encoders::Json.Unmarshal(bytes, dest);
    }
    // A plain function object without a lock: assign it before starting a thread that may decode.
    std::function<void()> OnDecode;  // runs inside every decode, before it
};

// An empty string or a null encoder makes an entry that leaves the field to a shorter prefix or
// the default. Encryption has no such unset state: false in a longer entry switches off what a
// shorter one switched on.
OptionsInstT Inst(bool encryption, std::string key, std::string pk, std::string tag,
                  const encoders::EncoderT* encoder = nullptr, bool ident = false) {
    OptionsInstT o;
    o.Encryption = encryption;
    o.SecureKey = std::move(key);
    o.PK = std::move(pk);
    o.Tag = std::move(tag);
    o.Encoder = encoder;
    o.Ident = ident;
    return o;
}

TEST(StoreOpen, SplitsRootAndNameAndTouchesNothing) {
    // The name is what follows the last slash and the root is what comes before it:
    // "./cfg/main.cfg" splits into "./cfg" and "main.cfg", and "users.db" has an empty root. A
    // path that ends in a slash, or is empty, leaves no name and is refused.
    struct Case {
        const char* Path;
        bool Ok;
        const char* Root;
        const char* Name;
    } cases[] = {
        {"./cfg/users/users.db", true, "./cfg/users", "users.db"},
        {"./cfg/main.cfg", true, "./cfg", "main.cfg"},
        {"users.db", true, "", "users.db"},
        {"./cfg/", false, "", ""},
        {"/", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto s = Open(c.Path, {});
        ASSERT_EQ(s.has_value(), c.Ok) << c.Path;
        if (!c.Ok) {
            EXPECT_TRUE(s.error().Is(cust_error::IncorrectBaseName())) << c.Path;
            EXPECT_EQ(s.error().Message(), "#10000 incorrect base name") << c.Path;
            // A refused row holds an error and no store, so the dereferences below must not be
            // reached.
            continue;
        }
        EXPECT_EQ((*s)->Path(), c.Root) << c.Path;
        EXPECT_EQ((*s)->Name(), c.Name) << c.Path;
        EXPECT_EQ((*s)->CdPath(), "") << c.Path;
    }
    // The folders of this path do not exist. Opening still succeeds and leaves them unmade.
    TempDir tmp;
    ASSERT_TRUE(Open(tmp.Path() + "/x/y/main.cfg", {}));
    EXPECT_FALSE(fs::exists(tmp.Path() + "/x"));
}

TEST(StorePrjError, PrintsCodeMessageAndContext) {
    // The context and its colon are printed only when the context is not empty.
    EXPECT_EQ((cust_error::PrjError{20000, "", "folder not found"}.Error()), "#20000 folder not found");
    EXPECT_EQ((cust_error::PrjError{20000, "ls", "folder not found"}.Error()), "ls: #20000 folder not found");
    EXPECT_EQ(cust_error::FieldsNotFound().Message(), "#60000 fields not found");
    EXPECT_EQ(cust_error::FieldsNotFound().AsProgram()->Code, 60000);
}

// Entries apply from the shortest matching prefix to the longest. For "/.dir_opc/a/plain/deeper"
// the default gives PK "id", "" sets Tag to "top", "/.dir_opc" turns encryption on with kKey and
// Tag "opc", and "/.dir_opc/a/plain" turns it off again and sets Tag "plain" and its own encoder.
// The key stays kKey, since no later entry replaces it.
TEST(StoreCalcOption, MergesEntriesAlongThePath) {
    CountingJson other;
    OptionsT o;
    o.Opt = Inst(false, "", "id", "prj", &encoders::Json);
    o.Direct["/.dir_opc"] = Inst(true, kKey, "", "opc", nullptr, true);
    o.Direct["/.dir_opc/a/plain"] = Inst(false, "", "", "plain", &other);
    // The trailing slash is part of the key: folder "/t/" picks this entry up and folder "/t" does
    // not, so only the former gets PK "slash".
    o.Direct["/t/"] = Inst(false, "", "slash", "");
    o.Direct["rel"] = Inst(false, "", "", "rel");
    o.Direct[""] = Inst(false, "", "", "top");

    struct Case {
        const char* Folder;
        bool Encryption;
        std::string Key;
        const char* PK;
        const char* Tag;
        const encoders::EncoderT* Encoder;
    } cases[] = {
        {"/.dir_opc", true, kKey, "id", "opc", &encoders::Json},
        {"/.dir_opc/x/y", true, kKey, "id", "opc", &encoders::Json},        // two levels below
        {"/.dir_opc/a/plain", false, kKey, "id", "plain", &other},          // an unsealed child
        {"/.dir_opc/a/plain/deeper", false, kKey, "id", "plain", &other},   // and its subtree
        {"/.dir_opcx", false, "", "id", "top", &encoders::Json},            // whole elements only
        {"/t", false, "", "id", "top", &encoders::Json},
        {"/t/", false, "", "slash", "top", &encoders::Json},                // one prefix more
        {"rel/b", false, "", "id", "rel", &encoders::Json},
        {"", false, "", "id", "top", &encoders::Json},
    };
    for (const auto& c : cases) {
        auto got = o.CalcOption(c.Folder);
        EXPECT_EQ(got.Encryption, c.Encryption) << c.Folder;
        EXPECT_EQ(got.SecureKey, c.Key) << c.Folder;
        EXPECT_EQ(got.PK, c.PK) << c.Folder;
        EXPECT_EQ(got.Tag, c.Tag) << c.Folder;
        EXPECT_EQ(got.Encoder, c.Encoder) << c.Folder;
        EXPECT_FALSE(got.Ident) << c.Folder << ": Ident comes from the default only";
    }
    // The reverse of the loop's case: there an entry's true was ignored, here an entry's false
    // does not override the default's true.
    o.Opt.Ident = true;
    o.Direct["/.dir_opc"].Ident = false;
    EXPECT_TRUE(o.CalcOption("/.dir_opc/x").Ident);
    auto s = Open("./cfg/main.cfg", o);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->CalcOption("/.dir_opc/x").Tag, "opc");
}

TEST(StoreFolderDir, JoinsRootAndFolderAndRefusesClimbing) {
    auto s = Open("./cfg/main.cfg", {});
    ASSERT_TRUE(s);
    struct Case {
        // A std::string and not a char pointer, because one row carries a zero byte that a C
        // string would end at.
        std::string Folder;
        const char* Dir;  // nullptr: refused
    } cases[] = {
        {"/.dir_opc", "./cfg/.dir_opc"},
        {".dir_opc", "./cfg/.dir_opc"},
        {"/a/b//", "./cfg/a/b"},
        {"/", "./cfg"},
        {"", "./cfg"},
        {"/a/./b", "./cfg/a/./b"},
        {"/a/../b", nullptr},  // refused before any cleaning
        {"..", nullptr},
        {"a\\..\\b", nullptr},
        {std::string("a\0b", 3), nullptr},
        {"/a..b/..c", "./cfg/a..b/..c"},
    };
    // Only a whole ".." element is refused, and a backslash separates elements for that check as a
    // slash does. So "a\..\b" fails while "/a..b/..c" passes. Accepted folders lose trailing
    // slashes but keep an inner "." as it stands.
    for (const auto& c : cases) {
        auto got = (*s)->FolderDir(c.Folder);
        if (!c.Dir) {
            EXPECT_FALSE(got) << c.Folder;
            continue;
        }
        ASSERT_TRUE(got) << c.Folder << ": " << got.error().Message();
        EXPECT_EQ(*got, c.Dir) << c.Folder;
    }
}

class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        OptionsT o;
        // The store keeps the encoder by address. The sealed entry below names neither encoder nor
        // PK, so it takes both from this default and its decodes are counted too.
        o.Opt = Inst(false, "", "id", "", &json);
        o.Direct["/sealed"] = Inst(true, kKey, "", "");
        auto s = Open(tmp.Path() + "/main.cfg", o);
        ASSERT_TRUE(s);
        store = *s;
    }
    // Dereferences without a check, so pass only folders that FolderDir accepts.
    std::string Dir(const std::string& folder) { return *store->FolderDir(folder); }
    void MakeFolder(const std::string& folder) { fs::create_directories(Dir(folder)); }

    // Members are destroyed in reverse order: the store goes first, then the encoder it points to,
    // then the directory. Keep the store last.
    TempDir tmp;
    CountingJson json;
    std::shared_ptr<ProjectDbT> store;
};

TEST_F(StoreFiles, ListingsAreSortedByByteAndLeaveOutFoldersAndTemporaries) {
    MakeFolder("/f/sub");
    // By byte value "C" (0x43) sorts before "a" (0x61). The name with a backslash is really on
    // disk, yet is expected in neither listing, while "sub" shows in LS alone.
    for (const char* n : {"b", "a", "C", "a\\new"}) WriteFile(Dir("/f") + "/" + n, "{}");
    auto names = store->getFileList(Dir("/f"));
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "b"}));

    auto entries = store->LS("/f");
    ASSERT_TRUE(entries) << entries.error().Message();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : *entries) got.emplace_back(e.Name, e.IsDir);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"C", false}, {"a", false}, {"b", false}, {"sub", true}}));
}

TEST_F(StoreFiles, ListingAMissingFolderFailsOnTwoLines) {
    auto names = store->getFileList(Dir("/missing"));
    ASSERT_FALSE(names);
    // One error joins two: Is matches both the store's own error and the system's, and the message
    // gives each its line.
    const Error& e = names.error();
    EXPECT_TRUE(e.Is(cust_error::FolderNotFound()));
    EXPECT_TRUE(e.Is(util::ErrNotExist()));
    EXPECT_EQ(e.Message(), "#20000 folder not found\nopen " + Dir("/missing") + ": no such file or directory");

    auto ls = store->LS("/missing");
    ASSERT_FALSE(ls);
    EXPECT_TRUE(ls.error().Is(util::ErrNotExist()));
    EXPECT_FALSE(ls.error().Is(cust_error::FolderNotFound())) << "LS passes the system's error on unchanged";
}

TEST_F(StoreFiles, ReadsFailOnEmptyMissingAndForgedDocuments) {
    MakeFolder("/f");
    MakeFolder("/sealed");
    WriteFile(Dir("/f") + "/empty", "");
    WriteFile(Dir("/sealed") + "/forged", std::string(40, 'x'));
    WriteFile(Dir("/f") + "/list", "[1]");
    struct Case {
        const char* Folder;
        const char* Id;
        // Points at the shared error value that Is compares with. The "list" row is valid JSON but
        // not an object, so decoding has to fail even though parsing could succeed.
        const Error* Want;  // nullptr: some decoder error
    } cases[] = {
        {"/f", "empty", &EmptyDocument()},
        {"/f", "missing", &util::ErrNotExist()},
        {"/sealed", "forged", &crypt::AuthenticationFailed()},
        {"/f", "list", nullptr},
    };
    for (const auto& c : cases) {
        auto d = store->GetDocument(c.Id, Dir(c.Folder), store->CalcOption(c.Folder));
        ASSERT_FALSE(d) << c.Id;
        if (c.Want) {
            EXPECT_TRUE(d.error().Is(*c.Want)) << c.Id << ": " << d.error().Message();
        }
        // A failed read must leave no entry behind, or later reads could be answered from it after
        // the file has been put right.
        EXPECT_FALSE(store->CacheDocument.Get(Dir(c.Folder) + "/" + c.Id)) << c.Id << " must not be cached";
    }
    EXPECT_EQ(store->GetDocument("empty", Dir("/f"), store->CalcOption("/f")).error().Message(), "empty document");
}

TEST_F(StoreFiles, ADocumentIsDecodedOnceAndEveryCallerGetsItsOwnCopy) {
    MakeFolder("/f");
    WriteFile(Dir("/f") + "/a1", R"({"props":{"list":[1,{"x":"y"}]},"refName":"a1"})");
    auto opt = store->CalcOption("/f");
    // This read decodes the file. The caller then changes a value three levels down and erases a
    // key; a shallow copy would let the nested change leak into the cache and show up in the
    // second read. The count of one proves that the second read came from the cache and not from
    // the file.
    auto first = store->GetDocument("a1", Dir("/f"), opt);
    ASSERT_TRUE(first) << first.error().Message();
    (*first)["props"].Members()->at("list").Items()->at(1).Members()->at("x") = "changed";
    first->erase("refName");

    auto second = store->GetDocument("a1", Dir("/f"), opt);
    ASSERT_TRUE(second);
    EXPECT_EQ(encoders::Json.Marshal(*second).value(), R"({"props":{"list":[1,{"x":"y"}]},"refName":"a1"})");
    EXPECT_EQ(json.Decodes.load(), 1);

    auto cached = store->CacheDocument.Get(Dir("/f") + "/a1");
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->Raw, ReadFile(Dir("/f") + "/a1"));
}

TEST_F(StoreFiles, AWriteCachesItsBytesAndExtendsAHeldListing) {
    MakeFolder("/sealed");
    MakeFolder("/f");
    WriteFile(Dir("/f") + "/b", "{}");
    const std::string dir = Dir("/sealed");
    auto opt = store->CalcOption("/sealed");
    ASSERT_FALSE(store->PutDocument("z", dir, Doc{{"id", "z"}}, opt));
    EXPECT_FALSE(store->CacheFileList.Get(dir)) << "a listing that was not held is not made";

    auto listed = store->getFileList(dir);
    ASSERT_TRUE(listed);
    // Put by hand, so that the writes below certainly find a held listing to extend.
    store->CacheFileList.Put(dir, *listed);
    // The held listing starts as {"z"}. The first "a" is appended, "z" is already there, and the
    // second "a" adds nothing, which gives {"z", "a"}: new names go to the end, without sorting
    // and without duplicates.
    for (const char* id : {"a", "z", "a"}) ASSERT_FALSE(store->PutDocument(id, dir, Doc{{"id", id}, {"n", 1}}, opt)) << id;
    EXPECT_EQ(store->CacheFileList.Get(dir), (std::vector<std::string>{"z", "a"}));

    const std::string file = ReadFile(dir + "/a");
    const std::string plain = R"({"id":"a","n":1})";
    // The plain text is 16 bytes long, so the sealed file must be exactly 16 plus crypt::Overhead.
    EXPECT_EQ(file.size(), plain.size() + crypt::Overhead);
    // Sealed for its place: the folder below the root and the name.
    EXPECT_EQ(store->Place(dir, "a"), "/sealed/a");
    // The place is an input to decryption beside the key, so it has to be the same string the
    // write used, relative to the root and not the full path on disk.
    EXPECT_EQ(crypt::DecryptAES(kKey, file, "/sealed/a").value(), plain);
    auto cached = store->CacheDocument.Get(dir + "/a");
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->Raw, file) << "the sealed bytes are cached as written";
    EXPECT_FALSE((*cached)->Doc) << "the next read decodes them";

    auto d = store->GetDocument("a", dir, opt);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, (Doc{{"id", "a"}, {"n", 1}}));
    // The count covers the whole test up to here: the writes decoded nothing, and this one read
    // did it once.
    EXPECT_EQ(json.Decodes.load(), 1);

    // Indented writes and records.
    auto indented = store->CalcOption("/f");
    // CalcOption returned a copy, so the change affects just the calls that are handed this
    // object.
    indented.Ident = true;
    ASSERT_FALSE(store->PutDocument("i", Dir("/f"), Doc{{"k", List{1}}}, indented));
    EXPECT_EQ(ReadFile(Dir("/f") + "/i"), "{\n  \"k\": [\n    1\n  ]\n}");
    // A record keeps its fields in the order given, "z" before "a".
    ASSERT_FALSE(store->PutDocument("r", Dir("/f"), encoders::Record{{"z", 1}, {"a", "x"}}, store->CalcOption("/f")));
    EXPECT_EQ(ReadFile(Dir("/f") + "/r"), R"({"z":1,"a":"x"})");
    EXPECT_EQ(fs::status(Dir("/f") + "/r").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_FALSE(store->PutDocument("x", Dir("/nofolder"), Doc{}, indented).Ok()) << "folders are not made by a write";
}

// A reader that decoded an older version while a write went through must not put that
// version back into the cache over the write's bytes.
TEST_F(StoreFiles, ASlowReaderNeverCachesAnOlderVersionOverAWrite) {
    MakeFolder("/f");
    const std::string dir = Dir("/f");
    auto opt = store->CalcOption("/f");
    ASSERT_FALSE(store->PutDocument("a", dir, Doc{{"v", 1}}, opt));
    store->CacheDocument.Remove(dir + "/a");  // the reader goes to the file

    std::promise<void> inDecode, written;
    auto writtenF = written.get_future().share();
    std::atomic<bool> first{true};
    // Two promises fix the interleaving: the reader reports that it has read version 1 and is
    // about to decode it, then waits until version 2 is written. The flag limits this to the first
    // decode. The last GetDocument may decode as well, and a second set_value on the same promise
    // would throw.
    json.OnDecode = [&] {
        if (first.exchange(false)) {
            inDecode.set_value();
            writtenF.wait();
        }
    };
    std::jthread reader([&] {
        auto d = store->GetDocument("a", dir, opt);
        EXPECT_TRUE(d && *d == (Doc{{"v", 1}})) << "the reader gets the version it read";
    });
    inDecode.get_future().wait();
    // Runs to its end while the reader is stopped inside its decode, so a read must not hold a
    // lock across decoding that this write needs; the two would wait for each other forever.
    ASSERT_FALSE(store->PutDocument("a", dir, Doc{{"v", 2}}, opt));
    written.set_value();
    // Joined before the last read, so the reader's attempt to cache version 1 is already over when
    // the cache is checked.
    reader.join();
    auto now = store->GetDocument("a", dir, opt);
    ASSERT_TRUE(now);
    EXPECT_EQ(encoders::Json.Marshal(*now).value(), R"({"v":2})");
}

TEST_F(StoreFiles, RMDropsNeighboursFromTheCachesButRemovesOnlyItsPath) {
    // "/ab" shares the leading characters of "/a" without lying below it, and "/b" shares none.
    // Each folder gets a cached document and a cached listing before the removal.
    for (const char* f : {"/a", "/ab", "/b"}) {
        MakeFolder(f);
        WriteFile(Dir(f) + "/x", "{}");
        auto opt = store->CalcOption(f);
        ASSERT_TRUE(store->GetDocument("x", Dir(f), opt));
        store->CacheFileList.Put(Dir(f), {"x"});
    }
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success here. Caches are
    // dropped by plain string prefix, which costs "/ab" no more than a new read, while on disk
    // only "/a" itself goes.
    ASSERT_FALSE(store->RM("/a"));
    EXPECT_FALSE(fs::exists(Dir("/a")));
    EXPECT_TRUE(fs::exists(Dir("/ab") + "/x"));
    for (const char* f : {"/a", "/ab"}) {
        EXPECT_FALSE(store->CacheFileList.Get(Dir(f))) << f;
        EXPECT_FALSE(store->CacheDocument.Get(Dir(f) + "/x")) << f;
    }
    EXPECT_TRUE(store->CacheFileList.Get(Dir("/b")));
    EXPECT_TRUE(store->CacheDocument.Get(Dir("/b") + "/x"));

    // Removing a path that does not exist counts as success.
    EXPECT_FALSE(store->RM("/missing/deeper"));
    ASSERT_FALSE(store->CD("/b"));
    ASSERT_FALSE(store->RM("x"));  // relative to the current folder
    EXPECT_FALSE(fs::exists(Dir("/b") + "/x"));
    EXPECT_TRUE(fs::exists(Dir("/b")));
}

TEST_F(StoreFiles, CDKeepsTheCleanedPathOrFailsAndKeepsTheOldOne) {
    MakeFolder("/a/b");
    struct Case {
        const char* Path;
        bool Ok;
        const char* CdPath;  // after the call
    } cases[] = {
        {"/a", true, "/a"},
        {"b", true, "/a/b"},
        {"/missing", false, "/a/b"},
        {"missing", false, "/a/b"},
        {"/a/./b/", true, "/a/b"},
        {"", true, "/a/b"},
        {"//a", true, "/a"},
        {"/a/../a", false, "/a"},  // refused, not cleaned
    };
    // The rows depend on their order, as each starts from the folder the row before left: "b"
    // resolves to "/a/b" only because "/a" came first. An empty path stays where it is.
    for (const auto& c : cases) {
        Error e = store->CD(c.Path);
        EXPECT_EQ(e.Ok(), c.Ok) << c.Path << ": " << e.Message();
        // The row with ".." must fail too, but which error it gives is left open here.
        if (!c.Ok && std::string_view(c.Path).find("..") == std::string_view::npos) {
            EXPECT_TRUE(e.Is(cust_error::FolderNotFound())) << c.Path;
        }
        EXPECT_EQ(store->CdPath(), c.CdPath) << c.Path;
    }
}

// Names that would reach another file than the one named are refused, and nothing on disk
// changes: not the folder, not its parent, not a file the name would be cut down to.
TEST_F(StoreFiles, RefusedNamesAndFoldersTouchNoFile) {
    MakeFolder("/f");
    WriteFile(Dir("/f") + "/a", R"({"v":1})");
    // Taken after the setup and compared after all refused calls, so a file made, changed or
    // removed by one of them shows up.
    auto before = Tree(tmp.Path());
    auto opt = store->CalcOption("/f");
    // The explicit lengths keep the zero bytes. Cut at its zero byte, the last name would be "a",
    // the document that exists, and the put would overwrite it.
    const std::string names[] = {"", ".", "..", "a/b", "../a", "a\\b", "a\\new", std::string("a\0b", 3),
                                 std::string("a\0", 2)};
    for (const auto& n : names) {
        Error put = store->PutDocument(n, Dir("/f"), Doc{{"v", 2}}, opt);
        EXPECT_FALSE(put.Ok()) << "put of " << encoders::QuoteText(n);
        auto get = store->GetDocument(n, Dir("/f"), opt);
        EXPECT_FALSE(get) << "get of " << encoders::QuoteText(n);
    }
    // Cut at the zero byte, the last folder would be "/f", and RM would delete the existing folder
    // with its document.
    const std::string folders[] = {"/..", "/f/../f", "..\\x", std::string("/f\0/x", 5)};
    for (const auto& f : folders) {
        EXPECT_FALSE(store->RM(f).Ok()) << encoders::QuoteText(f);
        EXPECT_FALSE(store->CD(f).Ok()) << encoders::QuoteText(f);
        EXPECT_FALSE(store->LS(f)) << encoders::QuoteText(f);
        EXPECT_FALSE(store->FolderDir(f)) << encoders::QuoteText(f);
    }
    EXPECT_EQ(Tree(tmp.Path()), before);
    EXPECT_EQ(store->GetDocument("a", Dir("/f"), opt).value(), (Doc{{"v", 1}}));
}

// Documents hold sealed secrets: a new folder chain, a new document and a rewritten one
// (written through a temporary) are the owner's alone whatever the umask, and a document
// that was left readable by all is not after its next write.
TEST_F(StoreFiles, FilesAndFoldersAreMadeOwnerOnlyWhateverTheUmask) {
    // Gives 0 when the path cannot be examined, which matches none of the expected modes, so a
    // missing file fails the check as well.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    // With 022 a file requested as 0666 would become 0644; with 0 nothing is masked out, so only a
    // mode requested as owner-only passes both rounds. The mask is printed in decimal, so the
    // rounds use "/m18" and "/m0".
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const std::string top = "/m" + std::to_string(mask);
        MakeFolder(top + "/old");
        WriteFile(Dir(top + "/old") + "/a", R"({"id":"a"})");
        fs::permissions(Dir(top + "/old") + "/a", fs::perms(0644));
        mode_t old = ::umask(mask);
        Error fresh = store->NewInsert().To(top + "/x/y").Insert(Doc{{"id", "d"}});
        Error sealed = store->NewInsert().To("/sealed" + top).Insert(Doc{{"id", "s"}});
        Error rewritten = store->PutDocument("a", Dir(top + "/old"), Doc{{"id", "a"}, {"v", 2}},
                                             store->CalcOption(top + "/old"));
        ::umask(old);
        ASSERT_TRUE(fresh.Ok()) << fresh.Message();
        ASSERT_TRUE(sealed.Ok()) << sealed.Message();
        ASSERT_TRUE(rewritten.Ok()) << rewritten.Message();
        EXPECT_EQ(mode(Dir(top + "/x")), 0700u);
        EXPECT_EQ(mode(Dir(top + "/x/y")), 0700u);
        EXPECT_EQ(mode(Dir(top + "/x/y") + "/d"), 0600u);
        EXPECT_EQ(mode(Dir("/sealed" + top)), 0700u);
        EXPECT_EQ(mode(Dir("/sealed" + top) + "/s"), 0600u);
        EXPECT_EQ(mode(Dir(top + "/old") + "/a"), 0600u);
    }
}

TEST(StoreUtil, ExistenceTestAndLexicalCleaning) {
    TempDir tmp;
    // There are three outcomes: true, false for a missing path, and an error when the question
    // cannot be answered, as for a path that runs through a file or holds a zero byte.
    EXPECT_EQ(util::IsExistsFile(tmp.Path()).value(), true);
    EXPECT_EQ(util::IsExistsFile(tmp.Path() + "/none").value(), false);
    velmora::testing::WriteFile(tmp.Path() + "/file", "");
    auto under = util::IsExistsFile(tmp.Path() + "/file/x");
    EXPECT_FALSE(under) << "a path through a file is an error, not a missing path";
    EXPECT_FALSE(util::IsExistsFile(std::string("/\0x", 3)));

    struct Case {
        const char* In;
        const char* Out;
    } cases[] = {{"./cfg//a/./b/", "cfg/a/b"}, {"/a/../../b", "/b"}, {"../x/..", ".."}, {"", "."}, {"/", "/"},
                 {"a/..", "."}};
    // Cleaning works on the text alone. In "/a/../../b" the first ".." cancels "a" and the second
    // is dropped at the root, giving "/b"; in the relative "../x/.." the leading ".." has nothing
    // to cancel and stays. A path that cancels out entirely becomes ".".
    for (const auto& c : cases) EXPECT_EQ(util::CleanPath(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace velmora::pdb
