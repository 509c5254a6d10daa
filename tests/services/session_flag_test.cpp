// The dispatch table says which requests need a session, and the dispatcher checks it
// before the handler runs. Every row that needs one is refused without a session, every
// row without that need is served (or refused for another cause).
#include <gtest/gtest.h>

#include <functional>

#include "messages/tns/read_write.h"
#include "messages/tns/registry.h"
#include "messages/tns/session.h"
#include "services/serve_row.h"
#include "services/service/receive_service_set.h"
#include "services/service_fixture.h"

namespace velmora::service_test {
namespace {

// Keeps the reply its predecessor hands on.
class KeepReply final : public ui::Service {
public:
    // It ends the chain: nothing runs after it, so the reply stays where the test can read it.
    ui::Services NextServices() const override { return {}; }
    void SetNextServices(ui::Services) override {}
    // Receives what the stage before it passes on as the message. It reports no error, so an error
    // in the stage's result does not come from here.
    ui::RunResult Run(ui::Context&, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>&,
                      const std::shared_ptr<ui::Application>&) override {
        Reply = m;
        return {};
    }
    // Null until a stage hands something on, which is how the tests tell "no reply" from a
    // refusal.
    std::shared_ptr<ui::Message> Reply;
};

class SessionFlag : public ServiceFixture {};

TEST_F(SessionFlag, EveryRowThatNeedsASessionRefusesARequestWithoutOneAndNoOtherRowDoes) {
    auto set = service::NewReceiveServiceSet();
    size_t flagged = 0;
    for (const service::ServiceRow& row : service::ServiceRows()) {
        SCOPED_TRACE(std::string(row.Request));
        // The secure-channel rows are the stack's; their stages answer no request body.
        if (row.Request == "i=446" || row.Request == "i=452") {
            // These two rows are still checked for their declared need, but they skip the count
            // below, so they belong to the six taken off at the end.
            EXPECT_EQ(row.Session, service::SessionNeed::None);
            continue;
        }
        std::shared_ptr<ui::Service> stage = set->Stage(row.Name);
        ASSERT_NE(stage, nullptr);
        // A new keeper for each row, so a reply kept for an earlier row cannot pass for this
        // one's.
        auto keep = std::make_shared<KeepReply>();
        ui::Append(stage, {keep});
        // A request as the registry makes it: its header names no session.
        auto made = tns::New(ua::NodeId(std::string(row.Request)));
        ASSERT_TRUE(made.has_value()) << made.error().Message();
        // Ownership moves out of `made` into a shared pointer, because the message holds the body
        // too while the cast below still reaches into it.
        std::shared_ptr<opc::UA> body(std::move(*made));
        // A Read with nothing to read is refused for that before its session is looked at.
        if (auto* read = dynamic_cast<tns::ReadRequest*>(body.get())) {
            tns::ReadValueId id;
            id.NodeId = ua::NodeId("i=2258");
            id.AttributeId = attribute_id::AttributeId::Value;
            read->NodesToRead = std::vector{id};
        }
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, kChannelId,
                                             std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3,
                                             std::string(row.Request), body);
        // The stage gets no endpoint. The application and the channel are the fixture's, so an
        // activated session does exist in the table, but this request does not name it.
        ui::RunResult r = stage->Run(ctx, buf, msg, ch.Channel, nullptr, app);
        EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
        ASSERT_NE(keep->Reply, nullptr) << "no reply";
        const sc::StatusCode got = FaultOf(keep->Reply);
        // Only these two statuses count as a refusal for want of a session. A row without the need
        // may answer with some other fault and still pass.
        const bool refusedForSession = got == sc::BadSessionIdInvalid || got == sc::BadSessionNotActivated;
        const bool needsSession = row.Session != service::SessionNeed::None;
        // Comparing the two flags checks both directions: a row with the need that gets past the
        // check fails here, and so does a row without it that is refused for a session.
        EXPECT_EQ(refusedForSession, needsSession) << "answered " << got.Reason();
        flagged += needsSession;
    }
    // Discovery, the secure channel, CreateSession and the unserved AddNodes need none.
    EXPECT_EQ(flagged, service::ServiceRows().size() - 6);
}

// Replaces the request header of a request record through its bytes, as a client writes
// them (every request record begins with its header), not through any reading of ours.
void ReplaceHeader(opc::UA& rec, const tns::RequestHeader& header) {
    // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    opc::Bytes bytes(rec.SizeDefaultBinary());
    ASSERT_TRUE(rec.MarshalDefaultBinary(bytes, 0).has_value());
    tns::RequestHeader old;
    // The old header is decoded only to learn where it ends; its values are dropped.
    auto end = old.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(end.has_value());
    opc::Bytes patched(header.SizeDefaultBinary());
    ASSERT_TRUE(header.MarshalDefaultBinary(patched, 0).has_value());
    // The headers may differ in length, so the record is rebuilt rather than overwritten in place.
    // If the old header ends at offset 30 of a 50-byte record, the 20 bytes from there on follow
    // the new header.
    patched.insert(patched.end(), bytes.begin() + std::ptrdiff_t(*end), bytes.end());
    ASSERT_TRUE(rec.UnmarshalDefaultBinary(patched, 0).has_value());
}

// A refusal carries the request's own RequestHandle, read from the header of the record
// its row serves: a row reading another record's header, or none, would answer with 0.
TEST_F(SessionFlag, EveryRowsRefusalCarriesTheRequestsOwnHandle) {
    // Counts the refusals over both loops and also numbers the handles, so it must grow exactly
    // once for each case that is run.
    uint32_t refused = 0;
    for (const service::ServiceRow& row : service::ServiceRows()) {
        // A row with neither kind of handler is left out, which keeps it out of the count at the
        // end.
        if (!row.Serve && !row.ServeOnSession) continue;
        struct Case {
            const char* name;
            uint32_t channelId;
            bool applies;
        } cases[] = {
            {"over a foreign channel id", kChannelId + 1, true},
            {"naming no session", kChannelId, row.Session != service::SessionNeed::None},
        };
        for (const Case& c : cases) {
            // A row that needs no session would not be refused for naming none. Four of the 23
            // rows are such, so 2 * 23 - 4 = 42 cases run.
            if (!c.applies) continue;
            SCOPED_TRACE(std::string(row.Name) + " " + c.name);
            auto keep = std::make_shared<KeepReply>();
            // A new set for each case, so the stage does not still carry the keeper appended for
            // the case before.
            std::shared_ptr<ui::Service> stage = service::NewReceiveServiceSet()->Stage(row.Name);
            ASSERT_NE(stage, nullptr);
            ui::Append(stage, {keep});
            auto made = tns::New(ua::NodeId(std::string(row.Request)));
            ASSERT_TRUE(made.has_value()) << made.error().Message();
            std::shared_ptr<opc::UA> body(std::move(*made));
            tns::RequestHeader header;
            // Incremented before use, so the handles run from 9001 to 9042. None is 0, the value
            // of a header that was not read, and none repeats, so a handle left over from an
            // earlier request would show.
            header.RequestHandle = 9000 + ++refused;
            // The fixture files its one session under another token, so this one finds nothing in
            // the table.
            header.AuthenticationToken = ua::NodeId("ns=1;s=nobody");
            ASSERT_NO_FATAL_FAILURE(ReplaceHeader(*body, header));
            // One default entry is enough to make the list non-empty; the request is to be refused
            // before any node is read.
            if (auto* read = dynamic_cast<tns::ReadRequest*>(body.get())) read->NodesToRead = std::vector{tns::ReadValueId{}};
            auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, c.channelId,
                                                 std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3,
                                                 std::string(row.Request), body);
            ui::RunResult r = stage->Run(ctx, buf, msg, ch.Channel, nullptr, app);
            EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
            ASSERT_NE(keep->Reply, nullptr) << "no reply";
            const auto* fault = dynamic_cast<const tns::ServiceFault*>(keep->Reply->Body());
            ASSERT_NE(fault, nullptr) << "no refusal";
            // Any fault will do here. Which status belongs to which cause is checked by the test
            // of the dispatcher's order below.
            EXPECT_NE(fault->ResponseHeader.ServiceResult, sc::Good);
            EXPECT_EQ(fault->ResponseHeader.RequestHandle, 9000 + refused)
                << "refused with " << fault->ResponseHeader.ServiceResult.Reason();
        }
    }
    // The 23 rows with a handler over a foreign id, the 19 of them on a session naming none.
    EXPECT_EQ(refused, 42u);
}

