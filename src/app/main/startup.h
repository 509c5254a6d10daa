#pragma once
// The program: banner, options, installation folder, options record, loggers, signals,
// the project store, the users, the web client API, then the wait for the interrupt or
// termination signal.
#include <span>
#include <string>
#include <string_view>

namespace velmora::main {

// The program version.
inline constexpr std::string_view Version = "1.0.3";

// Runs the program with the arguments after its name and returns the process's exit code:
// 0 after a signal or the help option, 1 when the installation folder, its log folder, the
// project store or the users store fails, 2 after an option error. Between the start and
// the signal the web client API serves in threads of its own; it is stopped before Run
// returns.
int Run(std::span<const std::string> args);

}  // namespace velmora::main
