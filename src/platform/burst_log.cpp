/*
 * Limits repeated log lines by keeping one entry per key, with the time its window opened and the
 * lines held since. Println and Flush change the entries under mu_, collect what is to be written
 * in a local list, and pass it to Write after the lock is released, so slow output does not block
 * other callers.
 */
#include "platform/burst_log.h"

#include <cstdio>

namespace velmora::burst_log {

namespace {
// The key that lines of new keys share once MaxKeys are followed.
constexpr std::string_view kOverflowKey = "\x01others";
}  // namespace

BurstLog::BurstLog(std::shared_ptr<const line_logger::Logger> out, Clock::duration window,
                   std::function<Clock::time_point()> now)
    : out_(std::move(out)), window_(window), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void BurstLog::TakeOver(Clock::time_point now, std::vector<Due>& due, std::string_view except) {
    for (auto it = keys_.begin(); it != keys_.end();) {
        // The excepted key stays, so that Println can add its held lines to the new line instead
        // of writing two.
        if (now - it->second.Opened < window_ || it->first == except) {
            ++it;
            continue;
        }
        // The opening line was written already, so the count is Held alone.
        if (it->second.Held > 0) due.push_back({std::move(it->second.Latest), it->second.Held, now - it->second.Opened});
        it = keys_.erase(it);
    }
    lastSweep_ = now;
}

void BurstLog::Println(std::string_view key, std::string line) {
    if (!out_ || out_->Discards()) return;
    std::vector<Due> due;
    {
        std::lock_guard lock(mu_);
        const Clock::time_point now = now_();
        if (now - lastSweep_ >= window_) TakeOver(now, due, key);
        auto it = keys_.find(key);
        if (it == keys_.end() && keys_.size() >= MaxKeys) it = keys_.find(kOverflowKey);
        // With 1024 keys followed, a new key opens the shared entry, making 1025 at most.
        if (it == keys_.end()) {
            // A new key, or one forgotten since: written at once.
            keys_.emplace(keys_.size() >= MaxKeys ? std::string(kOverflowKey) : std::string(key), Entry{now, 0, {}});
            due.push_back({std::move(line), 1, {}});
        } else if (now - it->second.Opened >= window_) {
            // Four held lines plus this one, 2.3 seconds after opening, print as " (5 in 2.3 s)".
            due.push_back({std::move(line), it->second.Held + 1, now - it->second.Opened});
            it->second = Entry{now, 0, {}};
        } else {
            ++it->second.Held;
            it->second.Latest = std::move(line);
        }
    }
    Write(due);
}

void BurstLog::Flush() {
    std::vector<Due> due;
    {
        std::lock_guard lock(mu_);
        TakeOver(now_(), due, {});
    }
    Write(due);
}

// A null out_ is never reached here: Println returns before storing anything, so Flush finds
// nothing due.
void BurstLog::Write(const std::vector<Due>& due) const {
    for (const auto& d : due) {
        if (d.Count <= 1) {
            out_->Println(d.Line);
            continue;
        }
        char span[32];
        std::snprintf(span, sizeof span, "%.1f", std::chrono::duration<double>(d.Span).count());
        out_->Println(d.Line + " (" + std::to_string(d.Count) + " in " + span + " s)");
    }
}

}  // namespace velmora::burst_log
