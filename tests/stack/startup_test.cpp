// The server's root chain: the application comes into the run, the history database is
// initialised and opened, subscriptions start, and only then the endpoint branches; any
// failure ends the start before the endpoints. The components are fakes that log calls.
#include <gtest/gtest.h>

#include "address_space/application/application.h"
#include "address_space/fake_components.h"
#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/service/startup.h"
#include "stack/stage_fakes.h"

namespace velmora::service {
namespace {

using stages_testing::Fake;
using stages_testing::FakeLogger;

// The calls of every fake component, in order; shared by the stages' thread and the
// endpoint branches' threads.
class CallLog {
public:
    // The lock is taken before the push because two endpoint branches may add their names at the
    // same moment.
    void Add(std::string s) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(s));
    }
    // Hands out a copy made under the lock, so the test can reorder and compare it without holding
    // anything.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;  // guards calls_
    std::vector<std::string> calls_;
};

// Init and Open log before they return the error given at construction, so a failing call still
// shows: the "init fails" row expects exactly {"history init"}. Close logs nothing and so leaves
// the expected lists alone.
class FakeHistory final : public testing::QuietHistory {
public:
    FakeHistory(CallLog& log, velmora::Error initErr, velmora::Error openErr)
        : log_(log), initErr_(std::move(initErr)), openErr_(std::move(openErr)) {}

    // An owning pointer back to an application that itself owns this fake, which makes a cycle. It
    // has to be reset after the run, or neither object is freed.
    std::shared_ptr<ui::Application> InitApp;
    // A default-made stop_token reports stop_possible() as false, so true here shows that the
    // stage passed on a token tied to a stop source.
    bool InitStoppable = false, OpenStoppable = false;

    velmora::Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override {
        log_.Add("history init");
        InitApp = app;
        InitStoppable = ctx.stop_possible();
        return initErr_;
    }
    velmora::Error Open(std::stop_token ctx) override {
        log_.Add("history open");
        OpenStoppable = ctx.stop_possible();
        return openErr_;
    }
    velmora::Error Close() override { return {}; }

private:
    // Held by reference, so the log must outlive the fake; the table test declares it first in
    // each round for that reason.
    CallLog& log_;
    velmora::Error initErr_, openErr_;
};

// Run logs first and then returns the configured error, so the "subscriptions fail" row lists the
// call and still sees no endpoint.
class FakeSubscriptions final : public ui::Subscriptions {
public:
    FakeSubscriptions(CallLog& log, velmora::Error runErr) : log_(log), runErr_(std::move(runErr)) {}
    velmora::Error Run() override {
        log_.Add("subscriptions run");
        return runErr_;
    }
    velmora::Error Close() override { return {}; }

private:
    CallLog& log_;
    velmora::Error runErr_;
};

// An endpoint branch that logs that it ran and what application it was given.
std::shared_ptr<Fake> EndpointBranch(CallLog& log, std::string name, std::shared_ptr<ui::Application>& seenApp) {
    auto f = std::make_shared<Fake>(name);
    // The name is captured by copy because the body runs after this function has returned. The log
    // and seenApp are captured by reference and must live until the context is joined. Give each
    // branch its own seenApp: the branches run on separate threads and write it without a lock.
    f->Body = [&log, &seenApp, name](int, const stages_testing::Seen& s, ui::Context&) -> ui::RunResult {
        log.Add(name);
        seenApp = s.App;
        return {};
    };
    return f;
}

