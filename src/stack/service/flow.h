#pragma once
// The stages that shape control flow: parallel branches (Async, FanIn), loops (Ticker) and
// pauses (Sleep).
#include <chrono>
#include <cstdint>
#include <memory>

#include "stack/service/single_service_provider.h"

namespace velmora::service {

using Duration = std::chrono::nanoseconds;

// The time that Ticker and Sleep wait on. Shared by every thread that runs the stage.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // Returns at `t` or at once when `t` has passed.
    virtual void SleepUntil(TimePoint t) const = 0;
};

// The steady clock of the machine.
std::shared_ptr<const Clock> SteadyClock();

// A stage whose next stages are a list, kept whole as given.
class ListServiceProvider : public ui::Service {
public:
    ui::Services Services;

    ui::Services NextServices() const override { return Services; }
    void SetNextServices(ui::Services next) override { Services = std::move(next); }
};

// Starts one thread per next stage and returns 0 and no error at once. One branch gets the
// caller's buffer; with several, each gets a copy of its own. What the branches return is
// dropped, so each should begin with an ErrorLogger. The threads belong to the context.
class Async final : public ListServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Runs the stages in parallel and waits for all of them. One stage runs in the calling
// thread with the caller's buffer; with several, each runs on a thread of its own with a
// new zero-filled buffer of the caller's length. Gives the set errors joined in the order
// in which the stages returned (one text per line), or no error; counts are dropped.
velmora::Error FanInServices(const ui::Services& services, ui::Context& ctx, const ui::Buffer& buf,
                             const std::shared_ptr<ui::Message>& m, const std::shared_ptr<ui::SecureChannel>& ch,
                             const std::shared_ptr<ui::Endpoint>& ep, const std::shared_ptr<ui::Application>& app);

// FanInServices over its next stages.
class FanIn final : public ListServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// A loop: runs its body (Iteration, or Service when Iteration is empty) until the body
// fails or has run Limit times (0: no limit), then, after a loop that ended without an
// error, runs Service once. The context is not watched.
//   TickerDelay > 0: each run waits for the next tick of a timer of that period (the
//   first one period after the start); ticks that come while the body runs are dropped,
//   at most one waits. TickerDelay <= 0: runs back to back, sleeping CycleDelay after
//   each run when it is positive.
// When the body is Service itself, Limit N gives N + 1 runs.
class Ticker final : public ui::Service {
public:
    std::shared_ptr<ui::Service> Service;
    std::shared_ptr<ui::Service> Iteration;
    Duration TickerDelay{0};
    Duration CycleDelay{0};
    uint64_t Limit = 0;
    std::shared_ptr<const service::Clock> Clock = SteadyClock();

    // Always the two elements [Service, Iteration], empty ones included.
    ui::Services NextServices() const override { return {Service, Iteration}; }
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
    // None: clears Service and Iteration; one: sets Service only; two or more: Service
    // and Iteration, the rest ignored. The delays and Limit stay.
    void SetNextServices(ui::Services next) override;
};

// Sleeps Before, runs the next stage, sleeps After, and gives the next stage's result.
// A duration of zero or less does not wait; the context is not watched.
class Sleep final : public SingleServiceProvider {
public:
    Duration Before{0};
    Duration After{0};
    std::shared_ptr<const service::Clock> Clock = SteadyClock();

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
