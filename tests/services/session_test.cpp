// Sessions: the waiting Publish requests and their faults, TimeoutHint, status changes,
// continuation points, the channel a session belongs to, and the table with its expiry
// sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "address_space/application/application.h"
#include "services/fake_channel.h"
#include "services/service/sessions_run.h"
#include "services/service/session_check.h"
#include "services/session/session.h"
#include "services/session_manager/session_manager.h"
#include "types/status_code/status_codes.h"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;
using testing::NewFakeChannel;

// Builds a session bound to the given channel. Tests that don't depend on time pass a null clock;
// those that do keep their own pointer to the FakeClock so they can advance it after the session
// is made. The timeout is in milliseconds, a minute unless the test says otherwise.
std::shared_ptr<Session> MakeSession(const std::string& token, const FakeChannel& ch,
                                     std::shared_ptr<ui::Clock> clock, double timeout = 60000) {
    Params p;
    // The id comes from the token's length, so it isn't unique: "s=token" and "s=fresh" both have
    // 7 characters and give ns=1;i=7. Tests must tell sessions apart by token or by pointer, not
    // by SessionId.
    p.SessionId = ua::NodeId("ns=1;i=" + std::to_string(token.size()));
    p.AuthenticationToken = ua::NodeId(token);
    p.SessionName = "s";
    p.SessionTimeout = timeout;
    p.SecureChannel = ch.Channel;
    p.Clock = std::move(clock);
    return NewSession(std::move(p));
}

// Makes a Publish request as if it had arrived over the given channel. That channel may differ
// from the one the session is bound to, which is how the tests see where an answer is written.
std::shared_ptr<ui::PublishOperation> Op(const FakeChannel& ch, uint32_t requestId, uint32_t timeoutHint = 0,
                                         opc::DateTime clientTime = opc::DateTime::NowUTC()) {
    auto op = std::make_shared<ui::PublishOperation>();
    op->SecureChannel = ch.Channel;
    op->RequestId = requestId;
    // The handle is offset from the request id so that an answer mixing up the two shows: request
    // 1 must be answered with request id 1 and handle 1001.
    op->RequestHeader.RequestHandle = 1000 + requestId;
    op->RequestHeader.TimeoutHint = timeoutHint;
    op->RequestHeader.Timestamp = clientTime;
    op->Buf.resize(65535);
    return op;
}

// The session is bound to channel a, while b stands for a second channel whose requests reach the
// same queue. The different ids, 7 and 8, let a test read from a message which channel it was made
// for.
class PublishQueue : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    FakeChannel a = NewFakeChannel(7);
    FakeChannel b = NewFakeChannel(8);
    // Members are initialised in the order they are declared, so clock and a have to stay above
    // this line, which uses both.
    std::shared_ptr<Session> s = MakeSession("g=00000000-0000-0000-0000-000000000001", a, clock);
    opc::Bytes buf = opc::Bytes(65535);
};

// The queue holds 64 requests. One more is still accepted, and the oldest leaves with
// BadTooManyPublishRequests, so it is the longest waiting request that pays and not the newcomer.
TEST_F(PublishQueue, The65thRequestPushesOutTheOldestWithAFaultOnItsOwnChannel) {
    for (uint32_t id = 1; id <= 64; ++id) ASSERT_TRUE(s->AddPublishRequest(buf, Op(a, id)).Ok()) << id;
    EXPECT_TRUE(a.Messages().empty()) << "64 requests fit without a fault";

    // The newcomer arrives over b while the oldest came over a. A fault sent to the newcomer's
    // channel, or one carrying its id or handle, would fail the checks below.
    ASSERT_TRUE(s->AddPublishRequest(buf, Op(b, 65)).Ok());
    auto faults = a.Messages();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].TypeId, "i=397");
    EXPECT_EQ(faults[0].RequestId, 1u);
    EXPECT_EQ(faults[0].SecureChannelId, 7u);
    ASSERT_TRUE(faults[0].Fault);
    EXPECT_EQ(faults[0].Fault->ServiceResult, status_code::BadTooManyPublishRequests);
    EXPECT_EQ(faults[0].Fault->RequestHandle, 1001u);
    EXPECT_TRUE(b.Messages().empty()) << "the new request's channel gets nothing";

    // Ids 2 to 65 are again 64 requests and come out first in, first out. Once they are gone,
    // taking from the empty queue gives null and doesn't wait.
    for (uint32_t id = 2; id <= 65; ++id) {
        auto op = s->RemovePublishRequest();
        ASSERT_NE(op, nullptr) << id;
        EXPECT_EQ(op->RequestId, id);
    }
    EXPECT_EQ(s->RemovePublishRequest(), nullptr);
}

// When the fault for the pushed-out request can't be written, the caller of AddPublishRequest gets
// the write error as the result, and one line is logged.
TEST_F(PublishQueue, AFaultThatCannotBeWrittenIsReturnedAndLogged) {
    auto logger = std::make_shared<testing::RecordingLogger>();
    for (uint32_t id = 1; id <= 64; ++id) {
        auto op = Op(a, id);
        // The recording logger is set on the 64 waiting requests and not on the 65th, so the
        // expected line has to come through the logger of a request that was already in the queue.
        op->Logger = logger;
        ASSERT_TRUE(s->AddPublishRequest(buf, op).Ok());
    }
    // Writes fail on a alone. The 65th request belongs to b, so the error it gets back stems from
    // answering the request it pushed out.
    a.Conn->FailWrites(velmora::Error::Text("connection reset"));
    velmora::Error e = s->AddPublishRequest(buf, Op(b, 65));
    EXPECT_EQ(e.Message(), "connection reset");
    EXPECT_EQ(logger->Lines(), (std::vector<std::string>{"AddPublishRequest: connection reset"}));
}

