// The subscription services called as the dispatcher calls them, over a recording channel
// and a clock moved by hand: the common checks, revised values, limits, per-entry results,
// the order of a Publish request's fate, Republish, and what ending a session does to
// its subscriptions.
#include <gtest/gtest.h>

#include "address_space/application/application.h"
#include "messages/tns/publish.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "services/fake_channel.h"
#include "services/fake_item.h"
#include "services/serve_row.h"
#include "services/service/session_services.h"
#include "services/service/sessions_run.h"
#include "services/service/subscription_services.h"
#include "services/session/session.h"
#include "services/session_manager/session_manager.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;
using testing::FakeItem;
using testing::NewFakeChannel;

// The fixture opens both of its fake channels with this same id. A request for one session sent
// over the other channel therefore carries a matching number, and can be refused only because the
// channel itself is a different one.
constexpr uint32_t kSubscriptionChannelId = 9;

// Requests take one path: Body fills in a session's token and a new handle, and Call wraps the
// body in a message and drives the handler's row. Call returns the reply, or null when the request
// was queued or was answered straight through the channel; those answers are read from the
// channel's Messages(). The sessions and the manager share one fake clock, so publishing rounds
// and timeouts pass only when a test advances it or calls PublishCycle or Sweep itself.
class SubscriptionServices : public ::testing::Test {
protected:
    void SetUp() override {
        app = application::New();
        sessions = session_manager::NewSessions(clock);
        app->SetSessions(sessions);
        // The revised values the tests expect follow from these limits. A requested interval of 50
        // is raised to 100, and the lifetime counts equal 10000 ms divided by the interval: 10 at
        // 1000 ms and 100 at 100 ms.
        auto made = subscriptions::NewManager("100ms", "60s", "10000ms", "3600000ms", clock, log);
        ASSERT_TRUE(made.Err.Ok());
        manager = made.Manager;
        app->SetSubscriptions(manager);
        // High enough that no test meets the limit unless it sets a lower one itself.
        Limit(1000);
        // Each session is tied to its own channel, so requests for `other` must go over otherCh.
        // With the default channel they end in a channel fault.
        own = AddSession(ch, 1);
        other = AddSession(otherCh, 2);
    }
    void TearDown() override {
        // Subscriptions are closed first, while the sessions that hold them are still registered.
        ASSERT_TRUE(manager->Close().Ok());
        ASSERT_TRUE(sessions->Close().Ok());
    }

    // Replaces the whole set of capabilities, so a per-session limit set earlier returns to its
    // default. A test that needs both limits fills in the structure itself.
    void Limit(uint32_t maxSubscriptions) {
        ui::ServerCapabilities caps;
        caps.MaxSubscriptions = maxSubscriptions;
        app->SetServerCapabilities(caps);
    }

    // Each n must be new within a test, because sessions are registered under the token 1000 + n.
    // Session 1 has token 1001, so the token 999 used for an unknown session matches none of them.
    // With `activate` false the session is registered but not activated, which gets a request past
    // the token lookup and as far as the activation check.
    std::shared_ptr<session::Session> AddSession(const FakeChannel& c, int n, bool activate = true) {
        session::Params p;
        p.SessionId = ua::NodeId("ns=1;i=" + std::to_string(n));
        p.AuthenticationToken = ua::NodeId("ns=1;i=" + std::to_string(1000 + n));
        p.SecureChannel = c.Channel;
        p.Clock = clock;
        auto s = session::NewSession(std::move(p));
        if (activate) s->Activate();
        sessions->Add(s->AuthenticationToken(), s);
        return s;
    }

    template <class T>
    std::shared_ptr<T> Body(const std::shared_ptr<ui::Session>& s) {
        auto b = std::make_shared<T>();
        b->RequestHeader.AuthenticationToken = s->AuthenticationToken();
        // After the call `handle` still holds this request's value, so a test can compare it with
        // the handle in the reply.
        b->RequestHeader.RequestHandle = ++handle;
        return b;
    }

