#pragma once
// The four process-wide line loggers, INFO, WARNING, ERROR and DEBUG.
//
// A line reads "INFO: 2019/07/15 13:45:10 - message": the prefix, the local date and time,
// then in debug mode the logging call's source file and line ("startup.cpp:88: ") in place
// of the hyphen, then the message and a line feed. Every line goes to standard output and is
// appended to the day's file "<log folder>/2019-07-15.log", opened and closed again for the
// line, each as one write of the whole line, so lines of concurrent threads never mix. The
// DEBUG logger writes nothing, and formats nothing, outside debug mode.
//
//     logger::InfoLogger.Println("OPC UA server start");
//     logger::InfoLogger.Printf("velmora start Версия:%v", version);
//     logger::ErrorLogger.Println(err);
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/line_logger.h"

namespace velmora::logger {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The one output of all four loggers.
class LogWriter {
public:
    // `logPath` is the folder of the files, ending in "/"; `clock` gives the current time
    // (the system clock when empty); `outFd` stands for standard output.
    explicit LogWriter(std::string logPath, Clock clock = {}, int outFd = STDOUT_FILENO);

    const std::string& LogPath() const { return logPath_; }
    TimePoint Now() const;
    // The file that a line stamped `t` goes to.
    std::string FileName(TimePoint t) const;
    // Writes one complete line stamped `t` to standard output and to the day's file. A file
    // that cannot be opened costs the file copy only: the open error is printed on standard
    // output before the line. Standard output failing does not keep the line from the file.
    void Write(std::string_view line, TimePoint t) const;

private:
    std::string logPath_;
    Clock clock_;
    int outFd_;
};

namespace detail {

std::string Signed(long long v);
std::string Unsigned(unsigned long long v);
std::string Floating(double v);
std::string Hex(unsigned long long v);
// Go-style "%v %s %d %x %%" formatting of texts already made; hex[i] is the %x form of
// argument i (empty when it has none).
std::string Format(std::string_view format, const std::vector<std::string>& args, const std::vector<std::string>& hex);

template <class T>
std::string Text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
    else if constexpr (std::is_same_v<T, Error>) return v.Message();
    else if constexpr (std::is_enum_v<T>) return Text(static_cast<std::underlying_type_t<T>>(v));
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return Signed(v);
    else if constexpr (std::is_integral_v<T>) return Unsigned(v);
    else if constexpr (std::is_floating_point_v<T>) return Floating(static_cast<double>(v));
    else static_assert(sizeof(T) == 0, "no log text for this type");
}

template <class T>
std::string HexText(const T& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if constexpr (std::is_signed_v<T>) return v < 0 ? "-" + Hex(0ull - static_cast<unsigned long long>(v)) : Hex(v);
        else return Hex(v);
    } else {
        return {};
    }
}

}  // namespace detail

// The first operand of a logging call, together with the place of the call. Holds a
// reference: it lives only for the call.
class Operand {
public:
    template <class T>
    Operand(const T& v, std::source_location where = std::source_location::current())  // NOLINT: implicit on purpose
        : value_(&v), text_(&Convert<T>), where_(where) {}

    std::string Text() const { return text_(value_); }
    const std::source_location& Where() const { return where_; }

private:
    template <class T>
    static std::string Convert(const void* p) {
        return detail::Text(*static_cast<const T*>(p));
    }
    const void* value_;
    std::string (*text_)(const void*);
    std::source_location where_;
};

class Logger {
public:
    constexpr explicit Logger(const char* prefix) : prefix_(prefix) {}

    // The writer lines go to; nullptr discards them.
    void SetOutput(const LogWriter* w) { out_.store(w, std::memory_order_release); }
    bool Enabled() const { return out_.load(std::memory_order_acquire) != nullptr; }

    // The operands' texts separated by blanks.
    template <class... A>
    void Println(Operand first, const A&... rest) const {
        const LogWriter* w = out_.load(std::memory_order_acquire);
        if (!w) return;
        std::string msg = first.Text();
        ((msg += ' ', msg += detail::Text(rest)), ...);
        Output(*w, msg, first.Where());
    }

    // The format with "%v", "%s" and "%d" replaced by the arguments' texts, "%x" by an
    // integer's hexadecimal digits and "%%" by "%".
    template <class... A>
    void Printf(Operand format, const A&... args) const {
        const LogWriter* w = out_.load(std::memory_order_acquire);
        if (!w) return;
        Output(*w, detail::Format(format.Text(), {detail::Text(args)...}, {detail::HexText(args)...}),
               format.Where());
    }

    // Writes one line with `message` as logged at `where`.
    void Output(const LogWriter& w, std::string_view message, const std::source_location& where) const;

private:
    const char* prefix_;
    std::atomic<const LogWriter*> out_{nullptr};
};

extern Logger InfoLogger;
extern Logger WarningLogger;
extern Logger ErrorLogger;
extern Logger DebugLogger;
// On when the program runs with the debug option.
extern std::atomic<bool> DebugMode;

// The logger as the lower areas take one: each line goes to `l` as it stands (with its
// prefix), and nowhere while `l` has no writer.
std::shared_ptr<const line_logger::Logger> LineLoggerOf(const Logger& l);

// Makes the one writer on `basePath` (the log folder, ending in "log/"), gives it to the
// four loggers and applies SetDebugMode with the current DebugMode. A later call replaces
// the writer; earlier writers stay valid for threads still using them.
void Init(std::string basePath, Clock clock = {}, int outFd = STDOUT_FILENO);

// Stores the switch; once the loggers exist, on gives the DEBUG logger the INFO logger's
// writer and off gives it none.
void SetDebugMode(bool enable);

}  // namespace velmora::logger