// The session a test row's handler was handed.
std::shared_ptr<ui::Session> handed;
// A row holds a plain function, which cannot reach the fixture, so the session goes out through
// the file's `handed`. The reply is an empty ReadResponse, enough to show that the handler ran.
std::shared_ptr<ui::Message> RecordSession(const service::Request& r, const std::shared_ptr<ui::Session>& s) {
    handed = s;
    return service::Reply(r, std::make_shared<tns::ReadResponse>());
}

// Six requests against three needs give 18 combinations. Each runs a row made here through the
// dispatcher directly, without a stage or the real table of rows.
TEST_F(SessionFlag, TheDispatcherHandsEachNeedItsSessionOrRefusesItInOrder) {
    using service::SessionNeed;
    // Sessions besides the fixture's activated one on `ch`: one not activated on `ch`, one
    // activated on another channel.
    auto other = testing::NewFakeChannel(kChannelId + 7);
    // Files a session under the token "token-" plus its id and returns it, so a case can name it
    // by token and compare it with what the handler was handed.
    auto add = [&](const char* id, const std::shared_ptr<ui::SecureChannel>& on, bool activate) {
        session::Params p;
        p.SessionId = ua::NodeId(std::string("ns=1;s=") + id);
        p.AuthenticationToken = ua::NodeId(std::string("ns=1;s=token-") + id);
        p.SecureChannel = on;
        auto s = session::NewSession(std::move(p));
        if (activate) s->Activate();
        sessions->Add(s->AuthenticationToken(), s);
        return s;
    };
    std::shared_ptr<ui::Session> idle = add("idle", ch.Channel, false);
    std::shared_ptr<ui::Session> elsewhere = add("elsewhere", other.Channel, true);
    // No session table is set on this application, unlike the fixture's.
    std::shared_ptr<ui::Application> noTable = application::New();

    constexpr sc::StatusCode kRuns = sc::Good;  // the handler ran, with the token's session
    struct Case {
        const char* name;
        ua::NodeId token;
        uint32_t channelId;
        bool withTable;
        std::shared_ptr<ui::Session> session;  // the one the token names
        // The status expected under each need, from the weakest to the strictest. For the session
        // on another channel, Named runs the handler while Exists and Activated refuse; for the
        // one not activated, only Activated refuses.
        sc::StatusCode named, exists, activated;
    } cases[] = {
        {"over a foreign channel id", token, kChannelId + 1, true, session, sc::BadSecureChannelIdInvalid,
         sc::BadSecureChannelIdInvalid, sc::BadSecureChannelIdInvalid},
        {"without a session table", token, kChannelId, false, nullptr, sc::BadInternalError, sc::BadSessionIdInvalid,
         sc::BadInternalError},
        {"a token of no session", ua::NodeId("ns=1;s=nobody"), kChannelId, true, nullptr, sc::BadSessionIdInvalid,
         sc::BadSessionIdInvalid, sc::BadSessionIdInvalid},
        {"a session on another channel", elsewhere->AuthenticationToken(), kChannelId, true, elsewhere, kRuns,
         sc::BadSecureChannelIdInvalid, sc::BadSecureChannelIdInvalid},
        {"a session not activated", idle->AuthenticationToken(), kChannelId, true, idle, kRuns, kRuns,
         sc::BadSessionNotActivated},
        {"an activated session", token, kChannelId, true, session, kRuns, kRuns, kRuns},
    };
    for (const auto& c : cases) {
        for (SessionNeed need : {SessionNeed::Named, SessionNeed::Exists, SessionNeed::Activated}) {
            const sc::StatusCode want = need == SessionNeed::Named    ? c.named
                                        : need == SessionNeed::Exists ? c.exists
                                                                      : c.activated;
            // This row is not in ServiceRows, so RowOf could not find it; it is passed to ServeRow
            // as it is.
            const service::ServiceRow row{.Name = "TestRow",
                                          .Request = "i=631",
                                          .Reply = "i=634",
                                          .Session = need,
                                          .ServeOnSession = RecordSession};
            auto body = std::make_shared<tns::ReadRequest>();
            body->RequestHeader.AuthenticationToken = c.token;
            body->RequestHeader.RequestHandle = handle;
            auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, c.channelId,
                                                 std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3, "i=631", body);
            std::shared_ptr<ui::SecureChannel> on = ch.Channel;
            std::shared_ptr<ui::Endpoint> ep;
            std::shared_ptr<ui::Application> a = c.withTable ? std::shared_ptr<ui::Application>(app) : noTable;
            // Cleared before each request, so a session found here afterwards was put there by
            // this request's handler.
            handed = nullptr;
            auto reply = ServeRow(row, state, ctx, buf, msg, on, ep, a);
            ASSERT_NE(reply, nullptr) << c.name;
            EXPECT_EQ(FaultOf(reply), want) << c.name << ", need " << int(need) << ": answered "
                                            << FaultOf(reply).Reason() << ", not " << want.Reason();
            if (want == kRuns) {
                // FaultOf gives Good for whatever is not a fault, so the type id is checked too,
                // to know that it is the row's own reply.
                EXPECT_EQ(reply->TypeId(), "i=634") << c.name << ", need " << int(need);
                EXPECT_EQ(handed, c.session) << c.name << ", need " << int(need) << ": the token's session";
            } else {
                EXPECT_EQ(handed, nullptr) << c.name << ", need " << int(need) << ": the handler ran";
            }
        }
    }
    // The last case leaves a session here, and this variable outlives the fixture.
    handed = nullptr;
}

