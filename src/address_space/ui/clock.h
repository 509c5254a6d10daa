#pragma once
// The time of the server's periodic work (session expiry, and later the other sweeps):
// the system clock in the running server, a clock moved by hand in tests, so that no test
// waits for real seconds to pass.
#include <chrono>
#include <memory>
#include <stop_token>

namespace velmora::ui {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;
    // Returns true once `d` has passed on this clock, false as soon as `stop` is requested.
    virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The system clock; one object shared by every caller.
std::shared_ptr<Clock> SystemClock();

}  // namespace velmora::ui
