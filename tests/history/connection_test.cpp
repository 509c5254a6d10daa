// Login, session resume, reconnect and its back-off, against the time-series server
// simulator.
#include "history/korvid_connector/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "await.h"
#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/rows_cache.h"
#include "sim_fixture.h"

namespace velmora::korvid_connector {
namespace {

using namespace std::chrono_literals;
using history_test::TsdbSim;

using history_test::HexOf;
using history_test::Len4;

class ConnectionTest : public history_test::SimTest {};

TEST(LoginAnswer, MatchesPythonHashlib) {
    // Both computed with Python's hashlib: md5hex(md5hex(password + salt) + key).
    EXPECT_EQ(LoginAnswer("s3cret", "ab12", "cd34"), "106fc0f1f24fc2fefeb946b395a1aa49");
    EXPECT_EQ(LoginAnswer("", "", ""), "74be16979710d4c4e7c6647856088456");
}

TEST_F(ConnectionTest, Login) {
    struct Case {
        const char* name;
        const char* pass;
        const char* loginbody;  // the simulator's LoginGetKeys body
        const char* err;        // nullptr: success
        bool validates;         // LoginValidPass reaches the server
    } cases[] = {
        {"good password", "s3cret", "normal", nullptr, true},
        {"salt, key and further parts: the rest is ignored", "s3cret", "extra", nullptr, true},
        {"wrong password", "secret", "normal", "invalid login or password", true},
        {"keys without a separator", "s3cret", "nosep", "invalid login keys answer: no separator", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Control(std::string("loginbody ") + c.loginbody)) << c.name;
        size_t from = sim_->Log().size();
        auto conn = NewConn(c.pass);
        conn->SessionKey = "earlier";
        Error e = conn->Connect();
        std::vector<std::string> want{"GetProtocolVersion", "LoginGetKeys"};
        if (c.validates) want.push_back("LoginValidPass");
        EXPECT_EQ(sim_->Names(from), want) << c.name;
        auto log = sim_->Log();
        ASSERT_GE(log.size(), from + 2) << c.name;
        // The user name travels as raw bytes right after the length, without a text length.
        EXPECT_EQ(log[from + 1].hex, "00" + Len4(6) + HexOf("tester")) << c.name;
        if (c.validates) {
            ASSERT_GE(log.size(), from + 3) << c.name;
            const std::string& v = log[from + 2].hex;
            EXPECT_EQ(v.substr(0, 10), "01" + Len4(32)) << c.name;
            ASSERT_EQ(v.size(), 10u + 64u) << c.name;
            for (size_t i = 10; i < v.size(); i += 2) {
                char hi = static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16));
                EXPECT_TRUE((hi >= '0' && hi <= '9') || (hi >= 'a' && hi <= 'f'))
                    << c.name << ": not a lower-case hexadecimal digit in " << v;
            }
        }
        if (c.err) {
            EXPECT_EQ(e.Message(), c.err) << c.name;
            EXPECT_TRUE(conn->IsClose()) << c.name;
            EXPECT_EQ(conn->SessionKey, "earlier") << c.name << ": a failed login keeps the earlier key";
            // The socket is closed: a command on it finds no usable stream.
            auto r = conn->GetBaseList();
            EXPECT_FALSE(r.has_value()) << c.name;
            // Closing again reports the socket as closed already; nothing else is left.
            static_cast<void>(conn->Close());
        } else {
            EXPECT_TRUE(e.Ok()) << c.name << ": " << e.Message();
            EXPECT_FALSE(conn->IsClose()) << c.name;
            EXPECT_EQ(conn->SessionKey.size(), 32u) << c.name << ": " << conn->SessionKey;
            auto r = conn->GetBaseList();
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
            EXPECT_TRUE(conn->Close().Ok()) << c.name;
        }
    }
}