    // `channelId` is the number written in the message and `on` the channel it arrives over. They
    // are passed separately so that a test can make them disagree. `requestId` keeps the number of
    // the latest call, which is how tests match an answer written later to its request.
    std::shared_ptr<ui::Message> Call(SessionHandler h, std::shared_ptr<opc::UA> body, const FakeChannel& on,
                                      uint32_t channelId = kSubscriptionChannelId) {
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, channelId,
                                             std::make_shared<ui::SymmetricSecurityHeader>(1), 0, ++requestId,
                                             "i=0", std::move(body));
        std::shared_ptr<ui::SecureChannel> c = on.Channel;
        std::shared_ptr<ui::Endpoint> e;
        std::shared_ptr<ui::Application> a = app;
        return service_test::ServeRow(service_test::RowOf(h), state, ctx, buf, msg, c, e, a);
    }
    std::shared_ptr<ui::Message> Call(SessionHandler h, std::shared_ptr<opc::UA> body) {
        return Call(h, std::move(body), ch);
    }

    static uint32_t FaultOf(const std::shared_ptr<ui::Message>& m) {
        // No reply counts as 1, not as success, so a request that was left waiting cannot pass a
        // check for 0. Any reply that is not a fault gives 0.
        if (!m) return 1;
        const auto* f = dynamic_cast<const tns::ServiceFault*>(m->Body());
        return f ? f->ResponseHeader.ServiceResult.Code : 0;
    }
    template <class T>
    static T As(const std::shared_ptr<ui::Message>& m) {
        const T* r = m ? dynamic_cast<const T*>(m->Body()) : nullptr;
        // A failure here does not stop the test. The caller gets a default T and the message shows
        // the fault's code, or 1 when there was no reply at all.
        EXPECT_NE(r, nullptr) << "status " << FaultOf(m);
        return r ? *r : T{};
    }

    // A subscription of `s` made through the service: its reply.
    tns::CreateSubscriptionResponse Create(const std::shared_ptr<ui::Session>& s, double interval = 1000,
                                           uint8_t priority = 0, const FakeChannel* on = nullptr) {
        auto req = Body<tns::CreateSubscriptionRequest>(s);
        req->RequestedPublishingInterval = interval;
        req->PublishingEnabled = true;
        req->Priority = priority;
        // A session on another channel needs `on`, since the default is the channel of `own`. Ids
        // are handed out from 1 in order of creation across all sessions, and the tests rely on
        // this when they name subscriptions by number.
        return As<tns::CreateSubscriptionResponse>(Call(CreateSubscription, req, on ? *on : ch));
    }
    std::shared_ptr<subscriptions::Subscription> Sub(uint32_t id) {
        // Null for an id the manager no longer has. A test that looks at a subscription after its
        // deletion must take the pointer beforehand.
        return std::dynamic_pointer_cast<subscriptions::Subscription>(manager->Get(id));
    }
    // Acknowledgements as (subscription id, sequence number) pairs.
    std::shared_ptr<tns::PublishRequest> PublishBody(std::vector<std::pair<uint32_t, uint32_t>> acks = {}) {
        // The request is always from `own`; tests that publish for another session build the body
        // themselves.
        auto req = Body<tns::PublishRequest>(own);
        // The list is present even with no acknowledgements, so the request carries an empty list
        // and not a null one.
        req->SubscriptionAcknowledgements.emplace();
        for (auto [id, n] : acks) {
            tns::SubscriptionAcknowledgement a;
            a.SubscriptionId = id;
            a.SequenceNumber = n;
            req->SubscriptionAcknowledgements->push_back(a);
        }
        return req;
    }
    // Makes `s` send one data message to a waiting request and returns its number.
    uint32_t SendData(const std::shared_ptr<subscriptions::Subscription>& s, const std::shared_ptr<FakeItem>& item) {
        // The request has to be waiting before the cycle runs. Without one the subscription would
        // turn late and send nothing, and the queue read below would lack the new message. The
        // session must also have no late subscription, because that would answer this request at
        // once.
        EXPECT_EQ(Call(Publish, PublishBody()), nullptr) << "the request waits";
        item->Queue(1);
        EXPECT_TRUE(s->PublishCycle(clock->Now()).Ok());
        // The newest message is at the back. It stays queued because the request sent here
        // acknowledges nothing.
        return s->RetransmissionQueue().back().SequenceNumber;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
    std::shared_ptr<application::Application> app;
    std::shared_ptr<session_manager::Sessions> sessions;
    std::shared_ptr<subscriptions::Manager> manager;
    FakeChannel ch = NewFakeChannel(kSubscriptionChannelId);
    FakeChannel otherCh = NewFakeChannel(kSubscriptionChannelId);
    std::shared_ptr<session::Session> own, other;
    ui::Context ctx;
    ui::Buffer buf{65535};
    ServiceSetState state;
    uint32_t handle = 0;
    uint32_t requestId = 0;
};

