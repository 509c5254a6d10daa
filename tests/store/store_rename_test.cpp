// Updates that give a document a new key, as its readers, a crash and a full or read-only
// disk meet them; and listings of folders that hold damaged documents.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "small_fs.h"
#include "store/pdb/crypt/crypt.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/select.h"
#include "store/pdb/update.h"
#include "store/pdb/util/util.h"
#include "store/store_fixture.h"

namespace velmora::pdb::rename_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::testing::kKey;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

OptionsT Options() {
    OptionsT o;
    o.Opt.Encoder = &encoders::Json;
    o.Opt.PK = "key";
    OptionsInstT sealed;
    sealed.Encryption = true;
    sealed.SecureKey = kKey;
    o.Direct["/sealed"] = sealed;
    return o;
}

std::shared_ptr<ProjectDbT> OpenAt(const std::string& root) {
    auto s = Open(root + "/main.cfg", Options());
    if (!s) std::abort();
    return *s;
}

// The two names document i takes turns at.
std::string NameOf(size_t i, bool second) { return "d" + std::to_string(i) + (second ? "b" : "a"); }

Doc DocOf(const std::string& key, int64_t v, size_t pad = 200) {
    return Doc{{"key", key}, {"v", static_cast<double>(v)}, {"pad", std::string(pad, static_cast<char>('a' + v % 26))}};
}

Error Rename(ProjectDbT& db, const char* folder, const std::string& from, const std::string& to, int64_t v, size_t pad = 200) {
    return db.NewUpdate().To(folder).PKs({from}).FieldSet(DocOf(to, v, pad)).Strict(false).Update();
}