// The channel remembers the session its last request named; whatever took the session
// out of the table since, the next request is refused as the table would refuse it.
class RememberedSession : public SessionFlag {
public:
    // A request of an activated-session row, on `ch`, naming `t`: the status it was
    // answered with (Good when the handler ran, with `handed`).
    sc::StatusCode Ask(const ua::NodeId& t) {
        // Activated is the strictest need, so a session that is gone and one that is not activated
        // both show up, each with its own status.
        static constexpr service::ServiceRow row{.Name = "TestRow",
                                                 .Request = "i=631",
                                                 .Reply = "i=634",
                                                 .Session = service::SessionNeed::Activated,
                                                 .ServeOnSession = RecordSession};
        handed = nullptr;
        // Every request goes over the same `ch` with its own channel id, so what the channel
        // remembers from one call is in place for the next.
        auto reply = CallRow(row, std::make_shared<tns::ReadRequest>(), t);
        // A missing reply becomes a bad status, so it cannot be taken for a handler that ran.
        return reply ? FaultOf(reply) : sc::BadUnexpectedError;
    }
    // An activated session on `ch` under a token of its own, on the test's clock.
    std::shared_ptr<session::Session> Open(const std::string& id) {
        session::Params p;
        p.SessionId = ua::NodeId("ns=1;s=" + id);
        p.AuthenticationToken = ua::NodeId("ns=1;s=token-" + id);
        p.SecureChannel = ch.Channel;
        // With this clock, expiry and contact times move only when the test advances it. The
        // fixture's own session is not given it.
        p.Clock = clock;
        auto s = session::NewSession(std::move(p));
        s->Activate();
        sessions->Add(s->AuthenticationToken(), s);
        return s;
    }
    // Clears the session even when a failed ASSERT ends a test early.
    void TearDown() override { handed = nullptr; }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
};