TEST_F(SubscriptionServices, CreateRepliesTheRevisedValuesAndModifyRevisesAgain) {
    auto c = Create(own);
    EXPECT_EQ(c.SubscriptionId, 1u);
    EXPECT_EQ(c.RevisedPublishingInterval, 1000);
    EXPECT_EQ(c.RevisedLifetimeCount, 10u);
    EXPECT_EQ(c.RevisedMaxKeepAliveCount, 3u);
    EXPECT_EQ(c.ResponseHeader.RequestHandle, handle);
    EXPECT_TRUE(Sub(1)->Publishing());

    auto mod = Body<tns::ModifySubscriptionRequest>(own);
    mod->SubscriptionId = 1;
    // Below the lower bound of 100 ms, so it is revised to 100. The lifetime count grows from 10
    // to 100, because the same 10000 ms now spans ten times as many intervals, while the
    // keep-alive count stays at 3.
    mod->RequestedPublishingInterval = 50;
    const auto m = As<tns::ModifySubscriptionResponse>(Call(ModifySubscription, mod));
    EXPECT_EQ(m.RevisedPublishingInterval, 100);
    EXPECT_EQ(m.RevisedLifetimeCount, 100u);
    EXPECT_EQ(m.RevisedMaxKeepAliveCount, 3u);
    EXPECT_EQ(Sub(1)->PublishingInterval(), 100);
    EXPECT_TRUE(Sub(1)->Publishing()) << "restarted at the new interval";

    // Id 2 is tried twice: first while nobody holds it, then after `other` has created it. Both
    // get the same fault.
    mod->SubscriptionId = 2;
    EXPECT_EQ(FaultOf(Call(ModifySubscription, mod)), status_code::BadSubscriptionIdInvalid.Code);
    Create(other, 1000, 0, &otherCh);
    auto foreign = Body<tns::ModifySubscriptionRequest>(own);
    foreign->SubscriptionId = 2;
    EXPECT_EQ(FaultOf(Call(ModifySubscription, foreign)), status_code::BadSubscriptionIdInvalid.Code)
        << "another session's subscription counts as unknown";
}

TEST_F(SubscriptionServices, TheServerWideLimitCountsEverySessionsSubscriptions) {
    Limit(2);
    Create(other, 1000, 0, &otherCh);
    Create(other, 1000, 0, &otherCh);
    EXPECT_EQ(FaultOf(Call(CreateSubscription, Body<tns::CreateSubscriptionRequest>(own))),
              status_code::BadTooManySubscriptions.Code);
    Limit(0);
    // Two subscriptions already exist, so this would fail under the old limit. The id is 3 because
    // the refused request used none up.
    EXPECT_EQ(Create(own).SubscriptionId, 3u) << "0 means no limit";
}

TEST_F(SubscriptionServices, ASessionHoldsNoMoreThanItsShareOfTheServersSubscriptions) {
    ui::ServerCapabilities caps;
    // The server-wide limit of 10 is never reached here, so the refusal below can come only from
    // the limit of 2 per session.
    caps.MaxSubscriptions = 10;
    caps.MaxSubscriptionsPerSession = 2;
    app->SetServerCapabilities(caps);
    const uint32_t first = Create(own).SubscriptionId;
    Create(own);
    EXPECT_EQ(FaultOf(Call(CreateSubscription, Body<tns::CreateSubscriptionRequest>(own))),
              status_code::BadTooManySubscriptions.Code);
    EXPECT_NE(Create(other, 1000, 0, &otherCh).SubscriptionId, 0u) << "another session still gets one";
    auto del = Body<tns::DeleteSubscriptionsRequest>(own);
    // The session goes from two subscriptions to one, which leaves room for exactly the one
    // created next.
    del->SubscriptionIds = std::vector<uint32_t>{first};
    (void)As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del));
    EXPECT_NE(Create(own).SubscriptionId, 0u) << "a deleted subscription frees its place";
}

