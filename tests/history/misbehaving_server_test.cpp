// A time-series server that misbehaves, as seen through a relay that damages its answers:
// no request is ever answered with another request's rows under success, a damaged answer
// costs no wait for bytes that will not come, and once the server is clean again every
// request gets its own rows within a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "damaging_relay.h"
#include "hex.h"
#include "scripted_peer.h"
#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/rows_cache.h"
#include "tsdb_sim.h"

namespace velmora::korvid_connector::misbehaving_test {
namespace {

using namespace std::chrono_literals;
using history_test::DamagingRelay;
using history_test::Hex;
using history_test::Script;
using history_test::ScriptedPeer;
namespace hp = history_test;
using history_test::TsdbSim;
using Damage = DamagingRelay::Damage;

constexpr int64_t kAlpha = 101;  // our ids of the simulator's bases
constexpr int64_t kBeta = 102;
constexpr int64_t kTemp = 1;  // a class-0 series of alpha
constexpr int64_t kFlow = 3;  // a class-0 series of beta
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kRows = 20;  // rows at 1 s .. 20 s

// The value of each row names its series and its time, so that a row taken from another
// request's answer shows.
int64_t RowValueOf(int64_t series, int64_t t) { return series * 1000 + t / kSecond; }

int64_t Int64Of(const RowT& r) {
    uint64_t v = 0;
    for (uint8_t b : r.Value) v = v << 8 | b;
    return r.Value.size() == 8 ? static_cast<int64_t>(v) : -1;
}

// One round of the requests a client's reads, history reads and deletes make: each
// request's own answer is known, so every success is checked against it.
struct Round {
    int good = 0;
    int bad = 0;
    std::vector<std::string> wrong;  // successes with rows that are not the request's
    std::chrono::milliseconds slowest{0};
};

class Client {
public:
    explicit Client(ConnectionT& c) : c_(c) {}

    Round Run() {
        Round r;
        timed(r, [&] {
            const ConnectionT::LastValueAsk asks[] = {{kAlpha, kTemp, 0}, {kBeta, kFlow, 0}};
            auto got = c_.DataGetLastValues(ui::RequestContext{}, asks);
            for (size_t i = 0; i < got.size(); ++i) row(r, "newest row", got[i], asks[i].SeriesId, kRows * kSecond);
        });
        timed(r, [&] {
            const ConnectionT::ValueAtTimeAsk asks[] = {{kAlpha, kTemp, 5 * kSecond, 0},
                                                        {kBeta, kFlow, 7 * kSecond, 0}};
            auto got = c_.DataGetValuesAtTime(ui::RequestContext{}, asks);
            for (size_t i = 0; i < got.size(); ++i) row(r, "row at a time", got[i], asks[i].SeriesId, asks[i].T);
        });
        timed(r, [&] {
            const ConnectionT::RangeAsk asks[] = {{kAlpha, kTemp, 0, toMax, 3, 2 * kSecond, 20 * kSecond, 0},
                                                  {kBeta, kFlow, 0, toMin, 2, 10 * kSecond, 15 * kSecond, 0},
                                                  {kBeta, kFlow, 0, toMax, 0, 18 * kSecond, 30 * kSecond, 0}};
            const std::vector<int64_t> want[] = {{2, 3, 4}, {15, 14}, {18, 19, 20}};
            auto got = c_.DataGetRangesDirection(ui::RequestContext{}, asks);
            for (size_t i = 0; i < got.size(); ++i) range(r, got[i], asks[i].SeriesId, want[i]);
        });
        timed(r, [&] { row(r, "lone newest row", c_.DataGetLastValue(ui::RequestContext{}, kBeta, kFlow, 0), kFlow, kRows * kSecond); });
        timed(r, [&] {
            auto n = c_.DataDeleteRows(ui::RequestContext{}, kAlpha, kTemp, 100 * kSecond, 200 * kSecond);
            if (!n) ++r.bad;
            else if (*n != 0) r.wrong.push_back("delete of an empty range: " + std::to_string(*n));
            else ++r.good;
        });
        return r;
    }

private:
    static void timed(Round& r, const std::function<void()>& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        r.slowest = std::max(r.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0));
    }
    static void row(Round& r, const char* what, const std::expected<RowT, Error>& got, int64_t series, int64_t t) {
        if (!got) {
            ++r.bad;
        } else if (got->T != t || Int64Of(*got) != RowValueOf(series, t)) {
            r.wrong.push_back(std::string(what) + " of series " + std::to_string(series) + ": time " +
                              std::to_string(got->T) + ", value " + std::to_string(Int64Of(*got)));
        } else {
            ++r.good;
        }
    }
    static void range(Round& r, const std::expected<RangeAnswerT, Error>& got, int64_t series,
                      const std::vector<int64_t>& seconds) {
        if (!got) {
            ++r.bad;
            return;
        }
        std::vector<int64_t> values, want;
        for (const auto& x : got->Recs) values.push_back(x.T == 0 ? -1 : Int64Of(x));
        for (int64_t s : seconds) want.push_back(RowValueOf(series, s * kSecond));
        if (values != want) {
            std::string v;
            for (int64_t x : values) v += " " + std::to_string(x);
            r.wrong.push_back("range of series " + std::to_string(series) + ":" + v);
        } else {
            ++r.good;
        }
    }

