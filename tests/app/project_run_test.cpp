// The run state and its events, run and stop of a built server, the long operations'
// events on a fake clock, the connection list and its drop, and the stop at the end of
// the process. The server is a small one of real stack parts: an application object,
// real endpoints on loopback ports and a chain whose endpoint branch listens and accepts.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "address_space/application/application.h"
#include "address_space/fake_components.h"
#include "app/config_build.h"
#include "app/cust_error.h"
#include "app/logger.h"
#include "app/main/startup.h"
#include "app/project.h"
#include "app/server_assembly.h"
#include "stack/endpoint/endpoint.h"
#include "stack/service/endpoint_stages.h"
#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using project::ProjectT;

// Every event the bus carried, with the state the project reported inside the call.
struct Heard {
    int Type;
    pdb::Value Payload;
    int StateInside;
};

class EventLog {
public:
    EventLog(event::EventSystemT& bus, const ProjectT& prj) : bus_(bus) {
        key_ = bus_.Attach([this, &prj](int type, const pdb::Value& v) {
            std::lock_guard lock(mu_);
            heard_.push_back({type, v, prj.State()});
        });
    }
    ~EventLog() { bus_.Detach(key_); }
    std::vector<Heard> Of(int type) const {
        std::lock_guard lock(mu_);
        std::vector<Heard> out;
        for (const auto& h : heard_)
            if (h.Type == type) out.push_back(h);
        return out;
    }
    // "new<-old" for every state event.
    std::string States() const {
        std::string s;
        for (const auto& h : Of(event::RunState)) {
            const double* n = h.Payload.Members()->at("state").Number();
            s += (s.empty() ? "" : " ") + std::to_string(static_cast<int>(*n)) + "<-" + std::to_string(h.StateInside);
        }
        return s;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        heard_.clear();
    }

private:
    event::EventSystemT& bus_;
    int key_ = 0;
    mutable std::mutex mu_;
    std::vector<Heard> heard_;
};

