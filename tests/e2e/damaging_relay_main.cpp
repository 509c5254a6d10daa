// The damaging relay of the history tests (tests/history/damaging_relay.h) as a program, for
// the end-to-end tests that put it between the built program and a time-series simulator:
//
//     damaging_relay SERVER_PORT
//
// It prints "port N" (its own port on 127.0.0.1) once it accepts connections, then reads one
// damage per line on standard input, "NAME [EVERY]" with NAME one of None, Twice,
// Unsolicited, Junk, HugeLength, AllOnes, Garbage, Trickle, TwiceLate, UnsolicitedLate:
// from then on every EVERY-th answer to a data read (1 when not given) gets that damage.
// Each line is acknowledged with "ok LINE" once it has taken effect, or "error LINE". It
// ends when standard input closes.
#include <array>
#include <charconv>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "history/damaging_relay.h"

using velmora::history_test::DamagingRelay;
using Damage = DamagingRelay::Damage;

namespace {

bool Parse(const std::string& line, Damage& d, int& every) {
    static constexpr std::array<std::pair<std::string_view, Damage>, 10> names{{
        {"None", Damage::None},
        {"Twice", Damage::Twice},
        {"Unsolicited", Damage::Unsolicited},
        {"Junk", Damage::Junk},
        {"HugeLength", Damage::HugeLength},
        {"AllOnes", Damage::AllOnes},
        {"Garbage", Damage::Garbage},
        {"Trickle", Damage::Trickle},
        {"TwiceLate", Damage::TwiceLate},
        {"UnsolicitedLate", Damage::UnsolicitedLate},
    }};
    std::istringstream in(line);
    std::string name, count, extra;
    if (!(in >> name) || (in >> count && in >> extra)) return false;
    every = 1;
    if (!count.empty()) {
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), every);
        if (ec != std::errc() || end != count.data() + count.size() || every < 1) return false;
    }
    for (const auto& [n, v] : names) {
        if (n == name) {
            d = v;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: damaging_relay SERVER_PORT\n";
        return 2;
    }
    DamagingRelay relay(argv[1]);
    if (relay.Port() == "0") return 1;  // the relay said why
    std::cout << "port " << relay.Port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        Damage d{};
        int every = 1;
        const bool ok = Parse(line, d, every);
        if (ok) relay.Set(d, every);
        std::cout << (ok ? "ok " : "error ") << line << std::endl;
    }
    return 0;
}
