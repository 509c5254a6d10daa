// The stage contract: linking, loops, parallel branches, pauses and the error stages,
// run with fake stages; and that a stopped run leaves none of its threads behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <latch>
#include <semaphore>

#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/service/hooks.h"
#include "stack/stage_fakes.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using stages_testing::Fake;
using stages_testing::FakeClock;
using stages_testing::FakeLogger;
using stages_testing::ProcessThreads;
using stages_testing::RunRoot;
using stages_testing::WaitProcessThreads;

// Builds small trees of fake and real stages, runs them once through RunRoot and checks the fakes'
// records, the returned error and the threads left over. Timing tests mostly swap in a FakeClock,
// so a wait moves a number and exact times can be compared; one test uses the real timer. Thread
// tests take the process's thread count before they start anything and measure against it, because
// the count covers the whole process, not just the stage under test. Tests with branches hold them
// with semaphores, latches or bounded polling, so the order of events does not depend on the
// scheduler.
std::shared_ptr<Fake> MakeFake(std::string name, ui::RunResult r = {}) {
    return std::make_shared<Fake>(std::move(name), std::move(r));
}

// ---- linking ----

TEST(Chain, LinksEachStageToTheNextAndSkipsEmptyElementsAsPredecessors) {
    // An empty list has no head, so the chain is null rather than a placeholder stage.
    EXPECT_EQ(ui::Chain({}), nullptr);

    auto only = MakeFake("only");
    EXPECT_EQ(ui::Chain({only}), only);
    EXPECT_EQ(only->SetCalls, 0) << "a chain of one links nothing";

    auto a = MakeFake("a"), b = MakeFake("b"), c = MakeFake("c");
    EXPECT_EQ(ui::Chain({a, b, c}), a);
    ASSERT_EQ(a->Next.size(), 1u);
    EXPECT_EQ(a->Next[0], b);
    EXPECT_EQ(b->Next[0], c);
    // The last stage's SetNextServices must not be called at all. A call with an empty list would
    // wipe next stages that the stage already had, for example when its own subtree was built
    // first.
    EXPECT_EQ(c->SetCalls, 0);
    EXPECT_EQ(ui::Last(a), c);

    auto x = MakeFake("x"), z = MakeFake("z");
    // The null element ends the links: x receives {nullptr}, and there is no stage in the middle
    // that could take z, so z is unreachable from x. That is why Last(x) gives x again.
    EXPECT_EQ(ui::Chain({x, nullptr, z}), x);
    ASSERT_EQ(x->Next.size(), 1u);
    EXPECT_EQ(x->Next[0], nullptr) << "the stage before an empty element gets an empty next stage";
    EXPECT_EQ(z->SetCalls, 0);
    EXPECT_EQ(ui::Last(x), x);

    // The chain's result is its first element even when that is null. A caller that may pass an
    // empty head has to expect null back, although z follows it.
    EXPECT_EQ(ui::Chain({nullptr, z}), nullptr);
}

TEST(Chain, AppendSetsTheStagesOnTheLastStageAndLastFollowsOnlyTheFirstNextStage) {
    auto lone = MakeFake("lone"), p = MakeFake("p"), q = MakeFake("q");
    ui::Append(lone, {p, q});
    // The whole appended list goes to the last stage as parallel next stages, {p, q}. It is not
    // chained, so q does not become p's next stage.
    EXPECT_EQ(lone->Next, (ui::Services{p, q})) << "a stage without next stages takes the appended ones";

    auto head = MakeFake("head"), tail = MakeFake("tail"), end = MakeFake("end");
    (void)ui::Chain({head, tail});
    ui::Append(head, {end});
    EXPECT_EQ(tail->Next, (ui::Services{end}));
    // The walk starts at head but changes only tail, so the links in between stay as they were.
    EXPECT_EQ(head->Next, (ui::Services{tail}));

    // From a Ticker, Last follows Service, never Iteration.
    auto t = std::make_shared<Ticker>();
    auto after = MakeFake("after"), body = MakeFake("body");
    t->SetNextServices({after, body});
    // Last takes element 0 of NextServices, which for a Ticker is Service. Stages appended to a
    // chain with a Ticker in it therefore run after the loop and not inside it.
    EXPECT_EQ(ui::Last(t), after);
    auto bodyOnly = std::make_shared<Ticker>();
    bodyOnly->Iteration = body;
    // With only Iteration set, NextServices is {nullptr, body}. Last stops at the null first
    // element instead of trying the second, so the Ticker itself is the end and Append would fill
    // its Service.
    EXPECT_EQ(ui::Last(bodyOnly), bodyOnly) << "an empty Service ends the walk";
}

