/*
 * Reads the command line from left to right against one table, defs, which also supplies the usage
 * text. ParseOptions splits each argument into name and value, then converts it through
 * ParseSwitch or Apply; the first failure ends the scan and no options are returned. A new Int or
 * Text option needs a row in defs and a branch in Apply, while a Switch row writes Debug directly.
 */
#include "app/main/options.h"

#include <charconv>
#include <string_view>

namespace velmora::main {
namespace {

enum class Kind { Int, Switch, Text };

struct Def {
    std::string_view name;
    Kind kind;
    std::string_view usage;
};

constexpr Def defs[] = {
    {"cpu", Kind::Int, "CPU count"},
    {"debug", Kind::Switch, "extend log to debug"},
    {"ip", Kind::Text, "ip address"},
};

Error Fail(std::string text) { return Error::Text(std::move(text)); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The result tells whether the text was recognised; the switch's value goes to `out`, so "F"
// returns true with `out` false.
bool ParseSwitch(std::string_view s, bool& out) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t) return out = true, true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == f) return out = false, true;
    return false;
}

Error ParseInt(std::string_view s, int& out) {
    std::string_view digits = s;
    // from_chars takes a leading "-" but no "+", so the plus is removed below. Checking the digits
    // first refuses "+-5", which would otherwise pass as -5.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return Fail("parse error");
    if (s.front() == '+') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc::result_out_of_range) return Fail("value out of range");
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return Fail("parse error");
    return Error();
}

Error Apply(Options& o, std::string_view name, std::string_view value) {
    if (name == "cpu") {
        if (Error e = ParseInt(value, o.Cpu))
            return Fail("invalid value " + Quote(value) + " for flag -cpu: " + e.Message());
    } else if (name == "ip") {
        o.Ip = std::string(value);
    }
    return Error();
}

}  // namespace

const Error& HelpRequested() {
    static const Error e = Error::Text("flag: help requested");
    return e;
}

std::expected<Options, Error> ParseOptions(std::span<const std::string> args) {
    Options o;
    for (size_t i = 0; i < args.size();) {
        std::string_view s = args[i];
        if (s.size() < 2 || s.front() != '-') break;  // the first non-option ends the options
        size_t dashes = s[1] == '-' ? 2 : 1;
        // A bare "--" ends the options; further down, its empty name would be a syntax error.
        if (s == "--") break;
        std::string_view name = s.substr(dashes);
        if (name.empty() || name.front() == '-' || name.front() == '=') return std::unexpected(Fail("bad flag syntax: " + std::string(s)));
        ++i;
        bool hasValue = false;
        std::string_view value;
        // Only the first "=" splits, so "-ip=a=b" gives "a=b". hasValue tells "-ip=", an empty
        // value, from "-ip", which takes the next argument.
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const Def* def = nullptr;
        for (const auto& d : defs)
            if (d.name == name) def = &d;
        if (!def) {
            if (name == "h" || name == "help") return std::unexpected(HelpRequested());
            return std::unexpected(Fail("flag provided but not defined: -" + std::string(name)));
        }
        // A switch never takes the next argument: "-debug false" turns debug on, and "false" then
        // ends the options.
        if (def->kind == Kind::Switch) {
            if (!hasValue) {
                o.Debug = true;
            } else if (!ParseSwitch(value, o.Debug)) {
                return std::unexpected(Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error"));
            }
            continue;
        }
        if (!hasValue) {
            if (i == args.size()) return std::unexpected(Fail("flag needs an argument: -" + std::string(name)));
            // The next argument is taken even when it starts with "-", so "-cpu -2" gives -2.
            value = args[i++];
        }
        if (Error e = Apply(o, name, value)) return std::unexpected(e);
    }
    return o;
}

std::string Usage() {
    std::string out = "Usage of velmora:\n";
    for (const auto& d : defs) {
        out += "  -" + std::string(d.name);
        if (d.kind == Kind::Int) out += " int";
        if (d.kind == Kind::Text) out += " string";
        out += "\n    \t" + std::string(d.usage);
        // This default is literal text for every Int row, not read from Options.
        if (d.kind == Kind::Int) out += " (default 1)";
        out += "\n";
    }
    return out;
}

}  // namespace velmora::main
