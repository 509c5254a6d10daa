#pragma once
// The time of the server's periodic work (session expiry, the sweeps, publishing and
// sampling): the system clocks in the running server, a clock moved by hand in tests, so
// that no test waits for real seconds to pass.
//
// Two readings: Now is the wall clock that values and messages are stamped with; Steady
// is what periodic work is scheduled on, so that setting the wall clock (by hand, or by a
// time service) neither stalls it nor makes it catch up on the time that seemed to pass.
#include <chrono>
#include <memory>
#include <stop_token>

namespace velmora::ui {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using SteadyPoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;
    // Never set back or forward. A clock moved by hand that keeps both in step may leave
    // it to this default, which follows Now.
    virtual SteadyPoint Steady() const {
        return SteadyPoint(std::chrono::duration_cast<SteadyPoint::duration>(Now().time_since_epoch()));
    }
    // Returns true once `d` has passed on this clock's steady time, false as soon as
    // `stop` is requested.
    virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The system clocks; one object shared by every caller.
std::shared_ptr<Clock> SystemClock();

// The wall time of a steady point, and the steady point of a wall time, by the clock's
// present distance between the two. Far times saturate a hundred years away.
Clock::TimePoint WallOf(const Clock& clock, Clock::SteadyPoint t);
Clock::SteadyPoint SteadyOf(const Clock& clock, Clock::TimePoint t);

}  // namespace velmora::ui
