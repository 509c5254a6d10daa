// Document files under crashes, failing writes and concurrent use. The crash cases fork a
// child before any thread of this test starts; the child only ever leaves by _exit or by
// the parent's SIGKILL.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/pdb/encoders/json.h"
#include "store/pdb/project_db.h"
#include "store/store_fixture.h"

namespace velmora::pdb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::testing::TempDir;
using velmora::testing::VersionedDoc;
using velmora::testing::VersionOf;

using velmora::testing::kKey;

struct DocRef {
    const char* Folder;
    const char* Id;
};
constexpr std::array<DocRef, 4> kDocs{{{"/plain", "p0"}, {"/plain", "p1"}, {"/sealed", "s0"}, {"/sealed", "s1"}}};

OptionsT StoreOptions() {
    OptionsT o;
    o.Opt.Encoder = &encoders::Json;
    o.Opt.PK = "id";
    OptionsInstT sealed;
    sealed.Encryption = true;
    sealed.SecureKey = kKey;
    o.Direct["/sealed"] = sealed;
    return o;
}

std::shared_ptr<ProjectDbT> OpenStore(const std::string& root) {
    auto s = Open(root + "/main.cfg", StoreOptions());
    if (!s) std::abort();
    return *s;
}

uint64_t Seed() {
    const char* env = std::getenv("VELMORA_STORE_SEED");
    return env ? std::strtoull(env, nullptr, 10) : 20261215;
}

// Sizes from 0.1 to 100 KiB, spread evenly over the orders of magnitude.
size_t DocSize(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> exp(std::log(100.0), std::log(100.0 * 1024));
    return static_cast<size_t>(std::exp(exp(rng)));
}

void Say(int fd, const std::string& line) {
    // One short line per write() is atomic on a pipe.
    if (::write(fd, line.data(), line.size()) < 0) _exit(4);
}

// An error's text cut to a readable length (a decoder quotes much of what it read).
std::string Short(const Error& e) {
    std::string m = e.Message();
    return m.size() > 300 ? m.substr(0, 300) + "..." : m;
}

// Reads what is waiting on `fd`, up to `ms` milliseconds; false at the end of the stream.
bool Pump(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, std::max(ms, 0));
    if (r <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Rewrites the documents in a loop, going on from the versions `from` that the parent
// found stored, and tells `out` "doc version" after each write that returned success.
[[noreturn]] void WriterChild(const std::string& root, int out, uint64_t seed, std::array<int64_t, kDocs.size()> cur) {
    auto store = OpenStore(root);
    std::mt19937_64 rng(seed);
    for (auto stop = Clock::now() + std::chrono::seconds(20); Clock::now() < stop;) {
        size_t i = rng() % kDocs.size();
        int64_t v = cur[i] + 1;
        const auto& d = kDocs[i];
        Error e = store->PutDocument(d.Id, *store->FolderDir(d.Folder), VersionedDoc(v, DocSize(rng)), store->CalcOption(d.Folder));
        if (e) {
            Say(out, "E " + e.Message() + "\n");
            _exit(1);
        }
        cur[i] = v;
        Say(out, std::to_string(i) + " " + std::to_string(v) + "\n");
    }
    _exit(2);
}

class StoreCrash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        fs::create_directories(tmp.Path() + "/plain");
        fs::create_directories(tmp.Path() + "/sealed");
    }
    // In memory where the system offers it: a kill tests the replacement by rename, which
    // needs no disk, and the many synced writes of these cases then cost microseconds.
    TempDir tmp{"/dev/shm"};
};

