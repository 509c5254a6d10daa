// The time-series back end against two simulators, with the workers' clock driven by
// hand: which server gets which rows, what a refused or unanswered send does to them,
// the last send of a run, and the life of the workers across Open, Close and failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "damaging_relay.h"
#include "hd_helpers.h"
#include "late_answers.h"
#include "sim_endpoint.h"
#include "address_space/event_manager/event_manager.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/assembly.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/results.h"
#include "messages/tns/read_write.h"
#include "history/korvid_connector/connection.h"
#include "line_recorder.h"
#include "tsdb_sim.h"

namespace velmora::history_test {
namespace {

namespace hk = hd::korvid;
namespace kc = korvid_connector;
using namespace std::chrono_literals;

// A clock that moves only when the test says so, and tells when every worker has
// finished its tick and sleeps again.
class ManualClock final : public hk::WorkerClock {
public:
    TimePoint Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    bool SleepUntil(std::stop_token stop, TimePoint t) const override {
        std::unique_lock lock(mu_);
        if (t <= now_) ++lateSleeps_;
        auto it = sleepers_.insert(t);
        cv_.notify_all();
        cv_.wait(lock, stop, [&] { return now_ >= t; });
        sleepers_.erase(it);
        cv_.notify_all();
        return !stop.stop_requested();
    }
    // Moves the clock one period on and waits until `workers` sleep towards a later time.
    bool Tick(size_t workers) {
        std::unique_lock lock(mu_);
        now_ += 100ms;
        cv_.notify_all();
        return cv_.wait_for(lock, 5s, [&] { return waiting() == workers; });
    }
    // Moves the clock one period on and returns at once.
    void Advance() {
        std::lock_guard lock(mu_);
        now_ += 100ms;
        cv_.notify_all();
    }
    // Sleeps that began with their time already reached.
    size_t LateSleeps() const {
        std::lock_guard lock(mu_);
        return lateSleeps_;
    }
    bool WaitIdle(size_t workers) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return waiting() == workers; });
    }

private:
    size_t waiting() const {
        return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](auto t) { return t > now_; }));
    }
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    mutable std::multiset<TimePoint> sleepers_;
    TimePoint now_{};
    mutable size_t lateSleeps_ = 0;
};

using velmora::testing::LineRecorder;

// The hex of one numeric row as it travels inside DataAddRows.
std::string RowHex(int64_t series, int64_t t, int64_t v) {
    kc::RowsCacheT c;
    EXPECT_TRUE(c.DataAddRow(series, 0, t, 0, ua::PlainValue(v)).Ok());
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t b : c.cache) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// How many DataAddRows requests of `sim` carry `hex`.
size_t Carrying(const TsdbSim& sim, const std::string& hex) {
    size_t n = 0;
    for (const auto& r : sim.Log())
        if (r.name == "DataAddRows" && r.hex.find(hex) != std::string::npos) ++n;
    return n;
}

// A port on 127.0.0.1 that nothing listens on.
std::string ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
}

class KorvidBackEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first_ = TsdbSim::Start();
        second_ = TsdbSim::Start();
    }
    static void TearDownTestSuite() {
        first_.reset();
        second_.reset();
    }
    void SetUp() override {
        ASSERT_NE(first_, nullptr);
        ASSERT_NE(second_, nullptr);
        ASSERT_TRUE(first_->Control("clear"));
        ASSERT_TRUE(second_->Control("clear"));
        firstFrom_ = first_->Log().size();
        secondFrom_ = second_->Log().size();
    }

    static hk::Endpoint EndpointOf(const std::string& name, const std::string& port,
                                   std::vector<std::pair<int64_t, std::string>> bases) {
        hk::Endpoint ep = SimEndpoint(name, port);
        ep.Conn->Reconnect.ReConnectTime = 2s;
        for (auto& [id, base] : bases) {
            auto b = std::make_shared<hk::Base>();
            b->Id = id;
            b->Name = base;
            hk::Series s;
            s.Id = base == "alpha" ? 1 : 3;
            s.Name = base == "alpha" ? "temp" : "flow";
            s.Type = "Int64";
            b->Series.push_back(s);
            ep.Bases.push_back(std::move(b));
        }
        return ep;
    }

    // The first server with alpha (101) and beta (102), the second with alpha (103).
    // The project's form, or the one an assembly's record makes.
    enum class Form { Project, Assembly };
    std::unique_ptr<hk::HistoryDatabase> NewDb(Form form = Form::Project, size_t keepLimit = size_t{4} << 20) {
        hk::HistoryDatabase::Options o;
        o.Loggers.Debug = debug_;
        o.Loggers.Warning = warning_;
        o.Clock = clock_;
        o.KeepLimit = keepLimit;
        std::unique_ptr<hk::HistoryDatabase> db;
        if (form == Form::Assembly) db = std::make_unique<hk::AssemblyForm>(o);
        else db = std::make_unique<hk::HistoryDatabase>(o);
        db->Endpoints.push_back(EndpointOf("one", first_->Port(), {{101, "alpha"}, {102, "beta"}}));
        db->Endpoints.push_back(EndpointOf("two", second_->Port(), {{103, "alpha"}}));
        return db;
    }

    static void Add(hk::Base& b, int64_t series, int64_t t, int64_t v) {
        std::lock_guard lock(b);
        ASSERT_TRUE(b.Cache.DataAddRow(series, 0, t, 0, ua::PlainValue(v)).Ok());
    }

    std::vector<std::string> SecondNames() const { return second_->Names(secondFrom_); }
    std::vector<std::string> FirstNames() const { return first_->Names(firstFrom_); }

    static inline std::unique_ptr<TsdbSim> first_;
    static inline std::unique_ptr<TsdbSim> second_;
    size_t firstFrom_ = 0, secondFrom_ = 0;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<LineRecorder> debug_ = std::make_shared<LineRecorder>();
    std::shared_ptr<LineRecorder> warning_ = std::make_shared<LineRecorder>();
};