// A hint counts as passed when the time waited is greater than it: with a hint of 1000 a request
// is still handed out after 1000 ms and is timed out after 1001 ms. Hint 0 sets no limit, even
// after a day.
TEST_F(PublishQueue, TimeoutHintCountsFromTheServersReceiveTime) {
    const opc::DateTime now = opc::DateTime::NowUTC();
    // If the wait were counted from the client's Timestamp, this request would look 3600 s old on
    // arrival, and its 10 s hint would have passed before the 5 s case even began to wait.
    const opc::DateTime hourBehind = opc::DateTime::FromUnix(now.Sec - 3600, now.Nsec);
    struct Case {
        const char* name;
        uint32_t hint;
        opc::DateTime clientTime;
        std::chrono::milliseconds waited;
        bool timedOut;
    } cases[] = {
        {"hint 0 never expires", 0, now, 24h, false},
        {"hint passed", 1000, now, 1001ms, true},
        {"hint reached but not passed", 1000, now, 1000ms, false},
        {"client clock an hour behind, hint not passed", 10000, hourBehind, 5s, false},
        {"client clock an hour behind, hint passed", 10000, hourBehind, 10001ms, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own channel and session, so no message or request is left over from
        // the case before. The clock is shared and keeps advancing, which does no harm because
        // each wait is counted from the moment its request is added.
        auto ch = NewFakeChannel(9);
        auto sess = MakeSession("s=t", ch, clock);
        ASSERT_TRUE(sess->AddPublishRequest(buf, Op(ch, 1, c.hint, c.clientTime)).Ok()) << c.name;
        // The second request has no time limit. When the first has timed out, RemovePublishRequest
        // answers it with BadTimeout and goes on to this one; otherwise the first is returned and
        // this one stays queued.
        ASSERT_TRUE(sess->AddPublishRequest(buf, Op(ch, 2, 0, c.clientTime)).Ok()) << c.name;
        clock->Advance(c.waited);

        auto op = sess->RemovePublishRequest();
        ASSERT_NE(op, nullptr) << c.name;
        EXPECT_EQ(op->RequestId, c.timedOut ? 2u : 1u) << c.name;
        auto written = ch.Messages();
        if (!c.timedOut) {
            EXPECT_TRUE(written.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(written[0].RequestId, 1u) << c.name;
        ASSERT_TRUE(written[0].Fault) << c.name;
        EXPECT_EQ(written[0].Fault->ServiceResult, status_code::BadTimeout) << c.name;
        EXPECT_EQ(written[0].Fault->RequestHandle, 1001u) << c.name;
    }
}

// The (request id, service result) of each message written on a channel, in order; Good
// for a message that is no fault.
std::vector<std::pair<uint32_t, uint32_t>> Answers(const FakeChannel& ch) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& m : ch.Messages()) out.emplace_back(m.RequestId, m.Fault ? m.Fault->ServiceResult.Code : 0);
    return out;
}

// Close answers each waiting request with BadSessionClosed and leaves the session in a state where
// later calls are still allowed but keep nothing.
TEST_F(PublishQueue, CloseAnswersEveryWaitingRequestOnItsOwnChannelAndLaterOnesToo) {
    // As a client keeps them waiting: 63 requests, over two channels, holding no buffer.
    for (uint32_t id = 1; id <= 63; ++id) {
        // Odd ids go over a and even ids over b, which makes 32 requests on a and 31 on b. The
        // lists built below use the same split, so an answer on the wrong channel or out of order
        // shows up.
        auto op = Op(id % 2 ? a : b, id);
        // With its own buffer emptied, a request can't supply the space its answer is encoded in,
        // so Close has to manage without it.
        op->Buf.clear();
        ASSERT_TRUE(s->AddPublishRequest(buf, op).Ok());
    }
    // This change is waiting when Close runs. All 63 requests are still expected to get the fault,
    // so Close must drop the change and not hand it out as a Publish reply.
    ASSERT_TRUE(s->PostStateChange({5, {}}));
    s->Close();
    std::vector<std::pair<uint32_t, uint32_t>> onA, onB;
    for (uint32_t id = 1; id <= 63; ++id)
        (id % 2 ? onA : onB).emplace_back(id, status_code::BadSessionClosed.Code);
    EXPECT_EQ(Answers(a), onA);
    EXPECT_EQ(Answers(b), onB);
    // Stops the test unless a first message exists and is a fault, because the next line
    // dereferences both.
    ASSERT_FALSE(a.Messages().empty() || !a.Messages().front().Fault);
    EXPECT_EQ(a.Messages().front().Fault->RequestHandle, 1001u);
    EXPECT_EQ(s->RemovePublishRequest(), nullptr);
    EXPECT_FALSE(s->TakeStateChange()) << "a closed session's status changes go with it";

    // One that arrives after the close is answered alike, on its own channel.
    ASSERT_TRUE(s->AddPublishRequest(buf, Op(b, 64)).Ok());
    onB.emplace_back(64, status_code::BadSessionClosed.Code);
    EXPECT_EQ(Answers(b), onB);
    EXPECT_EQ(s->RemovePublishRequest(), nullptr);
    // None of these calls may bring the closed session back to life: a new status change is
    // refused, and both answering again and a second Close write nothing, as the unchanged answer
    // lists show.
    EXPECT_FALSE(s->PostStateChange({6, {}}));
    s->AnswerPublishRequests(status_code::BadNoSubscription);
    s->Close();
    EXPECT_EQ(Answers(a), onA) << "nothing is answered twice";
    EXPECT_EQ(Answers(b), onB);
}

// A session left without subscriptions answers what waits: each status change to one
// request, oldest first, as its Publish reply with that request's acknowledgement
// results, and the given fault to the rest.
TEST_F(PublishQueue, AnsweringWhatWaitsHandsOutTheStatusChangesFirst) {
    struct Case {
        const char* name;
        uint32_t requests;
        std::vector<uint32_t> changes;  // subscription ids
        std::vector<uint32_t> replied;  // per request: the change's subscription id, 0 for the fault
        size_t changesLeft;
    } cases[] = {
        {"one change, three requests", 3, {5}, {5, 0, 0}, 0},
        {"two changes, three requests", 3, {5, 6}, {5, 6, 0}, 0},
        {"three changes, two requests", 2, {5, 6, 7}, {5, 6}, 1},
        {"no change", 2, {}, {0, 0}, 0},
        {"nothing waits", 0, {5}, {}, 1},
    };
    for (const auto& c : cases) {
        auto ch = NewFakeChannel(9);
        auto sess = MakeSession("s=t", ch, clock);
        for (uint32_t id = 1; id <= c.requests; ++id) {
            auto op = Op(ch, id);
            // A result list that is easy to recognise, so the reply can be shown to carry the
            // acknowledgement results of the very request it answers.
            op->Results = {status_code::BadSequenceNumberUnknown};
            ASSERT_TRUE(sess->AddPublishRequest(buf, op).Ok()) << c.name;
        }
        for (uint32_t sub : c.changes) {
            ui::StateChange change{sub, {}};
            // Ties the message to its subscription: the change for subscription 5 has sequence
            // number 45, so a reply that combined one change's id with another's message would
            // fail.
            change.NotificationMessage.SequenceNumber = 40 + sub;
            ASSERT_TRUE(sess->PostStateChange(change)) << c.name;
        }
        sess->AnswerPublishRequests(status_code::BadNoSubscription);
        auto written = ch.Messages();
        ASSERT_EQ(written.size(), c.replied.size()) << c.name;
        // Messages are expected in the order the requests were added, so index i belongs to
        // request i + 1, whose handle is 1001 + i.
        for (size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].RequestId, i + 1) << c.name;
            if (c.replied[i] == 0) {
                ASSERT_TRUE(written[i].Fault) << c.name;
                EXPECT_EQ(written[i].Fault->ServiceResult, status_code::BadNoSubscription) << c.name;
                continue;
            }
            EXPECT_EQ(written[i].TypeId, "i=829") << c.name;
            // The body is reached through its base type. The cast gives null for another kind of
            // body, which the next line catches before p is used.
            const auto* p = dynamic_cast<const tns::PublishResponse*>(written[i].Msg->Body());
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->SubscriptionId, c.replied[i]) << c.name;
            EXPECT_EQ(p->NotificationMessage.SequenceNumber, 40 + c.replied[i]) << c.name;
            EXPECT_EQ(p->ResponseHeader.RequestHandle, 1001 + i) << c.name;
            EXPECT_EQ(p->Results, (opc::List<status_code::StatusCode>{{status_code::BadSequenceNumberUnknown}}))
                << c.name;
        }
        EXPECT_EQ(sess->RemovePublishRequest(), nullptr) << c.name;
        // Draining the queue is how the test counts the changes that found no request. They must
        // still be there to take after the call.
        size_t left = 0;
        while (sess->TakeStateChange()) ++left;
        EXPECT_EQ(left, c.changesLeft) << c.name;
    }
}

