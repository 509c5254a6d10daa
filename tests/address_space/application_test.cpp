/*
 * Checks how the application object closes, replaces and reports what it holds. The fakes append
 * their names to a shared log when closed and return a configured failure, so a test can compare
 * both the order of the closing steps and the joined error text. Other tests cover replacing the
 * history database and stamping the current time into the status record.
 */
#include <gtest/gtest.h>

#include "address_space/application/application.h"
#include "address_space/fake_components.h"

namespace velmora {
namespace {

using testing::CloseLog;
using testing::FakeEndpoint;
using testing::FakeHistory;
using testing::FakeSessions;
using testing::FakeSubscriptions;

// One failure text per component, in closing order, so a case can fill it by position; an empty
// text lets that component close without an error.
struct Failures {
    std::string history, subscriptions, sessions, endpoint1, endpoint2;
};

// An application with all components, each closing with the given failure text (none
// when empty).
std::shared_ptr<application::Application> Full(const CloseLog& log, const Failures& f) {
    auto app = application::New();
    app->SetHistoryDatabase(std::make_shared<FakeHistory>(log, "history", f.history));
    app->SetSubscriptions(std::make_shared<FakeSubscriptions>(log, "subscriptions", f.subscriptions));
    app->SetSessions(std::make_shared<FakeSessions>(log, "sessions", f.sessions));
    app->AppendEndpoints({std::make_shared<FakeEndpoint>(log, "endpoint 1", f.endpoint1),
                          std::make_shared<FakeEndpoint>(log, "endpoint 2", f.endpoint2)});
    return app;
}

TEST(ApplicationClose, ClosesEveryComponentInOrderAndJoinsTheFailures) {
    const std::vector<std::string> all = {"history", "subscriptions", "sessions", "endpoint 1", "endpoint 2"};
    struct Case {
        const char* name;
        Failures failures;
        const char* want;  // "" for success
    };
    const Case cases[] = {
        {"all clean", {}, ""},
        {"history and second endpoint fail",
         {"history database down", "", "", "", "listener gone"},
         "application close: history database down\nlistener gone"},
        {"every component fails",
         {"h", "s", "t", "e1", "e2"},
         "application close: h\ns\nt\ne1\ne2"},
        {"only the session table fails", {"", "", "sessions busy", "", ""}, "application close: sessions busy"},
    };
    for (const auto& c : cases) {
        // A fresh log and application for each case, so names from an earlier case cannot satisfy
        // the order check.
        auto log = std::make_shared<std::vector<std::string>>();
        auto app = Full(log, c.failures);
        auto err = app->Close();
        EXPECT_EQ(err.Message(), c.want) << c.name;
        // Compared for the failing cases too: a Close that stopped at the first error would leave
        // the later names out of the log.
        EXPECT_EQ(*log, all) << c.name << ": every step runs, in order";
        if (err) {
            // The joined error is reachable inside the wrapper, each member with it.
            ASSERT_NE(err.Unwrap(), nullptr) << c.name;
            const auto& members = err.Unwrap()->Members();
            // Counts the failures the case asked for: two when the history database and the second
            // endpoint fail, five when everything does.
            size_t want = 0;
            for (const auto* t : {&c.failures.history, &c.failures.subscriptions, &c.failures.sessions,
                                  &c.failures.endpoint1, &c.failures.endpoint2})
                want += !t->empty();
            // With a single failure the number of members is left open; only the message is
            // checked then.
            if (want > 1) {
                EXPECT_EQ(members.size(), want) << c.name;
            }
        }
    }
}

TEST(ApplicationClose, ClosesOnlyWhatIsPresentAndCanCloseAgain) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto app = application::New();
    EXPECT_TRUE(app->Close().Ok()) << "an empty object";
    app->AppendEndpoints({std::make_shared<FakeEndpoint>(log, "endpoint 1", "")});
    // The second call must add to the list, not replace it, or "endpoint 1" would be missing from
    // the log.
    app->AppendEndpoints({std::make_shared<FakeEndpoint>(log, "endpoint 2", "down")});
    EXPECT_EQ(app->Close().Message(), "application close: down");
    // The endpoints stay referenced after the first Close, so the second runs both again and meets
    // the same failure, which gives four log entries.
    EXPECT_EQ(app->Close().Message(), "application close: down");
    EXPECT_EQ(*log, (std::vector<std::string>{"endpoint 1", "endpoint 2", "endpoint 1", "endpoint 2"}));
    EXPECT_EQ(app->Endpoints().size(), 2u) << "Close leaves the references in place";
}

TEST(Application, ReplacesTheHistoryDatabaseWithoutClosingIt) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto app = application::New();
    EXPECT_EQ(app->GetHistoryDatabase(), nullptr);
    auto first = std::make_shared<FakeHistory>(log, "first");
    auto second = std::make_shared<FakeHistory>(log, "second");
    app->SetHistoryDatabase(first);
    app->SetHistoryDatabase(second);
    EXPECT_EQ(app->GetHistoryDatabase(), second);
    // Checked before Close, so a replacement that closed the first database would already show
    // here.
    EXPECT_TRUE(log->empty());
    EXPECT_TRUE(app->Close().Ok());
    EXPECT_EQ(*log, std::vector<std::string>{"second"});
}

TEST(Application, CurrentTimeStampsTheStatusRecord) {
    auto app = application::New();
    tns::ServerStatusDataType status;
    status.StartTime = opc::DateTime::Date(2026, 1, 2, 3, 4, 5);
    status.State = tns::ServerState::Running;
    // One second after StartTime, a fixed value that lets the next check tell the stored time from
    // a fresh stamp.
    status.CurrentTime = opc::DateTime::Date(2026, 1, 2, 3, 4, 6);
    app->SetServerStatusDataType(status);
    EXPECT_TRUE(app->ServerStatusDataType().CurrentTime.Equal(status.CurrentTime)) << "the record's own until stamped";
    const auto t1 = app->CurrentTime();
    const auto t2 = app->CurrentTime();
    // Two calls may read the same clock value, so equal times are accepted and only a step
    // backwards fails.
    EXPECT_FALSE(t2.Before(t1));
    const auto s = app->ServerStatusDataType();
    EXPECT_TRUE(s.CurrentTime.Equal(t2));
    EXPECT_TRUE(s.StartTime.Equal(status.StartTime)) << "only CurrentTime is stamped";
}

}  // namespace
}  // namespace velmora