TEST_F(SubscriptionServices, TheCommonChecksComeFirstAndChangeNothing) {
    Create(own);
    // Registered on the same channel as `own`, so its only fault is the missing activation.
    auto notActivated = AddSession(ch, 3, false);
    struct Case {
        const char* name;
        std::shared_ptr<ui::Session> session;
        uint32_t channelId;
        uint32_t want;
    };
    const Case cases[] = {
        {"foreign channel id", own, kSubscriptionChannelId + 1, status_code::BadSecureChannelIdInvalid.Code},
        {"not activated", notActivated, kSubscriptionChannelId, status_code::BadSessionNotActivated.Code},
    };
    for (const Case& c : cases) {
        auto del = Body<tns::DeleteSubscriptionsRequest>(c.session);
        // Subscription 1 exists and belongs to `own`, so a delete that got past the checks would
        // really remove it. The count of 1 checked after the loop shows that none did.
        del->SubscriptionIds = std::vector<uint32_t>{1};
        EXPECT_EQ(FaultOf(Call(DeleteSubscriptions, del, ch, c.channelId)), c.want) << c.name;
        EXPECT_EQ(FaultOf(Call(Publish, Body<tns::PublishRequest>(c.session), ch, c.channelId)), c.want) << c.name;
    }
    auto unknown = Body<tns::PublishRequest>(own);
    // Replaces the token Body filled in with one under which no session is registered.
    unknown->RequestHeader.AuthenticationToken = ua::NodeId("ns=1;i=999");
    EXPECT_EQ(FaultOf(Call(Publish, unknown)), status_code::BadSessionIdInvalid.Code);
    // otherCh has the same id as the session's channel and the message carries that id too, so
    // comparing numbers alone would let this request through.
    EXPECT_EQ(FaultOf(Call(Publish, Body<tns::PublishRequest>(own), otherCh)), status_code::BadSecureChannelIdInvalid.Code)
        << "a session answers only on its own channel";
    EXPECT_EQ(manager->Len(), 1u);

    // With no manager set on the application the service answers with a fault. The manager is put
    // back afterwards.
    app->SetSubscriptions(nullptr);
    EXPECT_EQ(FaultOf(Call(Publish, Body<tns::PublishRequest>(own))), status_code::BadInternalError.Code);
    app->SetSubscriptions(manager);
}

TEST_F(SubscriptionServices, DeleteAndSetPublishingModeAnswerPerEntry) {
    Create(own);
    auto item = std::make_shared<FakeItem>(1);
    Sub(1)->AddMonitoredItem(item);
    Create(own);
    Create(other, 1000, 0, &otherCh);

    auto mode = Body<tns::SetPublishingModeRequest>(own);
    mode->PublishingEnabled = false;
    // Subscription 2 belongs to `own`, 99 does not exist and 3 belongs to `other`. Results come in
    // the order of the ids, and a bad entry does not stop the others from being applied.
    mode->SubscriptionIds = std::vector<uint32_t>{2, 99, 3};
    const auto m = As<tns::SetPublishingModeResponse>(Call(SetPublishingMode, mode));
    EXPECT_EQ(m.Results, (opc::List<status_code::StatusCode>{{status_code::Good, status_code::BadSubscriptionIdInvalid,
                                                              status_code::BadSubscriptionIdInvalid}}));
    EXPECT_FALSE(m.DiagnosticInfos.has_value());
    EXPECT_FALSE(Sub(2)->PublishingEnabled());
    EXPECT_TRUE(Sub(3)->PublishingEnabled()) << "another session's is untouched";
    // A null list and an empty one are both refused as a whole. DeleteSubscriptions differs:
    // further down it answers an empty list with an empty result.
    for (const auto& none : {std::optional<std::vector<uint32_t>>{}, std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{})}) {
        mode->SubscriptionIds = none;
        EXPECT_EQ(FaultOf(Call(SetPublishingMode, mode)), status_code::BadNothingToDo.Code)
            << (none ? "an empty list" : "a null list");
    }

    // Taken before the deletion, because the manager returns null for id 1 afterwards and the
    // closed state could not be checked.
    auto keep = Sub(1);
    auto del = Body<tns::DeleteSubscriptionsRequest>(own);
    // The unknown id comes first to show that the entry after it is still deleted. For an unknown
    // id this service answers BadNoSubscription, where SetPublishingMode answers
    // BadSubscriptionIdInvalid.
    del->SubscriptionIds = std::vector<uint32_t>{7, 1};
    const auto d = As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del));
    EXPECT_EQ(d.Results, (opc::List<status_code::StatusCode>{{status_code::BadNoSubscription, status_code::Good}}));
    EXPECT_FALSE(d.DiagnosticInfos.has_value());
    EXPECT_TRUE(keep->IsClosed());
    EXPECT_FALSE(keep->Publishing());
    EXPECT_TRUE(item->Deleted());
    EXPECT_EQ(manager->Get(1), nullptr);

    del->SubscriptionIds = std::vector<uint32_t>{};
    const auto empty = As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del));
    ASSERT_TRUE(empty.Results.has_value());
    EXPECT_TRUE(empty.Results->empty());
}