// Unlike the request queue, a full queue of status changes refuses the newest and keeps the older
// ones: the 65th post returns false, and changes 1 to 64 then come out in order.
TEST_F(PublishQueue, StateChangesKeepTheirOrderAndTheQueueHolds64) {
    for (uint32_t i = 1; i <= 64; ++i) ASSERT_TRUE(s->PostStateChange({i, {}})) << i;
    EXPECT_FALSE(s->PostStateChange({65, {}}));
    for (uint32_t i = 1; i <= 64; ++i) {
        auto c = s->TakeStateChange();
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(c->SubscriptionId, i);
    }
    EXPECT_FALSE(s->TakeStateChange());
}

// Close racing with the connection's thread adding and a subscription's thread taking:
// nothing is used after Close, nothing is answered twice.
TEST_F(PublishQueue, CloseRacesWithAddAndRemove) {
    std::atomic<bool> closed = false;
    std::jthread adder([&] {
        // The adding thread brings its own buffer, so it shares no scratch space with the fixture
        // or with the other threads.
        opc::Bytes own(65535);
        for (uint32_t id = 1; id <= 300; ++id) (void)s->AddPublishRequest(own, Op(a, id));
    });
    std::jthread taker([&] {
        while (!closed) (void)s->RemovePublishRequest();
    });
    std::this_thread::yield();
    s->Close();
    // Set after Close has returned, so the taking thread goes on removing while Close runs.
    closed = true;
    // Both threads must have ended before the checks: a request still being added or taken could
    // otherwise change what the queue and the channel show.
    adder.join();
    taker.join();
    EXPECT_EQ(s->RemovePublishRequest(), nullptr);
    std::set<uint32_t> faulted;
    for (const auto& m : a.Messages()) EXPECT_TRUE(faulted.insert(m.RequestId).second) << m.RequestId;
}

// The limit serves as a label here: each point gets its own number, and reading it back tells
// which point the store returned.
BrowseContinuationPoints::Point PointWithMax(uint32_t max) {
    BrowseContinuationPoints::Point p;
    p.RequestedMaxReferencesPerNode = max;
    return p;
}

// A missing point reads as 0, the same as a point labelled 0, so where that difference matters the
// tests check for the value itself.
uint32_t MaxOf(const std::optional<BrowseContinuationPoints::Point>& p) {
    return p ? p->RequestedMaxReferencesPerNode : 0;
}

