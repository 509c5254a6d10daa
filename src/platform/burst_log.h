#pragma once
// Lines that peers can set off at any rate (refused connections, refused Hellos, refused
// logins), summed per key so that a flood cannot fill the log folder. The first line of a
// key is written at once; the lines of that key that follow within the window are only
// counted, and the latest of them is written with its count once the window is over: when
// the key comes again, or when any line comes after that (a burst that ended is summed up
// by the next line of any key). So a key writes at most one line a window, and each
// written line says how many it stands for. At most MaxKeys keys are followed; past them
// the lines of new keys are summed under one shared key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_logger.h"

namespace velmora::burst_log {

using Clock = std::chrono::steady_clock;

class BurstLog {
public:
    static constexpr size_t MaxKeys = 1024;

    // `out` may be null (nothing is written). `now` is the clock (steady_clock when empty).
    explicit BurstLog(std::shared_ptr<const line_logger::Logger> out,
                      Clock::duration window = std::chrono::seconds(1), std::function<Clock::time_point()> now = {});

    // Writes `line` for `key` now, or counts it for the key's next line. A line that
    // stands for several gets " (N in S s)" after it: N lines of the key in S seconds.
    void Println(std::string_view key, std::string line);
    // Writes the summed lines of every key whose window is over.
    void Flush();

    const std::shared_ptr<const line_logger::Logger>& Out() const { return out_; }

private:
    struct Entry {
        Clock::time_point Opened{};  // when the key's window began (its last written line)
        uint64_t Held = 0;           // lines counted since then
        std::string Latest;          // the latest of them
    };
    struct Due {
        std::string Line;
        uint64_t Count = 0;
        Clock::duration Span{};
    };
    // Takes out the held lines of the keys whose window is over but `except`'s, under mu_.
    void TakeOver(Clock::time_point now, std::vector<Due>& due, std::string_view except);
    void Write(const std::vector<Due>& due) const;

    const std::shared_ptr<const line_logger::Logger> out_;
    const Clock::duration window_;
    const std::function<Clock::time_point()> now_;
    // Guards the fields below; taken alone, released before anything is written.
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> keys_;
    Clock::time_point lastSweep_{};
};

}  // namespace velmora::burst_log
