#pragma once
// Durations written as text in the server's settings: "100ms", "5s", "1m", "1h30m".
#include <chrono>
#include <expected>
#include <string_view>

#include "platform/error.h"

namespace velmora::duration {

// A sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), with an optional leading sign; "0" alone is zero. Anything
// else fails with `time: invalid duration "<text>"` (or `missing unit`, `unknown unit`).
[[nodiscard]] std::expected<std::chrono::nanoseconds, Error> Parse(std::string_view text);

}  // namespace velmora::duration