TEST_F(ConnectionTest, RefusedLoginStepReturnsTheServerText) {
    for (const char* step : {"LoginGetKeys", "LoginValidPass", "GetProtocolVersion"}) {
        ASSERT_TRUE(sim_->Control("clear"));
        ASSERT_TRUE(sim_->Control(std::string("refuse ") + step + " no entry"));
        auto conn = NewConn();
        EXPECT_EQ(conn->Connect().Message(), "no entry") << step;
        EXPECT_TRUE(conn->IsClose()) << step;
        static_cast<void>(conn->Close());
    }
}

// Makes the simulator drop every connection, and the client meet it: the one command
// that finds the stream dead fails, and leaves it marked not connected.
void BreakStream(TsdbSim& sim, ConnectionT& conn) {
    ASSERT_TRUE(sim.Control("drop 0"));
    auto r = conn.GetBaseList();
    ASSERT_FALSE(r.has_value()) << "a command succeeded on a dropped connection";
    ASSERT_TRUE(conn.IsClose());
}

TEST_F(ConnectionTest, ResumeAcceptedReopensNothing) {
    struct Case {
        const char* name;
        bool closeInstead;  // the client's own Close instead of the server's drop
    } cases[] = {{"after the server dropped the connection", false}, {"after Close", true}};
    for (const auto& c : cases) {
        auto conn = NewConn();
        conn->Reconnect.ReConnectTime = 2s;
        ASSERT_TRUE(conn->Connect().Ok()) << c.name;
        ASSERT_TRUE(conn->OpenBase(101, "alpha").Ok()) << c.name;
        std::string key = conn->SessionKey;
        if (c.closeInstead) {
            ASSERT_TRUE(conn->Close().Ok()) << c.name;
            ASSERT_TRUE(conn->IsClose()) << c.name;
        } else {
            BreakStream(*sim_, *conn);
        }
        size_t from = sim_->Log().size();
        auto series = conn->GetAllSeries("alpha");
        ASSERT_TRUE(series.has_value()) << c.name << ": " << series.error().Message();
        EXPECT_EQ(series->size(), 2u) << c.name;
        EXPECT_EQ(sim_->Names(from), (std::vector<std::string>{"GetProtocolVersion", "RestoreSession", "SeriesGetAll"}))
            << c.name << ": no login and no base opened again";
        auto log = sim_->Log();
        EXPECT_EQ(log[from + 1].hex, "02" + Len4(key.size()) + HexOf(key)) << c.name;
        EXPECT_EQ(conn->SessionKey, key) << c.name;
        EXPECT_FALSE(conn->IsClose()) << c.name;
        EXPECT_EQ(conn->Reconnect.State.load(), 0) << c.name;
        // The resumed session still holds base 101 for the data commands.
        EXPECT_TRUE(conn->Close().Ok()) << c.name;
    }
}

TEST_F(ConnectionTest, ResumeRefusedLogsInAndReopensOpenedBasesBeforeTriedOnes) {
    auto conn = NewConn();
    conn->Reconnect.ReConnectTime = 2s;
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->OpenBase(101, "alpha").Ok());
    EXPECT_EQ(conn->OpenBase(102, "nope").Message(), "base not found");
    ASSERT_TRUE(conn->OpenBase(103, "beta").Ok());
    // Another connection's bases are its own: none of them is opened again here.
    auto other = NewConn();
    ASSERT_TRUE(other->Connect().Ok());
    ASSERT_TRUE(other->OpenBase(104, "beta").Ok());
    ASSERT_TRUE(other->Close().Ok());
    std::string oldKey = conn->SessionKey;

    ASSERT_TRUE(sim_->Control("forget"));
    BreakStream(*sim_, *conn);
    size_t from = sim_->Log().size();
    auto bases = conn->GetBaseList();
    ASSERT_TRUE(bases.has_value()) << bases.error().Message();
    // 103 is opened before 102 although the lists are ordered by id: the opened list goes
    // first, then the tried one.
    EXPECT_EQ(sim_->Names(from),
              (std::vector<std::string>{"GetProtocolVersion", "RestoreSession", "GetProtocolVersion", "LoginGetKeys",
                                        "LoginValidPass", "BaseOpen", "BaseOpen", "BaseOpen", "BaseGetList"}));
    auto log = sim_->Log();
    ASSERT_GE(log.size(), from + 8);
    EXPECT_EQ(log[from + 5].hex, "02" + Len4(17) + "0000000000000065" + Len4(5) + HexOf("alpha"));
    EXPECT_EQ(log[from + 6].hex, "02" + Len4(16) + "0000000000000067" + Len4(4) + HexOf("beta"));
    EXPECT_EQ(log[from + 7].hex, "02" + Len4(16) + "0000000000000066" + Len4(4) + HexOf("nope"));
    EXPECT_NE(conn->SessionKey, oldKey);
    EXPECT_EQ(conn->SessionKey.size(), 32u);
    EXPECT_EQ(conn->OpenBaseList(), (BaseListT{{101, "alpha"}, {103, "beta"}}));
    EXPECT_EQ(conn->TryBaseList(), (BaseListT{{102, "nope"}}));
    EXPECT_EQ(other->OpenBaseList(), (BaseListT{{104, "beta"}}));
    EXPECT_TRUE(other->TryBaseList().empty());
    EXPECT_EQ(conn->Reconnect.State.load(), 0);
    EXPECT_TRUE(conn->Close().Ok());
}

