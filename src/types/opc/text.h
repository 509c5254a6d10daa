#pragma once
// Text forms shared by the debug texts and the text parsers: numbers, base64, hex, MD5.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::opc {

// The shortest decimal that reads back to the same value, in exponent form (1e+06,
// 2.5e-05, at least two exponent digits) when the decimal exponent is below -4 or is 6
// or more; "+Inf", "-Inf", "NaN".
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// The standard base64 digits, and their values: 0 to 63 for the 64 digits, 0xFF for
// every other byte, '=' included.
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
struct Base64DigitTable {
    uint8_t V[256];
    constexpr Base64DigitTable() : V() {
        for (auto& v : V) v = 0xFF;
        for (int i = 0; i < 64; ++i) V[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
    }
};
inline constexpr Base64DigitTable kBase64Digits;
inline uint8_t Base64Digit(char c) { return kBase64Digits.V[static_cast<uint8_t>(c)]; }

// Padded standard base64 of the n bytes at `in` into the (n + 2) / 3 * 4 characters at `out`.
inline void Base64EncodeTo(const uint8_t* in, size_t n, char* out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = kBase64Alphabet[(v >> 6) & 63];
        out[3] = kBase64Alphabet[v & 63];
        out += 4;
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = kBase64Alphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}
std::string Base64Encode(std::span<const uint8_t> b);
// Standard base64 with padding. On bad input returns the bytes of the complete groups
// before the fault together with the error.
struct Base64Result {
    Bytes Data;
    Error Err;
};
Base64Result Base64Decode(std::string_view s);

std::string HexLower(std::span<const uint8_t> b);
// Two hexadecimal digits per byte, either case.
[[nodiscard]] std::expected<Bytes, Error> HexDecode(std::string_view s);

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::span<const uint8_t> b);

// Decimal unsigned numbers: digits only (no sign, space or base prefix), leading zeros
// allowed, empty is an error; `bits` bounds the range. On a range error the largest
// value of the range is returned next to the error, on a syntax error 0.
struct ParsedUint {
    uint64_t Value = 0;
    Error Err;
};
ParsedUint ParseUint(std::string_view s, int bits);

// Debug texts of the scalar values.
inline std::string Text(bool v) { return v ? "true" : "false"; }
inline std::string Text(int8_t v) { return std::to_string(v); }
inline std::string Text(uint8_t v) { return std::to_string(v); }
inline std::string Text(int16_t v) { return std::to_string(v); }
inline std::string Text(uint16_t v) { return std::to_string(v); }
inline std::string Text(int32_t v) { return std::to_string(v); }
inline std::string Text(uint32_t v) { return std::to_string(v); }
inline std::string Text(int64_t v) { return std::to_string(v); }
inline std::string Text(uint64_t v) { return std::to_string(v); }
inline std::string Text(float v) { return FormatFloat(v); }
inline std::string Text(double v) { return FormatDouble(v); }
inline std::string Text(const String& v) { return v ? *v : std::string(); }
inline std::string Text(const ByteString& v) { return v ? Base64Encode(*v) : std::string(); }
std::string Text(const XmlElement& v);

}  // namespace velmora::opc
