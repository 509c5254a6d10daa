/*
 * Turns numbers, bytes and XML values into text, and parses base64, hexadecimal and decimal text
 * back. Faults come back as values in two styles: HexDecode gives bytes or an error, while
 * Base64Decode and ParseUint fill a result beside the error, so a caller must test Err before
 * taking the result as complete.
 */
#include "types/opc/text.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora::opc {

namespace {
// Kept generic because the shortest digits depend on the width: 0.1f prints as 0.1, but widened to
// double first it would print as 0.10000000149011612.
template <class F>
std::string FormatShortest(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    auto epos = s.find('e');
    std::string_view mant = s.substr(0, epos);
    int exp = 0;
    // from_chars takes a minus sign but not a plus, so a '+' is stepped over first.
    std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // The digits are bare now and exp places the point: 1234.5 is "12345" with exp 3, 0.00025 is
    // "25" with exp -4 and stays in plain form, 1000000 is "1" with exp 6 and becomes 1e+06.
    if (exp < -4 || exp >= 6) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else {
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out += digits;
            out.append(intLen - digits.size(), '0');
        } else {
            out.append(digits, 0, intLen);
            out += '.';
            out.append(digits, intLen);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string FormatDouble(double v) { return FormatShortest(v); }
std::string FormatFloat(float v) { return FormatShortest(v); }

std::string Base64Encode(std::span<const uint8_t> b) {
    std::string out;
    const size_t n = (b.size() + 2) / 3 * 4;
    out.resize_and_overwrite(n, [&](char* d, size_t) {
        Base64EncodeTo(b.data(), b.size(), d);
        return n;
    });
    return out;
}

Base64Result Base64Decode(std::string_view s) {
    Base64Result r;
    r.Data.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        auto fault = [&](size_t at) {
            r.Err = Error::Text("illegal base64 data at input byte " + std::to_string(at));
            return r;
        };
        // A cut-off last group is reported at the end of the text: "TWFuTQ" returns the bytes of
        // "Man" with the fault at 6.
        if (s.size() - i < 4) return fault(s.size());
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + static_cast<size_t>(k)];
            // Padding counts only in the last two places. An earlier '=' reaches Base64Digit and
            // fails as 0xFF, and a digit after padding fails too, as in "TQ=A" at 3.
            if (c == '=' && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return fault(i + static_cast<size_t>(k));
            v[k] = Base64Digit(c);
            if (v[k] == 0xFF) return fault(i + static_cast<size_t>(k));
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        r.Data.push_back(uint8_t(n >> 16));
        if (pad < 2) r.Data.push_back(uint8_t(n >> 8));
        if (pad < 1) r.Data.push_back(uint8_t(n));
        // A padded group is complete in itself, so its bytes stay; only what follows it is wrong.
        if (pad && i + 4 != s.size()) return fault(i + 4);
    }
    return r;
}

std::string HexLower(std::span<const uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

[[nodiscard]] std::expected<Bytes, Error> HexDecode(std::string_view s) {
    Bytes out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        // Digits are checked before the length, so "abg" reports byte 2 and not the odd count, and
        // the decoding loop never meets a -1.
        if (HexValue(s[i]) < 0)
            return std::unexpected(Error::Text("invalid hexadecimal digit at byte " + std::to_string(i)));
    }
    if (s.size() % 2) return std::unexpected(Error::Text("odd number of hexadecimal digits"));
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<uint8_t>(HexValue(s[i]) * 16 + HexValue(s[i + 1])));
    return out;
}

std::string MD5Hex(std::span<const uint8_t> b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), md, &len, EVP_md5(), nullptr);
    return HexLower(std::span<const uint8_t>(md, len));
}

ParsedUint ParseUint(std::string_view s, int bits) {
    ParsedUint r;
    const uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t(1) << bits) - 1);
    auto syntax = [&] {
        r.Value = 0;
        r.Err = Error::Text("invalid decimal number \"" + std::string(s) + "\"");
        return r;
    };
    if (s.empty()) return syntax();
    uint64_t v = 0;
    bool over = false;
    // The scan goes on after an overflow, so a later non-digit still makes it a syntax error with
    // value 0.
    for (char c : s) {
        if (c < '0' || c > '9') return syntax();
        uint64_t d = uint64_t(c - '0');
        // Tests v * 10 + d > max without computing it: for 8 bits and v = 25, d = 5 gives 250 / 10
        // = 25 and passes, while d = 6 gives 249 / 10 = 24 and is over.
        if (!over && (v > (max - d) / 10)) over = true;
        if (!over) v = v * 10 + d;
    }
    if (over) {
        r.Value = max;
        r.Err = Error::Text("decimal number \"" + std::string(s) + "\" out of range");
        return r;
    }
    r.Value = v;
    return r;
}

std::string Text(const XmlElement& v) {
    if (!v.Value || v.Value->empty()) return "XE";
    const auto& s = *v.Value;
    // Up to 100 bytes print whole, as in 4XE<a/>; longer text shows its length and digest, which
    // bounds the output.
    if (s.size() <= 100) return std::to_string(s.size()) + "XE" + s;
    return std::to_string(s.size()) + "XE" +
           MD5Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace velmora::opc
