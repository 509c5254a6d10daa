#pragma once
// Process signals: the interrupt and termination signals are taken synchronously by one
// waiting thread, and a peer that closes a pipe or socket shows as a write error rather
// than a signal.
#include <expected>
#include <string>

#include "platform/error.h"

namespace velmora::signals {

// Ignores SIGPIPE for the whole process.
void IgnoreBrokenPipe();

// Gives each of the standard descriptors 0, 1 and 2 that is closed the null device, so that
// no file or socket the program opens later takes its number and receives what is meant for
// standard output or standard error.
void ReserveStandardDescriptors();

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the
// mask, so the signals stay pending until WaitTermination takes them. Call before any
// thread starts.
[[nodiscard]] Error BlockTermination();

// Waits for SIGINT or SIGTERM (blocked beforehand) and returns its number.
[[nodiscard]] std::expected<int, Error> WaitTermination();

// The signal's name as the log shows it: "interrupt", "terminated", or "signal N".
std::string Name(int sig);

}  // namespace velmora::signals