// A writer killed at random moments leaves every document whole, at its last acknowledged
// version or at the one it was writing; no temporary ever shows in a listing, and none is
// left once the store is opened again.
TEST_F(StoreCrash, KilledWriterLeavesEveryDocumentWhole) {
    const uint64_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VELMORA_STORE_SEED to repeat)");
    std::mt19937_64 rng(seed);
    std::array<int64_t, kDocs.size()> acked{};
    {
        auto store = OpenStore(tmp.Path());
        for (size_t i = 0; i < kDocs.size(); ++i) {
            const auto& d = kDocs[i];
            ASSERT_FALSE(store->PutDocument(d.Id, *store->FolderDir(d.Folder), VersionedDoc(1, 100), store->CalcOption(d.Folder)));
            acked[i] = 1;
        }
    }
    constexpr int kKills = 30;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int kills = 0, inFlight = 0, staleTemporaries = 0;
    int64_t writes = 0;
    for (int round = 0; round < kKills && Clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            WriterChild(tmp.Path(), fds[1], seed * 1000 + static_cast<uint64_t>(round), acked);
        }
        ::close(fds[1]);
        // Kill after a few acknowledged writes plus a random fraction of another one.
        const int wantAcks = static_cast<int>(rng() % 4) + 1;
        const auto killDelay = std::chrono::microseconds(rng() % 8000);
        std::string out;
        bool open = true;
        for (auto until = Clock::now() + std::chrono::seconds(5);
             open && std::count(out.begin(), out.end(), '\n') < wantAcks && Clock::now() < until;)
            open = Pump(fds[0], out, 50);
        std::this_thread::sleep_for(killDelay);  // the kill's moment, not a synchronisation
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (Pump(fds[0], out, 1000)) {
        }
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << out;
        ++kills;

        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            ASSERT_FALSE(line.starts_with("E ")) << line;
            size_t i = 0;
            int64_t v = 0;
            std::istringstream(line) >> i >> v;
            ASSERT_LT(i, kDocs.size()) << line;
            ASSERT_EQ(v, acked[i] + 1) << "acknowledged out of order: " << line;
            acked[i] = v;
            ++writes;
        }

        auto store = OpenStore(tmp.Path());  // fresh caches: what is on disk
        for (size_t i = 0; i < kDocs.size(); ++i) {
            const auto& d = kDocs[i];
            auto doc = store->GetDocument(d.Id, *store->FolderDir(d.Folder), store->CalcOption(d.Folder));
            ASSERT_TRUE(doc) << d.Id << ": " << Short(doc.error());
            int64_t v = VersionOf(*doc);
            ASSERT_TRUE(v == acked[i] || v == acked[i] + 1)
                << d.Id << " holds version " << v << ", last acknowledged " << acked[i];
            if (v == acked[i] + 1) {
                ++inFlight;
                acked[i] = v;  // the next writer goes on from what is stored
            }
        }
        for (const char* folder : {"/plain", "/sealed"}) {
            auto names = store->getFileList(*store->FolderDir(folder));
            ASSERT_TRUE(names) << names.error().Message();
            std::vector<std::string> want;
            for (const auto& d : kDocs)
                if (std::string_view(d.Folder) == folder) want.emplace_back(d.Id);
            EXPECT_EQ(*names, want) << folder;
            auto entries = store->LS(folder);
            ASSERT_TRUE(entries);
            EXPECT_EQ(entries->size(), want.size()) << folder;
            for (const auto& e : fs::directory_iterator(tmp.Path() + folder))
                if (IsTemporaryName(e.path().filename().string())) ++staleTemporaries;
        }
    }
    EXPECT_GE(kills, 5);
    // Opening the store again clears what the kills cut off.
    EXPECT_EQ(staleTemporaries, 0);
    std::cout << "kills " << kills << ", acknowledged writes " << writes << ", written but not acknowledged "
              << inFlight << ", temporaries left by a kill " << staleTemporaries << "\n";
}

