// The default server run from its builder record on loopback: it listens and serves a
// connection; closing it ends every thread it started (the run's own registry and the
// process's thread count agree), and a new build then listens on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "address_space/ui/endpoint.h"
#include "await.h"
#include "platform/tcp.h"
#include "services/builder/builder.h"
#include "services/def/def.h"
#include "stack/stage_fakes.h"

namespace velmora::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using stages_testing::ProcessThreads;
using velmora::testing::Await;

class DefaultServerRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-server-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        auto free = tcp::PortToListenOnLater("127.0.0.1");
        ASSERT_TRUE(free.has_value());
        port_ = *free;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    struct Running {
        Server S;
        std::unique_ptr<ui::Context> Run = std::make_unique<ui::Context>();
    };

    // Assembles the default server on the port and runs it until its endpoint listens.
    Running Start() {
        Endpoint ep;
        ep.LocalAddr = {"tcp", "127.0.0.1:" + std::to_string(port_)};
        ep.LocalPath = "/velmora";
        Builder b = def::NewServer({ep}, {});
        b.Application.AddressSpace.Namespace.NodeSetPath = VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml";
        b.ApplicationService.Service.Logger = line_logger::Discard();
        Service& s = b.ApplicationService.Endpoints[0];
        s.Logger = line_logger::Discard();
        s.Hosts = b.ApplicationService.Service.Hosts;
        s.CertPath = (dir_ / "cert.pem").string();
        s.KeyPath = (dir_ / "key.pem").string();
        auto assembled = b.ServerService();
        EXPECT_TRUE(assembled.has_value()) << assembled.error().Message();
        Running r{assembled ? *assembled : Server{}};
        if (!assembled) return r;
        EXPECT_FALSE(r.S.Top->Run(*r.Run, {}, nullptr, nullptr, nullptr, nullptr).Err);
        auto endpoint = r.S.App->Endpoints().front();
        EXPECT_TRUE(Await([&] { return endpoint->Listener() && endpoint->Listener()->Valid(); }))
            << "the endpoint does not listen";
        return r;
    }

    // Closes the application, then stops and joins the run, under a guard time-out.
    void Stop(Running& r) {
        auto done = std::async(std::launch::async, [&] {
            velmora::Error e = r.S.App->Close();
            r.Run->RequestStop();
            r.Run->Join();
            return e;
        });
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "closing the server hangs";
        velmora::Error e = done.get();
        EXPECT_FALSE(e) << e.Message();
        EXPECT_EQ(r.Run->Running(), 0u);
    }

    fs::path dir_;
    uint16_t port_ = 0;
};

TEST_F(DefaultServerRun, ClosingEndsEveryThreadAndTheNextBuildListensOnThePort) {
    const size_t before = ProcessThreads();
    Running first = Start();
    ASSERT_NE(first.S.App, nullptr);
    auto endpoint = first.S.App->Endpoints().front();
    // A connection that has not sent its Hello yet holds a thread of its own.
    auto conn = tcp::Dial("127.0.0.1", port_, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE(Await([&] { return endpoint->SecureChannels().size() == 1; }));
    // The endpoint's and the connection's; the channel is filed just before its thread
    // starts, so the count may lag the table for a moment.
    EXPECT_TRUE(Await([&] { return first.Run->Running() >= 2u; })) << first.Run->Running();
    EXPECT_GT(ProcessThreads(), before);
    Stop(first);
    EXPECT_TRUE(endpoint->SecureChannels().empty());
    EXPECT_TRUE(Await([&] { return ProcessThreads() == before; })) << ProcessThreads() << " threads, " << before
                                                                   << " before the start";
    // The certificate made at the first start is loaded at the second.
    EXPECT_TRUE(fs::exists(dir_ / "cert.pem"));
    Running second = Start();
    ASSERT_NE(second.S.App, nullptr);
    auto again = tcp::Dial("127.0.0.1", port_, 5s);
    EXPECT_TRUE(again.has_value());
    Stop(second);
}

}  // namespace
}  // namespace velmora::builder
