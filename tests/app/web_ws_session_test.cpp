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

// Records what is written; `block` holds every write until it is released. Close fails
// the write in progress and every later one, as a socket's shutdown does.
class RecordingWriter final : public web_client_api::MessageWriterT {
public:
    Error WriteMessage(const pck& m, std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !block_ || closes_ > 0; })) return Error::Text("write time-out");
        if (closes_ > 0) return Error::Text("closed");
        written_.push_back(m.buf);
        return {};
    }
    void Close() override {
        {
            std::lock_guard lock(mu_);
            ++closes_;
        }
        cv_.notify_all();
    }
    int Closes() {
        std::lock_guard lock(mu_);
        return closes_;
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
    int closes_ = 0;
    std::vector<std::string> written_;
};

struct Session : ::testing::Test {
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    SessionT s{"ivan", "127.0.0.1:5000", writer, 300ms};
};

TEST_F(Session, AHandlersEventIsQueuedBeforeItsReply) {
    web_client_api::PacketHandlersT h;
    h.SelectFrom = [&](SessionT& session, const web_client_api::InPacketT&, web_client_api::web_api_types::OutPacketT& out) {
        session.PushEvent(2, pdb::Map{{"cmd", "update"}});
        // The raising thread only queues the event; the writer sends it.
        EXPECT_TRUE(writer->Written().empty());
        out.Param = pdb::Map{{"user", session.user}};
    };
    ASSERT_TRUE(s.jobs.Push(pck{MessageType::Binary, R"({"cmd":"select","id":"9","p":{}})"}));
    s.workerIn(h);
    s.results.Close();
    auto event = s.results.Pop();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->mt, MessageType::Text);
    EXPECT_EQ(event->buf, R"({"type":2,"event":{"cmd":"update"}})");
    auto reply = s.results.Pop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->mt, MessageType::Binary);
    EXPECT_EQ(reply->buf, R"({"cmd":"select","id":"9","p":{"user":"ivan"},"code":0,"desc":""})");
}

TEST_F(Session, EventsForAStalledClientNeverWaitAndAFullQueueClosesItsSocket) {
    // A write time-out far beyond the test: only the full queue can close the socket.
    SessionT stalled{"olga", "127.0.0.1:5001", writer, std::chrono::hours(1)};
    writer->Block(true);
    auto out = std::async(std::launch::async, [&] { stalled.workerOut(); });
    ASSERT_TRUE(stalled.results.Push(pck{MessageType::Text, "reply"}));
    // The writer holds at most one message; one more than the queue takes overflows it.
    constexpr size_t events = SessionT::EventCapacity + 2;
    auto raise = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < events; ++i) stalled.PushEvent(7, pdb::Map{{"current", static_cast<double>(i)}});
    });
    const bool raised = raise.wait_for(10s) == std::future_status::ready;
    const bool ended = out.wait_for(10s) == std::future_status::ready;
    // Whatever the outcome, let every thread go before the session ends.
    writer->Block(false);
    stalled.results.Close();
    EXPECT_TRUE(raised) << "the raising thread waited for the stalled client";
    EXPECT_TRUE(ended) << "the full queue did not close the socket";
    EXPECT_GE(writer->Closes(), 1);
    EXPECT_TRUE(writer->Written().empty());
    // The closed socket takes nothing more; the events raised later cost nothing.
    stalled.PushEvent(6, pdb::Map{{"state", 0.0}});
    EXPECT_FALSE(stalled.results.Pop());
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
