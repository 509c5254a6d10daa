/*
 * Turns each line into prefix, local time stamp, text and line feed, and writes it to a file
 * descriptor, or drops it. FdLogger holds no lock: it builds the whole line in memory first, then
 * hands it to write. Discard gives out the dropping logger, one object shared by its callers.
 */
#include "platform/line_logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velmora::line_logger {

namespace {

class DiscardLogger final : public Logger {
public:
    void Println(std::string_view) const override {}
    bool Discards() const override { return true; }
    bool WritesToConsole() const override { return false; }
};

}  // namespace

FdLogger::FdLogger(int fd, std::string prefix, Clock clock)
    : fd_(fd), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

void FdLogger::Println(std::string_view line) const {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // Fills the caller's own struct, so concurrent calls share no static buffer as they would with
    // localtime.
    localtime_r(&t, &tm);
    char stamp[32];
    // With a four-digit year this is 20 characters, trailing space included; n leaves out the
    // terminating zero.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out;
    out.reserve(prefix_.size() + n + line.size() + 1);
    out.append(prefix_).append(stamp, n).append(line).push_back('\n');
    // One write per line keeps concurrent lines whole; a short write is finished so the
    // line is not cut, and an error loses the line.
    size_t off = 0;
    while (off < out.size()) {
        const ssize_t w = ::write(fd_, out.data() + off, out.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

bool FdLogger::WritesToConsole() const { return fd_ == STDOUT_FILENO || fd_ == STDERR_FILENO; }

std::shared_ptr<const Logger> Discard() {
    static const auto discard = std::make_shared<const DiscardLogger>();
    return discard;
}

}  // namespace velmora::line_logger