std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (IsTemporaryName(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

constexpr size_t kPairs = 3;
constexpr const char* kFolders[] = {"/plain", "/sealed"};

void Say(int fd, const std::string& line) {
    // One short line per write() is atomic on a pipe.
    if (::write(fd, line.data(), line.size()) < 0) _exit(4);
}

// A forked child that reports lines on a pipe, killed by the test at a moment of its
// choosing; reaped at the end whatever happens.
class ChildLines {
public:
    template <class F>
    explicit ChildLines(F body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            body(fds[1]);
            _exit(3);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~ChildLines() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool Started() const { return pid_ > 0 && fd_ >= 0; }
    // Reads until `n` lines came, the stream ended or `limit` passed.
    void WaitLines(int n, std::chrono::milliseconds limit) {
        for (auto until = Clock::now() + limit; std::count(out_.begin(), out_.end(), '\n') < n && Clock::now() < until;)
            if (!pump(50)) return;
    }
    // Kills the child and gives everything it said.
    std::string Kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        while (pump(1000)) {
        }
        return out_;
    }
    bool Killed() const { return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }

private:
    bool pump(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string out_;
};

// Renames every document back and forth, each rename a new version, and tells `out`
// "folder pair version" after each one that returned success.
[[noreturn]] void RenamerChild(const std::string& root, int out, uint64_t seed, std::vector<int64_t> cur) {
    auto db = OpenAt(root);
    std::mt19937_64 rng(seed);
    for (auto stop = Clock::now() + std::chrono::seconds(20); Clock::now() < stop;) {
        size_t f = rng() % 2, i = rng() % kPairs, slot = f * kPairs + i;
        int64_t v = cur[slot] + 1;
        // Version v lives under the name of its parity.
        Error e = Rename(*db, kFolders[f], NameOf(i, (v - 1) % 2 == 1), NameOf(i, v % 2 == 1), v, 100 + rng() % 20000);
        if (e) {
            Say(out, "E " + e.Message() + "\n");
            _exit(1);
        }
        cur[slot] = v;
        Say(out, std::to_string(slot) + " " + std::to_string(v) + "\n");
    }
    _exit(2);
}

// Killed at any moment of its renames, the store holds each document under exactly one of
// its two names, its file named by the key it holds, at the last acknowledged version or
// the one under way; the opening leaves no temporary, and the document renames on.
TEST(StoreRename, AKilledRenameLeavesOneVersionNamedByItsKey) {
    TempDir tmp("/dev/shm");
    ASSERT_FALSE(tmp.Path().empty());
    std::vector<int64_t> acked(2 * kPairs, 1);
    {
        auto db = OpenAt(tmp.Path());
        for (size_t f = 0; f < 2; ++f)
            for (size_t i = 0; i < kPairs; ++i)
                ASSERT_FALSE(db->NewInsert().To(kFolders[f]).Insert(DocOf(NameOf(i, true), 1)));
    }
    std::mt19937_64 rng(20261218);
    int kills = 0, inFlight = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    for (int round = 0; round < 40 && Clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildLines child([&](int fd) { RenamerChild(tmp.Path(), fd, 1000 + round, acked); });
        ASSERT_TRUE(child.Started());
        child.WaitLines(static_cast<int>(rng() % 4) + 1, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));  // the kill's moment
        std::string out = child.Kill();
        ASSERT_TRUE(child.Killed()) << "the renamer ended by itself: " << out;
        ++kills;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_FALSE(line.starts_with("E ")) << line;
            size_t slot = 0;
            int64_t v = 0;
            std::istringstream(line) >> slot >> v;
            ASSERT_EQ(v, acked[slot] + 1) << line;
            acked[slot] = v;
        }

        auto db = OpenAt(tmp.Path());
        for (size_t f = 0; f < 2; ++f) {
            const std::string dir = *db->FolderDir(kFolders[f]);
            EXPECT_EQ(Temporaries(dir), std::vector<std::string>{}) << kFolders[f];
            auto recs = db->NewSelect().From(kFolders[f]).Select();
            ASSERT_TRUE(recs) << recs.error().Message();
            ASSERT_EQ(recs->size(), kPairs) << kFolders[f] << ": each document once";
            for (const auto& r : *recs) {
                auto key = r.Data.find("key");
                ASSERT_TRUE(key != r.Data.end() && key->second.Text()) << r.Id;
                EXPECT_EQ(*key->second.Text(), r.Id) << "the file is named by the key it holds";
                size_t i = static_cast<size_t>(r.Id[1] - '0'), slot = f * kPairs + i;
                auto v = static_cast<int64_t>(*r.Data.at("v").Number());
                ASSERT_TRUE(v == acked[slot] || v == acked[slot] + 1)
                    << r.Id << " holds version " << v << ", last acknowledged " << acked[slot];
                EXPECT_EQ(r.Id, NameOf(i, v % 2 == 1));
                if (v == acked[slot] + 1) {
                    ++inFlight;
                    acked[slot] = v;
                }
            }
        }
    }
    EXPECT_GE(kills, 5);
    std::cout << "kills " << kills << ", renames under way at a kill and found done " << inFlight << "\n";
}

// A rename is one step for every reader: a listing, a condition over the folder and a
// select by either key find the old document under the old key or the new one under the
// new key, never neither, never both, never the old content under the new key.
TEST(StoreRename, ReadersSeeEachRenameInOneStep) {
    TempDir tmp("/dev/shm");
    auto db = OpenAt(tmp.Path());
    for (const char* f : kFolders) {
        ASSERT_FALSE(db->NewInsert().To(f).Insert(DocOf("stay", 0)));
        ASSERT_FALSE(db->NewInsert().To(f).Insert(DocOf(NameOf(0, true), 1)));
    }
    std::atomic<bool> done{false};
    std::atomic<int> faults{0}, listings{0};
    std::mutex mu;
    std::string first;
    auto fault = [&](const std::string& what) {
        std::lock_guard lock(mu);
        if (faults++ == 0) first = what;
    };
    // Of a record: its version when it is whole and named by its key, else -1.
    auto check = [](const RecT& r) -> int64_t {
        auto k = r.Data.find("key"), v = r.Data.find("v");
        if (k == r.Data.end() || v == r.Data.end() || !k->second.Text() || *k->second.Text() != r.Id) return -1;
        auto version = static_cast<int64_t>(*v->second.Number());
        return r.Id == NameOf(0, version % 2 == 1) ? version : -1;
    };
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            const char* f = kFolders[t % 2];
            while (!done) {
                auto sel = db->NewSelect().From(f);
                if (t >= 2) sel.Where("$v >= 0");
                auto recs = sel.Select();
                ++listings;
                if (!recs) {
                    fault(std::string("listing: ") + recs.error().Message());
                    continue;
                }
                int found = 0;
                for (const auto& r : *recs) {
                    if (r.Id == "stay") continue;
                    ++found;
                    if (check(r) < 0) fault("listing: " + r.Id + " holds " + encoders::Json.Marshal(r.Data).value());
                }
                if (found != 1) fault("listing of " + std::string(f) + " held the document " + std::to_string(found) + " times");
                // By key: a name answers with its own content, or not at all.
                for (bool second : {false, true}) {
                    auto one = db->NewSelect().From(f).PKs({NameOf(0, second)}).Select();
                    if (!one) {
                        if (!one.error().Is(util::ErrNotExist())) fault("by key: " + one.error().Message());
                        continue;
                    }
                    if (one->size() != 1 || check(one->front()) < 0) fault("by key " + NameOf(0, second) + ": old content");
                }
            }
        });
    int renames = 0;
    std::vector<int64_t> ver{1, 1};
    for (int n = 0; n < 480; ++n) {
        size_t f = static_cast<size_t>(n % 2);
        int64_t v = ver[f] + 1;
        ASSERT_FALSE(Rename(*db, kFolders[f], NameOf(0, (v - 1) % 2 == 1), NameOf(0, v % 2 == 1), v));
        ver[f] = v;
        ++renames;
    }
    done = true;
    readers.clear();
    EXPECT_EQ(faults.load(), 0) << first;
    std::cout << renames << " renames beside " << listings.load() << " listings\n";
}

