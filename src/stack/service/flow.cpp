#include "stack/service/flow.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/memory.h"
#include "stack/ui/secure_message.h"

namespace velmora::service {

namespace {

class Steady final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void SleepUntil(TimePoint t) const override { std::this_thread::sleep_until(t); }
};

}  // namespace

std::shared_ptr<const Clock> SteadyClock() {
    static const auto clock = std::make_shared<const Steady>();
    return clock;
}

ui::RunResult Async::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                         const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                         const std::shared_ptr<ui::Application>& app) {
    const bool shared = Services.size() == 1;
    for (const auto& s : Services) {
        // An empty branch would have nothing to run; it starts no thread.
        if (!s) continue;
        ui::Buffer own = shared ? buf : buf.Copy();
        // A branch that serves a channel is a connection: counted while it runs, so that
        // the memory a burst of them freed goes back to the system once they are gone.
        if (ch) memory::Connections().Started();
        auto started = ctx.Go([&ctx, s, own = std::move(own), m, ch = ch, ep, app]() mutable {
            // Nobody waits for the branch: its own ErrorLogger has reported the error.
            (void)s->Run(ctx, own, m, ch, ep, app);
            if (!ch) return;
            // The connection's buffer and, unless something else still holds it, its
            // channel go before the count does.
            own = ui::Buffer();
            ch.reset();
            memory::Connections().Ended();
        });
        if (!started) {
            if (ch) memory::Connections().Ended();
            // The connection the branch would have served is refused: out of the table
            // and closed, so that nothing waits for a thread that never came.
            if (ch) (void)ui::CloseSecureChannel(ch.get(), ep.get());
            return {started.error()};
        }
    }
    return {};
}

velmora::Error FanInServices(const ui::Services& services, ui::Context& ctx, const ui::Buffer& buf,
                             const std::shared_ptr<ui::Message>& m, const std::shared_ptr<ui::SecureChannel>& ch,
                             const std::shared_ptr<ui::Endpoint>& ep, const std::shared_ptr<ui::Application>& app) {
    if (services.empty()) return {};
    if (services.size() == 1) {
        if (!services.front()) return {};
        return services.front()->Run(ctx, buf, m, ch, ep, app).Err;
    }
    // The results in the order the stages return; guarded by mu, which each stage's thread
    // holds only to hand its error over.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<velmora::Error> results;
    std::vector<std::jthread> threads;
    threads.reserve(services.size());
    std::vector<velmora::Error> joined;
    for (const auto& s : services) {
        auto t = ui::StartThread([&, s] {
            velmora::Error e;
            if (s) {
                ui::Buffer own(buf.Size());
                e = s->Run(ctx, own, m, ch, ep, app).Err;
            }
            std::lock_guard lock(mu);
            results.push_back(std::move(e));
            cv.notify_one();
        });
        if (!t) {
            // The stages already started are waited for below; this one is the error.
            joined.push_back(t.error());
            break;
        }
        threads.push_back(std::move(*t));
    }
    for (size_t taken = 0; taken < threads.size(); ++taken) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !results.empty(); });
        velmora::Error e = std::move(results.front());
        results.pop_front();
        if (e) joined.push_back(std::move(e));
    }
    threads.clear();  // every stage has returned; the threads end at once
    return velmora::Error::Join(std::move(joined));
}

ui::RunResult FanIn::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                         const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                         const std::shared_ptr<ui::Application>& app) {
    return {FanInServices(Services, ctx, buf, m, ch, ep, app)};
}

void Ticker::SetNextServices(ui::Services next) {
    if (next.empty()) {
        Service = nullptr;
        Iteration = nullptr;
        return;
    }
    Service = next[0];
    if (next.size() >= 2) Iteration = next[1];
}

ui::RunResult Ticker::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                          const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                          const std::shared_ptr<ui::Application>& app) {
    const std::shared_ptr<ui::Service>& body = Iteration ? Iteration : Service;
    if (!body) return {velmora::Error::Text("ticker: invalid next services")};
    // The run counter lives here, not in the stage: every connection runs its own loop.
    uint64_t runs = 0;
    auto permitted = [&] {
        if (Limit == 0) return true;
        if (runs >= Limit) return false;
        ++runs;
        return true;
    };
    ui::RunResult last;
    if (TickerDelay > Duration::zero()) {
        // Ticks fall at start + k * period. A tick that came while the body ran waits (only
        // one: the wait below ends at once when the next tick after the last one taken has
        // already passed); the ticks between are dropped.
        const Clock::TimePoint start = Clock->Now();
        Clock::TimePoint next = start + TickerDelay;
        for (;;) {
            Clock->SleepUntil(next);
            const Clock::TimePoint taken = Clock->Now();
            const auto periods = (taken - start) / TickerDelay;
            next = start + (periods + 1) * TickerDelay;
            if (!permitted()) break;
            last = body->Run(ctx, buf, m, ch, ep, app);
            if (last.Err) break;
        }
    } else {
        // A negative TickerDelay counts as none.
        for (;;) {
            if (!permitted()) break;
            last = body->Run(ctx, buf, m, ch, ep, app);
            if (last.Err) break;
            if (CycleDelay > Duration::zero()) Clock->SleepUntil(Clock->Now() + CycleDelay);
        }
    }
    if (!last.Err && Service) return Service->Run(ctx, buf, m, ch, ep, app);
    return last;
}

ui::RunResult Sleep::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                         const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                         const std::shared_ptr<ui::Application>& app) {
    auto pause = [&](Duration d) {
        if (d > Duration::zero()) Clock->SleepUntil(Clock->Now() + d);
    };
    pause(Before);
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    pause(After);
    return r;
}

}  // namespace velmora::service