// Each row removes one part or makes one call fail, and the expected list shows how far the chain
// got. Everything is built anew per row, so no call or log line carries over.
TEST(Startup, RunsTheRootChainInOrderAndStopsAtTheFirstFailure) {
    const velmora::Error initErr = velmora::Error::Text("init refused");
    const velmora::Error openErr = velmora::Error::Text("open refused");
    const velmora::Error runErr = velmora::Error::Text("subscription manager is running");
    struct Case {
        const char* name;
        // Which parts exist: the stage that supplies the application, and the two components set
        // on the application. A missing history database ends the start, while missing
        // subscriptions are skipped without an error.
        bool appStage, history, subscriptions;
        velmora::Error init, open, run;
        std::string err;  // empty: the start succeeds
        // The endpoints are listed as 1 then 2, the order the recorded calls are brought into
        // before the comparison.
        std::vector<std::string> calls;
    } cases[] = {
        {"all present", true, true, true, {}, {}, {}, "",
         {"history init", "history open", "subscriptions run", "endpoint 1", "endpoint 2"}},
        {"no application stage", false, true, true, {}, {}, {}, "history database init: app is nil", {}},
        {"no history database", true, false, true, {}, {}, {}, "history database init: hd is nil", {}},
        {"init fails", true, true, true, initErr, {}, {}, "init refused", {"history init"}},
        {"open fails", true, true, true, {}, openErr, {}, "open refused", {"history init", "history open"}},
        {"no subscription manager", true, true, false, {}, {}, {}, "",
         {"history init", "history open", "endpoint 1", "endpoint 2"}},
        {"subscriptions fail", true, true, true, {}, {}, runErr, "subscription manager is running",
         {"history init", "history open", "subscriptions run"}},
    };
    for (const auto& c : cases) {
        CallLog log;
        auto app = application::New();
        auto history = std::make_shared<FakeHistory>(log, c.init, c.open);
        // The fake is made in every row but set only where the row asks. In the "no history
        // database" row the application is there and its database is not, which gives "hd is nil"
        // and not "app is nil".
        if (c.history) app->SetHistoryDatabase(history);
        if (c.subscriptions) app->SetSubscriptions(std::make_shared<FakeSubscriptions>(log, c.run));

        auto logger = std::make_shared<FakeLogger>();
        auto rootLogger = std::make_shared<ErrorLogger>();
        // The error logger stands first in the chain, so the result of a later stage passes back
        // through it and is logged there.
        rootLogger->Logger = logger;
        std::shared_ptr<ui::Application> seen1, seen2;
        auto endpoints = std::make_shared<Async>();
        endpoints->SetNextServices({EndpointBranch(log, "endpoint 1", seen1), EndpointBranch(log, "endpoint 2", seen2)});
        auto appStage = std::make_shared<Application>(app);
        ui::Services stages{rootLogger};
        // Without this stage the next one receives a null application and fails at once, so the
        // history fake is never called even though the application holds it.
        if (c.appStage) stages.push_back(appStage);
        // The order of these pushes is what the test is about: init, open, subscriptions, and the
        // endpoints last, so that a failure earlier on keeps them from running.
        stages.push_back(std::make_shared<HistoryDatabaseInit>());
        stages.push_back(std::make_shared<HistoryDatabaseOpen>());
        stages.push_back(std::make_shared<SubscriptionsRun>());
        stages.push_back(endpoints);
        auto root = ui::Chain(stages);

        ui::Context ctx;
        // The result can be back before the endpoint threads are done, so the log, seen1 and seen2
        // are read only after the join below.
        ui::RunResult r = stages_testing::RunRoot(*root, ctx);
        ctx.Join();  // the endpoint branches have run
        EXPECT_EQ(r.Err.Message(), c.err) << c.name;
        // The error is true when it holds a failure. SameAs is asked on top of the text
        // comparison, because a stage that wrapped or rebuilt the error could still produce the
        // same message.
        if (c.init) {
            EXPECT_TRUE(r.Err.SameAs(c.init)) << c.name << ": the error comes back unchanged";
        }

        std::vector<std::string> calls = log.Calls();
        // The two endpoint threads may run in either order; both come after the start.
        if (calls.size() >= 2 && calls.back() == "endpoint 1") std::swap(calls[calls.size() - 2], calls.back());
        // If the threads ran as "endpoint 2", "endpoint 1", the swap has put them in table order.
        // Were endpoint 2 missing, the swap would move "endpoint 1" before the stage call, and the
        // comparison would still fail.
        EXPECT_EQ(calls, c.calls) << c.name;

        if (c.err.empty()) {
            EXPECT_TRUE(logger->Lines().empty()) << c.name;
            EXPECT_EQ(seen1, app) << c.name << ": the endpoints get the held application";
            EXPECT_EQ(seen2, app) << c.name;
        } else {
            // Exactly one line: the failure is logged once and not again by a later or earlier
            // stage.
            EXPECT_EQ(logger->Lines(), std::vector<std::string>{"error logger: " + c.err}) << c.name;
        }
        // In the other rows Init is never reached, so there is nothing recorded to check. The
        // "init fails" row does count, since the fake stores its arguments before it returns the
        // error.
        if (c.history && c.appStage) {
            EXPECT_EQ(history->InitApp, app) << c.name << ": Init gets the application";
            EXPECT_TRUE(history->InitStoppable) << c.name << ": Init gets the run's context";
        }
        history->InitApp.reset();  // the application holds the history database
    }
}