TEST_F(SubscriptionServices, PublishIsRefusedWhileTheSessionHoldsNoSubscriptionWhateverOthersHold) {
    EXPECT_EQ(FaultOf(Call(Publish, PublishBody())), status_code::BadNoSubscription.Code);
    Create(other, 1000, 0, &otherCh);
    EXPECT_EQ(FaultOf(Call(Publish, PublishBody())), status_code::BadNoSubscription.Code)
        << "another session's subscription never answers this one's requests";
    Create(own);
    EXPECT_EQ(Call(Publish, PublishBody()), nullptr);
    EXPECT_TRUE(ch.Messages().empty());
    // Takes the request off the session's queue, so nothing is left waiting.
    auto op = own->RemovePublishRequest();
    ASSERT_NE(op, nullptr) << "queued on the session";
    EXPECT_TRUE(op->Buf.empty()) << "a waiting request owns no buffer";
    EXPECT_EQ(op->RequestId, requestId);
}

// However a session comes to hold no subscription, every Publish request it has waiting
// is answered, and the answer says why; one with a subscription left keeps them waiting.
// The answers are written before the reply of the request that ended the last one.
TEST_F(SubscriptionServices, WaitingPublishRequestsAreAnsweredWhenNothingIsLeftToAnswerThem) {
    Create(other, 1000, 0, &otherCh);  // the server keeps a subscription of another session
    struct Ended {
        std::shared_ptr<session::Session> session;
        // A reference to the channel made inside the loop below, valid only while that round runs.
        const FakeChannel& on;
        uint32_t first;  // its first subscription
    };
    struct Case {
        const char* name;
        int subscriptions;
        std::function<void(const Ended&)> end;
        uint32_t want;  // the fault of each waiting request; 0: they still wait
    } cases[] = {
        {"its last subscription deleted", 1,
         [this](const Ended& e) {
             auto del = Body<tns::DeleteSubscriptionsRequest>(e.session);
             del->SubscriptionIds = std::vector<uint32_t>{e.first};
             (void)As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del, e.on));
         },
         status_code::BadNoSubscription.Code},
        {"one of two deleted", 2,
         [this](const Ended& e) {
             auto del = Body<tns::DeleteSubscriptionsRequest>(e.session);
             del->SubscriptionIds = std::vector<uint32_t>{e.first};
             (void)As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del, e.on));
         },
         0},
        {"both deleted in one request", 2,
         [this](const Ended& e) {
             auto del = Body<tns::DeleteSubscriptionsRequest>(e.session);
             // Relies on consecutive ids: the loop creates both subscriptions one after the other,
             // so the second is first + 1.
             del->SubscriptionIds = std::vector<uint32_t>{e.first, e.first + 1};
             (void)As<tns::DeleteSubscriptionsResponse>(Call(DeleteSubscriptions, del, e.on));
         },
         status_code::BadNoSubscription.Code},
        {"the session closed", 1,
         [this](const Ended& e) {
             // DeleteSubscriptions is left unset, so the subscription outlives the session. The
             // waiting requests are answered all the same, because the session that would receive
             // the notifications is gone.
             auto close = Body<tns::CloseSessionRequest>(e.session);
             EXPECT_EQ(FaultOf(Call(CloseSession, close, e.on)), 0u);
         },
         status_code::BadSessionClosed.Code},
        {"the session closed with its subscriptions", 2,
         [this](const Ended& e) {
             auto close = Body<tns::CloseSessionRequest>(e.session);
             close->DeleteSubscriptions = true;
             EXPECT_EQ(FaultOf(Call(CloseSession, close, e.on)), 0u);
         },
         status_code::BadSessionClosed.Code},
        {"the last swept by the manager", 1,
         [this](const Ended& e) {
             // Far above the lifetime count of 10 that a 1000 ms interval gets, so the direct call
             // to Sweep finds the subscription expired without any time passing.
             Sub(e.first)->SetLifetimeCounter(1000);
             manager->Sweep();
         },
         status_code::BadNoSubscription.Code},
    };
    // Incremented before use, so the sessions are numbered from 11 and keep clear of 1 and 2,
    // which the fixture has taken.
    int n = 10;
    for (const auto& c : cases) {
        // A new channel for each case, so its messages hold only what this case wrote.
        const FakeChannel on = NewFakeChannel(kSubscriptionChannelId);
        auto s = AddSession(on, ++n);
        uint32_t first = 0;
        for (int i = 0; i < c.subscriptions; ++i) {
            const uint32_t id = Create(s, 1000, 0, &on).SubscriptionId;
            if (i == 0) first = id;
        }
        std::vector<uint32_t> waiting;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Call(Publish, Body<tns::PublishRequest>(s), on), nullptr) << c.name;
            // Must be read right after the call, since the next call changes it.
            waiting.push_back(requestId);
        }
        ASSERT_TRUE(on.Messages().empty()) << c.name;
        c.end(Ended{s, on, first});
        auto written = on.Messages();
        if (c.want == 0) {
            EXPECT_TRUE(written.empty()) << c.name;
            continue;
        }
        // The reply of the request that ended things is returned by Call and not written to the
        // channel, so exactly the three waiting requests are counted. They are answered in the
        // order they were queued.
        ASSERT_EQ(written.size(), waiting.size()) << c.name;
        for (size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].RequestId, waiting[i]) << c.name;
            ASSERT_TRUE(written[i].Fault) << c.name;
            EXPECT_EQ(written[i].Fault->ServiceResult.Code, c.want) << c.name;
        }
    }
    EXPECT_TRUE(otherCh.Messages().empty()) << "another session's requests are its own";
}