TEST(SingleServiceProvider, KeepsTheFirstStageOnly) {
    ErrorIgnore s;
    // Without a stage the list holds one null element and is not empty. Code that walks next
    // stages has to check each element for null, not just the size.
    EXPECT_EQ(s.NextServices(), (ui::Services{nullptr}));
    auto a = MakeFake("a"), b = MakeFake("b");
    s.SetNextServices({a, b});
    EXPECT_EQ(s.NextServices(), (ui::Services{a}));
    s.SetNextServices({});
    EXPECT_EQ(s.Service, nullptr);
}

// ---- Ticker ----

TEST(Ticker, SetNextServicesKeepsDelaysAndLimit) {
    // The three settings get values that differ from one another before any relinking, so a
    // SetNextServices that resets or mixes them up shows in the checks at the end.
    Ticker t;
    t.TickerDelay = 5ms;
    t.CycleDelay = 7ms;
    t.Limit = 9;
    auto s = MakeFake("s"), i = MakeFake("i"), s2 = MakeFake("s2");
    t.SetNextServices({s, i, MakeFake("ignored")});
    EXPECT_EQ(t.NextServices(), (ui::Services{s, i}));
    t.SetNextServices({s2});
    EXPECT_EQ(t.NextServices(), (ui::Services{s2, i})) << "one stage leaves Iteration as it was";
    t.SetNextServices({});
    // The list's length decides what changes: two or more stages set Service and Iteration, one
    // sets Service alone, and none clears both. An empty list is thus not the same as leaving the
    // links alone.
    EXPECT_EQ(t.NextServices(), (ui::Services{nullptr, nullptr}));
    EXPECT_EQ(t.TickerDelay, 5ms);
    EXPECT_EQ(t.CycleDelay, 7ms);
    EXPECT_EQ(t.Limit, 9u);
}

