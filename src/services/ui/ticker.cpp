#include "services/ui/ticker.h"

#include "stack/ui/service.h"

namespace velmora::ui {

std::expected<std::jthread, velmora::Error> StartTicker(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period,
                                                       TickFunc tick) {
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(1);
    if (!clock) clock = SystemClock();
    using Steady = Clock::SteadyPoint;
    const auto step = std::chrono::duration_cast<Steady::duration>(period);
    const auto p = step > Steady::duration::zero() ? step : Steady::duration(1);
    // Scheduled on the steady time: a wall clock set back would stall the ticker for as
    // long as it was set back, and one set forward would make it run every tick it seemed
    // to miss. The tick is told its due time on the wall clock, for the stamps.
    return StartThread([clock = std::move(clock), p, tick = std::move(tick)](std::stop_token stop) {
        Steady next = clock->Steady() + p;
        // Where the schedule picks up again after a tick that waited for a slow one (a
        // flag and a time rather than an optional, which optimised builds warn about).
        bool resuming = false;
        Steady resume{};
        while (!stop.stop_requested()) {
            const Steady now = clock->Steady();
            // A clock moved by hand may still go back: the schedule starts again from now.
            if (next - now > p) next = now + p;
            if (next > now && !clock->Sleep(next - now, stop)) return;
            if (stop.stop_requested()) return;
            const Steady due = next;
            tick(WallOf(*clock, due), stop);
            const Steady after = clock->Steady();
            if (resuming) {
                next = resume;
                resuming = false;
            } else {
                next = due + p;
            }
            if (next <= after) {
                // Ticks fell due while this one ran: the first waits (it runs at once, as
                // `next` has passed), the others are dropped.
                const auto missed = (after - next) / p;
                resume = next + (missed + 1) * p;
                resuming = true;
            }
        }
    });
}

}  // namespace velmora::ui