// Runs each stage by itself with a part missing and checks two things: the message names the stage
// and the part, and the next stage is not run.
TEST(Startup, HistoryStagesAloneNameTheirMissingParts) {
    struct Case {
        const char* name;
        std::shared_ptr<ui::Service> stage;
        bool app;
        std::string err;
    } cases[] = {
        {"init without app", std::make_shared<HistoryDatabaseInit>(), false, "history database init: app is nil"},
        {"init without hd", std::make_shared<HistoryDatabaseInit>(), true, "history database init: hd is nil"},
        {"open without app", std::make_shared<HistoryDatabaseOpen>(), false, "history database open: app is nil"},
        {"open without hd", std::make_shared<HistoryDatabaseOpen>(), true, "history database open: hd is nil"},
        {"subscriptions without app", std::make_shared<SubscriptionsRun>(), false, "subscriptions run: app is nil"},
    };
    for (const auto& c : cases) {
        auto next = std::make_shared<Fake>("next");
        c.stage->SetNextServices({next});
        std::shared_ptr<ui::Application> app;
        // A new application has no history database, so the rows with app set get past the first
        // check and fail on "hd is nil".
        if (c.app) app = application::New();
        ui::Context ctx;
        ui::RunResult r = c.stage->Run(ctx, {}, nullptr, nullptr, nullptr, app);
        EXPECT_EQ(r.Err.Message(), c.err) << c.name;
        EXPECT_EQ(next->Runs(), 0) << c.name;
    }
}

// The stage has two roles: in a run it puts its held application in place of the one passed in,
// and outside a run it passes getters and setters on to that same object.
TEST(Startup, ApplicationStageReplacesTheApplicationArgumentAndForwardsToItsObject) {
    auto held = application::New();
    held->SetApplicationUri("urn:held");
    auto other = application::New();
    other->SetApplicationUri("urn:other");
    auto next = std::make_shared<Fake>("next", ui::RunResult{});
    Application stage(held);
    ui::Context ctx;
    // With no next stage set, the run ends here and counts as a success.
    EXPECT_TRUE(stage.Run(ctx, {}, nullptr, nullptr, nullptr, nullptr).Err.Ok()) << "no next stage";
    stage.SetNextServices(ui::Services{next});
    // The two applications carry different URIs and are different objects, so a stage that merely
    // passed its argument on would be caught by the pointer comparison below.
    ui::RunResult r = stage.Run(ctx, {}, nullptr, nullptr, nullptr, other);
    ASSERT_EQ(next->Runs(), 1);
    EXPECT_EQ(next->Calls()[0].App, held);
    EXPECT_EQ(stage.ApplicationUri(), "urn:held");
    CallLog log;
    stage.SetSubscriptions(std::make_shared<FakeSubscriptions>(log, velmora::Error{}));
    // The manager was set through the stage and is read back from both sides; equal pointers show
    // that the stage keeps no copy of its own.
    EXPECT_EQ(held->Subscriptions(), stage.Subscriptions());
}

}  // namespace
}  // namespace velmora::service
