#pragma once
// Hexadecimal byte literals for the time-series tests: "00 00 00 01 78" -> the bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::history_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        if (c == ' ' || c == ',') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) {
            ADD_FAILURE() << "not a hexadecimal digit in \"" << s << "\"";
            return {};
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) ADD_FAILURE() << "odd number of digits in \"" << s << "\"";
    return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// The process's peak resident size so far, for checks that a false length reserves nothing.
inline long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace velmora::history_test
