#pragma once
// A line logger as the lower areas use it: something that writes one whole line per call
// and can say where its lines go. The OPC UA stack colours its console lines only when
// they go straight to the terminal streams, and builds no trace text for a logger whose
// lines are thrown away; the program's own loggers stand behind this interface.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::line_logger {

class Logger {
public:
    virtual ~Logger() = default;

    // Writes `line` as one whole line (the logger adds its prefix, date, time and line
    // feed). Lines of concurrent callers never interleave; a line that cannot be written
    // is lost, never reported.
    virtual void Println(std::string_view line) const = 0;
    // Whether lines are thrown away unwritten.
    virtual bool Discards() const = 0;
    // Whether lines go straight to the process's standard output or standard error.
    virtual bool WritesToConsole() const = 0;
};

// Writes each line with one write(2) to a file descriptor that it does not own:
// "<prefix><yyyy/mm/dd hh:mm:ss> <line>\n" in local time.
class FdLogger final : public Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` gives the stamp of each line (the system clock when empty).
    explicit FdLogger(int fd, std::string prefix = {}, Clock clock = {});

    void Println(std::string_view line) const override;
    bool Discards() const override { return false; }
    // True for descriptors 1 and 2 themselves, wherever they lead.
    bool WritesToConsole() const override;

private:
    int fd_;
    std::string prefix_;
    Clock clock_;
};

// The logger that throws every line away.
std::shared_ptr<const Logger> Discard();

}  // namespace velmora::line_logger