// An expired subscription leaves its status change for the session's next Publish; once
// it was the session's last, the requests after that one are refused, not kept waiting.
TEST_F(SubscriptionServices, AfterTheLastSubscriptionExpiredOneRequestGetsItsStatusChange) {
    Create(other, 1000, 0, &otherCh);
    const uint32_t id = Create(own).SubscriptionId;
    auto s = Sub(id);
    // With no Publish request waiting, the cycles use up the lifetime until the subscription
    // closes. The bound of 20, twice the lifetime count of 10, keeps a subscription that never
    // expires from looping forever.
    for (int tick = 0; tick < 20 && !s->IsClosed(); ++tick) ASSERT_TRUE(s->PublishCycle(clock->Now()).Ok());
    ASSERT_TRUE(s->IsClosed());
    const auto p = As<tns::PublishResponse>(Call(Publish, PublishBody()));
    EXPECT_EQ(p.SubscriptionId, id);
    ASSERT_TRUE(p.NotificationMessage.NotificationData.has_value());
    EXPECT_EQ(p.NotificationMessage.NotificationData->front().TypeId.String(), "i=820");
    // The status change is handed out once. `other` still has a subscription, but that does not
    // keep these requests waiting.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(FaultOf(Call(Publish, PublishBody())), status_code::BadNoSubscription.Code);
}

TEST_F(SubscriptionServices, AWaitingRequestWhoseHintPassedStillGetsItsFault) {
    // Read before the subscription exists, so that base + 1 means its own ticker has gone to
    // sleep. Advancing the clock earlier could miss the ticker.
    const uint64_t base = clock->Sleeps();
    Create(own);
    auto req = PublishBody();
    req->RequestHeader.TimeoutHint = 1000;
    EXPECT_EQ(Call(Publish, req), nullptr);
    ASSERT_TRUE(clock->AwaitSleeps(base + 1));  // the publishing ticker waits for its round
    // Two seconds pass both the hint of 1000 ms and the publishing interval of 1000 ms, so the
    // round that comes due finds the request already out of time.
    clock->Advance(2s);
    // The fault is written by the publishing ticker's thread, outside the subscription lock.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ch.Messages().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Answered with a fault, the request is also off the session's queue and cannot be answered a
    // second time.
    EXPECT_EQ(own->RemovePublishRequest(), nullptr);
    auto w = ch.Messages();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_TRUE(w[0].Fault.has_value());
    EXPECT_EQ(w[0].Fault->ServiceResult, status_code::BadTimeout);
    EXPECT_EQ(w[0].RequestId, requestId);
}

