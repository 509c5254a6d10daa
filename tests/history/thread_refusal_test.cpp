// A system that refuses new threads: a history read whose servers would each get a thread
// still asks every one of them, and a connection whose background reconnect gets no thread
// fails that request, says so, and reconnects at a later request. The process lives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "await.h"
#include "history/hd/korvid/korvid.h"
#include "history/korvid_connector/connection.h"
#include "line_recorder.h"
#include "sim_fixture.h"
#include "thread_refusal.h"

namespace velmora::history_thread_test {
namespace {

using namespace std::chrono_literals;
using testing::LineRecorder;
using testing::ThreadRefusal;

// Every server a read names is asked exactly once, threads or none; only the servers it
// names are asked.
TEST(HistoryThreadRefusal, AReadAsksEveryServerItNamesWhenNoThreadStarts) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "threads refused" : "threads given");
        constexpr size_t kServers = 4;
        std::vector<std::atomic<int>> asked(kServers);
        const int refusedBefore = testing::refusedThreads.load();
        {
            std::optional<ThreadRefusal> r;
            if (refuse) r.emplace();
            hd::korvid::AskServersAtOnce(
                kServers, [](size_t e) { return e != 1; }, [&](size_t e) { ++asked[e]; });
        }
        for (size_t e = 0; e < kServers; ++e) EXPECT_EQ(asked[e].load(), e == 1 ? 0 : 1) << e;
        // Two servers beyond the first wanted a thread each.
        EXPECT_EQ(testing::refusedThreads.load() - refusedBefore, refuse ? 2 : 0);
    }
}

class ReconnectRefusal : public history_test::SimTest {};

TEST_F(ReconnectRefusal, ARefusedReconnectFailsItsRequestIsLoggedAndALaterRequestReconnects) {
    auto conn = NewConn();
    auto lines = std::make_shared<LineRecorder>();
    conn->Warnings = lines;
    conn->TimeOut = 300ms;
    conn->Reconnect.ReConnectTime = 1s;
    ASSERT_TRUE(conn->Connect().Ok());
    // A server that stays silent: the request times out and the connection, now silent,
    // reconnects in the background at the next request.
    ASSERT_TRUE(sim_->Control("silent SeriesGetAll"));
    ASSERT_FALSE(conn->GetAllSeries("beta").has_value());
    ASSERT_TRUE(sim_->Control("clear"));
    {
        ThreadRefusal refuse;
        for (int i = 0; i < 2; ++i) {
            auto r = conn->GetAllSeries("beta");
            EXPECT_FALSE(r.has_value()) << i << ": answered without a reconnect";
        }
    }
    const auto said = lines->Lines();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("no reconnect now: cannot start a thread"), std::string::npos) << said[0];
    // Threads again: a later request reconnects and is answered.
    EXPECT_TRUE(testing::Await([&] { return conn->GetAllSeries("beta").has_value(); }, 5s))
        << "no reconnect after threads start again";
    EXPECT_TRUE(conn->Close().Ok());
}

}  // namespace
}  // namespace velmora::history_thread_test