// A rename whose new document cannot be written (a full disk, a read-only one) fails with
// the system's error and leaves the old document as it was, for every reader and after a
// new opening, with no temporary; once the disk takes writes again, the rename goes
// through. A document removed behind the store's back is left out of a listing.
TEST(StoreRename, ARenameThatCannotBeWrittenLeavesTheOldDocument) {
    velmora::testing::SmallFs disk(256 * 1024);
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    auto db = OpenAt(disk.Path());
    for (const char* f : kFolders) {
        ASSERT_FALSE(db->NewInsert().To(f).Insert(DocOf("s9", 1)));
        ASSERT_FALSE(db->NewInsert().To(f).Insert(DocOf("other", 1)));
        ASSERT_TRUE(db->NewSelect().From(f).Select());  // listing and documents cached
    }
    struct Case {
        const char* Name;
        bool ReadOnly;
        const char* Want;
    } cases[] = {{"full", false, "No space left on device"}, {"read-only", true, "Read-only file system"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.ReadOnly) {
            ASSERT_TRUE(disk.ReadOnly(true));
        } else {
            ASSERT_TRUE(disk.Fill());
        }
        for (const char* f : kFolders) {
            SCOPED_TRACE(f);
            Error e = Rename(*db, f, "s9", "s9r", 2, 20 * 1024);
            ASSERT_TRUE(e);
            EXPECT_NE(e.Message().find(c.Want), std::string::npos) << e.Message();
            auto reopened = OpenAt(disk.Path());
            for (auto* store : {db.get(), reopened.get()}) {
                auto recs = store->NewSelect().From(f).Select();
                ASSERT_TRUE(recs) << recs.error().Message();
                ASSERT_EQ(recs->size(), 2u);
                EXPECT_EQ(recs->at(1).Id, "s9");
                EXPECT_EQ(recs->at(1).Data, DocOf("s9", 1));
                auto gone = store->NewSelect().From(f).PKs({"s9r"}).Select();
                EXPECT_TRUE(!gone && gone.error().Is(util::ErrNotExist()));
            }
            EXPECT_EQ(Temporaries(*db->FolderDir(f)), std::vector<std::string>{});
        }
        if (c.ReadOnly) {
            ASSERT_TRUE(disk.ReadOnly(false));
        } else {
            disk.Free();
        }
    }
    for (const char* f : kFolders) {
        ASSERT_FALSE(Rename(*db, f, "s9", "s9r", 2, 20 * 1024)) << f;
        auto recs = OpenAt(disk.Path())->NewSelect().From(f).PKs({"s9r"}).Select();
        ASSERT_TRUE(recs) << recs.error().Message();
        EXPECT_EQ(recs->front().Data, DocOf("s9r", 2, 20 * 1024));
        // Removed by another program after the listing was cached: left out, no error.
        ASSERT_TRUE(fs::remove(*db->FolderDir(f) + "/other"));
        db->CacheDocument.Remove(*db->FolderDir(f) + "/other");
        auto listed = db->NewSelect().From(f).Select();
        ASSERT_TRUE(listed) << listed.error().Message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().Id, "s9r");
    }
}

