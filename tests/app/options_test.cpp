/*
 * Table-driven checks of ParseOptions, which takes a list of arguments and returns either the
 * parsed options or an error. One table pairs accepted argument lists with the Cpu, Debug and Ip
 * they must give; the other pairs rejected lists with the exact message, or with the help request.
 * The rows share no state, so a new case is just another row.
 */
#include "app/main/options.h"

#include <gtest/gtest.h>

namespace velmora::main {
namespace {

// Omitted options pin the defaults: an empty list gives Cpu 1, Debug false and an empty Ip. When
// an option repeats, the last one wins, so false, true, 0 leaves Debug false. Parsing ends without
// an error at "file", "-" or "--", so the "-cpu 4" after them leaves Cpu at 1.
TEST(Options, Grammar) {
    struct Case {
        std::vector<std::string> args;
        int cpu;
        bool debug;
        std::string ip;
    } cases[] = {
        {{}, 1, false, ""},
        {{"-cpu", "4"}, 4, false, ""},
        {{"--cpu=4"}, 4, false, ""},
        {{"-cpu=-3"}, -3, false, ""},
        {{"-cpu", "+7"}, 7, false, ""},
        {{"-debug"}, 1, true, ""},
        {{"--debug=false", "-debug=true", "-debug=0"}, 1, false, ""},
        // The switch never takes the next argument: "false" is the first non-option.
        {{"-debug", "false", "-cpu", "4"}, 1, true, ""},
        {{"-ip", "1.2.3.4:80", "-cpu=2"}, 2, false, "1.2.3.4:80"},
        {{"-ip=[::1]:80"}, 1, false, "[::1]:80"},
        // A text option takes the next argument whatever it looks like.
        {{"-ip", "-debug"}, 1, false, "-debug"},
        {{"-cpu", "3", "-cpu", "5"}, 5, false, ""},
        {{"file", "-cpu", "4"}, 1, false, ""},
        {{"-", "-cpu", "4"}, 1, false, ""},
        {{"--", "-cpu", "4"}, 1, false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        auto o = ParseOptions(c.args);
        // Must stay fatal: the checks below read through o, which holds no options after an error.
        // A rejected row therefore ends the test and later rows do not run.
        ASSERT_TRUE(o) << name << ": " << o.error().Message();
        EXPECT_EQ(o->Cpu, c.cpu) << name;
        EXPECT_EQ(o->Debug, c.debug) << name;
        EXPECT_EQ(o->Ip, c.ip) << name;
    }
}

// Number errors come in two kinds: "1.5" is not an integer, while "99999999999" is well formed but
// too large.
TEST(Options, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string text;  // empty: the help request
    } cases[] = {
        {{"-cpu", "x"}, "invalid value \"x\" for flag -cpu: parse error"},
        {{"-cpu", "1.5"}, "invalid value \"1.5\" for flag -cpu: parse error"},
        {{"-cpu="}, "invalid value \"\" for flag -cpu: parse error"},
        {{"-cpu", "99999999999"}, "invalid value \"99999999999\" for flag -cpu: value out of range"},
        {{"-cpu"}, "flag needs an argument: -cpu"},
        {{"-nope", "1"}, "flag provided but not defined: -nope"},
        {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
        {{"---cpu=1"}, "bad flag syntax: ---cpu=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-help=1"}, ""},
        // An error after a good option still fails the whole line.
        {{"-cpu", "2", "-x"}, "flag provided but not defined: -x"},
    };
    for (const auto& c : cases) {
        auto o = ParseOptions(c.args);
        // Printing args[0] means each row needs at least one argument.
        ASSERT_FALSE(o) << c.args[0];
        if (c.text.empty()) {
            EXPECT_TRUE(o.error().Is(HelpRequested())) << c.args[0];
        } else {
            EXPECT_EQ(o.error().Message(), c.text) << c.args[0];
            // Keeps an ordinary mistake from also passing as a help request, which the message
            // comparison alone would not notice.
            EXPECT_FALSE(o.error().Is(HelpRequested())) << c.args[0];
        }
    }
}

}  // namespace
}  // namespace velmora::main