// Each connection remembers the bases it opened or tried: of two servers, the one killed
// and started again on its port gets, from the login after it, its own connection's bases
// (opened first, then tried) and never the other server's; the other connection goes on
// without a reconnect.
TEST(RememberedBases, AServerKilledAndBackGetsOnlyItsOwnConnectionsBases) {
    std::unique_ptr<TsdbSim> first = TsdbSim::Start();
    std::unique_ptr<TsdbSim> second = TsdbSim::Start();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto connTo = [](const TsdbSim& sim) {
        auto c = std::make_unique<ConnectionT>();
        c->Address = "127.0.0.1";
        c->Port = sim.Port();
        c->Login = "tester";
        c->Pass = "s3cret";
        c->TimeOut = 2s;
        c->Reconnect.ReConnectTime = 1s;
        return c;
    };
    auto a = connTo(*first);
    auto b = connTo(*second);
    ASSERT_TRUE(a->Connect().Ok());
    ASSERT_TRUE(b->Connect().Ok());
    ASSERT_TRUE(a->OpenBase(102, "beta").Ok());
    EXPECT_EQ(a->OpenBase(101, "nope").Message(), "base not found");
    ASSERT_TRUE(b->OpenBase(201, "alpha").Ok());
    ASSERT_TRUE(b->OpenBase(202, "beta").Ok());
    EXPECT_EQ(b->OpenBase(203, "gone").Message(), "base not found");

    const std::string port = first->Port();
    first.reset();  // killed, and every session it held with it
    TsdbSim::Options back;
    back.port = port;
    first = TsdbSim::Start(back);
    ASSERT_NE(first, nullptr);
    const size_t secondFrom = second->Log().size();
    // The first command meets the dead socket; one after it logs in on the new server.
    EXPECT_TRUE(velmora::testing::Await([&] { return a->GetAllSeries("beta").has_value(); }, 10s));

    std::vector<std::string> opened;
    for (const auto& r : first->Log())
        if (r.name == "BaseOpen") opened.push_back(r.hex);
    EXPECT_EQ(opened, (std::vector<std::string>{"02" + Len4(16) + "0000000000000066" + Len4(4) + HexOf("beta"),
                                                "02" + Len4(16) + "0000000000000065" + Len4(4) + HexOf("nope")}))
        << "the new server got other bases than its own connection's";
    EXPECT_EQ(a->OpenBaseList(), (BaseListT{{102, "beta"}}));
    EXPECT_EQ(a->TryBaseList(), (BaseListT{{101, "nope"}}));

    auto still = b->GetAllSeries("alpha");
    ASSERT_TRUE(still.has_value()) << still.error().Message();
    EXPECT_EQ(second->Names(secondFrom), (std::vector<std::string>{"SeriesGetAll"}))
        << "the server left alone heard of the other's reconnect";
    EXPECT_EQ(b->OpenBaseList(), (BaseListT{{201, "alpha"}, {202, "beta"}}));
    EXPECT_EQ(b->TryBaseList(), (BaseListT{{203, "gone"}}));
    EXPECT_TRUE(a->Close().Ok());
    EXPECT_TRUE(b->Close().Ok());
}

