#pragma once
// The periodic workers of the services (subscription publishing, the subscription sweep,
// the poll groups of sampling): one thread per ticker, driven by an injectable clock.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/error.h"
#include "address_space/ui/clock.h"

namespace velmora::ui {

// Called with the due time of each tick and the ticker's stop token.
using TickFunc = std::function<void(Clock::TimePoint due, std::stop_token stop)>;

// Starts a thread that calls `tick` once per `period` on `clock`, the first time one
// period after the start. A tick that falls due while `tick` still runs waits and runs
// right after it; any further ticks that fell due meanwhile are dropped, so a slow tick
// never builds a backlog. A period of zero or less counts as 1 ms.
//
// Stopping is the owner's: request_stop() on the thread marks it and never waits (safe
// from inside `tick`, which then must return soon), and destroying or joining the thread
// waits for it. A tick already due when the stop was requested does not run, unless it
// had started. Never join a ticker from its own `tick`.
//
// When the system refuses the thread, the error is ThreadNotStarted and nothing ticks.
[[nodiscard]] std::expected<std::jthread, velmora::Error> StartTicker(std::shared_ptr<Clock> clock,
                                                                     std::chrono::nanoseconds period, TickFunc tick);

}  // namespace velmora::ui
