#include "app/logger.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

namespace velmora::logger {

constinit Logger InfoLogger("INFO: ");
constinit Logger WarningLogger("WARNING: ");
constinit Logger ErrorLogger("ERROR: ");
constinit Logger DebugLogger("DEBUG: ");
constinit std::atomic<bool> DebugMode{false};

namespace {

// Writes all of `s`, going on after a short write or an interruption; false on failure.
bool WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::tm Local(TimePoint t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
}

// Guards `writers` and the current writer; a leaf lock, taken only by Init and
// SetDebugMode. Writers are kept for the life of the process, so a line being written
// through one that Init has replaced still has its writer.
std::mutex initMu;
std::deque<std::unique_ptr<LogWriter>> writers;
const LogWriter* current = nullptr;

}  // namespace

LogWriter::LogWriter(std::string logPath, Clock clock, int outFd)
    : logPath_(std::move(logPath)), clock_(std::move(clock)), outFd_(outFd) {}

TimePoint LogWriter::Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

std::string LogWriter::FileName(TimePoint t) const {
    std::tm tm = Local(t);
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return logPath_ + day + ".log";
}

void LogWriter::Write(std::string_view line, TimePoint t) const {
    std::string name = FileName(t);
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::string msg = "open " + name + ": " + std::strerror(errno) + "\n";
        (void)WriteAll(outFd_, msg);
    }
    // The file gets the line whatever standard output does: a closed or broken standard
    // output must not cost the log.
    (void)WriteAll(outFd_, line);
    if (fd >= 0) {
        (void)WriteAll(fd, line);
        ::close(fd);
    }
}

void Logger::Output(const LogWriter& w, std::string_view message, const std::source_location& where) const {
    TimePoint t = w.Now();
    std::tm tm = Local(t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = prefix_;
    line += stamp;
    if (DebugMode.load(std::memory_order_relaxed)) {
        std::string_view file = where.file_name();
        if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        line += file;
        line += ':';
        line += std::to_string(where.line());
        line += ": ";
    } else {
        line += "- ";
    }
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    // One stamp for the line's text and its file, so a line never names one day and lands
    // in the next day's file.
    w.Write(line, t);
}

namespace {

class LineLogger final : public line_logger::Logger {
public:
    explicit LineLogger(const logger::Logger& l) : l_(l) {}
    void Println(std::string_view line) const override { l_.Println(std::string(line)); }
    bool Discards() const override { return !l_.Enabled(); }
    // The writer also appends to the day's file, where colour sequences have no place.
    bool WritesToConsole() const override { return false; }

private:
    const logger::Logger& l_;
};

}  // namespace

std::shared_ptr<const line_logger::Logger> LineLoggerOf(const Logger& l) { return std::make_shared<LineLogger>(l); }

void Init(std::string basePath, Clock clock, int outFd) {
    std::lock_guard lock(initMu);
    writers.push_back(std::make_unique<LogWriter>(std::move(basePath), std::move(clock), outFd));
    current = writers.back().get();
    InfoLogger.SetOutput(current);
    WarningLogger.SetOutput(current);
    ErrorLogger.SetOutput(current);
    DebugLogger.SetOutput(DebugMode.load() ? current : nullptr);
}

void SetDebugMode(bool enable) {
    std::lock_guard lock(initMu);
    DebugMode.store(enable);
    if (current) DebugLogger.SetOutput(enable ? current : nullptr);
}

namespace detail {

std::string Signed(long long v) { return std::to_string(v); }
std::string Unsigned(unsigned long long v) { return std::to_string(v); }

std::string Floating(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string Hex(unsigned long long v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, r.ptr);
}

std::string Format(std::string_view format, const std::vector<std::string>& args, const std::vector<std::string>& hex) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        out += verb == 'x' && !hex[next].empty() ? hex[next] : args[next];
        ++next;
    }
    for (; next < args.size(); ++next) out += " %!(EXTRA " + args[next] + ")";
    return out;
}

}  // namespace detail

}  // namespace velmora::logger
