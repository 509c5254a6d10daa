#pragma once
// A logger that keeps the lines written to it, for tests that check what a component logs
// from its own threads.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_logger.h"

namespace velmora::testing {

class LineRecorder final : public line_logger::Logger {
public:
    // `console` and `discards` are what it claims about its destination.
    explicit LineRecorder(bool console = false, bool discards = false) : console_(console), discards_(discards) {}
    void Println(std::string_view line) const override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    }
    bool Discards() const override { return discards_; }
    bool WritesToConsole() const override { return console_; }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Whether some line holds `part`.
    bool Has(std::string_view part) const {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    bool console_, discards_;
    // Lock order: a leaf, taken by the logging component's threads and the test's.
    mutable std::mutex mu_;
    mutable std::vector<std::string> lines_;
};

}  // namespace velmora::testing