TEST_F(KorvidBackEnd, RowsOfTheFirstServerGoToItAloneAndTheLogLinesAreExact) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(debug_->Lines(), (std::vector<std::string>{"enter worker 0", "enter worker 1", "enter worker 0"}));

    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    Add(alpha, 1, 1'000, 7);
    Add(alpha, 1, 2'000, 8);
    ASSERT_TRUE(clock_->Tick(3));

    EXPECT_EQ(Carrying(*first_, RowHex(1, 1'000, 7)), 1u);
    EXPECT_EQ(Carrying(*first_, RowHex(1, 2'000, 8)), 1u);
    EXPECT_EQ(alpha.Cache.Len(), 0u);
    // One send for the one base with rows; the empty bases send nothing, on either server.
    auto names = FirstNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DataAddRows"), 1);
    names = SecondNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DataAddRows"), 0);
    ASSERT_TRUE(clock_->Tick(3));
    names = FirstNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DataAddRows"), 1);

    // The rows are stored: another client reads the newest back.
    auto reader = std::make_unique<kc::ConnectionT>();
    reader->Address = "127.0.0.1";
    reader->Port = first_->Port();
    reader->Login = "tester";
    reader->Pass = "s3cret";
    ASSERT_TRUE(reader->Connect().Ok());
    ASSERT_TRUE(reader->OpenBase(201, "alpha").Ok());
    auto last = reader->DataGetLastValue(ui::RequestContext{}, 201, 1, 0);
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_EQ(last->T, 2'000);
    ASSERT_TRUE(reader->Close().Ok());

    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    auto lines = debug_->Lines();
    ASSERT_EQ(lines.size(), 6u);
    std::multiset<std::string> closing(lines.begin() + 3, lines.end());
    EXPECT_EQ(closing, (std::multiset<std::string>{"close worker  0", "close worker  0", "close worker  1"}));
    EXPECT_TRUE(warning_->Lines().empty());
}

TEST_F(KorvidBackEnd, TheTimerIsArmedAgainBeforeTheSend) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    Add(alpha, 1, 3'000, 1);
    ASSERT_TRUE(first_->Control("hold DataAddRows"));
    clock_->Advance();
    ASSERT_TRUE(first_->WaitFor("held DataAddRows"));
    // The two workers with nothing to send sleep towards the second tick before it comes:
    // one still on its way to that sleep would find its time reached and count as late
    // too, however right its timer.
    ASSERT_TRUE(clock_->WaitIdle(2));
    // A whole period passes while the send waits for its answer: the next tick is due as
    // soon as the send ends, so the worker's next sleep starts late and ends at once.
    clock_->Advance();
    ASSERT_TRUE(first_->Control("release"));
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(clock_->LateSleeps(), 1u);
    EXPECT_EQ(Carrying(*first_, RowHex(1, 3'000, 1)), 1u);
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
}

TEST_F(KorvidBackEnd, ARefusedBatchIsDroppedWithOneWarning) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    ASSERT_TRUE(first_->Control("refuse DataAddRows no room"));
    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    Add(alpha, 1, 10, 1);
    Add(alpha, 1, 20, 2);
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(warning_->Lines(),
              (std::vector<std::string>{"base alpha: 2 rows refused by the server and dropped: no room"}));
    EXPECT_EQ(alpha.Cache.Len(), 0u);
    EXPECT_EQ(alpha.Cache.count, 0);

    ASSERT_TRUE(first_->Control("clear"));
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(Carrying(*first_, RowHex(1, 10, 1)), 1u);  // the refused request alone
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    EXPECT_EQ(Carrying(*first_, RowHex(1, 10, 1)), 1u);
    EXPECT_EQ(warning_->Lines().size(), 1u);
}

TEST_F(KorvidBackEnd, RowsWrittenWhileTheServerIsAwayArriveOnceAfterwards) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    ASSERT_TRUE(first_->Control("drop 3"));
    const auto dropped = std::chrono::steady_clock::now();
    std::vector<std::string> rows;
    for (int64_t i = 0; i < 5; ++i) {
        Add(alpha, 1, 5'000 + i, i);
        rows.push_back(RowHex(1, 5'000 + i, i));
        ASSERT_TRUE(clock_->Tick(3));
    }
    // The ticks go on, in real time now, until the rows are through.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Carrying(*first_, rows.back()) == 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(clock_->Tick(3));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 3s);
    for (const auto& r : rows) EXPECT_EQ(Carrying(*first_, r), 1u) << r;
    EXPECT_TRUE(warning_->Lines().empty());
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    for (const auto& r : rows) EXPECT_EQ(Carrying(*first_, r), 1u) << r;
}

TEST_F(KorvidBackEnd, PastTheKeepLimitTheOldestUnsentRowsAreDropped) {
    auto db = NewDb(Form::Project, 3 * 29);
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    ASSERT_TRUE(first_->Control("drop"));
    for (int64_t i = 0; i < 5; ++i) Add(alpha, 1, 9'000 + i, i);
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(warning_->Lines(), (std::vector<std::string>{
                                     "base alpha: 2 oldest unsent rows dropped, more than 87 bytes wait for the server"}));
    EXPECT_EQ(alpha.Cache.count, 3);
    ASSERT_TRUE(first_->Control("undrop"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Carrying(*first_, RowHex(1, 9'004, 4)) == 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(clock_->Tick(3));
        std::this_thread::sleep_for(20ms);
    }
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(Carrying(*first_, RowHex(1, 9'000 + i, i)), i < 2 ? 0u : 1u) << i;
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
}

TEST_F(KorvidBackEnd, StopSendsTheCachesOnceAndTheNextRunDoesNotSendThemAgain) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(db->WorkerCount(), 3u);
    Add(*db->Endpoints[0].Bases[1], 3, 77, 5);
    Add(*db->Endpoints[1].Bases[0], 1, 78, 6);
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    EXPECT_EQ(db->WorkerCount(), 0u);
    EXPECT_EQ(Carrying(*first_, RowHex(3, 77, 5)), 1u);
    EXPECT_EQ(Carrying(*second_, RowHex(1, 78, 6)), 1u);
    EXPECT_EQ(Carrying(*second_, RowHex(3, 77, 5)), 0u);
    EXPECT_TRUE(db->Endpoints[0].Conn->IsClose());

    std::stop_source again;
    ASSERT_TRUE(db->Open(again.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    ASSERT_TRUE(clock_->Tick(3));
    again.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    EXPECT_EQ(Carrying(*first_, RowHex(3, 77, 5)), 1u);
    EXPECT_EQ(Carrying(*second_, RowHex(1, 78, 6)), 1u);
}

// A write into a base whose rows are on their way to the server returns at once; rows of
// a send that got no answer go out again ahead of the rows written during it.
TEST_F(KorvidBackEnd, AWriteNeverWaitsForTheSendAndUnansweredRowsStayAhead) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    hk::Base& alpha = *db->Endpoints[0].Bases[0];
    ASSERT_TRUE(alpha.AppendRow(1, 11'000, 0, ua::PlainValue(int64_t{1})).Ok());
    ASSERT_TRUE(first_->Control("hold DataAddRows"));
    clock_->Advance();
    ASSERT_TRUE(first_->WaitFor("held DataAddRows"));
    auto write = std::async(std::launch::async, [&] { return alpha.AppendRow(1, 12'000, 0, ua::PlainValue(int64_t{2})); });
    const bool prompt = write.wait_for(2s) == std::future_status::ready;
    // The held send then finds its connection gone, and so gets no answer.
    ASSERT_TRUE(first_->Control("drop 1"));
    ASSERT_TRUE(first_->Control("release"));
    EXPECT_TRUE(prompt) << "the write waited for the server";
    EXPECT_TRUE(write.get().Ok());
    const std::string both = RowHex(1, 11'000, 1) + RowHex(1, 12'000, 2);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Carrying(*first_, both) == 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(clock_->Tick(3));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Carrying(*first_, both), 1u);
    EXPECT_EQ(Carrying(*first_, RowHex(1, 12'000, 2)), 1u);
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());
}

// The descriptor of this process's one socket connected to `port` on loopback, or -1.
int SocketTo(const std::string& port) {
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(std::stoul(port)));
    std::set<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (rem == remote) inodes.insert("socket:[" + inode + "]");
    }
    int found = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (!inodes.contains(std::filesystem::read_symlink(e.path(), ec).string())) continue;
        if (found >= 0) return -1;
        found = std::stoi(e.path().filename().string());
    }
    return found;
}

// A connection that fails to close does not keep the later ones open, and its error is
// reported.
TEST_F(KorvidBackEnd, CloseClosesEveryConnectionAndJoinsTheErrors) {
    auto db = NewDb();
    std::stop_source run;
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    run.request_stop();
    // The first server's socket goes away under its connection, whose close then fails.
    const int fd = SocketTo(first_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    Error e = db->Close();
    EXPECT_FALSE(e.Ok());
    EXPECT_TRUE(db->Endpoints[1].Conn->IsClose());
    EXPECT_EQ(SocketTo(second_->Port()), -1);
}

TEST_F(KorvidBackEnd, AnUnreachableSecondServerFailsOpenWithItsConnectionError) {
    auto db = NewDb();
    const std::string port = ClosedPort();
    db->Endpoints[1].Conn->Port = port;
    kc::ConnectionT direct;
    direct.Address = "127.0.0.1";
    direct.Port = port;
    direct.TimeOut = 2s;
    const Error expected = direct.Connect();
    ASSERT_FALSE(expected.Ok());

    std::stop_source run;
    Error e = db->Open(run.get_token());
    ASSERT_FALSE(e.Ok());
    EXPECT_EQ(e.Message(), expected.Message());
    ASSERT_TRUE(clock_->WaitIdle(2));
    EXPECT_EQ(db->WorkerCount(), 2u);
    EXPECT_EQ(debug_->Lines(), (std::vector<std::string>{"enter worker 0", "enter worker 1"}));

    // The workers of the first server end with the run context, making their last send.
    Add(*db->Endpoints[0].Bases[0], 1, 31, 3);
    run.request_stop();
    ASSERT_TRUE(clock_->WaitIdle(0));

    // The failed run gets no Close: the next run's Open joins its workers before it
    // starts its own, so none of them is left over.
    db->Endpoints[1].Conn->Port = second_->Port();
    std::stop_source again;
    ASSERT_TRUE(db->Open(again.get_token()).Ok());
    EXPECT_EQ(Carrying(*first_, RowHex(1, 31, 3)), 1u);
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(db->WorkerCount(), 3u);
    again.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    EXPECT_EQ(db->WorkerCount(), 0u);
    EXPECT_EQ(Carrying(*first_, RowHex(1, 31, 3)), 1u);
}

TEST_F(KorvidBackEnd, TheAssemblyFormMakesItsNodesAndHooksAndStartsItsWorkersInInit) {
    auto db = NewDb(Form::Assembly);
    auto app = AppWith({});
    app->SetEventManager(event_manager::New());
    std::stop_source run;
    ASSERT_TRUE(db->Init(run.get_token(), app).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(db->WorkerCount(), 3u);
    ASSERT_TRUE(db->Open(run.get_token()).Ok());
    EXPECT_EQ(db->WorkerCount(), 3u);

    ASSERT_EQ(db->NodeSeries.count("s=one_alpha_temp"), 1u);
    EXPECT_EQ(db->NodeSeries.at("s=one_beta_flow").Base, 1u);
    EXPECT_EQ(db->NodeSeries.at("s=two_alpha_temp").Endpoint, 1u);
    auto ns = app->AddressSpace()->Namespace();
    auto folderRefs = ns->References(ua::NodeId("s=one"));
    bool organizesBase = std::any_of(folderRefs.begin(), folderRefs.end(), [](const tns::ReferenceNode& r) {
        return r.ReferenceTypeId.String() == "i=35" && !r.IsInverse && r.TargetId.Text == "s=one_beta";
    });
    EXPECT_TRUE(organizesBase);

    Add(*db->Endpoints[1].Bases[0], 1, 55, 9);
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(Carrying(*second_, RowHex(1, 55, 9)), 1u);

    // The series variable: access level 15 for every series, a zero Good value at first.
    const ua::NodeId var("s=two_alpha_temp");
    EXPECT_EQ(ns->Attribute(var, ui::AttributeId::AccessLevel).Variant()->Values.index(),
              ua::Variant::Scalar(uint8_t{15}).Values.index());
    EXPECT_EQ(*ns->Attribute(var, ui::AttributeId::AccessLevel).Variant(), ua::Variant::Scalar(uint8_t{15}));
    EXPECT_EQ(*ns->Attribute(var, ui::AttributeId::Value).Variant(), ua::Variant::Scalar(int64_t{0}));
    auto baseRefs = ns->References(ua::NodeId("s=two_alpha"));
    EXPECT_TRUE(std::any_of(baseRefs.begin(), baseRefs.end(), [](const tns::ReferenceNode& r) {
        return !r.IsInverse && r.TargetId.Text == "s=two_alpha_temp";
    }));

    // The write hook puts a row into the base's cache, the worker sends it, and the read
    // hook brings it back as the variable's value.
    auto events = app->EventManager();
    tns::WriteValue wv;
    wv.NodeId = var;
    wv.AttributeId = 13;
    wv.Value = Value(ua::Variant::Scalar(int64_t{42}), At(5));
    auto write = events->GetWriteEvent(wv);
    ASSERT_TRUE(write);
    ASSERT_TRUE(write({}, *app, wv).Ok());
    tns::WriteValue text = wv;
    text.Value.Value = ua::Variant::Scalar(opc::String("no"));
    EXPECT_FALSE(write({}, *app, text).Ok());
    EXPECT_EQ(db->Endpoints[1].Bases[0]->Cache.count, 1);
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(Carrying(*second_, RowHex(1, hd::UnixNanos(At(5)), 42)), 1u);

    tns::ReadValueId rid;
    rid.NodeId = var;
    rid.AttributeId = ui::AttributeId::Value;
    auto read = events->GetReadEvent(rid);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read({}, *app, rid).Ok());
    ua::DataValue got = ns->Attribute(var, ui::AttributeId::Value).ToDataValue();
    EXPECT_EQ(static_cast<uint8_t>(got.EncodingMask), 15);
    EXPECT_EQ(got.Value, ua::Variant::Scalar(int64_t{42}));
    EXPECT_EQ(got.SourceTimestamp, At(5));
    EXPECT_EQ(got.Status.Code, 0u);
    // A read the server refuses keeps the value and marks it Bad.
    ASSERT_TRUE(second_->Control("refuse DataGetLastValue"));
    EXPECT_FALSE(read({}, *app, rid).Ok());
    got = ns->Attribute(var, ui::AttributeId::Value).ToDataValue();
    EXPECT_EQ(got.Value, ua::Variant::Scalar(int64_t{42}));
    EXPECT_EQ(got.Status.Code, 0x80000000u);
    run.request_stop();
    ASSERT_TRUE(db->Close().Ok());

    // Run again: new workers, the nodes and their references as they were.
    const size_t refs = ns->References(ua::NodeId("s=one")).size();
    std::stop_source again;
    ASSERT_TRUE(db->Init(again.get_token(), app).Ok());
    ASSERT_TRUE(db->Open(again.get_token()).Ok());
    ASSERT_TRUE(clock_->WaitIdle(3));
    EXPECT_EQ(db->WorkerCount(), 3u);
    EXPECT_EQ(ns->References(ua::NodeId("s=one")).size(), refs);
    again.request_stop();
    ASSERT_TRUE(db->Close().Ok());
    EXPECT_TRUE(debug_->Lines().empty());
}

// An assembly-form back end over both simulators, initialised and opened (its workers
// wait for the manual clock, so they send nothing), with one row stored in each series:
// s=one_alpha_temp holds 11, s=one_beta_flow 22, s=two_alpha_temp 33.
class KorvidAssemblyHooks : public KorvidBackEnd {
protected:
    void SetUp() override {
        KorvidBackEnd::SetUp();
        db_ = NewDb(Form::Assembly);
        app_ = AppWith({});
        app_->SetEventManager(event_manager::New());
        ASSERT_TRUE(db_->Init(run_.get_token(), app_).Ok());
        ASSERT_TRUE(db_->Open(run_.get_token()).Ok());
        for (const auto& n : kNodes) {
            const hk::SeriesIndex at = db_->NodeSeries.at(n.id);
            auto& ep = db_->Endpoints[at.Endpoint];
            const hk::Base& base = *ep.Bases[at.Base];
            kc::RowsCacheT rows;
            ASSERT_TRUE(rows.DataAddRow(base.Series[at.Series].Id, 0, 1000, 0, ua::PlainValue(n.value)).Ok());
            ASSERT_TRUE(ep.Conn->DataAddRows(base.Id, rows).Ok());
        }
    }
    void TearDown() override {
        run_.request_stop();
        if (db_) static_cast<void>(db_->Close());
    }

    Error Read(const std::string& node, const ui::RequestContext& ctx) {
        tns::ReadValueId rid;
        rid.NodeId = ua::NodeId(node);
        rid.AttributeId = ui::AttributeId::Value;
        auto hook = app_->EventManager()->GetReadEvent(rid);
        return hook ? hook(ctx, *app_, rid) : Error::Text("no read hook");
    }
    ua::DataValue Value(const std::string& node) const {
        return app_->AddressSpace()->Namespace()->Attribute(ua::NodeId(node), ui::AttributeId::Value).ToDataValue();
    }
    // The newest-row requests each simulator received since the last call.
    std::pair<size_t, size_t> Asked() {
        auto count = [](const TsdbSim& sim, size_t& from) {
            auto names = sim.Names(from);
            from += names.size();
            return static_cast<size_t>(std::count(names.begin(), names.end(), "DataGetLastValue"));
        };
        return {count(*first_, firstFrom_), count(*second_, secondFrom_)};
    }

    struct Node {
        const char* id;
        int64_t value;
    };
    static constexpr Node kNodes[] = {{"s=one_alpha_temp", 11}, {"s=one_beta_flow", 22}, {"s=two_alpha_temp", 33}};

    std::stop_source run_;
    std::unique_ptr<hk::HistoryDatabase> db_;
    std::shared_ptr<ui::Application> app_;
};

// The assembly's hooks fetch as the project's do: the first series read of a Read asks
// every server at once for all the series of the request, and the rest of the Read asks
// nothing more; a poll pass asks for each series new to the group on its own, and in the
// next pass the first sample of each server asks for every series of that server in the
// pass before in one batch (a pass waits on no server for another's samples).
TEST_F(KorvidAssemblyHooks, AReadAndAPollPassEachFetchTheirSeriesInOneBatch) {
    std::vector<tns::ReadValueId> ids;
    for (const auto& n : kNodes) {
        tns::ReadValueId id;
        id.NodeId = ua::NodeId(n.id);
        id.AttributeId = ui::AttributeId::Value;
        ids.push_back(id);
    }
    ui::ContextShares readShares, groupShares;
    struct Case {
        const char* name;
        ui::ContextShares* shares;
        bool batch;
        uint64_t pass;
        // The newest-row requests that servers one and two receive for the first series
        // read, and for the other two.
        std::pair<size_t, size_t> first, rest;
    } cases[] = {
        {"a Read", &readShares, true, 0, {2, 1}, {0, 0}},
        {"the group's first pass", &groupShares, false, 1, {1, 0}, {1, 1}},
        {"its second pass", &groupShares, false, 2, {2, 0}, {0, 1}},
    };
    for (const auto& c : cases) {
        for (const auto& n : kNodes) {
            auto v = Value(n.id);
            v.Value = ua::Variant::Scalar(int64_t{0});
            app_->AddressSpace()->Namespace()->SetAttribute(ua::NodeId(n.id), ui::AttributeId::Value,
                                                            ui::SharedDataValue::FromDataValue(v));
        }
        Asked();
        ui::RequestContext ctx;
        if (c.batch) ctx.Batch = ids;
        ctx.PollPass = c.pass;
        ctx.Shares = c.shares;
        for (size_t i = 0; i < std::size(kNodes); ++i) {
            ASSERT_TRUE(Read(kNodes[i].id, ctx).Ok()) << c.name << " " << kNodes[i].id;
            if (i == 0) {
                EXPECT_EQ(Asked(), c.first) << c.name << ": the first series";
            }
        }
        EXPECT_EQ(Asked(), c.rest) << c.name << ": the other series";
        // Each node got its own series' row.
        for (const auto& n : kNodes) {
            EXPECT_EQ(Value(n.id).Value, ua::Variant::Scalar(n.value)) << c.name << " " << n.id;
            EXPECT_EQ(Value(n.id).Status.Code, 0u) << c.name << " " << n.id;
        }
    }
}

// A series read on its own spends from the deadline of its request, not from a fresh one:
// a request begun longer ago than the time-out allows for the server's answer fails.
TEST_F(KorvidAssemblyHooks, AReadOnItsOwnEndsByTheDeadlineOfItsRequest) {
    db_->Endpoints[1].Conn->TimeOut = 300ms;
    ASSERT_TRUE(second_->Control("delay DataGetLastValue 150"));
    ui::RequestContext fresh;
    ASSERT_TRUE(Read("s=two_alpha_temp", fresh).Ok()) << "150 ms of a 300 ms time-out";
    EXPECT_EQ(Value("s=two_alpha_temp").Value, ua::Variant::Scalar(int64_t{33}));

    const ui::RequestContext late({}, std::chrono::steady_clock::now() - 200ms);  // its message came 200 ms ago
    EXPECT_FALSE(Read("s=two_alpha_temp", late).Ok());
    EXPECT_EQ(Value("s=two_alpha_temp").Status.Code, 0x80000000u);
}

// The assembly's write hook takes what the series reads back as written: a Double
// written to an Int64 series would be stored as a double's bits and read back as another
// number, so it is refused, and nothing reaches the cache.
TEST_F(KorvidAssemblyHooks, AWriteTakesOnlyValuesThatReadBackAsWritten) {
    struct Case {
        ua::Variant written;
        bool taken;
    } cases[] = {{ua::Variant::Scalar(1.5), false}, {ua::Variant::Scalar(int32_t{7}), true}};
    hk::Base& base = *db_->Endpoints[1].Bases[0];
    for (const auto& c : cases) {
        tns::WriteValue wv;
        wv.NodeId = ua::NodeId("s=two_alpha_temp");  // Int64
        wv.AttributeId = 13;
        wv.Value.EncodingMask = 0x01;
        wv.Value.Value = c.written;
        auto write = app_->EventManager()->GetWriteEvent(wv);
        ASSERT_TRUE(write);
        const int64_t before = base.Cache.count;
        Error e = write({}, *app_, wv);
        EXPECT_EQ(e.Ok(), c.taken) << c.written.String();
        EXPECT_EQ(base.Cache.count - before, c.taken ? 1 : 0) << c.written.String();
        if (!c.taken) {
            EXPECT_EQ(e.AsStatus().value_or(0), status_code::BadTypeMismatch.Code) << c.written.String();
        }
    }
}

// An assembly-form back end with one server, the simulator's base "types" as a damaging
// relay passes it on, its ten numeric series 1 .. 10 as the Int64 nodes s=one_types_s1 ..
// s=one_types_s10, initialised and opened; its workers send nothing.
class TypesBackEnd {
public:
    static constexpr size_t kSeries = 10;
    void Open(size_t depth, std::chrono::nanoseconds timeout) {
        TsdbSim::Options simOptions;
        simOptions.types = true;
        sim_ = TsdbSim::Start(simOptions);
        ASSERT_NE(sim_, nullptr);
        relay_ = std::make_unique<DamagingRelay>(sim_->Port());
        hk::HistoryDatabase::Options o;
        o.Clock = std::make_shared<ManualClock>();
        o.ConnTimeOut = timeout;
        db_ = std::make_unique<hk::AssemblyForm>(o);
        hk::Endpoint ep = SimEndpoint("one", relay_->Port());
        ep.Conn->Reconnect.ReConnectTime = 1s;
        ep.Conn->PipelineDepth = depth;
        auto base = std::make_shared<hk::Base>();
        base->Id = 101;
        base->Name = "types";
        for (size_t i = 0; i < kSeries; ++i) {
            hk::Series s;
            s.Id = static_cast<int64_t>(i + 1);
            s.Name = "s" + std::to_string(i + 1);
            s.Type = "Int64";
            base->Series.push_back(s);
        }
        ep.Bases.push_back(base);
        db_->Endpoints.push_back(std::move(ep));
        app_ = AppWith({});
        app_->SetEventManager(event_manager::New());
        ASSERT_TRUE(db_->Init(run_.get_token(), app_).Ok());
        ASSERT_TRUE(db_->Open(run_.get_token()).Ok());
    }
    ~TypesBackEnd() {
        run_.request_stop();
        if (db_) {
            EXPECT_TRUE(db_->Close().Ok());
        }
    }
    DamagingRelay& Relay() { return *relay_; }
    // Stores the row (t, value(i)) in each series i.
    void Store(int64_t t, const std::function<int64_t(size_t)>& value) {
        kc::RowsCacheT rows;
        for (size_t i = 0; i < kSeries; ++i)
            ASSERT_TRUE(rows.DataAddRow(static_cast<int64_t>(i + 1), 0, t, 0, ua::PlainValue(value(i))).Ok());
        ASSERT_TRUE(db_->Endpoints[0].Conn->DataAddRows(101, rows).Ok());
    }
    // The reads of the values of all series, in order.
    static std::vector<tns::ReadValueId> Ids() {
        std::vector<tns::ReadValueId> ids;
        for (size_t i = 0; i < kSeries; ++i) {
            tns::ReadValueId id;
            id.NodeId = ua::NodeId("s=one_types_s" + std::to_string(i + 1));
            id.AttributeId = ui::AttributeId::Value;
            ids.push_back(id);
        }
        return ids;
    }
    // Samples every series in the pass `ctx`: each one's Good value, or why it has none.
    std::vector<std::expected<int64_t, std::string>> Sample(const ui::RequestContext& ctx) {
        std::vector<std::expected<int64_t, std::string>> got;
        auto ns = app_->AddressSpace()->Namespace();
        for (const auto& id : Ids()) {
            auto hook = app_->EventManager()->GetReadEvent(id);
            EXPECT_TRUE(hook) << id.NodeId.String();
            if (!hook) {
                got.push_back(std::unexpected("no read hook"));
                continue;
            }
            Error e = hook(ctx, *app_, id);
            const ua::DataValue v = ns->Attribute(id.NodeId, ui::AttributeId::Value).ToDataValue();
            const ua::PlainValue pv = v.Value ? ua::ScalarValue(&*v.Value) : ua::PlainValue();
            const auto* x = std::get_if<int64_t>(&pv);
            if (e) got.push_back(std::unexpected(e.Message()));
            else if (v.Status.Code != 0 || !x) got.push_back(std::unexpected("status " + std::to_string(v.Status.Code)));
            else got.push_back(*x);
        }
        return got;
    }
    // As Sample, each Good value or nothing.
    std::vector<std::optional<int64_t>> SampleOrNone(const ui::RequestContext& ctx) {
        std::vector<std::optional<int64_t>> got;
        for (const auto& v : Sample(ctx)) got.push_back(v ? std::optional<int64_t>(*v) : std::nullopt);
        return got;
    }

private:
    std::unique_ptr<TsdbSim> sim_;
    std::unique_ptr<DamagingRelay> relay_;
    std::stop_source run_;
    std::unique_ptr<hk::HistoryDatabase> db_;
    std::shared_ptr<ui::Application> app_;
};

// One Read of ten series of a server, all in one run of requests, through a relay that
// sends one answer of each run twice, or adds a made-up one, and holds what follows back
// until the Read may have read all it asked for: through the assembly form's hooks, no
// series is given another's value or one no series holds.
TEST(KorvidLateAnswers, NoSeriesOfAReadTakesAnotherAnswerForItsOwn) {
    TypesBackEnd be;
    ASSERT_NO_FATAL_FAILURE(be.Open(TypesBackEnd::kSeries, 2s));
    ASSERT_NO_FATAL_FAILURE(be.Store(1000, [](size_t i) { return LateAnswersValueOf(i); }));
    const std::vector<tns::ReadValueId> ids = TypesBackEnd::Ids();
    ExpectNoLateAnswerTakenForAnother(be.Relay(), TypesBackEnd::kSeries, [&] {
        ui::ContextShares shares;
        ui::RequestContext ctx;
        ctx.Batch = ids;
        ctx.Shares = &shares;
        return be.SampleOrNone(ctx);
    });
}

// A server whose requests reach it 150 ms late: each pass of a poll group asks for the
// ten series of the pass before in runs of two requests, by its deadline of 600 ms from
// the pass's start, which five round trips would outlast. Pass after pass, every series
// gets the row the server holds for that pass, its own, and none is lost.
TEST(KorvidPollPass, APassLongerThanItsRoundTripsAllowLosesOrMisplacesNoValue) {
    TypesBackEnd be;
    ASSERT_NO_FATAL_FAILURE(be.Open(2, 600ms));
    ui::ContextShares group;
    for (uint64_t p = 1; p <= 4; ++p) {
        SCOPED_TRACE("pass " + std::to_string(p));
        // The value of series i in pass p.
        const auto valueOf = [p](size_t i) { return static_cast<int64_t>(1000 * p + i + 1); };
        be.Relay().SetLatency(0ms);
        ASSERT_NO_FATAL_FAILURE(be.Store(static_cast<int64_t>(1000 + p), valueOf));
        // The first pass asks for each series new to the group on its own; the later ones
        // for all of them at the first sample, over the slow link.
        if (p > 1) be.Relay().SetLatency(150ms);
        ui::RequestContext pass;
        pass.PollPass = p;
        pass.Shares = &group;
        const auto got = be.Sample(pass);
        std::string wrong;
        size_t lost = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] == valueOf(i)) continue;
            ++lost;
            wrong += "\n  series " + std::to_string(i + 1) + ": " + (got[i] ? std::to_string(*got[i]) : got[i].error());
        }
        EXPECT_EQ(lost, 0u) << lost << " of " << got.size() << " series without their value:" << wrong;
    }
}

// The poll passes of a group through a relay that sends one answer of each pass twice, or
// adds a made-up one, and holds what follows back: passes that stream their five runs of
// two requests take no answer for another series', nor one no series holds.
TEST(KorvidLateAnswers, NoSeriesOfAStreamedPollPassTakesAnotherAnswerForItsOwn) {
    TypesBackEnd be;
    ASSERT_NO_FATAL_FAILURE(be.Open(2, 2s));
    ASSERT_NO_FATAL_FAILURE(be.Store(1000, [](size_t i) { return LateAnswersValueOf(i); }));
    ui::ContextShares group;
    uint64_t passes = 0;
    const auto pass = [&] {
        ui::RequestContext ctx;
        ctx.PollPass = ++passes;
        ctx.Shares = &group;
        return be.SampleOrNone(ctx);
    };
    // The group's first pass asks for each series on its own; every pass after it for all
    // ten in one batch.
    static_cast<void>(pass());
    ExpectNoLateAnswerTakenForAnother(be.Relay(), TypesBackEnd::kSeries, pass);
}

TEST(KorvidBase, ObjectNodeNamesTheBaseAfterItsServer) {
    hk::Base b;
    b.Name = "alpha";
    tns::ObjectNode n = b.ObjectNode("one");
    EXPECT_EQ(n.NodeId.String(), "s=one_alpha");
    EXPECT_EQ(n.NodeClass, node_class::NodeClass::Object);
    EXPECT_EQ(n.BrowseName.NamespaceIndex, 0);
    EXPECT_EQ(n.BrowseName.Name, "alpha");
    EXPECT_EQ(n.DisplayName.Locale, "en-US");
    EXPECT_EQ(n.DisplayName.Text, "alpha");
    EXPECT_EQ(n.Description.Locale, "en-US");
    EXPECT_EQ(n.Description.Text, "alpha");
    EXPECT_EQ(n.EventNotifier, 0);
    ASSERT_TRUE(n.References.has_value());
    EXPECT_TRUE(n.References->empty());
}

// A read reports the series' last written row until the server holds a row as new, and
// the server's rows again once a refused send made the base forget what it wrote.
TEST(KorvidBase, NewestOfPrefersTheWrittenRowUntilTheServerCatchesUp) {
    auto row = [](int64_t t, uint8_t v) {
        kc::RowT r;
        r.T = t;
        r.Value = {0, 0, 0, 0, 0, 0, 0, v};
        return r;
    };
    struct Case {
        const char* name;
        int64_t serverT;
        bool forget;
        uint8_t want;  // the last value byte reported
    } cases[] = {
        {"server older", 400, false, 9},
        {"server as new", 500, false, 9},
        {"server newer", 600, false, 1},
        {"send refused", 400, true, 1},
    };
    for (const auto& c : cases) {
        hk::Base b;
        ASSERT_TRUE(b.AppendRow(7, 500, 0x40000000, ua::PlainValue(int64_t{9})).Ok()) << c.name;
        ASSERT_TRUE(b.AppendRow(8, 900, 0, ua::PlainValue(int64_t{3})).Ok()) << c.name;
        if (c.forget) {
            std::lock_guard lock(b);
            b.ForgetWritten(b.WriteCount());
        }
        kc::RowT got = b.NewestOf(7, row(c.serverT, 1));
        ASSERT_EQ(got.Value.size(), 8u) << c.name;
        EXPECT_EQ(got.Value[7], c.want) << c.name;
        if (c.want == 9) {
            EXPECT_EQ(got.T, 500) << c.name;
            EXPECT_EQ(got.Q, (std::array<uint8_t, 4>{0x40, 0, 0, 0})) << c.name;
        }
    }
    hk::Base none;
    EXPECT_EQ(none.NewestOf(7, row(1, 2)).Value[7], 2);
}

TEST(KorvidBase, DropOldestRowsKeepsWholeNewestRows) {
    kc::RowsCacheT c;
    ASSERT_TRUE(c.DataAddRow(1, 0, 1, 0, ua::PlainValue(int64_t{1})).Ok());             // 29 bytes
    ASSERT_TRUE(c.DataAddRow(2, 1, 2, 0, ua::PlainValue(opc::String("hello"))).Ok());  // 30 bytes
    ASSERT_TRUE(c.DataAddRow(1, 0, 3, 0, ua::PlainValue(int64_t{3})).Ok());             // 29 bytes
    const std::vector<uint8_t> all = c.cache;
    struct Case {
        const char* name;
        size_t limit;
        int64_t dropped;
        size_t kept;
    };
    for (const Case k : {Case{"all fit", 88, 0, 88}, Case{"one too many", 87, 1, 59}, Case{"text row", 59, 1, 59},
                         Case{"two", 58, 2, 29}, Case{"none left", 0, 3, 0}}) {
        kc::RowsCacheT x = c;
        EXPECT_EQ(hk::DropOldestRows(x, k.limit), k.dropped) << k.name;
        EXPECT_EQ(x.count, 3 - k.dropped) << k.name;
        EXPECT_TRUE(std::equal(x.cache.begin(), x.cache.end(), all.end() - static_cast<std::ptrdiff_t>(k.kept),
                               all.end()))
            << k.name;
        EXPECT_EQ(x.Len(), k.kept) << k.name;
    }
}

}  // namespace
}  // namespace velmora::history_test