// Points are numbered from 1 and written low byte first. The number wraps within 16 bits and skips
// numbers still held, so a long-lived point is not overwritten by a newer one.
TEST(ContinuationPoints, TwoLittleEndianBytesThatWrap) {
    BrowseContinuationPoints cp;
    const uint64_t r = cp.BeginRequest();
    EXPECT_EQ(cp.Add(PointWithMax(7), 65535, r), (opc::Bytes{0x01, 0x00}));
    EXPECT_EQ(cp.Add(PointWithMax(0), 65535, r), (opc::Bytes{0x02, 0x00}));
    // Each of these points is taken back as soon as it is added. The counter runs up to 65535
    // while only points 1 and 2 stay in the store.
    for (int i = 3; i <= 65535; ++i) (void)cp.Get(*cp.Add(PointWithMax(0), 65535, r));
    EXPECT_EQ(cp.Len(), 2u);
    // The counter has gone from 65535 to 0, and 0 is a valid point number. The next number would
    // be 1, but 1 and 2 are still held, so the add after this one gets 3.
    EXPECT_EQ(cp.Add(PointWithMax(9), 65535, r), (opc::Bytes{0x00, 0x00})) << "the 65536th point";
    EXPECT_EQ(cp.Add(PointWithMax(3), 65535, r), (opc::Bytes{0x03, 0x00})) << "wraps past points 1 and 2, still held";
    EXPECT_EQ(cp.Len(), 4u);

    EXPECT_EQ(MaxOf(cp.Get(opc::Bytes{0x01, 0x00})), 7u) << "point 1 kept its own rest";
    EXPECT_FALSE(cp.Get(opc::Bytes{0x01, 0x00})) << "a point is taken once";

    struct Case {
        const char* name;
        opc::Bytes point;
        bool found;
        uint32_t max;
    } cases[] = {
        {"one byte finds nothing", {0x00}, false, 0},
        {"no bytes find nothing", {}, false, 0},
        {"three bytes use the first two", {0x00, 0x00, 0x01}, true, 9},
        {"an unknown number", {0x05, 0x00}, false, 0},
        {"the point after the wrap", {0x03, 0x00}, true, 3},
    };
    for (const auto& c : cases) {
        auto p = cp.Get(c.point);
        EXPECT_EQ(p.has_value(), c.found) << c.name;
        EXPECT_EQ(MaxOf(p), c.max) << c.name;
    }
    EXPECT_TRUE(cp.Get(opc::Bytes{0x02, 0x00}));
    EXPECT_EQ(cp.Len(), 0u);
}

// The limit is passed with each Add, and the request number decides what may be evicted. Points
// handed out during the current request are kept, since evicting them would make its own answer
// useless.
TEST(ContinuationPoints, AFullStoreFreesTheOldestPointOfAnEarlierRequestOnly) {
    BrowseContinuationPoints cp;
    const uint64_t first = cp.BeginRequest();
    auto a = cp.Add(PointWithMax(1), 3, first);
    auto b = cp.Add(PointWithMax(2), 3, first);
    const uint64_t second = cp.BeginRequest();
    auto c = cp.Add(PointWithMax(3), 3, second);
    ASSERT_TRUE(a && b && c);
    // The store holds a, b and c at a limit of 3. Adding d frees a, and adding e frees b. After
    // that c, d and e all belong to the second request, so a further add has nothing to evict and
    // is refused.
    auto d = cp.Add(PointWithMax(4), 3, second);
    ASSERT_TRUE(d) << "the oldest point gives way";
    EXPECT_FALSE(cp.Get(*a)) << "the oldest point is the one released";
    auto e = cp.Add(PointWithMax(5), 3, second);
    ASSERT_TRUE(e);
    EXPECT_FALSE(cp.Add(PointWithMax(6), 3, second)) << "every point held is this request's own";
    EXPECT_EQ(cp.Len(), 3u);
    EXPECT_EQ(MaxOf(cp.Get(*c)), 3u);

    // A lower limit frees as many as it takes.
    const uint64_t third = cp.BeginRequest();
    // Taking c above left d and e. With a limit of 1 both have to go before the new point fits,
    // and both may go because they belong to an earlier request.
    EXPECT_TRUE(cp.Add(PointWithMax(7), 1, third));
    EXPECT_EQ(cp.Len(), 1u);
    EXPECT_FALSE(cp.Get(*d));
    EXPECT_FALSE(cp.Get(*e));
}

