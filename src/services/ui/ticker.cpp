#include "services/ui/ticker.h"

#include <optional>

namespace velmora::ui {

std::jthread StartTicker(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period, TickFunc tick) {
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(1);
    if (!clock) clock = SystemClock();
    const auto step = std::chrono::duration_cast<Clock::TimePoint::duration>(period);
    const auto p = step > Clock::TimePoint::duration::zero() ? step : Clock::TimePoint::duration(1);
    return std::jthread([clock = std::move(clock), p, tick = std::move(tick)](std::stop_token stop) {
        Clock::TimePoint next = clock->Now() + p;
        // Where the schedule picks up again after a tick that waited for a slow one.
        std::optional<Clock::TimePoint> resume;
        while (!stop.stop_requested()) {
            const Clock::TimePoint now = clock->Now();
            // A wall clock set back would otherwise stall the ticker for as long as it
            // was set back: the schedule starts again from now.
            if (next - now > p) next = now + p;
            if (next > now && !clock->Sleep(next - now, stop)) return;
            if (stop.stop_requested()) return;
            const Clock::TimePoint due = next;
            tick(due, stop);
            const Clock::TimePoint after = clock->Now();
            if (resume) {
                next = *resume;
                resume.reset();
            } else {
                next = due + p;
            }
            if (next <= after) {
                // Ticks fell due while this one ran: the first waits (it runs at once, as
                // `next` has passed), the others are dropped.
                const auto missed = (after - next) / p;
                resume = next + (missed + 1) * p;
            }
        }
    });
}

}  // namespace velmora::ui