TEST_F(ConnectionTest, CommandDuringReopenFailsAtOnceWithReconnecting) {
    auto conn = NewConn();
    conn->Reconnect.ReConnectTime = 2s;
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->OpenBase(101, "alpha").Ok());
    ASSERT_TRUE(sim_->Control("forget"));
    ASSERT_TRUE(conn->Close().Ok());
    ASSERT_TRUE(sim_->Control("hold BaseOpen"));

    auto reconnecting = std::async(std::launch::async, [&] { return conn->GetBaseList(); });
    ASSERT_TRUE(sim_->WaitFor("held BaseOpen"));
    EXPECT_EQ(conn->Reconnect.State.load(), 1);
    auto start = std::chrono::steady_clock::now();
    auto series = conn->GetAllSeries("alpha");
    ASSERT_FALSE(series.has_value());
    EXPECT_EQ(series.error().Message(), "reconnecting");
    EXPECT_EQ(conn->OpenBase(104, "beta").Message(), "reconnecting");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the commands waited for the re-open";
    EXPECT_EQ(conn->TryBaseList().count(104), 1u) << "a refused opening is still remembered";
    ASSERT_TRUE(sim_->Control("release"));
    auto r = reconnecting.get();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(conn->Reconnect.State.load(), 0);
    // The tried list is copied after the opened one was walked, so the re-open took the
    // base refused meanwhile along.
    EXPECT_EQ(conn->OpenBaseList(), (BaseListT{{101, "alpha"}, {104, "beta"}}));
    EXPECT_TRUE(conn->TryBaseList().empty());
    EXPECT_TRUE(conn->Close().Ok());
}

TEST_F(ConnectionTest, ConnectionNeverConnected) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds reconnect;
        const char* err;  // nullptr: the command succeeds
        std::vector<std::string> log;
    } cases[] = {
        {"no reconnect: nothing to talk on", 0s, "connection not found", {}},
        {"reconnect time 2 s: a full login first", 2s, nullptr,
         {"GetProtocolVersion", "LoginGetKeys", "LoginValidPass", "BaseGetList"}},
    };
    for (const auto& c : cases) {
        size_t from = sim_->Log().size();
        auto conn = NewConn();
        conn->Reconnect.ReConnectTime = c.reconnect;
        auto r = conn->GetBaseList();
        if (c.err) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().Message(), c.err) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
            EXPECT_EQ(r->size(), 2u) << c.name;
        }
        EXPECT_EQ(sim_->Names(from), c.log) << c.name;
        EXPECT_TRUE(conn->Close().Ok()) << c.name;
    }
}

TEST_F(ConnectionTest, WithoutReconnectTimeABrokenConnectionStaysBroken) {
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());
    BreakStream(*sim_, *conn);
    size_t from = sim_->Log().size();
    for (int i = 0; i < 3; ++i) {
        auto r = conn->GetBaseList();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(tcp::Closed())) << r.error().Message();
    }
    EXPECT_TRUE(sim_->Names(from).empty()) << "the connection dialled again by itself";
    EXPECT_TRUE(conn->IsClose());
}

