#pragma once
// Small helpers of the application core.
#include <expected>
#include <string>

#include "platform/error.h"

namespace velmora::util {

// A short random identifier: "f" followed by a number from 0 to 99999999 without leading
// zeros (2 to 9 characters). Drawn from one process-wide pseudo-random generator, seeded
// once on first use; safe from any thread. Not for secrets.
std::string GenSUid();

// Whether `path` (a file or a folder) exists: false without error when it does not, the
// error when it cannot be examined.
[[nodiscard]] std::expected<bool, Error> IsExistsFile(const std::string& path);

}  // namespace velmora::util