TEST(Ticker, CountsRunsOfBodyAndFinalStage) {
    // Failing rows compare with SameAs against this one value, so the Ticker has to hand back the
    // body's error itself, without a prefix or wrapping.
    const velmora::Error boom = velmora::Error::Text("boom");
    struct Case {
        const char* name;
        uint64_t limit;
        bool iteration;      // a separate body, else the body is Service itself
        int failAt;          // body run that fails; 0: never
        bool tickerDelay;    // 10ms period, else back to back
        int bodyRuns;        // runs of the body stage
        int serviceRuns;     // runs of Service when it is not the body
        // Without a separate body, Service is both the loop body and the final stage. Limit 3 then
        // gives 3 loop runs plus 1 final run, 4 in all on the same fake, which is why bodyRuns is
        // 4 in those rows. serviceRuns is checked only for rows that have an iteration.
        bool fails;
        // The final stage waits for a tick as well: limit 3 with a 10ms period takes ticks at 10,
        // 20 and 30ms for the body and one at 40ms for the final stage, so 4 waits. A body that
        // fails on run 2 ends the loop after 2 ticks, and the final stage never runs.
        int ticks;           // waits on the timer (ticker) or the cycle delay
    } cases[] = {
        {"limit 3 with iteration", 3, true, 0, false, 3, 1, false, 0},
        {"limit 3 with iteration and ticker delay", 3, true, 0, true, 3, 1, false, 4},
        {"limit 3 without iteration", 3, false, 0, false, 4, 0, false, 0},
        {"limit 3 without iteration and ticker delay", 3, false, 0, true, 4, 0, false, 4},
        {"body fails on run 2", 0, true, 2, false, 2, 0, true, 0},
        {"body fails on run 2 with ticker delay", 5, true, 2, true, 2, 0, true, 2},
        {"service as body fails on run 2", 0, false, 2, false, 2, 0, true, 0},
        {"limit 1", 1, true, 0, false, 1, 1, false, 0},
    };
    for (const auto& c : cases) {
        // Each row needs its own clock and fakes, since run counts and recorded waits add up over
        // a fake's lifetime.
        auto clock = std::make_shared<FakeClock>();
        auto body = MakeFake("body");
        body->Body = [&](int run, const stages_testing::Seen&, ui::Context&) -> ui::RunResult {
            if (run == c.failAt) return {boom};
            return {};
        };
        auto final = MakeFake("final");
        Ticker t;
        t.Clock = clock;
        t.Limit = c.limit;
        if (c.tickerDelay) t.TickerDelay = 10ms;
        if (c.iteration) t.SetNextServices({final, body});
        else t.SetNextServices({body});
        ui::Context ctx;
        ui::RunResult r = RunRoot(t, ctx);
        EXPECT_EQ(body->Runs(), c.bodyRuns) << c.name;
        if (c.iteration) {
            EXPECT_EQ(final->Runs(), c.serviceRuns) << c.name;
        }
        EXPECT_EQ(clock->Waits().size(), size_t(c.ticks)) << c.name;
        if (c.fails) {
            EXPECT_TRUE(r.Err.SameAs(boom)) << c.name << ": " << r.Err.Message();
        } else {
            EXPECT_TRUE(r.Err.Ok()) << c.name << ": " << r.Err.Message();
        }
        if (c.tickerDelay) {
            // This holds because the bodies here take no fake time: only the waits move the clock,
            // so 4 ticks end at exactly 40ms.
            EXPECT_EQ(clock->Elapsed(), c.ticks * 10ms) << c.name << ": one tick per period";
        }
    }
}

TEST(Ticker, WithoutNextServicesFails) {
    Ticker t;
    ui::Context ctx;
    ui::RunResult r = RunRoot(t, ctx);
    // A Ticker with neither Service nor Iteration has nothing to loop over and reports an error.
    // Sleep, ErrorIgnore, FanIn and Async treat a missing next stage as success, so the difference
    // matters when stages are swapped.
    EXPECT_EQ(r.Err.Message(), "ticker: invalid next services");
}

// A body that takes 2.5 periods lets one tick wait and drops the one after it.
TEST(Ticker, DropsTicksThatComeWhileTheBodyRuns) {
    auto clock = std::make_shared<FakeClock>();
    std::vector<std::chrono::nanoseconds> starts;
    auto body = MakeFake("body");
    body->Body = [&](int, const stages_testing::Seen&, ui::Context&) -> ui::RunResult {
        starts.push_back(clock->Elapsed());
        // Moves the fake time inside the body, as if it had worked for 25ms. The clock then stands
        // between two ticks when the loop asks for the next one.
        clock->Advance(25ms);
        return {};
    };
    Ticker t;
    t.Clock = clock;
    t.TickerDelay = 10ms;
    t.Limit = 3;
    t.Iteration = body;
    ui::Context ctx;
    ASSERT_TRUE(RunRoot(t, ctx).Err.Ok());
    // The first run lasts from 10 to 35ms. The tick at 20ms is kept and the one at 30ms is
    // dropped, so run 2 starts at once at 35ms. It ends at 60ms with the 40ms tick waiting and the
    // 50ms one dropped, so run 3 starts at 60ms.
    EXPECT_EQ(starts, (std::vector<std::chrono::nanoseconds>{10ms, 35ms, 60ms}));
}

