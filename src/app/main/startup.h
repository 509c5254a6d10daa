#pragma once
// The program: banner, options, installation folder, options record, loggers, signals,
// the project store, the users, the web client API, then the wait for the interrupt or
// termination signal.
#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "app/project.h"
#include "platform/settings.h"

namespace velmora::main {

// Runs the program with the arguments after its name and returns the process's exit code:
// 0 after a signal or the help option, 1 when the installation folder, its log folder, the
// web client API's port, the project store or the users store fails, or when the server's
// stop at a signal did not finish in time, 2 after an option error. Between the start and
// the signal the web client API serves in threads of its own; it is stopped before Run
// returns.
int Run(std::span<const std::string> args);

// How long the process waits at a signal for the server's stop: the setting
// SignalStopTimeout of the installation's settings `s`, or 5 s when it is absent or not a
// whole number from 1 to 3600 (with a WARNING line).
std::chrono::seconds StopTimeout(const settings::Settings& s);

// The exit code of a process whose server stop at a signal did not finish in time.
inline constexpr int StopTimedOutExitCode = 1;

// The end at the first signal `sig`: a server of `prj` that is not stopped is stopped
// first, waiting at most `stopTimeout`, then the signal's name is logged at INFO. Gives the
// exit code 0. When the stop does not finish in time, an ERROR line says that the rows the
// time-series bases still held are lost and `quit` ends the process at once with
// StopTimedOutExitCode (nothing may wait for the stop's thread); when `quit` returns (in
// tests), so does this, with that code.
int EndAtSignal(int sig, std::chrono::milliseconds stopTimeout, project::ProjectT& prj,
                void (*quit)(int) = std::_Exit);

}  // namespace velmora::main
