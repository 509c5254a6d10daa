#include "history/hd/korvid/worker_clock.h"

#include <condition_variable>
#include <mutex>

namespace velmora::hd::korvid {

namespace {

class SteadyClock final : public WorkerClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    bool SleepUntil(std::stop_token stop, TimePoint t) const override {
        // Nothing ever notifies: the wait ends at `t` or when `stop` is requested.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_until(lock, stop, t, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<const WorkerClock> SteadyWorkerClock() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

}  // namespace velmora::hd::korvid
