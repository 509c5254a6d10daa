#include "address_space/ui/clock.h"

#include <condition_variable>
#include <mutex>

namespace velmora::ui {

namespace {

class System final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::system_clock::now(); }
    SteadyPoint Steady() const override { return std::chrono::steady_clock::now(); }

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

// Keeps a distance between two times within a hundred years either way, far inside what
// a nanosecond count holds.
constexpr auto kFar = std::chrono::hours(24 * 36525);

template <class D>
std::chrono::nanoseconds Bounded(D d) {
    if (d > kFar) return kFar;
    if (d < -kFar) return -kFar;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<System>();
    return clock;
}

Clock::TimePoint WallOf(const Clock& clock, Clock::SteadyPoint t) {
    const auto ahead = Bounded(t - clock.Steady());
    return clock.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(ahead);
}

Clock::SteadyPoint SteadyOf(const Clock& clock, Clock::TimePoint t) {
    // Compared first: a far time minus now could overflow.
    const Clock::TimePoint now = clock.Now();
    std::chrono::nanoseconds ahead;
    if (t > now + kFar) ahead = kFar;
    else if (t < now - kFar) ahead = -kFar;
    else ahead = Bounded(t - now);
    return clock.Steady() + std::chrono::duration_cast<Clock::SteadyPoint::duration>(ahead);
}

}  // namespace velmora::ui
