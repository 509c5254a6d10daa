#pragma once
// The clock of the base workers: their 100-millisecond timer waits on it, so tests can
// drive the ticks by hand instead of sleeping.
#include <chrono>
#include <memory>
#include <stop_token>

namespace velmora::hd::korvid {

class WorkerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WorkerClock() = default;
    virtual TimePoint Now() const = 0;
    // Waits until the clock reaches `t`; false when `stop` is requested first (or was
    // already).
    virtual bool SleepUntil(std::stop_token stop, TimePoint t) const = 0;
};

// The steady clock of the process.
std::shared_ptr<const WorkerClock> SteadyWorkerClock();

}  // namespace velmora::hd::korvid