TEST_F(ConnectionTest, BrokenAnswerIsRepairedByTheNextCommand) {
    struct Case {
        const char* name;
        const char* fault;  // switched on before the first command
        std::chrono::milliseconds timeout;
        bool firstFails;
    } cases[] = {
        {"silent server: the read times out", "silent SeriesGetAll", 300ms, true},
        {"closed mid-answer", "cut SeriesGetAll 7", 2s, true},
        {"late answer within the time-out", "delay SeriesGetAll 100", 2s, false},
        {"answer in single bytes", "split on", 2s, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        auto conn = NewConn();
        conn->TimeOut = c.timeout;
        conn->Reconnect.ReConnectTime = 2s;
        ASSERT_TRUE(conn->Connect().Ok()) << c.name;
        ASSERT_TRUE(sim_->Control(c.fault)) << c.name;
        auto first = conn->GetAllSeries("beta");
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        if (!c.firstFails) {
            ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().Message();
            EXPECT_EQ(first->size(), 1u) << c.name;
            EXPECT_FALSE(conn->IsClose()) << c.name;
            EXPECT_TRUE(conn->Close().Ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(first.has_value()) << c.name;
        EXPECT_TRUE(conn->IsClose()) << c.name << ": the stream was given up";
        // The next command resumes on a new socket and gets its own answer, never the
        // remains of the broken one.
        size_t from = sim_->Log().size();
        auto second = conn->GetAllSeries("alpha");
        ASSERT_TRUE(second.has_value()) << c.name << ": " << second.error().Message();
        ASSERT_EQ(second->size(), 2u) << c.name;
        EXPECT_EQ((*second)[0].Name, "temp") << c.name;
        EXPECT_EQ(sim_->Names(from), (std::vector<std::string>{"GetProtocolVersion", "RestoreSession", "SeriesGetAll"}))
            << c.name;
        EXPECT_TRUE(conn->Close().Ok()) << c.name;
    }
}

// A settable wall clock in milliseconds since the Unix epoch.
struct FakeClock {
    std::atomic<int64_t> ms{0};
    void Set(double seconds) { ms.store(static_cast<int64_t>(seconds * 1000 + 0.5)); }
    std::function<std::chrono::system_clock::time_point()> Fn() {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
};

TEST_F(ConnectionTest, BackOffCountsWholeSeconds) {
    FakeClock clock;
    auto conn = NewConn();
    conn->Reconnect.ReConnectTime = 2s;
    conn->Now = clock.Fn();
    ASSERT_TRUE(sim_->Control("drop"));  // refuses every connection until undrop
    auto attempts = [&] {
        size_t n = 0;
        for (const auto& r : sim_->Log()) n += r.name == "refused";
        return n;
    };

    struct Step {
        double at;         // seconds on the fake clock
        bool attempt;      // a reconnect is tried
        const char* err;   // the command's error; nullptr: success
        int64_t stamp;     // TimeStamp afterwards
        bool undropFirst = false;
    } steps[] = {
        {10.9, true, "connection lost", 12},
        {11.9, false, nullptr, 12},  // no attempt: fails on the stream, not with "connection lost"
        {12.0, true, "connection lost", 14},
        {13.999, false, nullptr, 14},
        {14.0, true, nullptr, 14, true},
    };
    for (const auto& s : steps) {
        std::string name = "at " + std::to_string(s.at) + " s";
        if (s.undropFirst) {
            ASSERT_TRUE(sim_->Control("undrop")) << name;
        }
        clock.Set(s.at);
        size_t before = attempts();
        size_t logBefore = sim_->Log().size();
        auto r = conn->GetBaseList();
        if (s.undropFirst) {
            ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
            EXPECT_FALSE(conn->IsClose()) << name;
            EXPECT_EQ(sim_->Names(logBefore),
                      (std::vector<std::string>{"GetProtocolVersion", "LoginGetKeys", "LoginValidPass", "BaseGetList"}))
                << name;
        } else {
            ASSERT_FALSE(r.has_value()) << name;
            if (s.err) {
                EXPECT_EQ(r.error().Message(), s.err) << name << ": the reconnect's own error stays hidden";
            } else {
                EXPECT_NE(r.error().Message(), "connection lost") << name;
            }
            EXPECT_EQ(attempts() - before, s.attempt ? 1u : 0u) << name;
        }
        EXPECT_EQ(conn->Reconnect.TimeStamp.load(), s.stamp) << name;
    }
    EXPECT_TRUE(conn->Close().Ok());
}

TEST_F(ConnectionTest, TwoThreadsFindingTheStreamDownBothGetThrough) {
    auto conn = NewConn();
    conn->Reconnect.ReConnectTime = 2s;
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->Close().Ok());
    std::vector<std::future<std::expected<std::vector<SeriesT>, Error>>> f;
    for (int i = 0; i < 4; ++i) f.push_back(std::async(std::launch::async, [&] { return conn->GetAllSeries("beta"); }));
    for (auto& x : f) {
        // Each resumes the session in turn or finds it resumed; none re-opens bases.
        auto r = x.get();
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->size(), 1u);
    }
    EXPECT_FALSE(conn->IsClose());
    EXPECT_TRUE(conn->Close().Ok());
}

// A server that stops answering but keeps its sockets open (its process stopped): the
// listen backlog still takes every dial, so a reconnect's hello waits as long as it may.
// Each command of several threads answers by its own deadline, whether it waits for the
// command lock, for another thread's reconnect or for its own; once the server goes on,
// the connection comes back by itself.
TEST_F(ConnectionTest, AStoppedServerAnswersEveryCommandByItsDeadline) {
    auto conn = NewConn();
    conn->TimeOut = 600ms;
    conn->Reconnect.ReConnectTime = 1s;
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->GetAllSeries("beta").has_value());
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{sim_->Pid()};
    ASSERT_TRUE(sim_->Stop());

    const auto stallEnd = std::chrono::steady_clock::now() + 3s;
    std::atomic<int64_t> slowestMs{0};
    std::atomic<int> succeeded{0};
    auto worker = [&] {
        while (std::chrono::steady_clock::now() < stallEnd) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = conn->GetAllSeries("beta");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            int64_t seen = slowestMs.load();
            while (ms.count() > seen && !slowestMs.compare_exchange_weak(seen, ms.count())) {
            }
            if (r) ++succeeded;
            std::this_thread::sleep_for(50ms);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 0) << "an answer came from a stopped server";
    // The time-out plus a margin for a loaded machine, well below two time-outs.
    EXPECT_LE(slowestMs.load(), 900) << "a command waited past its deadline";

    ASSERT_EQ(kill(sim_->Pid(), SIGCONT), 0);
    EXPECT_TRUE(velmora::testing::Await([&] { return conn->GetAllSeries("beta").has_value(); }, 5s))
        << "the connection did not come back after the server went on";
    EXPECT_TRUE(conn->Close().Ok());
}

// Requests that a client sends on one channel at a steady pace, without waiting for the
// answers, as a poller does: the channel serves them in turn, so each one reaches the
// connection only when the one before it is answered, and spends in that queue whatever
// the ones before spent on the stopped server. A second channel reads ranges, and the
// sampling asks without waiting for a reconnect. Every request must be answered within a
// time-out of its own sending (and the short wait for a reconnect that may be quick),
// none with a value while the server is stopped, and all again with values soon after it
// goes on.
TEST_F(ConnectionTest, AStoppedServerAnswersRequestsQueuedOnAChannelWithinATimeOutOfTheirSending) {
    constexpr int64_t kBase = 301;
    constexpr int64_t kSeries = 1;
    auto conn = NewConn();
    conn->TimeOut = 1s;
    conn->Reconnect.ReConnectTime = 1s;
    conn->PipelineDepth = 4;
    ASSERT_TRUE(conn->Connect().Ok());
    ASSERT_TRUE(conn->OpenBase(kBase, "alpha").Ok());
    // One class-0 row at time 10, encoded by hand: this test is built under
    // ThreadSanitizer without the value converter.
    RowsCacheT rc;
    rc.cache = {0, 0, 0, 0, 0, 0, 0, kSeries, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0};
    rc.count = 1;
    ASSERT_TRUE(conn->DataAddRows(kBase, rc).Ok());
    const ConnectionT::LastValueAsk asks[] = {{kBase, kSeries, 0}, {kBase, 2, 1}};
    const ConnectionT::RangeAsk range{kBase, kSeries, 0, toMax, 10, 0, 100, 0};
    ASSERT_TRUE(conn->DataGetLastValues(ui::RequestContext{}, asks).front().has_value());

    struct Kind {
        const char* name;
        std::chrono::milliseconds every;  // the pace of sending; zero: one after the other
        std::function<bool()> ask;        // true when answered with a value
    } kinds[] = {
        {"read", 100ms, [&] { return conn->DataGetLastValues(ui::RequestContext{}, asks).front().has_value(); }},
        {"history read", 300ms, [&] { return conn->DataGetRangesDirection(ui::RequestContext{}, std::span(&range, 1)).front().has_value(); }},
        {"sample", 0ms, [&] { return conn->DataGetLastValues(ui::RequestContext{}, asks, false).front().has_value(); }},
    };
    struct Seen {
        std::chrono::milliseconds slowest{0};
        std::string slowestAt;
        int goodWhileStopped = 0;
        bool goodAfter = false;
    };
    std::vector<Seen> seen(std::size(kinds));

    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{sim_->Pid()};
    // The stall begins once the server has stopped.
    ASSERT_TRUE(sim_->Stop());
    const auto stop = std::chrono::steady_clock::now();
    const auto cont = stop + 3500ms;
    const auto end = cont + conn->Reconnect.ReConnectTime + 2s;
    std::atomic<bool> resumed{false};
    auto serve = [&](size_t i) {
        const Kind& k = kinds[i];
        Seen& s = seen[i];
        for (int n = 0;; ++n) {
            // The n-th request is sent at its time whether or not the one before it has
            // been answered; it waits in the channel until then.
            auto sent = k.every.count() ? stop + n * k.every : std::chrono::steady_clock::now();
            if (sent >= end || (s.goodAfter && sent >= cont)) return;
            std::this_thread::sleep_until(sent);
            const bool afterResume = resumed.load();
            const bool good = k.ask();
            const auto answered = std::chrono::steady_clock::now();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent);
            if (took > s.slowest) {
                s.slowest = took;
                s.slowestAt = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sent - stop).count());
            }
            if (good && !resumed.load() && sent > stop + 100ms) ++s.goodWhileStopped;
            if (good && afterResume) s.goodAfter = true;
            if (!k.every.count()) std::this_thread::sleep_for(100ms);
        }
    };
    std::vector<std::thread> channels;
    for (size_t i = 0; i < std::size(kinds); ++i) channels.emplace_back(serve, i);
    std::this_thread::sleep_until(cont);
    // The flag goes up before the server can answer, so no answer after it counts as one
    // from a stopped server.
    resumed.store(true);
    const int resumedBySignal = kill(sim_->Pid(), SIGCONT);
    for (auto& t : channels) t.join();
    ASSERT_EQ(resumedBySignal, 0);

    // The time-out, the wait for a young reconnect, and a margin for a loaded machine:
    // well below the two time-outs of a request that dials behind one that timed out.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(conn->TimeOut.load()) +
                       std::chrono::duration_cast<std::chrono::milliseconds>(ConnectionT::QuickRecovery) + 300ms;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_LE(seen[i].slowest, bound) << kinds[i].name << " sent " << seen[i].slowestAt << " ms into the stall";
        EXPECT_EQ(seen[i].goodWhileStopped, 0) << kinds[i].name << " answered with a value from a stopped server";
        EXPECT_TRUE(seen[i].goodAfter) << kinds[i].name << " got no value after the server went on";
    }
    EXPECT_TRUE(conn->Close().Ok());
}

