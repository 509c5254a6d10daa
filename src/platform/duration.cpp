/*
 * Parses duration text into signed nanoseconds. The sign is taken off first, then each pass of the
 * loop reads one number and its unit and adds their product to a total, and the range check and
 * the sign come last. Errors quote the whole original text, sign included, not the part left to
 * parse.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace velmora::duration {

namespace {

Error InvalidDuration(std::string_view what, std::string_view text) {
    return Error::Text("time: " + std::string(what) + " \"" + std::string(text) + "\"");
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> Parse(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Checked after the sign is removed, so "-0" and "+0" pass too; "0" is the one number accepted
    // without a unit.
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return std::unexpected(InvalidDuration("invalid duration", text));
    // Summed as long double nanoseconds: enough for every realistic setting, and a value
    // past the 64-bit range is refused instead of wrapping.
    long double total = 0;
    while (!s.empty()) {
        size_t i = 0;
        long double value = 0;
        bool digits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            ++i;
            digits = true;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                value += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
                digits = true;
            }
        }
        // Digits on either side of the point are enough: ".5s" and "5.s" parse, while ".s" fails
        // here.
        if (!digits) return std::unexpected(InvalidDuration("invalid duration", text));
        // The unit runs up to the next digit or point. "1h30m" takes "h" and then "m", giving
        // 3600e9 + 1800e9 = 5400e9 ns; a blank would become part of the unit and make it unknown.
        size_t u = i;
        while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
        const std::string_view unit = s.substr(i, u - i);
        long double per = 0;
        if (unit.empty()) return std::unexpected(InvalidDuration("missing unit in duration", text));
        if (unit == "ns") per = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") per = 1e3L;
        else if (unit == "ms") per = 1e6L;
        else if (unit == "s") per = 1e9L;
        else if (unit == "m") per = 60e9L;
        else if (unit == "h") per = 3600e9L;
        else return std::unexpected(InvalidDuration("unknown unit \"" + std::string(unit) + "\" in duration", text));
        total += value * per;
        s.remove_prefix(u);
    }
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(InvalidDuration("invalid duration", text));
    // The cast drops any fraction of a nanosecond, so "1.9ns" gives 1 and "-1.9ns" gives -1.
    const auto ns = static_cast<int64_t>(total);
    return std::chrono::nanoseconds{negative ? -ns : ns};
}

}  // namespace velmora::duration
