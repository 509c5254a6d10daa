#include "address_space/ui/clock.h"

#include <condition_variable>
#include <mutex>

namespace velmora::ui {

namespace {

class System final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::system_clock::now(); }

    bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
        // Each sleeper waits on a condition of its own: nothing but the stop request
        // wakes it early, so nothing has to be shared between sleepers.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        const auto until = std::chrono::steady_clock::now() + d;
        return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<System>();
    return clock;
}

}  // namespace velmora::ui