// A write cut short by the file-size limit fails with the system's error, and the previous
// version stays readable, through the same store and from disk.
TEST_F(StoreCrash, WriteCutByFileSizeLimitKeepsThePreviousVersion) {
    {
        auto store = OpenStore(tmp.Path());
        for (const char* f : {"/plain", "/sealed"})
            ASSERT_FALSE(store->PutDocument("d", *store->FolderDir(f), VersionedDoc(1, 500), store->CalcOption(f)));
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        rlimit lim{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(5);
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
        auto store = OpenStore(tmp.Path());
        for (const char* f : {"/plain", "/sealed"}) {
            auto dir = *store->FolderDir(f);
            auto opt = store->CalcOption(f);
            if (!store->GetDocument("d", dir, opt)) _exit(6);  // cached before the failing write
            Error e = store->PutDocument("d", dir, VersionedDoc(2, 64 * 1024), opt);
            auto got = store->GetDocument("d", dir, opt);
            Say(fds[1], std::string(f) + "|" + e.Message() + "|" + std::to_string(got ? VersionOf(*got) : -1) + "\n");
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && Pump(fds[0], out, 100);) {
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << out;

    std::istringstream lines(out);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        ++seen;
        auto a = line.find('|'), b = line.rfind('|');
        std::string err = line.substr(a + 1, b - a - 1);
        EXPECT_NE(err.find("File too large"), std::string::npos) << line;
        EXPECT_EQ(line.substr(b + 1), "1") << line;
    }
    EXPECT_EQ(seen, 2) << out;

    auto store = OpenStore(tmp.Path());
    for (const char* f : {"/plain", "/sealed"}) {
        auto d = store->GetDocument("d", *store->FolderDir(f), store->CalcOption(f));
        ASSERT_TRUE(d) << f << ": " << Short(d.error());
        EXPECT_EQ(VersionOf(*d), 1) << f;
        for (const auto& e : fs::directory_iterator(tmp.Path() + f))
            EXPECT_FALSE(IsTemporaryName(e.path().filename().string())) << "a failed write removes its temporary";
    }
}

// Readers through the writing store (its caches and locks) and through a second store that
// always goes to the files (renames racing its opens) never see an empty or torn document,
// and the writing store's cache ends at what the files hold.
TEST_F(StoreCrash, ConcurrentReadersNeverSeeAnEmptyOrTornDocument) {
    const uint64_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VELMORA_STORE_SEED to repeat)");
    auto writer = OpenStore(tmp.Path());
    auto other = OpenStore(tmp.Path());
    std::array<std::atomic<int64_t>, kDocs.size()> next{};
    for (size_t i = 0; i < kDocs.size(); ++i) {
        const auto& d = kDocs[i];
        ASSERT_FALSE(writer->PutDocument(d.Id, *writer->FolderDir(d.Folder), VersionedDoc(1, 100), writer->CalcOption(d.Folder)));
        next[i] = 2;
    }
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int64_t> reads{0};
    std::mutex firstMu;
    std::string first;
    auto fail = [&](std::string what) {
        std::lock_guard lock(firstMu);
        if (failures++ == 0) first = std::move(what);
    };
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < 2; ++w)
            threads.emplace_back([&, w] {
                std::mt19937_64 rng(seed + 100 + static_cast<uint64_t>(w));
                for (int n = 0; n < 80; ++n) {
                    size_t i = rng() % kDocs.size();
                    const auto& d = kDocs[i];
                    std::uniform_int_distribution<size_t> size(100, 20000);
                    Error e = writer->PutDocument(d.Id, *writer->FolderDir(d.Folder), VersionedDoc(next[i]++, size(rng)),
                                                  writer->CalcOption(d.Folder));
                    if (e) fail("write " + std::string(d.Id) + ": " + e.Message());
                }
            });
        for (int r = 0; r < 8; ++r)
            threads.emplace_back([&, r] {
                std::mt19937_64 rng(seed + 200 + static_cast<uint64_t>(r));
                ProjectDbT& s = r % 2 ? *other : *writer;
                while (!done) {
                    const auto& d = kDocs[rng() % kDocs.size()];
                    auto dir = *s.FolderDir(d.Folder);
                    if (&s == other.get()) s.CacheDocument.Remove(dir + "/" + d.Id);
                    auto doc = s.GetDocument(d.Id, dir, s.CalcOption(d.Folder));
                    ++reads;
                    if (!doc)
                        fail("read " + std::string(d.Id) + ": " + Short(doc.error()));
                    else if (VersionOf(*doc) < 1)
                        fail("read " + std::string(d.Id) + ": a torn document");
                }
            });
        threads[0].join();
        threads[1].join();
        done = true;
    }
    EXPECT_EQ(failures.load(), 0) << first;
    EXPECT_GT(reads.load(), 0);
    std::cout << "reads " << reads.load() << " beside 160 writes\n";
    auto fresh = OpenStore(tmp.Path());
    for (const auto& d : kDocs) {
        auto cached = writer->GetDocument(d.Id, *writer->FolderDir(d.Folder), writer->CalcOption(d.Folder));
        auto onDisk = fresh->GetDocument(d.Id, *fresh->FolderDir(d.Folder), fresh->CalcOption(d.Folder));
        ASSERT_TRUE(cached && onDisk) << d.Id;
        EXPECT_EQ(VersionOf(*cached), VersionOf(*onDisk)) << d.Id << ": the cache kept an older version";
    }
}

}  // namespace
}  // namespace velmora::pdb
