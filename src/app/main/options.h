#pragma once
// The command line: "-cpu n", "-debug", "-ip address[:port]".
//
// An option is one or two dashes and its name, its value either the next argument or after
// "=" ("-cpu 4", "--cpu=4"). The switch debug takes no next argument: "-debug" or
// "-debug=false" ("-debug false" sets it and stops at "false"). Parsing stops at the first
// argument that is not an option (or after "--"); the rest is ignored.
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"

namespace velmora::main {

struct Options {
    int Cpu = 1;
    bool Debug = false;
    std::string Ip;
};

// The error of "-h", "-help" (with one or two dashes): the caller prints the usage and
// ends with exit code 0. Matched with Error::Is.
const Error& HelpRequested();

// Parses the arguments after the program's name. Errors are the parser's message, for
// the caller to print with the usage and end with exit code 2.
[[nodiscard]] std::expected<Options, Error> ParseOptions(std::span<const std::string> args);

// Every option with its usage text and default, as printed on standard error.
std::string Usage();

}  // namespace velmora::main