TEST_F(SubscriptionServices, AcknowledgementsRepublishAndTheirResults) {
    Create(own);
    auto s = Sub(1);
    auto item = std::make_shared<FakeItem>(1);
    s->AddMonitoredItem(item);
    const uint32_t first = SendData(s, item);
    const uint32_t second = SendData(s, item);

    auto rep = Body<tns::RepublishRequest>(own);
    rep->SubscriptionId = 1;
    rep->RetransmitSequenceNumber = second;
    // A value other than 0, so that the check below shows Republish resetting the counter.
    s->SetLifetimeCounter(4);
    const auto r = As<tns::RepublishResponse>(Call(Republish, rep));
    EXPECT_EQ(r.NotificationMessage.SequenceNumber, second);
    EXPECT_EQ(s->LifetimeCounter(), 0u);
    // A client whose first answer was lost with its connection asks again: the message
    // stays until it is acknowledged.
    const auto again = As<tns::RepublishResponse>(Call(Republish, rep));
    EXPECT_EQ(again.NotificationMessage.SequenceNumber, second);
    EXPECT_EQ(again.NotificationMessage.NotificationData, r.NotificationMessage.NotificationData);
    EXPECT_EQ(s->RetransmissionQueue().size(), 2u);
    rep->SubscriptionId = 5;
    EXPECT_EQ(FaultOf(Call(Republish, rep)), status_code::BadSubscriptionIdInvalid.Code);

    // Acknowledgements are applied before the request waits.
    auto pub = PublishBody({{1, first}, {1, first}, {1, second}, {9, first}});
    EXPECT_EQ(Call(Publish, pub), nullptr);
    auto op = own->RemovePublishRequest();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Results, (std::vector<status_code::StatusCode>{status_code::Good, status_code::BadSequenceNumberUnknown,
                                                                 status_code::Good,
                                                                 status_code::BadSubscriptionIdInvalid}));
    EXPECT_TRUE(s->RetransmissionQueue().empty());
    // Only the id needs putting back after the try with 5; the sequence number is still that of
    // `second`, which has now been acknowledged.
    rep->SubscriptionId = 1;
    EXPECT_EQ(FaultOf(Call(Republish, rep)), status_code::BadMessageNotAvailable.Code) << "acknowledged: gone";

    // A message no client acknowledged leaves the queue only when newer ones push it out.
    const uint32_t oldest = SendData(s, item);
    // Starts at 1 because `oldest` already takes one place, so the loop fills the queue exactly.
    // One more message then pushes out `oldest`, and oldest + 1 becomes the first still available.
    for (size_t i = 1; i < subscriptions::MaxRetransmissionQueue; ++i) (void)SendData(s, item);
    rep->RetransmitSequenceNumber = oldest;
    EXPECT_EQ(As<tns::RepublishResponse>(Call(Republish, rep)).NotificationMessage.SequenceNumber, oldest)
        << "the queue is full, not past it";
    (void)SendData(s, item);
    EXPECT_EQ(FaultOf(Call(Republish, rep)), status_code::BadMessageNotAvailable.Code) << "pushed out";
    rep->RetransmitSequenceNumber = oldest + 1;
    EXPECT_EQ(As<tns::RepublishResponse>(Call(Republish, rep)).NotificationMessage.SequenceNumber, oldest + 1);
}

TEST_F(SubscriptionServices, AWaitingStatusChangeComesFirstEvenWhenOthersHaveData) {
    Create(own, 1500);
    Create(own, 1000);
    auto expiring = Sub(1);
    auto busy = Sub(2);
    auto item = std::make_shared<FakeItem>(1);
    busy->AddMonitoredItem(item);
    // Data is queued but no request waits, so the cycle leaves this subscription late, ready to
    // answer the next request.
    item->Queue(1);
    ASSERT_TRUE(busy->PublishCycle(clock->Now()).Ok());
    ASSERT_TRUE(busy->IsLate());
    // Nine cycles without a waiting request are enough to expire a subscription with an interval
    // of 1500 ms.
    for (int tick = 0; tick < 9; ++tick) ASSERT_TRUE(expiring->PublishCycle(clock->Now()).Ok());
    ASSERT_TRUE(expiring->IsClosed());

    // The acknowledgement names the subscription that has just closed, so its result is
    // BadSubscriptionIdInvalid even though the answer comes from that same subscription.
    auto m = Call(Publish, PublishBody({{1, 1}}));
    const auto p = As<tns::PublishResponse>(m);
    EXPECT_EQ(p.SubscriptionId, 1u);
    EXPECT_EQ(p.Results, (opc::List<status_code::StatusCode>{{status_code::BadSubscriptionIdInvalid}}));
    ASSERT_TRUE(p.AvailableSequenceNumbers.has_value());
    EXPECT_TRUE(p.AvailableSequenceNumbers->empty());
    ASSERT_TRUE(p.NotificationMessage.NotificationData.has_value());
    EXPECT_EQ(p.NotificationMessage.NotificationData->front().TypeId.String(), "i=820");

    // The next request is answered at once by the late subscription.
    EXPECT_EQ(Call(Publish, PublishBody()), nullptr);
    auto w = ch.Messages();
    // The status change came back as the reply of Call, while a late subscription's answer is
    // written to the channel. Only the second request therefore appears here.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].RequestId, requestId);
    EXPECT_EQ(dynamic_cast<const tns::PublishResponse*>(w[0].Msg->Body())->SubscriptionId, 2u);
}