// History points: 16 unguessable bytes, each bound to its node and used once.
TEST(HistoryContinuationPoints, RandomPointsBoundToTheirNodeAndUsedOnce) {
    HistoryContinuationPoints cp;
    const ua::NodeId x("ns=1;s=X"), y("ns=1;s=Y");
    const uint64_t r = cp.BeginRequest();
    auto a = cp.Add(x, opc::Bytes{1, 2, 3}, 1000, r);
    auto b = cp.Add(x, opc::Bytes{4}, 1000, r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(cp.Len(), 2u);

    // Variants of a real point, each wrong in one way: a byte added, a byte missing, or the lowest
    // bit of the last of the 16 bytes flipped. History points must match in full length, unlike
    // browse points, where extra bytes are ignored.
    opc::Bytes longer = *a, shorter = *a, flipped = *a;
    longer.push_back(0);
    shorter.pop_back();
    flipped[15] ^= 1;
    struct Case {
        const char* name;
        opc::Bytes point;
        ua::NodeId node;
    } refused[] = {
        {"another node's read", *a, y},
        {"one byte more", longer, x},
        {"one byte less", shorter, x},
        {"one bit changed", flipped, x},
        {"no bytes", {}, x},
        {"the browse form", {0x01, 0x00}, x},
    };
    // A refused Take must not use up the point. If it did, a read with the wrong node could
    // destroy a continuation that its rightful node still needs.
    for (const auto& c : refused) EXPECT_FALSE(cp.Take(c.point, c.node)) << c.name;
    EXPECT_EQ(cp.Len(), 2u) << "a refused point stays for its own node";
    EXPECT_EQ(cp.Take(*a, x), (opc::Bytes{1, 2, 3}));
    EXPECT_FALSE(cp.Take(*a, x)) << "a point is used once";

    // The same eviction as browse points: the oldest of an earlier request gives way.
    const uint64_t next = cp.BeginRequest();
    // Only b is left from before, so c still fits within the limit of 2. Adding d then has to free
    // b, the one point of an earlier request.
    auto c = cp.Add(y, opc::Bytes{5}, 2, next);
    auto d = cp.Add(y, opc::Bytes{6}, 2, next);
    ASSERT_TRUE(c && d);
    EXPECT_FALSE(cp.Take(*b, x)) << "the oldest point was freed for the newer request";
    EXPECT_FALSE(cp.Add(y, opc::Bytes{7}, 2, next)) << "every point held is this request's own";
    // With a limit of 0 no eviction can make room, so the add is refused even for a new request
    // that holds no points yet.
    EXPECT_FALSE(cp.Add(y, opc::Bytes{7}, 0, cp.BeginRequest()));

    cp.Close();
    EXPECT_EQ(cp.Len(), 0u);
    EXPECT_FALSE(cp.Take(*c, y));
    EXPECT_FALSE(cp.Add(y, opc::Bytes{8}, 1000, cp.BeginRequest())) << "a closed store takes no more";
}

// A history read of a year pages through tens of thousands of points: the store draws its
// random key once, and every point after is its own, unguessable from the others without
// it. A client that pages on gets each page's resume bytes back in order; a point used,
// made up, or another session's is refused.
TEST(HistoryContinuationPoints, OneRandomDrawASessionForEveryPage) {
    int draws[2] = {0, 0};
    // Wraps the real key source so that each draw is counted per store. k is captured by value
    // because the returned function outlives this call; draws lives in the test body and can be
    // captured by reference.
    auto counted = [&](int k) {
        return [&draws, k](std::span<uint8_t> key) {
            ++draws[k];
            return HistoryContinuationPoints::RandomKey(key);
        };
    };
    HistoryContinuationPoints mine(counted(0)), theirs(counted(1));
    const ua::NodeId x("ns=1;s=X");
    constexpr int kPages = 2000;
    // Encodes the page number in two bytes, low byte first, so that pages above 255 stay distinct:
    // page 1999 becomes CF 07.
    auto resumeOf = [](int page) { return opc::Bytes{uint8_t(page), uint8_t(page >> 8)}; };
    opc::Bytes point = *mine.Add(x, resumeOf(0), 1000, mine.BeginRequest());
    const opc::Bytes first = point;
    const opc::Bytes theirFirst = *theirs.Add(x, resumeOf(0), 1000, theirs.BeginRequest());
    std::set<opc::Bytes> seen{point};
    // Each round acts as one client request: take the point of the page before, check its resume
    // bytes, check that it can't be taken again, then add the next. The store therefore never
    // holds more than one point here, however many pages go by.
    for (int page = 1; page < kPages; ++page) {
        const opc::Bytes used = point;
        auto resume = mine.Take(used, x);
        ASSERT_TRUE(resume) << page;
        ASSERT_EQ(*resume, resumeOf(page - 1)) << "page " << page << " resumes where the one before stopped";
        ASSERT_FALSE(mine.Take(used, x)) << page << ": a point is used once";
        auto next = mine.Add(x, resumeOf(page), 1000, mine.BeginRequest());
        ASSERT_TRUE(next && next->size() == HistoryContinuationPoints::PointSize) << page;
        // insert reports false for a value already in the set, so this compares the new point with
        // each earlier one and not just the last.
        ASSERT_TRUE(seen.insert(*next).second) << page << ": every point differs from all before";
        point = *next;
    }
    EXPECT_EQ(draws[0], 1) << "one random key for all the session's pages";
    EXPECT_EQ(mine.Len(), 1u);

    // The points are no count a forger could carry on: the one after the last seen is
    // neither that one plus one, read either way round, and a guess so made is refused.
    auto plusOne = [](opc::Bytes b, bool littleEndian) {
        for (size_t i = 0; i < b.size(); ++i)
            if (++b[littleEndian ? i : b.size() - 1 - i] != 0) break;
        return b;
    };
    const opc::Bytes last = point;
    // Takes the last point and adds one more, which gives two points made directly after one
    // another by the same store, the pair in which a plain counter would show.
    ASSERT_TRUE(mine.Take(last, x));
    point = *mine.Add(x, resumeOf(kPages), 1000, mine.BeginRequest());
    EXPECT_NE(point, plusOne(last, true));
    EXPECT_NE(point, plusOne(last, false));
    struct Case {
        const char* name;
        opc::Bytes point;
    } refused[] = {
        {"the first point, used", first},
        {"the last one seen plus one", plusOne(point, true)},
        {"another session's first", theirFirst},
    };
    for (const auto& c : refused) EXPECT_FALSE(mine.Take(c.point, x)) << c.name;
    EXPECT_NE(theirFirst, first) << "each session has a key of its own";
    EXPECT_EQ(mine.Take(point, x), resumeOf(kPages)) << "the refused points left the held one alone";
    // The other store still holds its own first point, so the refusal above was about whose point
    // it was and not about the point being used up.
    EXPECT_EQ(theirs.Take(theirFirst, x), resumeOf(0));
    EXPECT_EQ(draws[1], 1);
}

// Without random bytes there is no key and so no point; a later page tries again.
TEST(HistoryContinuationPoints, NoPointWithoutAKey) {
    bool random = false;
    // The source captures the flag by reference, so setting it later changes what the same store
    // sees. Returning false tells the store that no key could be drawn.
    HistoryContinuationPoints cp([&](std::span<uint8_t> key) {
        return random && HistoryContinuationPoints::RandomKey(key);
    });
    const ua::NodeId x("ns=1;s=X");
    EXPECT_FALSE(cp.Add(x, opc::Bytes{1}, 1000, cp.BeginRequest()));
    EXPECT_EQ(cp.Len(), 0u);
    random = true;
    // The failed draw must not be remembered as final, nor may an unfilled key be used: this add
    // has to draw again and yield a working point.
    auto p = cp.Add(x, opc::Bytes{2}, 1000, cp.BeginRequest());
    ASSERT_TRUE(p);
    EXPECT_EQ(cp.Take(*p, x), (opc::Bytes{2}));
}

TEST(HistoryContinuationPoints, ClosingTheSessionFreesThem) {
    FakeChannel ch = NewFakeChannel(3);
    auto s = MakeSession("s=history", ch, nullptr);
    // A reference into the session, usable after Close because s still owns the session. It shows
    // that Close empties and shuts the store, not just that the session stops handing it out.
    auto& cp = s->HistoryContinuationPoints();
    auto p = cp.Add(ua::NodeId("ns=1;s=X"), opc::Bytes(4096), 1000, cp.BeginRequest());
    ASSERT_TRUE(p);
    s->Close();
    EXPECT_EQ(cp.Len(), 0u);
    EXPECT_FALSE(cp.Take(*p, ua::NodeId("ns=1;s=X")));
}

// ---- channel binding ----

class ChannelBinding : public ::testing::Test {
protected:
    void SetUp() override {
        table.Add(s->AuthenticationToken(), s);
        // Without this, lookups that need an activated session would fail for that reason, and the
        // tests couldn't show the channel check.
        s->Activate();
    }
    ui::Sessions* Table() { return &table; }
    tns::RequestHeader Header() {
        tns::RequestHeader h;
        h.AuthenticationToken = s->AuthenticationToken();
        return h;
    }

    const opc::ByteString certA = opc::Bytes{0x30, 0x82, 0x01};
    // Differs from certA in its last byte only, so a comparison that looked at the length or the
    // start would take the two for the same.
    const opc::ByteString certB = opc::Bytes{0x30, 0x82, 0x02};
    FakeChannel first = NewFakeChannel(1, certA);
    session_manager::Sessions table;
    std::shared_ptr<Session> s = MakeSession("s=token", first, nullptr);
};

// The second channel even has the same certificate as the first. It is refused all the same,
// because the session hasn't been moved to it: knowing the token is not enough, whichever need the
// service states.
TEST_F(ChannelBinding, ATokenUsedOverASecondChannelIsRefused) {
    auto second = NewFakeChannel(2, certA);
    auto ok = service::FindSession(Table(), Header(), *first.Channel, service::SessionNeed::Activated);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->get(), s.get());
    for (auto need : {service::SessionNeed::Exists, service::SessionNeed::Activated}) {
        auto r = service::FindSession(Table(), Header(), *second.Channel, need);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), status_code::BadSecureChannelIdInvalid);
    }
}