TEST(Ticker, SleepsTheCycleDelayAfterEveryRunAlsoTheLast) {
    auto clock = std::make_shared<FakeClock>();
    auto body = MakeFake("body");
    Ticker t;
    t.Clock = clock;
    t.CycleDelay = 4ms;
    t.TickerDelay = -1ms;  // counts as none
    t.Limit = 2;
    t.Iteration = body;
    ui::Context ctx;
    ASSERT_TRUE(RunRoot(t, ctx).Err.Ok());
    EXPECT_EQ(body->Runs(), 2);
    // FakeClock records the moments waited for, not the lengths: two 4ms sleeps from zero give 4ms
    // and 8ms. The second entry shows that the delay also follows the run that reaches the limit.
    EXPECT_EQ(clock->Waits(), (std::vector<std::chrono::nanoseconds>{4ms, 8ms}));
}

// The real clock: the final stage waits for the fourth tick.
TEST(Ticker, RealTimerWaitsOnePeriodPerTick) {
    auto body = MakeFake("body"), final = MakeFake("final");
    Ticker t;
    t.TickerDelay = 3ms;
    t.Limit = 3;
    t.SetNextServices({final, body});
    ui::Context ctx;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunRoot(t, ctx).Err.Ok());
    // Three body runs and the final stage take four periods of 3ms, hence 12ms. Only a lower bound
    // is checked, because a busy machine can make a real wait longer but not shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 12ms);
    EXPECT_EQ(body->Runs(), 3);
    EXPECT_EQ(final->Runs(), 1);
}

// ---- Sleep ----

TEST(Sleep, WaitsBeforeAndAfterAndPassesTheResultBack) {
    const velmora::Error boom = velmora::Error::Text("boom");
    struct Case {
        const char* name;
        std::chrono::milliseconds before, after;
        bool next;
        // Points in time since the clock's start: Before 2ms and After 3ms end at 2ms and 5ms.
        // Both waits happen even without a next stage, while zero and negative delays must not
        // reach the clock at all.
        std::vector<std::chrono::nanoseconds> waits;
    } cases[] = {
        {"both", 2ms, 3ms, true, {2ms, 5ms}},
        {"no next stage", 2ms, 3ms, false, {2ms, 5ms}},
        {"zero and negative", 0ms, -3ms, true, {}},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>();
        // Starts at a time the clock cannot show, so a next stage that never ran fails the
        // comparison even in the row where it should run at 0ms.
        std::chrono::nanoseconds ranAt{-1};
        auto next = MakeFake("next");
        next->Body = [&](int, const stages_testing::Seen&, ui::Context&) -> ui::RunResult {
            ranAt = clock->Elapsed();
            return {boom};
        };
        Sleep s;
        s.Clock = clock;
        s.Before = c.before;
        s.After = c.after;
        if (c.next) s.Service = next;
        ui::Context ctx;
        ui::RunResult r = RunRoot(s, ctx);
        EXPECT_EQ(clock->Waits(), c.waits) << c.name;
        if (c.next) {
            EXPECT_EQ(ranAt, std::max(c.before, 0ms)) << c.name << ": the next stage runs between the waits";
            EXPECT_TRUE(r.Err.SameAs(boom)) << c.name;
        } else {
            EXPECT_TRUE(r.Err.Ok()) << c.name;
        }
    }
}

// ---- error stages ----