// The request a read is made for, as its connection sees it: gone on demand, and counting
// the looks a wait takes at it.
class TestWatch final : public ui::RequestWatch {
public:
    bool SendKeptAndStillWanted() const override {
        ++looks;
        return !gone.load();
    }
    mutable std::atomic<int> looks{0};
    std::atomic<bool> gone{false};
};

// A read of a server that has stopped answering (its sockets stay open) waits only what is
// left of its request's time, counted from the instant its context says the request began
// (its message's arrival), and stops waiting as soon as its run stops or its client is
// gone: it looks at its request while it waits, for bytes or for the command lock behind
// another read (each look also notes the messages queued behind it on its channel).
TEST_F(ConnectionTest, AReadSpendsWhatIsLeftOfItsRequestsTimeAndStopsWhenNoOneWaitsForIt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds begunAgo;  // how long the request queued before the read
        std::chrono::milliseconds stopAfter;  // its run stops (0: never)
        std::chrono::milliseconds goneAfter;  // its client goes (0: never)
        std::chrono::milliseconds least, most;
        bool givenUp;  // fails as given up, not timed out
        bool behind = false;  // another read of its connection holds the command lock
    } cases[] = {
        {"fresh: the whole time-out", 0ms, 0ms, 0ms, 900ms, 1500ms, false},
        {"queued for most of its time", 700ms, 0ms, 0ms, 200ms, 650ms, false},
        {"queued past its deadline: sends nothing", 1200ms, 0ms, 0ms, 0ms, 100ms, false},
        {"its run stops", 0ms, 200ms, 0ms, 150ms, 650ms, true},
        {"its client is gone", 0ms, 0ms, 200ms, 150ms, 650ms, true},
        {"its client is gone while it waits for the command lock", 0ms, 0ms, 200ms, 150ms, 650ms, true, true},
    };
    constexpr int64_t kBase = 301;
    std::vector<std::unique_ptr<ConnectionT>> conns;
    for (size_t i = 0; i < std::size(cases); ++i) {
        conns.push_back(NewConn());
        conns.back()->TimeOut = 1s;
        ASSERT_TRUE(conns.back()->Connect().Ok());
        ASSERT_TRUE(conns.back()->OpenBase(kBase, "alpha").Ok());
    }
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{sim_->Pid()};
    ASSERT_TRUE(sim_->Stop());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The read ahead holds the command lock from the moment it waits for its answer (its
        // first look comes only then) until its time-out.
        std::stop_source aheadStop;
        TestWatch aheadWatch;
        std::future<void> ahead;
        if (c.behind) {
            ahead = std::async(std::launch::async, [&] {
                const ui::RequestContext first(aheadStop.get_token(), {}, &aheadWatch);
                static_cast<void>(conns[i]->DataGetLastValue(first, kBase, 1, 0));
            });
            ASSERT_TRUE(velmora::testing::Await([&] { return aheadWatch.looks.load() > 0; }, 5s)) << c.name;
        }
        std::stop_source stop;
        TestWatch watch;
        const auto t0 = std::chrono::steady_clock::now();
        const ui::RequestContext ctx(stop.get_token(), t0 - c.begunAgo, &watch);
        std::jthread ender([&] {
            if (c.stopAfter.count()) {
                std::this_thread::sleep_for(c.stopAfter);
                stop.request_stop();
            }
            if (c.goneAfter.count()) {
                std::this_thread::sleep_for(c.goneAfter);
                watch.gone.store(true);
            }
        });
        auto row = conns[i]->DataGetLastValue(ctx, kBase, 1, 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        ender.join();
        aheadStop.request_stop();
        if (ahead.valid()) ahead.wait();
        ASSERT_FALSE(row.has_value()) << c.name << ": an answer from a stopped server";
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LE(took, c.most) << c.name << ": " << row.error().Message();
        EXPECT_EQ(row.error().Is(ConnectionT::GivenUp()), c.givenUp) << c.name << ": " << row.error().Message();
        if (c.begunAgo == 0ms && !c.givenUp) {
            EXPECT_GE(watch.looks.load(), 5) << c.name << ": not looked at while it waited";
        }
        if (c.begunAgo > 1s) {
            EXPECT_TRUE(ConnectionT::Unsent(row.error())) << c.name << ": " << row.error().Message();
        }
    }
}

}  // namespace
}  // namespace velmora::korvid_connector
