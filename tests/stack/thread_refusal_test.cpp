// A system that refuses new threads: a connection that gets no thread of its own is
// refused and closed, and the endpoint goes on accepting; the stages never let the
// refusal end the process.
#include <gtest/gtest.h>

#include <array>

#include "stack/channel_chain.h"
#include "stack/stage_fakes.h"
#include "thread_refusal.h"

namespace velmora::channel_testing {
namespace {

using namespace std::chrono_literals;
using testing::ThreadRefusal;

TEST(ThreadRefusal, ARunWhoseThreadIsRefusedRunsNothingAndStartsTheNextOne) {
    ui::Context ctx;
    std::atomic<int> ran{0};
    {
        ThreadRefusal refuse;
        auto r = ctx.Go([&] { ++ran; });
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ui::ThreadNotStarted())) << r.error().Message();
        EXPECT_EQ(ctx.Running(), 0u);
    }
    ASSERT_TRUE(ctx.Go([&] { ++ran; }).has_value());
    ctx.Join();
    EXPECT_EQ(ran.load(), 1);
}

// A Hello as a client writes it: "HELF", the size, protocol version 0, receive and send
// buffer sizes, no message or chunk limit, and the endpoint URL.
std::vector<uint8_t> HelloBytes(const std::string& url) {
    std::vector<uint8_t> b = {'H', 'E', 'L', 'F', 0, 0, 0, 0};
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    for (uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) u32(v);
    u32(uint32_t(url.size()));
    b.insert(b.end(), url.begin(), url.end());
    const uint32_t size = uint32_t(b.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(size >> (8 * i));
    return b;
}

// The first four bytes the server answers a Hello with, or what ended the stream.
std::string AnswerToHello(uint16_t port, const std::string& url) {
    auto c = tcp::Dial("127.0.0.1", port, 5s);
    if (!c) return "dial: " + c.error().Message();
    const auto hello = HelloBytes(url);
    if (auto w = c->Write(hello, tcp::After(5s)); !w) return "write: " + w.error().Message();
    std::array<uint8_t, 4> head{};
    if (Error e = c->ReadFull(head, tcp::After(5s))) return e.Is(tcp::EndOfFile()) ? "EOF" : e.Message();
    (void)c->Close();
    return std::string(head.begin(), head.end());
}

TEST(ThreadRefusal, AConnectionWithoutAThreadIsClosedAndTheEndpointGoesOnAccepting) {
    Options o;
    o.Logger = std::make_shared<stages_testing::FakeLogger>();
    Server server(o);
    const uint16_t port = server.Start();
    ASSERT_NE(port, 0);
    const std::string url = server.Url(port);
    ASSERT_EQ(AnswerToHello(port, url), "ACKF");
    // The served connection's thread sees the end of its stream and leaves the table.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server.Ep->SecureChannels().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server.Ep->SecureChannels().empty());
    {
        ThreadRefusal refuse;
        // Twice: the first refusal must not have ended the accept loop.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(AnswerToHello(port, url), "EOF") << i;
            EXPECT_TRUE(server.Ep->SecureChannels().empty()) << i;
        }
        EXPECT_GE(testing::refusedThreads.load(), 2);
    }
    EXPECT_EQ(AnswerToHello(port, url), "ACKF");
    (void)server.Stop();
}

}  // namespace
}  // namespace velmora::channel_testing
