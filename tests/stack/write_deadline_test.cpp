// The write deadline of a secure channel over a real loopback socket whose peer stops
// reading: the write that misses it fails, the channel is closed and its reader ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "messages/tns/publish.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/secure_message.h"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

TEST(WriteDeadline, AChannelWhosePeerStopsReadingIsClosedAfterItsDeadline) {
    auto ln = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value()) << ln.error().Message();
    auto peer = tcp::Dial("127.0.0.1", ln->Port(), 5s);
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    auto accepted = ln->Accept(tcp::After(5s));
    ASSERT_TRUE(accepted.has_value());
    const Acknowledge limits{0, 65536, 65536, 0, 0};
    auto conn = std::make_shared<uacp::Conn>(std::move(*accepted), limits, "/");
    auto ch = uasc::NewSecureConn(conn, 3600000);
    EXPECT_EQ(ch->WriteTimeout(), DefaultWriteTimeout);
    ch->SetWriteTimeout(300ms);
    tns::ChannelSecurityToken t;
    t.ChannelId = 3;
    t.TokenId = 1;
    ch->SetSecurityToken(t);

    // The connection's own thread waits for a request that never comes.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> in(65536);
        return ch->Read(in).has_value();
    });

    // Replies of about 64 KiB each until the socket's buffers are full.
    std::vector<uint8_t> buf(65536);
    velmora::Error err;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000 && err.Ok(); ++i) {
        auto body = std::make_shared<tns::PublishResponse>();
        body->AvailableSequenceNumbers = std::vector<uint32_t>(16000, 7);
        started = std::chrono::steady_clock::now();
        err = WriteMSG(*ch, buf, 1, "i=829", body).Err;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(err.Ok()) << "the peer's buffers never filled";
    EXPECT_TRUE(err.Is(tcp::Timeout())) << err.Message();
    EXPECT_NE(err.Message().find("write deadline passed, secure channel closed"), std::string::npos) << err.Message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);

    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "closing the channel ends its reader";
    EXPECT_FALSE(reader.get());
    auto again = WriteMSG(*ch, buf, 2, "i=829", std::make_shared<tns::PublishResponse>());
    EXPECT_FALSE(again.Err.Ok()) << "the channel stays closed";
    EXPECT_FALSE(again.Err.Is(tcp::Timeout())) << again.Err.Message();
}

}  // namespace
}  // namespace velmora::ui
