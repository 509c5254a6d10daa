#pragma once
// Where the program is installed.
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/settings.h"

namespace velmora::init_point {

// The setting that names the installation folder.
inline constexpr std::string_view InstallPathKey = "InstallPath";

// The installation folder, ending in exactly one "/": the cleaned InstallPath setting, or
// "./" when the installation has no settings file. Settings that exist without a readable
// InstallPath are an error.
[[nodiscard]] std::expected<std::string, Error> DefPath(const std::expected<settings::Settings, Error>& s);

// The path with repeated separators collapsed, "." and ".." elements resolved and no
// trailing separator; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace velmora::init_point