TEST(ErrorLogger, WritesOneLineWithItsLabelAndPassesTheErrorOnUnchanged) {
    const velmora::Error boom = velmora::Error::Wrap("read: ", velmora::Error::Text("connection reset"));
    struct Case {
        const char* name;
        std::string prefix;
        bool logger, console, next;
        velmora::Error err;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty prefix", "", true, false, true, boom, {"error logger: read: connection reset"}},
        {"own prefix", "endpoint", true, false, true, boom, {"endpoint: read: connection reset"}},
        {"console", "", true, true, true, boom, {"\x1b[31merror logger\x1b[0m: read: connection reset"}},
        {"success", "", true, true, true, {}, {}},
        {"no logger", "", false, false, true, boom, {}},
        {"no next stage", "", true, false, false, {}, {}},
    };
    for (const auto& c : cases) {
        // Made for every row, also the one that leaves it unattached, so that the line check can
        // run the same way and expect an empty list.
        auto log = std::make_shared<FakeLogger>(c.console);
        auto next = MakeFake("next", {c.err});
        ErrorLogger s;
        s.Prefix = c.prefix;
        if (c.logger) s.Logger = log;
        if (c.next) s.Service = next;
        ui::Context ctx;
        ui::RunResult r = RunRoot(s, ctx);
        EXPECT_EQ(log->Lines(), c.lines) << c.name;
        EXPECT_TRUE(r.Err.SameAs(c.err)) << c.name << ": " << r.Err.Message();
    }
}

// The label is red on the real standard error stream, plain in a file.
TEST(ErrorLogger, ColoursTheLabelOnlyOnTheConsole) {
    auto next = MakeFake("next", {velmora::Error::Text("boom")});
    ErrorLogger s;
    s.Service = next;
    ui::Context ctx;

    // CaptureStderr puts a temporary file behind the standard error descriptor. The logger writes
    // to the descriptor's number, so its line lands in the capture, and the label is still
    // expected in red although the target is then a file.
    s.Logger = std::make_shared<line_logger::FdLogger>(STDERR_FILENO, "ERROR: ");
    ::testing::internal::CaptureStderr();
    (void)RunRoot(s, ctx);
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.rfind("ERROR: ", 0), 0u) << console;
    EXPECT_NE(console.find(" \x1b[31merror logger\x1b[0m: boom\n"), std::string::npos) << console;

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    s.Logger = std::make_shared<line_logger::FdLogger>(fileno(f), "ERROR: ");
    (void)RunRoot(s, ctx);
    // The logger writes through the descriptor that the stream reads from, and both share one file
    // position. Without going back to the start, the read would begin after the logged line and
    // find nothing.
    std::rewind(f);
    char text[256] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string file(text, n);
    EXPECT_NE(file.find(" error logger: boom\n"), std::string::npos) << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

TEST(ErrorIgnore, DropsTheError) {
    auto next = MakeFake("next", {velmora::Error::Text("boom")});
    ErrorIgnore s;
    ui::Context ctx;
    ui::RunResult none = RunRoot(s, ctx);
    EXPECT_TRUE(none.Err.Ok());
    s.Service = next;
    ui::RunResult r = RunRoot(s, ctx);
    EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
}

// ---- FanIn ----

TEST(FanIn, OneStageRunsInTheCallingThreadWithTheCallersBuffer) {
    auto only = MakeFake("only", {velmora::Error::Text("boom")});
    FanIn f;
    f.SetNextServices({only});
    ui::Context ctx;
    ui::Buffer buf(8);
    ui::RunResult r = RunRoot(f, ctx, buf);
    EXPECT_EQ(r.Err.Message(), "boom");
    ASSERT_EQ(only->Runs(), 1);
    EXPECT_EQ(only->Calls()[0].Thread, std::this_thread::get_id());
    // The fake keeps a copy of the Buffer object it was given, so this check also relies on copies
    // of a Buffer sharing the same bytes.
    EXPECT_TRUE(only->Calls()[0].Buf.SameBytes(buf));

    FanIn none;
    EXPECT_TRUE(RunRoot(none, ctx).Err.Ok());
}

