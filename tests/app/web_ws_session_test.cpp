// One WebSocket session's threads and queues against a writer of our own, without a
// socket: the order of an event and its reply, dropped late replies, the queues' close and
// a writer that stops taking messages.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/web_client_api/ws.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using web_client_api::MessageType;
using web_client_api::pck;
using web_client_api::SessionT;

// Records what is written; `block` holds every write until it is released.
class RecordingWriter final : public web_client_api::MessageWriterT {
public:
    Error WriteMessage(const pck& m, std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !block_; })) return Error::Text("write time-out");
        written_.push_back(m.buf);
        return {};
    }
    void Block(bool on) {
        {
            std::lock_guard lock(mu_);
            block_ = on;
        }
        cv_.notify_all();
    }
    std::vector<std::string> Written() {
        std::lock_guard lock(mu_);
        return written_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool block_ = false;
    std::vector<std::string> written_;
};

struct Session : ::testing::Test {
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    SessionT s{"ivan", "127.0.0.1:5000", writer, 300ms};
};

TEST_F(Session, AHandlersEventIsWrittenBeforeItsReplyIsQueued) {
    web_client_api::PacketHandlersT h;
    h.SelectFrom = [&](SessionT& session, const web_client_api::InPacketT&, web_client_api::web_api_types::OutPacketT& out) {
        session.PushEvent(2, pdb::Map{{"cmd", "update"}});
        // The event is on the socket before the handler returns.
        EXPECT_EQ(writer->Written(), (std::vector<std::string>{R"({"type":2,"event":{"cmd":"update"}})"}));
        out.Param = pdb::Map{{"user", session.user}};
    };
    ASSERT_TRUE(s.jobs.Push(pck{MessageType::Binary, R"({"cmd":"select","id":"9","p":{}})"}));
    s.workerIn(h);
    auto reply = s.results.Pop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->mt, MessageType::Binary);
    EXPECT_EQ(reply->buf, R"({"cmd":"select","id":"9","p":{"user":"ivan"},"code":0,"desc":""})");
}

TEST_F(Session, RepliesAfterTheEndAreDroppedAndClosedQueuesWakeEveryWaiter) {
    // Fill the replies, then a worker waits to add one more until the end comes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.results.Push(pck{}));
    ASSERT_TRUE(s.jobs.Push(pck{MessageType::Text, R"({"cmd":"ping","id":"late"})"}));
    auto worker = std::async(std::launch::async, [&] { s.workerIn({}); });
    auto idle = std::async(std::launch::async, [&] {
        web_client_api::BoundedQueue<int> q(1);
        auto popped = std::async(std::launch::async, [&] { return q.Pop(); });
        q.Close();
        return popped.get();
    });
    EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout);
    s.results.Close();
    s.jobs.Close();
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(idle.get());
    // What was queued before the close still drains; the late reply is not among it.
    int left = 0;
    while (auto m = s.results.Pop()) {
        EXPECT_TRUE(m->buf.empty());
        ++left;
    }
    EXPECT_EQ(left, 5);
    EXPECT_FALSE(s.results.Push(pck{}));
}

TEST_F(Session, WritesBehindAStuckOneReturnWithinTheTimeOut) {
    writer->Block(true);
    auto start = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return s.Write(pck{MessageType::Text, "a"}); });
    auto second = std::async(std::launch::async, [&] { return s.Write(pck{MessageType::Text, "b"}); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    writer->Block(false);
    EXPECT_FALSE(s.Write(pck{MessageType::Text, "c"}));
    EXPECT_EQ(writer->Written(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace velmora