TEST_F(ChannelBinding, TheSessionRuleOfTheServices) {
    // Added to the table but not activated. Its SessionId equals that of the fixture's session,
    // since both tokens have 7 characters, so the rows depend on the lookup going by token.
    auto fresh = MakeSession("s=fresh", first, nullptr);
    table.Add(fresh->AuthenticationToken(), fresh);
    struct Case {
        const char* name;
        std::string token;
        service::SessionNeed need;
        std::optional<status_code::StatusCode> refused;
    } cases[] = {
        {"unknown token", "s=nobody", service::SessionNeed::Exists, status_code::BadSessionIdInvalid},
        {"not activated, activation needed", "s=fresh", service::SessionNeed::Activated,
         status_code::BadSessionNotActivated},
        {"not activated, existence enough", "s=fresh", service::SessionNeed::Exists, std::nullopt},
        {"activated", "s=token", service::SessionNeed::Activated, std::nullopt},
    };
    for (const auto& c : cases) {
        tns::RequestHeader h;
        h.AuthenticationToken = ua::NodeId(c.token);
        auto r = service::FindSession(Table(), h, *first.Channel, c.need);
        if (c.refused) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.refused) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name;
        }
    }
    // Having no table at all gives the same status as an unknown token, so callers need no case of
    // their own for it.
    auto none = service::FindSession(nullptr, Header(), *first.Channel, service::SessionNeed::Exists);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), status_code::BadSessionIdInvalid);
}

// A failed move must leave the old binding intact. A successful one replaces it, so from then on
// requests over the old channel are refused just like those over any foreign channel.
TEST_F(ChannelBinding, ReactivationOverANewChannelMovesTheSessionOnlyWithTheSameCertificate) {
    auto other = NewFakeChannel(3, certB);
    velmora::Error refused = s->MoveToSecureChannel(other.Channel);
    EXPECT_EQ(refused.AsStatus(), status_code::BadSecureChannelIdInvalid.Code);
    EXPECT_TRUE(s->IsOnSecureChannel(*first.Channel)) << "the session stays where it was";
    EXPECT_TRUE(service::FindSession(Table(), Header(), *first.Channel, service::SessionNeed::Activated));

    auto reconnected = NewFakeChannel(4, certA);
    ASSERT_TRUE(s->MoveToSecureChannel(reconnected.Channel).Ok());
    EXPECT_TRUE(service::FindSession(Table(), Header(), *reconnected.Channel, service::SessionNeed::Activated));
    auto old = service::FindSession(Table(), Header(), *first.Channel, service::SessionNeed::Activated);
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error(), status_code::BadSecureChannelIdInvalid);
}

// The check compares addresses, so it must also know that the bound channel still lives:
// a new channel may be made where a closed one was. Here the object stays where it was
// while the only owner the session knew of goes, which is what such a reuse looks like.
TEST(ChannelBindingGone, AChannelWhoseOwnersAreGoneIsNotTheChannelAtItsAddress) {
    FakeChannel live = NewFakeChannel(5);
    auto owner = std::make_shared<int>(0);
    Params p;
    p.SessionId = ua::NodeId("ns=1;i=5");
    p.AuthenticationToken = ua::NodeId("s=gone");
    p.SessionName = "s";
    p.SessionTimeout = 60000;
    // This pointer shares ownership with owner but points at the live channel. The session thus
    // sees its channel as gone once owner's count reaches zero, while live keeps the object itself
    // valid to compare against.
    p.SecureChannel = std::shared_ptr<ui::SecureChannel>(owner, live.Channel.get());
    auto s = NewSession(std::move(p));
    EXPECT_TRUE(s->IsOnSecureChannel(*live.Channel)) << "while its owner lives";
    // Drops the count to zero only if the session holds no share of its own, so the check below
    // also fails if the session kept its channel alive.
    owner.reset();
    EXPECT_FALSE(s->IsOnSecureChannel(*live.Channel)) << "after its owner went";
}