TEST_F(RememberedSession, ASessionThatLeftTheTableIsRefusedThoughTheChannelRemembersIt) {
    // Declared ahead of the cases because the last one stores its new session here by reference.
    std::shared_ptr<session::Session> replacement;
    struct Case {
        const char* name;
        // The fixture comes in as an argument, since the table is built from lambdas that do not
        // capture it.
        std::function<void(RememberedSession&, const std::shared_ptr<session::Session>&)> change;
        sc::StatusCode want;
    } cases[] = {
        {"closed by CloseSession",
         [](RememberedSession& t, const std::shared_ptr<session::Session>& s) {
             // Goes through the real CloseSession row on the same channel, so the closing request
             // itself names the session too.
             auto reply = t.CallRow(RowOf(service::CloseSession), std::make_shared<tns::CloseSessionRequest>(),
                                    s->AuthenticationToken());
             ASSERT_NE(reply, nullptr);
             EXPECT_EQ(FaultOf(reply), sc::Good);
         },
         sc::BadSessionIdInvalid},
        {"deleted from the table",
         [](RememberedSession& t, const std::shared_ptr<session::Session>& s) {
             EXPECT_EQ(t.sessions->Delete(s->AuthenticationToken()), s);
         },
         sc::BadSessionIdInvalid},
        {"expired and swept",
         [](RememberedSession& t, const std::shared_ptr<session::Session>& s) {
             // The time-out is in milliseconds: two seconds on the clock pass the 1000 set here,
             // and the sweep then takes the session out of the table.
             s->SetSessionTimeout(1000);
             t.clock->Advance(std::chrono::seconds(2));
             t.sessions->Sweep();
             EXPECT_TRUE(s->IsExpired());
         },
         sc::BadSessionIdInvalid},
        {"replaced under its token by a session not activated",
         [&replacement](RememberedSession& t, const std::shared_ptr<session::Session>& s) {
             session::Params p;
             p.SessionId = ua::NodeId("ns=1;s=replacement");
             p.AuthenticationToken = s->AuthenticationToken();
             p.SecureChannel = t.ch.Channel;
             replacement = session::NewSession(std::move(p));
             // The same token now leads to another session. BadSessionNotActivated shows that the
             // new one was looked at: the remembered session is activated and would have let the
             // handler run.
             t.sessions->Add(s->AuthenticationToken(), replacement);
         },
         sc::BadSessionNotActivated},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::shared_ptr<session::Session> s = Open("left" + std::to_string(++n));
        // This first request is what makes the channel remember the session. Without it, the
        // second would test no more than a plain look-up in the table.
        ASSERT_EQ(Ask(s->AuthenticationToken()), sc::Good) << c.name;
        ASSERT_EQ(handed, s) << c.name;
        // An ASSERT inside `change` leaves only the lambda; this stops the test as well.
        ASSERT_NO_FATAL_FAILURE(c.change(*this, s)) << c.name;
        EXPECT_EQ(Ask(s->AuthenticationToken()), c.want) << c.name << ": answered, not " << c.want.Reason();
        EXPECT_EQ(handed, nullptr) << c.name << ": the handler ran";
    }
}

TEST_F(RememberedSession, ATokenChangeOnTheChannelFindsThatTokensSessionAndEachRecordsItsContact) {
    std::shared_ptr<session::Session> a = Open("a"), b = Open("b");
    // The order has both a change of token (a to b, b to a) and a repeat of the same one (b b, a
    // a), so the remembered session is both replaced and reused.
    const std::shared_ptr<session::Session>* order[] = {&a, &b, &b, &a, &a, &b};
    for (size_t i = 0; i < std::size(order); ++i) {
        const std::shared_ptr<session::Session>& s = *order[i];
        // Each request gets an instant of its own. The third comes at 15 seconds, so a contact
        // time left at 10 by the second, also for `b`, would fail the check below.
        clock->Advance(std::chrono::seconds(5));
        ASSERT_EQ(Ask(s->AuthenticationToken()), sc::Good) << "request " << i;
        EXPECT_EQ(handed, s) << "request " << i << ": the token's session";
        EXPECT_EQ(s->ClientContactTime(), clock->Now()) << "request " << i << ": its contact is recorded";
    }
}

}  // namespace
}  // namespace velmora::service_test
