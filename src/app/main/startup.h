#pragma once
// The program: banner, options, installation folder, options record, loggers, signals,
// the project store, then the wait for the interrupt or termination signal.
#include <span>
#include <string>
#include <string_view>

namespace velmora::main {

// The program version.
inline constexpr std::string_view Version = "1.0.3";

// Runs the program with the arguments after its name and returns the process's exit code:
// 0 after a signal or the help option, 1 when the installation folder, its log folder or
// the project store fails, 2 after an option error.
int Run(std::span<const std::string> args);

}  // namespace velmora::main