// The lines the INFO logger writes while the test runs.
class InfoLines {
public:
    InfoLines() {
        std::string tmpl = (fs::temp_directory_path() / "project-run-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
        fd_ = ::open((dir_ / "out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        writer_ = std::make_unique<logger::LogWriter>(dir_.string() + "/", logger::Clock{}, fd_);
        logger::InfoLogger.SetOutput(writer_.get());
        logger::ErrorLogger.SetOutput(writer_.get());
    }
    ~InfoLines() {
        logger::InfoLogger.SetOutput(nullptr);
        logger::ErrorLogger.SetOutput(nullptr);
        ::close(fd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Text() const {
        std::ifstream f(dir_ / "out");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t Count(std::string_view what) const {
        const std::string t = Text();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }

private:
    fs::path dir_;
    int fd_ = -1;
    std::unique_ptr<logger::LogWriter> writer_;
};

constexpr std::string_view kPolicy = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// What the endpoint branch of the test server does between set-up and the end: listen,
// then accept until the listener fails or the run ends, filing each connection as a
// channel that a thread of the run reads until it closes. `BeforeListen` fails the branch
// before it listens when set.
class ListenAndAccept final : public service::SingleServiceProvider {
public:
    Error BeforeListen;
    std::atomic<int> Accepted{0};
    std::mutex Mu;
    std::condition_variable Cv;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer&, const std::shared_ptr<ui::Message>&,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>&) override {
        if (BeforeListen) return {BeforeListen};
        if (Error e = ep->Listen()) return {e};
        tcp::Listener* l = ep->Listener();
        Error why;
        for (;;) {
            if (ctx.Stopped()) {
                why = ctx.Err();
                break;
            }
            auto c = l->Accept();
            if (!c) {
                why = c.error();
                break;
            }
            auto conn = std::make_shared<uacp::Conn>(std::move(*c), ep->Acknowledge(), ep->LocalPath());
            auto ch = uasc::NewSecureConn(conn, 60000);
            ch->SetSecurityMode(ui::MessageSecurityMode::SignAndEncrypt);
            ui::AsymmetricSecurityHeader h;
            h.SecurityPolicyURI = opc::Bytes(kPolicy.begin(), kPolicy.end());
            ch->SetAsymmetricSecurityHeader(h);
            ep->AddSecureChannel(ch);
            ctx.Go([ch, ep] {
                std::vector<uint8_t> b(8192);
                while (ch->Read(b)) {
                }
                ep->DeleteSecureChannel(*ch);
                (void)ch->Close();
            });
            {
                std::lock_guard lock(Mu);
                ++Accepted;
            }
            Cv.notify_all();
        }
        (void)l->Close();
        return {why};
    }
    bool WaitAccepted(int n) {
        std::unique_lock lock(Mu);
        return Cv.wait_for(lock, 5s, [&] { return Accepted.load() >= n; });
    }
};

// A stage of the root chain that stands for the history workers: a thread of the run that
// ends when the run is cancelled, then the given result.
class Worker final : public service::SingleServiceProvider {
public:
    Error Fails;
    std::promise<void> Ended;
    std::atomic<bool> Started{false};

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        if (!Started.exchange(true)) {
            ctx.Go([this, token = ctx.StopToken()] {
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                cv.wait(lock, token, [] { return false; });
                Ended.set_value();
            });
        }
        if (Fails) return {Fails};
        return RunNext(ctx, buf, m, ch, ep, app);
    }
};

// A history database that records Init, Open and Close with the run context each was
// given, whose Open fails on demand, and whose Close fails on demand or waits until it is
// let go.
class ClosingHistory final : public testing::FakeClosable<testing::QuietHistory> {
public:
    ClosingHistory() : FakeClosable(std::make_shared<std::vector<std::string>>(), "history") {}
    std::atomic<bool> Fail{false};
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    std::atomic<bool> Hold{false};

    struct Call {
        std::string Name;
        std::stop_token Ctx;              // Init's and Open's; Close gets none
        const ui::Application* App = nullptr;  // Init's
        bool OpenedCtxStopped = false;    // Close's: the last Open's context was cancelled
    };
    std::vector<Call> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void FailOpen(Error e) {
        std::lock_guard lock(mu_);
        openFails_ = std::move(e);
    }

    Error Close() override {
        {
            std::lock_guard lock(mu_);
            bool stopped = false;
            for (const auto& c : calls_)
                if (c.Name == "Open") stopped = c.Ctx.stop_requested();
            calls_.push_back({"Close", {}, nullptr, stopped});
        }
        if (Hold) Released.wait();
        return Fail ? Error::Text("history close failed") : Error{};
    }
    Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override {
        std::lock_guard lock(mu_);
        calls_.push_back({"Init", ctx, app.get(), false});
        return {};
    }
    Error Open(std::stop_token ctx) override {
        std::lock_guard lock(mu_);
        calls_.push_back({"Open", ctx, nullptr, false});
        return openFails_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    Error openFails_;
};

// A loopback port for an endpoint that is built first and listens later.
uint16_t FreePort() {
    auto port = tcp::PortToListenOnLater("127.0.0.1");
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
}

bool Reachable(uint16_t port) { return tcp::Dial("127.0.0.1", port, 2s).has_value(); }

class ProjectRun : public ::testing::Test {
public:
    void SetUp() override {
        prj_.Events = &bus_;
        prj_.ListenTimeout = 10s;
    }
    void TearDown() override {
        history_->Release.set_value();
        if (prj_.State() == project::StateRunning) {
            history_->Fail = false;
            std::lock_guard lock(prj_.CommandMX);
            EXPECT_FALSE(prj_.Stop());
        }
        std::error_code ec;
        if (!certDir_.empty()) fs::remove_all(certDir_, ec);
    }

    // A built server with one endpoint per port, each branch listening and accepting.
    void Build(std::vector<uint16_t> ports) {
        app_ = application::New();
        app_->SetHistoryDatabase(history_);
        auto async = std::make_shared<service::Async>();
        for (uint16_t port : ports) {
            auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:" + std::to_string(port)},
                                                           "/velmora");
            ep->SetAcknowledge(ui::Acknowledge{0, 65536, 65536, 0, 0});
            auto accept = std::make_shared<ListenAndAccept>();
            auto branch = ui::Chain({std::make_shared<service::Endpoint>(ep), std::make_shared<service::ErrorLogger>(),
                                     accept});
            async->Services.push_back(branch);
            app_->AppendEndpoints({ep});
            endpoints_.push_back(ep);
            accepts_.push_back(accept);
        }
        auto cfg = std::make_shared<project::ConfigT>();
        cfg->Opc = app_;
        cfg->Ser = ui::Chain({worker_, async});
        std::lock_guard lock(prj_.CommandMX);
        prj_.SetConfig(cfg);
    }
    // The server as the build assembles it, listening on `port`, with the recording
    // history database in place of the switcher the build would install. The endpoint's
    // certificate is made in a temporary folder at the first run and loaded at the next.
    // `certSub` puts the certificate files in a subfolder of it, which does not exist.
    void Assemble(uint16_t port, const char* certSub = "") {
        std::string tmpl = (fs::temp_directory_path() / "project-assembled-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        certDir_ = tmpl;
        project::ServerSettingsT s;
        s.Listen = {"127.0.0.1", port, "/velmora"};
        s.NodeSetPath.clear();
        s.CertificateFile = (certDir_ / certSub / "cert.pem").string();
        s.PrivateKeyFile = (certDir_ / certSub / "key.pem").string();
        auto a = project::AssembleServer(s);
        ASSERT_TRUE(a.has_value()) << a.error().Message();
        a->Opc->SetHistoryDatabase(history_);
        auto cfg = std::make_shared<project::ConfigT>();
        cfg->Opc = a->Opc;
        cfg->Ser = a->Ser;
        std::lock_guard lock(prj_.CommandMX);
        prj_.SetConfig(cfg);
    }
    Error Run() {
        std::lock_guard lock(prj_.CommandMX);
        return prj_.Run();
    }
    Error Stop() {
        std::lock_guard lock(prj_.CommandMX);
        return prj_.Stop();
    }

    event::EventSystemT bus_;
    ProjectT prj_;
    InfoLines info_;
    std::shared_ptr<application::Application> app_;
    std::shared_ptr<ClosingHistory> history_ = std::make_shared<ClosingHistory>();
    std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
    std::vector<std::shared_ptr<endpoint::Endpoint>> endpoints_;
    std::vector<std::shared_ptr<ListenAndAccept>> accepts_;
    fs::path certDir_;  // Assemble's certificate folder, removed by TearDown
};

TEST_F(ProjectRun, WithoutABuildRunGivesConfigNotBuildAndStateZero) {
    EventLog log(bus_, prj_);
    Error e = Run();
    EXPECT_TRUE(e.Is(cust_error::ConfigNotBuild())) << e.Message();
    EXPECT_EQ(e.Message(), "#16001 configuration not build");
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_EQ(log.States(), "1<-0 0<-1");
}

TEST_F(ProjectRun, ObserversHearEachStateBeforeItIsStored) {
    const uint16_t port = FreePort();
    Build({port});
    EventLog log(bus_, prj_);
    ASSERT_FALSE(Run());
    EXPECT_EQ(prj_.State(), project::StateRunning);
    EXPECT_TRUE(Reachable(port));
    ASSERT_FALSE(Stop());
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_EQ(log.States(), "1<-0 2<-1 0<-2");
    for (const auto& h : log.Of(event::RunState)) EXPECT_EQ(h.Payload.Members()->size(), 1u);
    EXPECT_EQ(info_.Count("OPC UA server start"), 1u);
    EXPECT_EQ(info_.Count("OPC UA server stop \n"), 1u);
}

TEST_F(ProjectRun, AStoppedServerRunsAgainFromTheSameBuild) {
    const uint16_t port = FreePort();
    Build({port});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(Run());
        // A running server is not run a second time.
        EXPECT_TRUE(Run().Is(cust_error::RunInvalidState()));
        EXPECT_EQ(prj_.State(), project::StateRunning);
        ASSERT_TRUE(Reachable(port));
        ASSERT_TRUE(accepts_[0]->WaitAccepted(round + 1));
        ASSERT_FALSE(Stop());
        EXPECT_FALSE(Reachable(port));
        // The stop waited for the run's threads: the connection's channel is gone too.
        EXPECT_TRUE(endpoints_[0]->SecureChannels().empty());
    }
    EXPECT_EQ(info_.Count("OPC UA server start"), 2u);
}

TEST_F(ProjectRun, APortInUseFailsTheRunWithStateZeroAndNothingListening) {
    auto held = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(held);
    const uint16_t free = FreePort();
    // The first endpoint listens, the second finds its port taken.
    Build({free, held->Port()});
    EventLog log(bus_, prj_);
    Error e = Run();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("127.0.0.1:" + std::to_string(held->Port())), std::string::npos) << e.Message();
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_EQ(log.States(), "1<-0 0<-1");
    EXPECT_EQ(info_.Count("OPC UA server start"), 0u);
    EXPECT_FALSE(Reachable(free)) << "an endpoint still listens after the failed run";
    // The run context was cancelled: the stand-in for the history workers has ended.
    EXPECT_EQ(worker_->Ended.get_future().wait_for(5s), std::future_status::ready);

    // With the port free again the same build runs.
    ASSERT_FALSE(held->Close());
    ASSERT_FALSE(Run());
    EXPECT_TRUE(Reachable(free));
    EXPECT_TRUE(Reachable(endpoints_[1]->Listener()->Port()));
}

TEST_F(ProjectRun, FailingStartsCancelTheContextAndGiveStateZero) {
    struct Case {
        const char* name;
        bool chainFails;    // the root chain fails (a time-series server cannot be reached)
        bool branchFails;   // the endpoint's thread fails before it listens (its certificate)
    } cases[] = {{"chain", true, false}, {"before listening", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectT prj;
        prj.Events = &bus_;
        worker_ = std::make_shared<Worker>();
        endpoints_.clear();
        accepts_.clear();
        const uint16_t port = FreePort();
        Build({port});
        if (c.chainFails) worker_->Fails = Error::Text("dial 127.0.0.1:1: connection refused");
        if (c.branchFails) accepts_[0]->BeforeListen = Error::Text("certificate: no key");
        std::lock_guard lock(prj_.CommandMX);
        prj.SetConfig(prj_.Config());
        EventLog log(bus_, prj);
        Error e = prj.Run();
        EXPECT_EQ(e.Message(), c.chainFails ? "dial 127.0.0.1:1: connection refused" : "certificate: no key");
        EXPECT_EQ(prj.State(), project::StateStopped);
        EXPECT_EQ(log.States(), "1<-0 0<-1");
        EXPECT_EQ(worker_->Ended.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(Reachable(port));
    }
    EXPECT_EQ(info_.Count("OPC UA server start"), 0u);
}

TEST_F(ProjectRun, AFailingCloseKeepsStateTwoAndALaterStopSucceeds) {
    const uint16_t port = FreePort();
    Build({port});
    ASSERT_FALSE(Run());
    history_->Fail = true;
    EventLog log(bus_, prj_);
    Error e = Stop();
    EXPECT_NE(e.Message().find("history close failed"), std::string::npos) << e.Message();
    EXPECT_EQ(prj_.State(), project::StateRunning);
    EXPECT_EQ(log.States(), "");
    EXPECT_EQ(info_.Count("OPC UA server stop"), 0u);
    // The first close closed the listeners already; that is no failure of the second.
    history_->Fail = false;
    ASSERT_FALSE(Stop());
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_FALSE(Reachable(port));
}

TEST_F(ProjectRun, AnAssembledServerInitsOpensAndClosesItsHistoryOncePerRun) {
    const uint16_t port = FreePort();
    Assemble(port);
    ASSERT_FALSE(Run());
    EXPECT_TRUE(Reachable(port));
    ASSERT_FALSE(Stop());
    EXPECT_FALSE(Reachable(port));
    ASSERT_FALSE(Run());
    EXPECT_TRUE(Reachable(port));

    auto calls = history_->Calls();
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.Name);
    ASSERT_EQ(names, (std::vector<std::string>{"Init", "Open", "Close", "Init", "Open"}));
    const ui::Application* app = prj_.Config()->Opc.get();
    EXPECT_EQ(calls[0].App, app);
    EXPECT_EQ(calls[3].App, app);
    // Each pair gets its own run's context; the first was cancelled before Close.
    EXPECT_EQ(calls[0].Ctx, calls[1].Ctx);
    EXPECT_EQ(calls[3].Ctx, calls[4].Ctx);
    EXPECT_NE(calls[1].Ctx, calls[4].Ctx);
    EXPECT_TRUE(calls[2].OpenedCtxStopped);
    EXPECT_TRUE(calls[1].Ctx.stop_requested());
    EXPECT_FALSE(calls[4].Ctx.stop_requested());

    // A failing Open ends the run with its very error, and gets no Close.
    ASSERT_FALSE(Stop());
    history_->FailOpen(Error::Text("dial 127.0.0.1:1: connection refused"));
    EventLog log(bus_, prj_);
    Error e = Run();
    EXPECT_EQ(e.Message(), "dial 127.0.0.1:1: connection refused");
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_EQ(log.States(), "1<-0 0<-1");
    EXPECT_FALSE(Reachable(port));
    calls = history_->Calls();
    names.clear();
    for (const auto& c : calls) names.push_back(c.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Init", "Open", "Close", "Init", "Open", "Close", "Init", "Open"}));
    // The failed run's context is cancelled, so threads its Open started end.
    EXPECT_TRUE(calls.back().Ctx.stop_requested());
    EXPECT_NE(calls.back().Ctx, calls[4].Ctx);
}

// The assembled server has a subscription manager, started by the chain before the
// endpoints listen: a start that fails after it must leave nothing that refuses the next.
TEST_F(ProjectRun, AnAssembledServerRunsAfterAFailedStartOnceTheCauseIsGone) {
    struct Case {
        const char* name;
        bool portTaken;
        const char* certSub;
    } cases[] = {{"port in use", true, ""}, {"certificate folder missing", false, "missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<tcp::Listener> held;
        uint16_t port = FreePort();
        if (c.portTaken) {
            auto l = tcp::Listener::Listen("127.0.0.1", 0);
            ASSERT_TRUE(l);
            port = l->Port();
            held.emplace(std::move(*l));
        }
        if (!certDir_.empty()) {
            std::error_code ec;
            fs::remove_all(certDir_, ec);
        }
        Assemble(port, c.certSub);
        for (int attempt = 0; attempt < 2; ++attempt) {
            Error e = Run();
            ASSERT_TRUE(e) << "attempt " << attempt;
            EXPECT_EQ(e.Message().find("already running"), std::string::npos) << e.Message();
            EXPECT_EQ(prj_.State(), project::StateStopped);
        }
        if (held) {
            ASSERT_FALSE(held->Close());
        }
        fs::create_directories(certDir_ / c.certSub);
        Error e = Run();
        ASSERT_FALSE(e) << e.Message();
        EXPECT_EQ(prj_.State(), project::StateRunning);
        EXPECT_TRUE(Reachable(port));
        ASSERT_FALSE(Stop());
    }
}

TEST_F(ProjectRun, ConnectionsAreListedAndDropped) {
    const uint16_t port = FreePort();
    Build({port});
    EXPECT_TRUE(prj_.GetOpcConnections().empty());
    EXPECT_TRUE(prj_.KillOpcConnections("127.0.0.1:1").Is(cust_error::RunInvalidConnectionAddress()));
    ASSERT_FALSE(Run());
    const auto before = std::chrono::system_clock::now();
    auto client = tcp::Dial("127.0.0.1", port, 2s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(accepts_[0]->WaitAccepted(1));
    const auto after = std::chrono::system_clock::now();
    const std::string address = client->LocalAddr();

    auto list = prj_.GetOpcConnections();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list.contains(address)) << list.begin()->first;
    const project::OpcConnectionT& c = list.at(address);
    EXPECT_EQ(c.User, "");
    EXPECT_EQ(c.SecureMode, 3);
    EXPECT_EQ(c.Policy, kPolicy);
    auto ms = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(c.ConnectionTime, ms(before) - 1);
    EXPECT_LE(c.ConnectionTime, ms(after) + 1);
    const pdb::Value v = c.ToValue();
    EXPECT_EQ(v.Members()->size(), 4u);
    EXPECT_EQ(*v.Members()->at("secureMode").Number(), 3);
    EXPECT_EQ(*v.Members()->at("user").Text(), "");

    Error killed = prj_.KillOpcConnections(address);
    EXPECT_FALSE(killed) << killed.Message();
    // The client sees the close.
    std::vector<uint8_t> b(16);
    auto r = client->Read(b, tcp::After(5s));
    EXPECT_FALSE(r) << "read " << *r << " bytes";
    EXPECT_TRUE(prj_.GetOpcConnections().empty());
    // The address that has just closed is no connection any more.
    EXPECT_TRUE(prj_.KillOpcConnections(address).Is(cust_error::RunInvalidConnectionAddress()));
}

TEST(LongOperations, EventsOnAFakeClock) {
    event::EventSystemT bus;
    ProjectT prj;
    prj.Events = &bus;
    int64_t now = 1'700'000'000;
    prj.UnixSecond = [&now] { return now; };
    EventLog log(bus, prj);
    auto events = [&] {
        std::vector<std::string> out;
        for (const auto& h : log.Of(event::LongOperation)) {
            const auto& m = *h.Payload.Members();
            std::string line;
            for (const char* k : {"code", "status", "total", "current"})
                line += (line.empty() ? "" : " ") + std::to_string(static_cast<int64_t>(*m.at(k).Number()));
            out.push_back(line);
        }
        log.Clear();
        return out;
    };
    using Lines = std::vector<std::string>;

    auto op = prj.LongOperationCreate(project::LongOperationBuild, 4);
    ASSERT_TRUE(op);
    EXPECT_EQ(events(), (Lines{"1 0 4 0"}));
    EXPECT_EQ(log.Of(event::LongOperation).size(), 0u);
    EXPECT_EQ(prj.LongOperation(op->Id), op);

    // Two unforced updates within one second send one event; a forced one right after
    // sends another.
    prj.LongOperationAdd(op, 0, 1);
    prj.LongOperationUpdate(op, false);
    prj.LongOperationAdd(op, 2, 1);
    prj.LongOperationUpdate(op, false);
    EXPECT_EQ(events(), (Lines{"1 1 4 1"}));
    prj.LongOperationUpdate(op, true);
    EXPECT_EQ(events(), (Lines{"1 1 6 2"}));
    // Still within the second of the forced one.
    prj.LongOperationUpdate(op, false);
    EXPECT_EQ(events(), Lines{});
    now += 1;
    prj.LongOperationUpdate(op, false);
    EXPECT_EQ(events(), (Lines{"1 1 6 2"}));

    // A client that connects now reads the totals reached so far from the table.
    auto table = prj.LongOperationTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(op->Id).Total, 6);
    EXPECT_EQ(table.at(op->Id).Status, 1);

    prj.LongOperationRemove(op);
    EXPECT_EQ(events(), (Lines{"1 2 6 2"}));
    EXPECT_TRUE(prj.LongOperationTable().empty());
    EXPECT_EQ(prj.LongOperation(op->Id), nullptr);
}

TEST(LongOperations, RecordsSentAreCopiesWithTheirJsonNames) {
    event::EventSystemT bus;
    ProjectT prj;
    prj.Events = &bus;
    EventLog log(bus, prj);
    auto a = prj.LongOperationCreate(project::LongOperationCopy, 0);
    auto b = prj.LongOperationCreate(project::LongOperationBuild, 0);
    EXPECT_NE(a->Id, b->Id);
    auto heard = log.Of(event::LongOperation);
    ASSERT_EQ(heard.size(), 2u);
    const auto& m = *heard[0].Payload.Members();
    EXPECT_EQ(m.size(), 5u);  // the stamp is not sent
    ASSERT_TRUE(m.at("id").Text());
    EXPECT_EQ(*m.at("id").Text(), a->Id);
    // A later change does not reach an event already sent.
    prj.LongOperationAdd(a, 9, 9);
    EXPECT_EQ(*heard[0].Payload.Members()->at("total").Number(), 0);
    prj.LongOperationRemove(a);
    prj.LongOperationRemove(b);
}

TEST_F(ProjectRun, StopForExitStopsARunningServerWithinItsBound) {
    const uint16_t port = FreePort();
    Build({port});
    ASSERT_FALSE(Run());
    {
        project::StopForExit stop(prj_);
        EXPECT_TRUE(stop.Wait(5s));
        EXPECT_FALSE(stop.Err());
    }
    EXPECT_EQ(prj_.State(), project::StateStopped);
    EXPECT_FALSE(Reachable(port));

    // A stop that hangs is given up after the bound; it finishes once let go.
    ASSERT_FALSE(Run());
    history_->Hold = true;
    {
        project::StopForExit stop(prj_);
        EXPECT_FALSE(stop.Wait(50ms));
        history_->Release.set_value();
        history_->Release = std::promise<void>();  // TearDown's set_value goes to a fresh one
        EXPECT_TRUE(stop.Wait(5s));
    }
    EXPECT_EQ(prj_.State(), project::StateStopped);
}

// Rows may be lost when the stop at a signal is given up, so whoever started the program
// must learn it from the exit status and the log, not find a clean end.
TEST_F(ProjectRun, ASignalWhoseStopTimesOutEndsWithAnErrorAndNonZeroStatus) {
    struct Case {
        const char* name;
        bool hangs;
        std::chrono::milliseconds limit;
        int wantCode;
        size_t wantErrorLines;
    } cases[] = {
        {"stop finishes", false, 20s, 0, 0},
        {"stop hangs", true, 100ms, main::StopTimedOutExitCode, 1},
    };
    Build({FreePort()});
    for (const auto& c : cases) {
        ASSERT_FALSE(Run()) << c.name;
        history_->Hold = c.hangs;
        static int quitCode;
        static std::promise<void>* release;
        quitCode = -1;
        release = &history_->Release;
        // Stands for the process's end: it lets the stop go on, as the end of the process
        // would have cut it off, so that the test's project can be torn down.
        auto quit = [](int code) {
            quitCode = code;
            release->set_value();
        };
        InfoLines lines;
        int code = main::EndAtSignal(SIGTERM, c.limit, prj_, quit);
        EXPECT_EQ(code, c.wantCode) << c.name;
        EXPECT_EQ(quitCode, c.hangs ? main::StopTimedOutExitCode : -1) << c.name;
        EXPECT_EQ(lines.Count("OPC UA server stop: not finished after 100 ms; rows that the time-series bases "
                              "still held in their caches were not sent"),
                  c.wantErrorLines)
            << c.name << "\n" << lines.Text();
        EXPECT_EQ(lines.Count("terminated"), 1u) << c.name << "\n" << lines.Text();
        if (c.hangs) history_->Release = std::promise<void>();  // TearDown's set_value goes to a fresh one
        history_->Hold = false;
        EXPECT_EQ(prj_.State(), project::StateStopped) << c.name;
    }
}

TEST(SignalStopTimeout, TheSettingOrFiveSeconds) {
    struct Case {
        const char* line;  // the settings file's line; empty: no such line
        int want;
    } cases[] = {
        {"", 5},   {"SignalStopTimeout=2", 2},    {"SignalStopTimeout=3600", 3600}, {"SignalStopTimeout=0", 5},
        {"SignalStopTimeout=-1", 5}, {"SignalStopTimeout=3601", 5}, {"SignalStopTimeout=1.5", 5},
        {"SignalStopTimeout=soon", 5}, {"SignalStopTimeout=", 5},
    };
    const fs::path file = fs::temp_directory_path() / ("stop-timeout-" + std::to_string(::getpid()) + ".settings");
    for (const auto& c : cases) {
        std::ofstream(file) << "InstallPath=.\n" << c.line << "\n";
        auto s = settings::Settings::Read(file.string());
        ASSERT_TRUE(s) << c.line;
        EXPECT_EQ(main::StopTimeout(*s).count(), c.want) << c.line;
    }
    fs::remove(file);
}

}  // namespace
}  // namespace velmora