// A null and an empty certificate both count as none. A change between none and some is refused in
// either direction, and a session not yet activated can't move even when the certificates match.
TEST(ChannelBindingCertificates, NoneOnBothSidesIsTheSameAndAFreshSessionCannotMove) {
    struct Case {
        const char* name;
        opc::ByteString created, moving;
        bool activated;
        bool moves;
    } cases[] = {
        {"None on both sides (null)", std::nullopt, std::nullopt, true, true},
        {"None on both sides (null and empty)", std::nullopt, opc::Bytes{}, true, true},
        {"certificate, then none", opc::Bytes{1}, std::nullopt, true, false},
        {"none, then a certificate", std::nullopt, opc::Bytes{1}, true, false},
        {"same certificate, not activated", opc::Bytes{1}, opc::Bytes{1}, false, false},
    };
    for (const auto& c : cases) {
        auto from = NewFakeChannel(1, c.created);
        auto to = NewFakeChannel(2, c.moving);
        auto s = MakeSession("s=x", from, nullptr);
        if (c.activated) s->Activate();
        EXPECT_EQ(s->MoveToSecureChannel(to.Channel).Ok(), c.moves) << c.name;
        EXPECT_EQ(s->IsOnSecureChannel(*to.Channel), c.moves) << c.name;
        // The session is on exactly one of the two channels: on the new one after a move,
        // otherwise still on the old one.
        EXPECT_NE(s->IsOnSecureChannel(*from.Channel), c.moves) << c.name;
    }
}

TEST(ChannelBindingLifetime, AClosedChannelIsNoLongerTheSessionsChannel) {
    auto ch = NewFakeChannel(1);
    auto s = MakeSession("s=x", ch, nullptr);
    // The raw pointer is for the check while the channel lives. After the reset it may dangle, so
    // the last check asks the session for its channel instead.
    ui::SecureChannel* raw = ch.Channel.get();
    EXPECT_TRUE(s->IsOnSecureChannel(*raw));
    ch.Channel.reset();
    EXPECT_EQ(s->SecureChannel(), nullptr) << "the session does not keep its channel alive";
}

// ---- the table ----

TEST(SessionTable, AddDeleteLookUpAndClose) {
    auto clock = std::make_shared<FakeClock>();
    session_manager::Sessions table(clock);
    EXPECT_EQ(table.Len(), 0u);
    auto ch = NewFakeChannel(1);
    auto s1 = MakeSession("s=a", ch, clock);
    // A second session under the same token. The lookup and the delete below must both give this
    // one, which shows that the later Add won.
    auto s2 = MakeSession("s=a", ch, clock);
    table.Add(ua::NodeId("s=a"), s1);
    table.Add(ua::NodeId("s=a"), s2);
    EXPECT_EQ(table.Len(), 1u) << "the same token replaces";

    auto miss = table.SessionByAuthenticationToken(ua::NodeId("s=b"));
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ(miss.error().Message(), "session by authenticationToken s=b - not found");

    // Moves time away from the moment the sessions were made, so a contact time equal to now can
    // only come from the lookup.
    clock->Advance(5s);
    auto hit = table.SessionByAuthenticationToken(ua::NodeId("s=a"));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->get(), s2.get());
    EXPECT_EQ(s2->ClientContactTime(), clock->Now()) << "a lookup records contact";

    // Close ends the table's sweep but doesn't delete anything. Delete hands back the removed
    // session, and null when the token is no longer there.
    ASSERT_TRUE(table.Close().Ok());
    EXPECT_EQ(table.Len(), 1u) << "Close leaves the sessions in place";
    EXPECT_EQ(table.Delete(ua::NodeId("s=a")).get(), s2.get());
    EXPECT_EQ(table.Delete(ua::NodeId("s=a")), nullptr);
    EXPECT_EQ(table.Len(), 0u);
}

// The limit itself is still within the timeout: 1000 ms of quiet passes and 1001 ms expires.
// Before activation the limit is the smaller of 10 s and the timeout, so 3000000 ms is cut to
// 10000 while 1000 stays 1000.
TEST(SessionTimeout, IsExpiredAfterTheRevisedTimeoutWithoutContact) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double timeout;
        std::chrono::milliseconds quiet;
        bool expired;
        // Defaults to true, so the rows that leave it out describe activated sessions.
        bool activated = true;
    } cases[] = {
        {"within the timeout", 1000, 1000ms, false},
        {"past the timeout", 1000, 1001ms, true},
        {"NaN counts as 30000 ms, within", nan, 30000ms, false},
        {"NaN counts as 30000 ms, past", nan, 30001ms, true},
        {"an infinite timeout never passes", inf, 24h * 365, false},
        // Never activated: at most 10 s, or the revised timeout when that is shorter.
        {"not activated, within 10 s", 3000000, 10000ms, false, false},
        {"not activated, past 10 s of a 50 minute timeout", 3000000, 10001ms, true, false},
        {"not activated, an infinite timeout still ends", inf, 10001ms, true, false},
        {"not activated, a shorter timeout counts", 1000, 1001ms, true, false},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>();
        auto ch = NewFakeChannel(1);
        auto s = MakeSession("s=x", ch, clock, c.timeout);
        if (c.activated) s->Activate();
        clock->Advance(c.quiet);
        EXPECT_EQ(s->IsExpired(), c.expired) << c.name;
        // Expiry is worked out from the last contact at each call and isn't remembered, so a
        // contact makes even an expired session count as alive, as long as nothing has closed it.
        s->ClientContact();
        EXPECT_FALSE(s->IsExpired()) << c.name << ": contact starts the timeout again";
    }
}

