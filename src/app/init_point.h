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

// DefPath of the running installation, read anew at every call. On error prints the
// error's text with date and time to standard error and ends the process with exit code 1.
std::string GetDefPath();

// The path with repeated separators collapsed, "." and ".." elements resolved and no
// trailing separator; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace velmora::init_point