TEST_F(SubscriptionServices, LateSubscriptionsAnswerByPriorityHighestFirst) {
    Create(own, 1000, 1);
    Create(own, 1000, 200);
    Create(own, 1000, 50);
    // One cycle with no request waiting makes each of them late, even though none has a monitored
    // item.
    for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(Sub(id)->PublishCycle(clock->Now()).Ok());
    // With priorities 1, 200 and 50 for ids 1, 2 and 3, the order is 2, 3, 1. Each answer ends the
    // lateness of the subscription that gave it, so the next request goes to the next highest.
    for (uint32_t want : {2u, 3u, 1u}) {
        EXPECT_EQ(Call(Publish, PublishBody()), nullptr);
        auto w = ch.Messages();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(dynamic_cast<const tns::PublishResponse*>(w.back().Msg->Body())->SubscriptionId, want);
    }
    EXPECT_EQ(Call(Publish, PublishBody()), nullptr);
    EXPECT_EQ(ch.Messages().size(), 3u) << "none late any more: the fourth waits";
}

TEST_F(SubscriptionServices, ALateAnswerThatCannotBeWrittenIsLoggedAndTheRequestWaits) {
    Create(own);
    ASSERT_TRUE(Sub(1)->PublishCycle(clock->Now()).Ok());
    ch.Conn->FailWrites(velmora::Error::Text("connection reset"));
    EXPECT_EQ(Call(Publish, PublishBody()), nullptr);
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HandleLatePublishRequest error: connection reset");
    // The failed write has not used up the request: it is still on the session's queue for a later
    // answer.
    EXPECT_NE(own->RemovePublishRequest(), nullptr);
}

TEST_F(SubscriptionServices, CloseSessionWithDeleteSubscriptionsClosesThem) {
    Create(own);
    Create(other, 1000, 0, &otherCh);
    auto mine = Sub(1);
    auto close = Body<tns::CloseSessionRequest>(other);
    close->DeleteSubscriptions = false;
    EXPECT_EQ(FaultOf(Call(CloseSession, close, otherCh)), 0u);
    // Subscription 2 stays with the manager although its session is closed.
    EXPECT_NE(manager->Get(2), nullptr) << "kept without the flag";

    close = Body<tns::CloseSessionRequest>(own);
    close->DeleteSubscriptions = true;
    EXPECT_EQ(FaultOf(Call(CloseSession, close)), 0u);
    EXPECT_EQ(manager->Get(1), nullptr);
    EXPECT_TRUE(mine->IsClosed());
    EXPECT_FALSE(mine->Publishing());
}

TEST_F(SubscriptionServices, AnExpiredSessionTakesItsSubscriptionsWithIt) {
    const uint64_t base = clock->Sleeps();
    Create(own);
    Create(other, 1000, 0, &otherCh);
    auto mine = Sub(1);
    SessionsRun run;
    std::shared_ptr<ui::Application> a = app;
    ASSERT_TRUE(run.Run(ctx, buf, nullptr, nullptr, nullptr, a).Err.Ok());
    // Marks contact at the current clock time, from which the session's timeout is measured.
    other->ClientContact();
    // All three threads must be asleep before the clock moves, or one of them could miss the
    // advance.
    ASSERT_TRUE(clock->AwaitSleeps(base + 3));  // two publishing tickers and the session sweep
    own->SetSessionTimeout(5000);
    other->SetSessionTimeout(60000);
    // Six seconds exceed the 5000 ms of `own` but not the 60000 ms of `other`. They are also fewer
    // than the ten intervals of 1000 ms in a subscription's lifetime, so subscription 1 goes
    // because its session expired and not by itself.
    clock->Advance(6s);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (manager->Get(1) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(manager->Get(1), nullptr);
    EXPECT_TRUE(mine->IsClosed());
    EXPECT_NE(manager->Get(2), nullptr) << "a session still in contact keeps its own";
}

}  // namespace
}  // namespace velmora::service
