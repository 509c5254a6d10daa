#pragma once
// Fakes for stage tests: a stage that records its runs, a clock that only pretends to
// wait, a logger that keeps its lines, and the process's thread count.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_recorder.h"
#include "platform/line_logger.h"
#include "stack/service/flow.h"
#include "stack/ui/service.h"

namespace velmora::stages_testing {

// Threads of this process right now, as the kernel lists them.
inline size_t ProcessThreads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Waits, with a deadline, until the process has `n` threads; false on the deadline.
inline bool WaitProcessThreads(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (ProcessThreads() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// What one Run of a fake stage saw.
struct Seen {
    std::thread::id Thread;
    ui::Buffer Buf;
    std::shared_ptr<ui::Message> Msg;
    std::shared_ptr<ui::SecureChannel> Channel;
    std::shared_ptr<ui::Endpoint> Endpoint;
    std::shared_ptr<ui::Application> App;
};

// A stage that records each run and gives `Result` (or what `Body` gives, when set).
class Fake : public ui::Service {
public:
    explicit Fake(std::string name = "fake", ui::RunResult result = {}) : Name(std::move(name)), Result(std::move(result)) {}

    std::string Name;
    ui::RunResult Result;
    // Run number (from 1) to the result; replaces Result when set.
    std::function<ui::RunResult(int run, const Seen& seen, ui::Context& ctx)> Body;
    ui::Services Next;
    int SetCalls = 0;

    ui::Services NextServices() const override { return Next; }
    void SetNextServices(ui::Services next) override {
        ++SetCalls;
        Next = std::move(next);
    }
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        Seen s{std::this_thread::get_id(), buf, m, ch, ep, app};
        int run;
        {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            run = static_cast<int>(seen_.size());
        }
        if (Body) return Body(run, s, ctx);
        return {Result.Err};
    }

    int Runs() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(seen_.size());
    }
    std::vector<Seen> Calls() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;  // guards seen_
    std::vector<Seen> seen_;
};

// A clock whose waits move its own time instead of waiting; a body moves it with Advance.
class FakeClock final : public service::Clock {
public:
    TimePoint Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void SleepUntil(TimePoint t) const override {
        std::lock_guard lock(mu_);
        waits_.push_back(t);
        if (t > now_) now_ = t;
    }
    void Advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    // Since the clock's start.
    std::chrono::nanoseconds Elapsed() const { return Now() - TimePoint{}; }
    std::vector<std::chrono::nanoseconds> Waits() const {
        std::lock_guard lock(mu_);
        std::vector<std::chrono::nanoseconds> w;
        for (auto t : waits_) w.push_back(t - TimePoint{});
        return w;
    }

private:
    mutable std::mutex mu_;  // guards now_ and waits_
    mutable TimePoint now_{};
    mutable std::vector<TimePoint> waits_;
};

// A logger that keeps its lines; `console` says what it claims about its destination.
using FakeLogger = ::velmora::testing::LineRecorder;

// Runs a stage with the arguments a root gets: an empty buffer and nothing else.
inline ui::RunResult RunRoot(ui::Service& s, ui::Context& ctx, const ui::Buffer& buf = {}) {
    return s.Run(ctx, buf, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmora::stages_testing