TEST(FanIn, SeveralStagesGetFreshBuffersAndTheirErrorsJoinInArrivalOrder) {
    const velmora::Error late = velmora::Error::Text("late"), early = velmora::Error::Text("early");
    const size_t before = ProcessThreads();
    // "late" is first in the list but returns only after "early"'s thread has ended, by
    // which time early's error is in the queue.
    auto earlyStage = MakeFake("early", {early});
    auto fine = MakeFake("fine");
    auto lateStage = MakeFake("late");
    lateStage->Body = [&](int, const stages_testing::Seen&, ui::Context&) -> ui::RunResult {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Both other stages must have begun before threads are counted. If late's thread were the
        // only one started so far, the count would already be before + 1, and the wait below would
        // succeed too early. The deadline turns a stuck stage into a failed check instead of a
        // hang.
        while ((earlyStage->Runs() == 0 || fine->Runs() == 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(WaitProcessThreads(before + 1)) << "the other stages' threads did not end";
        return {late};
    };
    FanIn f;
    f.SetNextServices({lateStage, earlyStage, fine});
    ui::Context ctx;
    ui::Buffer buf(16);
    // A pattern other than zero separates a fresh buffer from a copy: copied bytes would read 0xAB
    // in the stages.
    for (auto& b : buf.Span()) b = 0xAB;
    ui::RunResult r = RunRoot(f, ctx, buf);
    // The list order is late, early, fine, but late returns last, so its text comes second. The
    // stage that succeeds adds neither text nor an empty line.
    EXPECT_EQ(r.Err.Message(), "early\nlate");
    EXPECT_TRUE(r.Err.Is(late));
    EXPECT_TRUE(r.Err.Is(early));
    for (const auto& s : {lateStage, earlyStage, fine}) {
        ASSERT_EQ(s->Runs(), 1) << s->Name;
        const auto seen = s->Calls()[0];
        EXPECT_NE(seen.Thread, std::this_thread::get_id()) << s->Name;
        EXPECT_FALSE(seen.Buf.SameBytes(buf)) << s->Name;
        ASSERT_EQ(seen.Buf.Size(), 16u) << s->Name;
        for (uint8_t b : seen.Buf.Span()) EXPECT_EQ(b, 0) << s->Name << ": the buffer is zero-filled";
    }
    EXPECT_EQ(ProcessThreads(), before) << "FanIn returns after its threads";

    FanIn ok;
    ok.SetNextServices({MakeFake("a"), MakeFake("b")});
    EXPECT_TRUE(RunRoot(ok, ctx).Err.Ok());
}

// ---- Async ----

TEST(Async, WithoutNextStagesStartsNothing) {
    const size_t before = ProcessThreads();
    Async a;
    ui::Context ctx;
    ui::RunResult r = RunRoot(a, ctx);
    EXPECT_TRUE(r.Err.Ok());
    EXPECT_EQ(ctx.Running(), 0u);
    EXPECT_EQ(ProcessThreads(), before);
}

TEST(Async, ReturnsAtOnceAndGivesOneBranchTheBufferAndSeveralACopyEach) {
    const size_t before = ProcessThreads();
    ui::Context ctx;
    ui::Buffer buf(4);
    buf.Span()[0] = 42;

    // One branch: the caller's own bytes, on another thread, still running when Run returns.
    std::binary_semaphore release(0);
    auto one = MakeFake("one", {velmora::Error::Text("dropped")});
    one->Body = [&](int, const stages_testing::Seen&, ui::Context&) -> ui::RunResult {
        release.acquire();
        return {velmora::Error::Text("dropped")};
    };
    Async single;
    single.SetNextServices({one});
    ui::RunResult r = RunRoot(single, ctx, buf);
    EXPECT_TRUE(r.Err.Ok()) << "what a branch returns is dropped";
    EXPECT_EQ(ctx.Running(), 1u) << "Async does not wait for its branch";
    release.release();
    ctx.Join();
    ASSERT_EQ(one->Runs(), 1);
    EXPECT_TRUE(one->Calls()[0].Buf.SameBytes(buf));
    EXPECT_NE(one->Calls()[0].Thread, std::this_thread::get_id());

    // Two branches: a copy each; what one writes the other does not see.
    std::latch bothWrote(2);
    auto writer = [&](uint8_t value) {
        auto f = MakeFake("writer");
        f->Body = [&, value](int, const stages_testing::Seen& s, ui::Context&) -> ui::RunResult {
            EXPECT_EQ(s.Buf.Span()[0], 42) << "the copy holds the caller's bytes";
            s.Buf.Span()[1] = value;
            // Neither branch reads back until both have written. With a shared buffer both would
            // then see the same last value, 1 or 2, and one of the two checks would fail. It also
            // needs the branches to run at the same time: run one after the other, the first would
            // block here.
            bothWrote.arrive_and_wait();
            EXPECT_EQ(s.Buf.Span()[1], value) << "another branch wrote into this branch's buffer";
            return {};
        };
        return f;
    };
    auto w1 = writer(1), w2 = writer(2);
    Async pair;
    pair.SetNextServices({w1, w2});
    EXPECT_TRUE(RunRoot(pair, ctx, buf).Err.Ok());
    ctx.Join();
    EXPECT_EQ(buf.Span()[1], 0) << "the caller's buffer is not a branch's";
    EXPECT_FALSE(w1->Calls()[0].Buf.SameBytes(w2->Calls()[0].Buf));
    EXPECT_EQ(ctx.Running(), 0u);
    EXPECT_TRUE(WaitProcessThreads(before));
}

// ---- hook walk ----

// A stage that takes both hooks and notes, in one shared list, when it got one.
class HookTaker final : public Fake, public AcceptEventSetter, public SecureChannelCloseEventSetter {
public:
    // Keeps a reference to the caller's list, so the list must outlive the stage. Sharing one list
    // between takers is what makes the order across stages visible.
    HookTaker(std::string name, std::vector<std::string>& order) : Fake(std::move(name)), order_(order) {}
    void SetAcceptEvent(ui::AcceptEvent hook) override {
        order_.push_back("accept " + Name);
        Accept = std::move(hook);
    }
    void SetSecureChannelCloseEvent(ui::SecureChannelCloseEvent hook) override {
        order_.push_back("close " + Name);
        Close = std::move(hook);
    }
    ui::AcceptEvent Accept;
    ui::SecureChannelCloseEvent Close;

private:
    std::vector<std::string>& order_;
};

TEST(HookWalk, ReachesEveryTakerDepthFirstOncePerPath) {
    std::vector<std::string> order;
    auto a = std::make_shared<HookTaker>("a", order);
    auto body = std::make_shared<HookTaker>("body", order);
    auto shared = std::make_shared<HookTaker>("shared", order);
    auto after = MakeFake("after");
    after->Next = {shared};
    body->Next = {shared};
    // A null next stage, here and in root's list, must be skipped by the walk without ending it:
    // loop comes after a null and is still reached.
    a->Next = {nullptr};
    // root FanIn [a, Ticker{Service: after -> shared, Iteration: body -> shared}]
    auto loop = std::make_shared<Ticker>();
    loop->SetNextServices({after, body});
    auto root = std::make_shared<FanIn>();
    root->SetNextServices({a, nullptr, loop});

    int accepted = 0;
    SetAcceptEvent(root, [&](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) {
        ++accepted;
        return velmora::Error{};
    });
    // A taker is noted before the stages below it, and the Ticker's Service side comes before its
    // Iteration. shared appears twice because two paths lead to it and the walk does not remember
    // visited stages, so a setter must bear being called again with the same hook.
    EXPECT_EQ(order, (std::vector<std::string>{"accept a", "accept shared", "accept body", "accept shared"}));
    ASSERT_TRUE(body->Accept) << "the Ticker's Iteration is walked";
    (void)body->Accept(nullptr, nullptr);
    EXPECT_EQ(accepted, 1);

    order.clear();
    SetSecureChannelCloseEvent(root, [](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) {});
    EXPECT_EQ(order, (std::vector<std::string>{"close a", "close shared", "close body", "close shared"}));
    EXPECT_TRUE(a->Close && shared->Close);
}

// ---- thread ownership ----

// A tree of nested branches whose loops run until their run is stopped: stopping the run
// and joining it ends every thread that any stage started.
TEST(Context, StoppingATreeEndsEveryThreadItStarted) {
    const size_t before = ProcessThreads();
    auto log = std::make_shared<FakeLogger>();
    std::atomic<int> started{0};
    auto waitForStop = [&] {
        auto f = MakeFake("loop body");
        f->Body = [&](int run, const stages_testing::Seen&, ui::Context& ctx) -> ui::RunResult {
            // Each call of waitForStop makes a new fake with its own run count, so this adds one
            // per loop and started ends up as the number of loops running.
            if (run == 1) ++started;
            std::this_thread::sleep_for(1ms);
            // The Tickers here have no limit, so an error from the body is what ends them. It
            // passes from the Ticker through FanIn to that branch's ErrorLogger.
            if (ctx.Stopped()) return {ctx.Err()};
            return {};
        };
        return f;
    };
    auto branch = [&](ui::Services inner) {
        auto loop = std::make_shared<Ticker>();
        loop->Iteration = waitForStop();
        auto logger = std::make_shared<ErrorLogger>();
        logger->Logger = log;
        auto spread = std::make_shared<Async>();
        spread->SetNextServices(std::move(inner));
        auto both = std::make_shared<FanIn>();
        // Async returns at once, so FanIn is held open only by its loop. The inner branches belong
        // to the context rather than to this FanIn, and it takes ctx.Join() to wait for them.
        both->SetNextServices({spread, loop});
        return ui::Chain({logger, both});
    };
    auto root = std::make_shared<Async>();
    // Four branches in all: two directly under the root, and two more inside the first of them.
    // That is the 4 in the checks on started, Running() and the logged lines.
    root->SetNextServices({branch({branch({}), branch({})}), branch({})});
    {
        ui::Context ctx;
        ASSERT_TRUE(RunRoot(*root, ctx).Err.Ok());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (started < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(started, 4);
        // Two branches started by the root and two by the nested Async make 4. The check is a
        // lower bound, leaving room for the threads FanIn needs for its own stages.
        EXPECT_GE(ctx.Running(), 4u);
        EXPECT_GT(ProcessThreads(), before);
        ctx.RequestStop();
        ctx.Join();
        EXPECT_EQ(ctx.Running(), 0u);
        EXPECT_EQ(ProcessThreads(), before) << "a thread of the stopped tree is still alive";
    }
    // Each branch's logger wrote the ending error of its loop once.
    EXPECT_EQ(log->Lines().size(), 4u);
    // The text is exactly one error: the Async beside each loop returns success, so FanIn has
    // nothing else to join to it.
    for (const auto& l : log->Lines()) EXPECT_EQ(l, "error logger: context canceled");
}

// Threads that end on their own leave while the run goes on, and the context's destructor
// joins the rest.
TEST(Context, ReleasesEndedThreadsAndJoinsTheRestOnDestruction) {
    const size_t before = ProcessThreads();
    std::atomic<int> ran{0};
    {
        ui::Context ctx;
        for (int i = 0; i < 50; ++i) ctx.Go([&] { ++ran; });
        std::binary_semaphore release(0);
        ctx.Go([&] { release.acquire(); });
        // Nothing has called Join yet, so the 50 finished threads must go away on their own. The
        // one blocked on the semaphore remains on top of the earlier count.
        EXPECT_TRUE(WaitProcessThreads(before + 1)) << "only the waiting thread is left";
        EXPECT_EQ(ctx.Running(), 1u);
        release.release();
    }
    // Read after the block, when the context's destructor has joined what was left, so the counter
    // and the thread count are final.
    EXPECT_EQ(ran, 50);
    EXPECT_EQ(ProcessThreads(), before);
}

}  // namespace
}  // namespace velmora::service