    ConnectionT& c_;
};

// The rounds of one phase, added up.
struct Phase {
    int good = 0, bad = 0;
    std::vector<std::string> wrong;
    std::chrono::milliseconds slowest{0};
    void Add(const Round& r) {
        good += r.good;
        bad += r.bad;
        wrong.insert(wrong.end(), r.wrong.begin(), r.wrong.end());
        slowest = std::max(slowest, r.slowest);
    }
};

std::string Listed(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < 5; ++i) out += "\n  " + v[i];
    if (v.size() > 5) out += "\n  ... " + std::to_string(v.size() - 5) + " more";
    return out;
}

// The simulator's user on 127.0.0.1:`port`, reconnecting by itself.
void AsTester(ConnectionT& c, const std::string& port, std::chrono::nanoseconds timeout) {
    c.Address = "127.0.0.1";
    c.Port = port;
    c.Login = "tester";
    c.Pass = "s3cret";
    c.TimeOut = timeout;
    c.Reconnect.ReConnectTime = 1s;
}

TEST(MisbehavingServer, NoAnswerIsTakenForAnothersAndTheConnectionRecoversOnceTheServerIsClean) {
    auto sim = TsdbSim::Start();
    ASSERT_NE(sim, nullptr);
    DamagingRelay relay(sim->Port());
    ConnectionT conn;
    AsTester(conn, relay.Port(), 2s);
    conn.PipelineDepth = 4;
    ASSERT_TRUE(conn.Connect().Ok());
    ASSERT_TRUE(conn.OpenBase(kAlpha, "alpha").Ok());
    ASSERT_TRUE(conn.OpenBase(kBeta, "beta").Ok());
    for (auto [base, series] : {std::pair{kAlpha, kTemp}, std::pair{kBeta, kFlow}}) {
        RowsCacheT rc;
        for (int64_t s = 1; s <= kRows; ++s)
            ASSERT_TRUE(rc.DataAddRow(series, 0, s * kSecond, 0, int64_t{RowValueOf(series, s * kSecond)}).Ok());
        ASSERT_TRUE(conn.DataAddRows(base, rc).Ok());
    }
    Client client(conn);
    {
        Round clean = client.Run();
        ASSERT_EQ(clean.bad, 0);
        ASSERT_TRUE(clean.wrong.empty()) << Listed(clean.wrong);
    }

    // A trickled answer (20 bytes at the least) takes 3 s at the least, past the 2 s
    // time-out: it can never end within its request's deadline, however fast the machine.
    relay.SetTrickleGap(150ms, 200ms);
    struct Case {
        const char* name;
        Damage damage;
        int every;
        // The slowest request while damaged: a length no answer has, or bytes that are no
        // answer, are refused when read, well inside the 2 s time-out even on a loaded
        // machine; a trickle is cut by the request's deadline.
        std::chrono::milliseconds slowest;
    } cases[] = {
        {"answers sent twice", Damage::Twice, 3, 1000ms},
        {"answers nobody asked for", Damage::Unsolicited, 3, 1000ms},
        {"answers sent twice, what follows late", Damage::TwiceLate, 3, 1000ms},
        {"made-up answers, what follows late", Damage::UnsolicitedLate, 3, 1000ms},
        {"junk inside answers", Damage::Junk, 3, 1000ms},
        {"a length of 0x7ffffff0, then silence", Damage::HugeLength, 4, 1000ms},
        {"a length of 0xffffffff, then silence", Damage::AllOnes, 4, 1000ms},
        {"random bytes for answers", Damage::Garbage, 3, 1000ms},
        {"answers a byte at a time", Damage::Trickle, 5, 2500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = relay.Damaged();
        relay.Set(c.damage, c.every);
        Phase damaged;
        // A second caller samples at the same time without waiting for a reconnect, as the
        // sampling of subscriptions does, and checks its rows the same way.
        std::atomic<bool> done{false};
        Phase sampled;
        std::thread sampler([&] {
            while (!done.load()) {
                const ConnectionT::LastValueAsk asks[] = {{kBeta, kFlow, 0}, {kAlpha, kTemp, 0}};
                auto got = conn.DataGetLastValues(ui::RequestContext{}, asks, false);
                for (size_t i = 0; i < got.size(); ++i) {
                    if (!got[i]) {
                        ++sampled.bad;
                    } else if (got[i]->T != kRows * kSecond ||
                               Int64Of(*got[i]) != RowValueOf(asks[i].SeriesId, kRows * kSecond)) {
                        sampled.wrong.push_back("sample of series " + std::to_string(asks[i].SeriesId) + ": value " +
                                                std::to_string(Int64Of(*got[i])));
                    } else {
                        ++sampled.good;
                    }
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto damageEnd = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < damageEnd) damaged.Add(client.Run());
        relay.Set(Damage::None);
        done.store(true);
        sampler.join();
        EXPECT_GT(relay.Damaged(), before) << "no answer was damaged";
        EXPECT_GT(damaged.bad, 0) << "the damage went unseen";
        EXPECT_TRUE(damaged.wrong.empty()) << damaged.wrong.size() << " successes with another request's rows:"
                                           << Listed(damaged.wrong);
        EXPECT_TRUE(sampled.wrong.empty()) << sampled.wrong.size() << " samples with another request's rows:"
                                           << Listed(sampled.wrong);
        EXPECT_LE(damaged.slowest, c.slowest) << "a request waited for what never came";

        // Clean again: a few seconds at most until a whole round is answered right, and
        // every round after it too.
        const auto cleanFrom = std::chrono::steady_clock::now();
        bool recovered = false;
        while (!recovered && std::chrono::steady_clock::now() - cleanFrom < 5s) {
            Round r = client.Run();
            EXPECT_TRUE(r.wrong.empty()) << "after the damage:" << Listed(r.wrong);
            recovered = r.bad == 0 && r.wrong.empty();
        }
        EXPECT_TRUE(recovered) << "no whole round answered right within 5 s of the server being clean";
        EXPECT_LT(std::chrono::steady_clock::now() - cleanFrom, 3s);
        Phase after;
        for (int i = 0; i < 5; ++i) after.Add(client.Run());
        EXPECT_EQ(after.bad, 0) << "a request failed on a clean server";
        EXPECT_TRUE(after.wrong.empty()) << Listed(after.wrong);
    }
    EXPECT_TRUE(conn.Close().Ok());
}

// The hello, the login of tester:s3cret with the salt "ab" and key "cd", and the session
// key "k1"; or the resume of that session.
Script LoginScript() {
    const std::string answer = LoginAnswer("s3cret", "ab", "cd");
    hp::Bytes validPass = Hex("01 00000020");
    validPass.insert(validPass.end(), answer.begin(), answer.end());
    return {hp::Expect(Hex("fe")),
            hp::Send(Hex("00 00000001 03")),
            hp::Expect(Hex("00 00000006 746573746572")),
            hp::Send(Hex("00 00000005 6162 00 6364")),
            hp::Expect(validPass),
            hp::Send(Hex("00 00000006 00000002 6b31"))};
}
Script ResumeScript() {
    return {hp::Expect(Hex("fe")), hp::Send(Hex("00 00000001 03")), hp::Expect(Hex("02 00000002 6b31")),
            hp::Send(Hex("00"))};
}
// The newest-row request of series `s` of base 7, and an answer of one row at time `t`.
hp::Bytes NewestRowRequest(uint8_t s) {
    hp::Bytes b = Hex("21 00000010 0000000000000007 00000000000000");
    b.push_back(s);
    return b;
}
hp::Bytes RowAt(uint8_t t) {
    hp::Bytes b = Hex("00 00000014 00000000000000");
    b.push_back(t);
    const hp::Bytes rest = Hex("4004000000000000 00000000");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}
// A run of one request as it goes out, closed by the hello; an answer followed by the
// hello's answer that proves its run in step.
hp::Bytes RunOf(hp::Bytes request) {
    request.push_back(0xfe);
    return request;
}
hp::Bytes ClosedBy(hp::Bytes answer) {
    const hp::Bytes hello = Hex("00 00000001 03");
    answer.insert(answer.end(), hello.begin(), hello.end());
    return answer;
}

// Bytes that arrive after an answer was read and before the next request goes out belong
// to no request: that request fails without being written behind them, and the next one
// dials afresh and gets its own answer.
TEST(MisbehavingServer, BytesArrivingBetweenRequestsFailTheNextOneUnsent) {
    ScriptedPeer peer({
        hp::Then(LoginScript(), {hp::Expect(RunOf(NewestRowRequest(1))), hp::Send(ClosedBy(RowAt(1))), hp::Pause(50ms),
                                 hp::Send(RowAt(2)), hp::AwaitClose()}),
        hp::Then(ResumeScript(), {hp::Expect(RunOf(NewestRowRequest(2))), hp::Send(ClosedBy(RowAt(3))), hp::AwaitClose()}),
    });
    ConnectionT conn;
    AsTester(conn, peer.Port(), 2s);
    ASSERT_TRUE(conn.Connect().Ok());
    auto first = conn.DataGetLastValue(ui::RequestContext{}, 7, 1, 0);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->T, 1);
    std::this_thread::sleep_for(200ms);  // the stray row has arrived
    auto second = conn.DataGetLastValue(ui::RequestContext{}, 7, 2, 0);
    ASSERT_FALSE(second.has_value()) << "took the stray row at " << second->T;
    EXPECT_EQ(second.error().Message(), "answer out of step: bytes waiting before the requests");
    EXPECT_TRUE(conn.IsClose());
    auto third = conn.DataGetLastValue(ui::RequestContext{}, 7, 2, 0);
    ASSERT_TRUE(third.has_value()) << third.error().Message();
    EXPECT_EQ(third->T, 3);
    EXPECT_TRUE(conn.Close().Ok());
    for (const auto& p : peer.Finish()) ADD_FAILURE() << "peer: " << p;
}

}  // namespace
}  // namespace velmora::korvid_connector::misbehaving_test