// One damaged document neither hides its folder nor passes for none: the listing serves
// the others and names each damaged file with why; a seal is bound to its document's name
// and folder, while a document sealed before the binding still opens.
TEST(StoreRename, AListingServesEveryReadableDocumentAndNamesTheDamagedOnes) {
    TempDir tmp("/dev/shm");
    auto db = OpenAt(tmp.Path());
    const std::string dir = *db->FolderDir("/sealed");
    for (const char* k : {"s1", "s2", "s3", "s4", "s5", "s6"}) ASSERT_FALSE(db->NewInsert().To("/sealed").Insert(DocOf(k, 1)));
    // s1 sealed before documents were bound to their place.
    WriteFile(dir + "/s1", crypt::EncryptAES(kKey, encoders::Json.Marshal(DocOf("s1", 7)).value()).value());
    std::string s2 = ReadFile(dir + "/s2");
    WriteFile(dir + "/s3", s2);                      // another document's seal under this name
    WriteFile(dir + "/s4", s2.substr(0, 20));        // cut short
    s2[s2.size() / 2] ^= 1;                          // one byte changed
    WriteFile(dir + "/s2", s2);
    WriteFile(dir + "/s5", "");                      // emptied
    fs::create_directories(tmp.Path() + "/other");
    fs::copy_file(dir + "/s6", tmp.Path() + "/other/s6");  // its seal in another folder

    auto fresh = OpenAt(tmp.Path());
    auto r = fresh->NewSelect().From("/sealed").SelectReadable();
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> ids;
    for (const auto& rec : r->Recs) ids.push_back(rec.Id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s6"}));
    EXPECT_EQ(r->Recs.front().Data, DocOf("s1", 7));
    const std::string m = r->Unreadable.Message();
    for (const char* k : {"s2", "s3", "s4", "s5"})
        EXPECT_NE(m.find("document " + dir + "/" + k + " is damaged"), std::string::npos) << k << ":\n" << m;
    EXPECT_EQ(r->Unreadable.Members().size(), 4u) << m;

    // Asked for by key, a damaged document fails its select with its name.
    auto one = fresh->NewSelect().From("/sealed").PKs({"s3"}).Select();
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().Message().find(dir + "/s3"), std::string::npos) << one.error().Message();
    EXPECT_TRUE(one.error().Is(crypt::AuthenticationFailed()));

    // Under another folder's options the copied seal does not open either.
    OptionsT o = Options();
    OptionsInstT sealed = o.Direct["/sealed"];
    o.Direct["/other"] = sealed;
    auto other = Open(tmp.Path() + "/main.cfg", o);
    ASSERT_TRUE(other);
    auto moved = (*other)->NewSelect().From("/other").Select();
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().Message().find("does not open under the folder's key"), std::string::npos)
        << moved.error().Message();

    // The document sealed before is bound from its next write on.
    ASSERT_FALSE(fresh->NewUpdate().To("/sealed").PKs({"s1"}).FieldSet(Doc{{"v", 8}}).Update());
    EXPECT_FALSE(crypt::DecryptAES(kKey, ReadFile(dir + "/s1")));
    EXPECT_TRUE(crypt::DecryptAES(kKey, ReadFile(dir + "/s1"), "/sealed/s1"));
}

}  // namespace
}  // namespace velmora::pdb::rename_test