TEST(SessionExpiry, TheSweepEndsQuietSessionsOnceAndCloseEndsTheSweep) {
    auto clock = std::make_shared<FakeClock>();
    auto table = std::make_shared<session_manager::Sessions>(clock);
    auto ch = NewFakeChannel(1);
    // Neither session is activated, but 1500 ms is below the 10 s allowed before activation, so
    // the timeout given here is the one that counts.
    auto quiet = MakeSession("s=quiet", ch, clock, 1500);
    auto busy = MakeSession("s=busy", ch, clock, 1500);
    table->Add(quiet->AuthenticationToken(), quiet);
    table->Add(busy->AuthenticationToken(), busy);
    opc::Bytes buf(65535);
    ASSERT_TRUE(quiet->AddPublishRequest(buf, Op(ch, 7)).Ok());
    std::vector<std::string> expired;  // written by the sweep's thread, read after a round
    table->SetExpiryHook([&expired](const std::shared_ptr<ui::Session>& s) {
        expired.push_back(s->AuthenticationToken().Text);
    });

    ASSERT_TRUE(table->Run().Ok());
    ASSERT_TRUE(table->Run().Ok()) << "a running table runs once";
    // Waits until the sweep is asleep on the fake clock. Advancing earlier could let the sweep
    // start its sleep from the later time and miss the tick.
    ASSERT_TRUE(clock->AwaitSleeps(1));
    uint64_t rounds = clock->Sleeps();
    // Advances one second and waits for the sweep to go back to sleep. That next sleep marks the
    // end of a round, so the table and the expired list can be read without racing the sweep's
    // thread.
    auto tick = [&] {
        clock->Advance(1s);
        ASSERT_TRUE(clock->AwaitSleeps(++rounds)) << "the sweep did not come round";
    };
    tick();  // 1 s: nobody is past 1.5 s yet
    EXPECT_EQ(table->Len(), 2u);
    // Needed for more than its result: the lookup records contact at 1 s, which is what keeps busy
    // alive through the next round.
    ASSERT_TRUE(table->SessionByAuthenticationToken(busy->AuthenticationToken()).has_value());
    tick();  // 2 s: quiet has had no contact for 2 s, busy for 1 s
    EXPECT_EQ(table->Len(), 1u);
    EXPECT_FALSE(table->SessionByAuthenticationToken(quiet->AuthenticationToken()).has_value());
    // Again counts as contact, now at 2 s. The same holds for the lookup at 3 s, so busy is 1 s
    // quiet at each later round and stays under 1.5 s.
    EXPECT_TRUE(table->SessionByAuthenticationToken(busy->AuthenticationToken()).has_value());
    EXPECT_FALSE(quiet->PostStateChange({1, {}})) << "an expired session is closed";
    EXPECT_EQ(Answers(ch), (std::vector<std::pair<uint32_t, uint32_t>>{{7, status_code::BadSessionClosed.Code}}))
        << "its waiting request learns why it will get nothing else";
    tick();  // 3 s: busy was last seen at 2 s
    ASSERT_TRUE(table->SessionByAuthenticationToken(busy->AuthenticationToken()).has_value());
    tick();  // 4 s
    ASSERT_EQ(expired, (std::vector<std::string>{"s=quiet"})) << "the hook ran once";

    ASSERT_TRUE(table->Close().Ok());
    const uint64_t after = clock->Sleeps();
    // An hour is far past busy's timeout, so a sweep still running would remove it. That the
    // session stays in the table shows the thread has ended.
    clock->Advance(1h);
    EXPECT_EQ(clock->Sleeps(), after) << "no sweep runs after Close";
    EXPECT_EQ(table->Len(), 1u);

    ASSERT_TRUE(table->Run().Ok()) << "a closed table runs again";
    ASSERT_TRUE(clock->AwaitSleeps(after + 1));
    // The first sleep shows the restarted sweep is up, and the second that a full round has
    // passed. busy, by now an hour without contact, is removed in it, and the hook runs a second
    // time.
    clock->Advance(1s);
    ASSERT_TRUE(clock->AwaitSleeps(after + 2));
    EXPECT_EQ(table->Len(), 0u);
    EXPECT_EQ(expired.size(), 2u);
    ASSERT_TRUE(table->Close().Ok());
}

// Follows the sweep from the outside: the stage finds the table through the application and starts
// it, and closing the application has to reach the table's own Close.
TEST(SessionExpiry, TheRootChainStartsTheSweepAndClosingTheApplicationEndsIt) {
    auto clock = std::make_shared<FakeClock>();
    auto table = std::make_shared<session_manager::Sessions>(clock);
    auto ch = NewFakeChannel(1);
    table->Add(ua::NodeId("s=quiet"), MakeSession("s=quiet", ch, clock, 1000));
    auto app = application::New();
    app->SetSessions(table);

    ui::Context run;
    service::SessionsRun stage;
    // Without an application the stage has no table to run, and it reports that as an error
    // instead of dereferencing null.
    EXPECT_EQ(stage.Run(run, {}, nullptr, nullptr, nullptr, nullptr).Err.Message(), "sessions run: app is nil");
    ui::RunResult r = stage.Run(run, {}, nullptr, nullptr, nullptr, app);
    ASSERT_TRUE(r.Err.Ok()) << r.Err.Message();
    ASSERT_TRUE(clock->AwaitSleeps(1)) << "the sweep runs";
    // Two seconds exceed the session's timeout of 1000 ms, so one round is enough to empty the
    // table.
    clock->Advance(2s);
    ASSERT_TRUE(clock->AwaitSleeps(2));
    EXPECT_EQ(table->Len(), 0u);

    ASSERT_TRUE(app->Close().Ok());
    const uint64_t after = clock->Sleeps();
    clock->Advance(1h);
    EXPECT_EQ(clock->Sleeps(), after) << "closing the application ended the sweep";
}

}  // namespace
}  // namespace velmora::session
