/*
 * Converts times and column values between their in-memory types and the text or bigint that
 * PostgreSQL holds. TimeText and ParseTime work in opposite directions and both settle on UTC.
 * StoredInteger decides whether a value may be stored as a bigint: it extracts an exact 64-bit
 * integer, then checks that the type it will be read as gives the same number back. ParseValue
 * picks a typed parser by built-in type number. Text that does not parse comes back as an error
 * quoting it.
 */
#include "history/hd/postgres/sql_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

namespace velmora::hd::postgres {

namespace {

// Reads exactly n decimal digits at pos. The length test comes first, so callers may pass a
// position near or past the end. On failure out may hold a partial number and must not be used.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

Error BadTime(std::string_view s) { return Error::Text("invalid time \"" + std::string(s) + "\""); }

template <class T>
std::expected<ua::Variant, Error> ParseInt(std::string_view s) {
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    // Parsing goes through the 64-bit type of the same signedness and is narrowed afterwards, so
    // for a Byte "300" parses as 300 and then fails the range test. An unsigned target rejects
    // "-1" already in from_chars.
    Wide w{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), w);
    if (ec != std::errc{} || p != s.data() + s.size() || !std::in_range<T>(w))
        return std::unexpected(Error::Text("value \"" + std::string(s) + "\" does not fit the data type"));
    return ua::Variant::Scalar(static_cast<T>(w));
}

template <class T>
std::expected<ua::Variant, Error> ParseFloat(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "1.5x" and an empty text fail. from_chars also accepts
    // "NaN" and "Infinity", the spellings PostgreSQL prints.
    if (ec != std::errc{} || p != s.data() + s.size())
        return std::unexpected(Error::Text("value \"" + std::string(s) + "\" does not fit the data type"));
    return ua::Variant::Scalar(v);
}

// The whole number a floating-point value is, when a signed 64-bit integer holds it
// exactly; -0 reads back as 0, so it is none.
template <class F>
std::optional<int64_t> WholeNumber(F f) {
    // -2^63 is exact in both types, and every value below 2^63 converts without overflow.
    constexpr F kTwo63 = static_cast<F>(9223372036854775808.0);
    // The finite test and both limits must pass before the cast, since converting an out-of-range
    // floating-point value to an integer is undefined. The upper limit is exclusive because 2^63
    // itself is one too large.
    if (!std::isfinite(f) || f != std::trunc(f) || f < -kTwo63 || f >= kTwo63 || (f == 0 && std::signbit(f)))
        return std::nullopt;
    return static_cast<int64_t>(f);
}

template <class T>
std::optional<T> ScalarOf(const ua::Variant& v) {
    auto* p = v.ValuesOf<T>();
    if (!p || p->size() != 1) return std::nullopt;
    return (*p)[0];
}

// Whether `n` read back as the built-in type `type` is `n` again.
bool ReadsBackAs(int64_t n, uint8_t type) {
    switch (type) {
        case 0: return true;  // not known: the value's own type decides
        case 2: return std::in_range<int8_t>(n);
        case 3: return std::in_range<uint8_t>(n);
        case 4: return std::in_range<int16_t>(n);
        case 5: return std::in_range<uint16_t>(n);
        case 6: return std::in_range<int32_t>(n);
        case 7: return std::in_range<uint32_t>(n);
        case 8: return true;
        case 9: return n >= 0;
        // The cast may round, and the comparison catches it: 16777217 becomes 16777216 as a float
        // and is refused. The largest int64_t rounds up to 2^63, for which WholeNumber returns
        // nullopt, and that equals no n.
        case 10: return WholeNumber(static_cast<float>(n)) == n;
        case 11: return WholeNumber(static_cast<double>(n)) == n;
        default: return false;
    }
}

}  // namespace

std::string TimeText(const opc::DateTime& t) {
    auto f = t.UTC().Fields();
    char buf[64];
    // The fraction is zero-padded to nine digits, so 5 ns prints as .000000005 and not as .5. The
    // literal offset is right only because the fields were taken in UTC.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%09d+00:00", static_cast<long long>(f.Year),
                  f.Month, f.Day, f.Hour, f.Minute, f.Second, static_cast<int>(t.Nsec));
    return buf;
}

std::expected<opc::DateTime, Error> ParseTime(std::string_view s) {
    // YYYY (or more digits) - MM - DD space HH : MM : SS [.frac] [(+|-)HH[:MM[:SS]]]
    size_t pos = 0;
    int64_t year = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos < 7) year = year * 10 + (s[pos++] - '0');
    int month, day, hour, minute, second;
    // pos stays on the first '-' and every other field sits at a fixed distance from it. Each
    // length test precedes the index it protects, so the order of the conditions matters. An
    // eighth year digit fails here, as it stands where '-' must be.
    if (pos < 4 || pos >= s.size() || s[pos] != '-' || !Digits(s, pos + 1, 2, month) || s.size() <= pos + 3 ||
        s[pos + 3] != '-' || !Digits(s, pos + 4, 2, day) || s.size() <= pos + 6 ||
        (s[pos + 6] != ' ' && s[pos + 6] != 'T') || !Digits(s, pos + 7, 2, hour) || s.size() <= pos + 9 ||
        s[pos + 9] != ':' || !Digits(s, pos + 10, 2, minute) || s.size() <= pos + 12 || s[pos + 12] != ':' ||
        !Digits(s, pos + 13, 2, second))
        return std::unexpected(BadTime(s));
    // Steps over "-MM-DD HH:MM:SS", 15 characters from the first '-'.
    pos += 15;
    int64_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, which truncates the time to whole
            // nanoseconds and keeps nsec below 10^9.
            if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::unexpected(BadTime(s));
        // Scales a short fraction up to nanoseconds: ".5" leaves n at 1 and nsec at 5, and eight
        // multiplications make 500000000.
        for (; n < 9; ++n) nsec *= 10;
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, pos + 1, 2, oh)) return std::unexpected(BadTime(s));
        pos += 3;
        if (pos < s.size() && s[pos] == ':') {
            if (!Digits(s, pos + 1, 2, om)) return std::unexpected(BadTime(s));
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!Digits(s, pos + 1, 2, os)) return std::unexpected(BadTime(s));
                pos += 3;
            }
        }
        // The sign covers the whole sum, so "+05:30" gives 19800 seconds and "-03:30" gives
        // -12600.
        offset = sign * (oh * 3600 + om * 60 + os);
    }
    // Anything left (" BC", a second zone) is a form we do not read.
    if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::unexpected(BadTime(s));
    return opc::DateTime::Date(year, month, day, hour, minute, second, nsec, offset).UTC();
}

std::optional<int64_t> StoredInteger(const ua::Variant& v, uint8_t readAs) {
    if (v.IsArray()) return std::nullopt;
    std::optional<int64_t> n;
    switch (v.TypeId()) {
        case 2: n = ScalarOf<int8_t>(v); break;
        case 3: n = ScalarOf<uint8_t>(v); break;
        case 4: n = ScalarOf<int16_t>(v); break;
        case 5: n = ScalarOf<uint16_t>(v); break;
        case 6: n = ScalarOf<int32_t>(v); break;
        case 7: n = ScalarOf<uint32_t>(v); break;
        case 8: n = ScalarOf<int64_t>(v); break;
        case 9:
            // An unsigned value above 2^63 - 1 leaves n empty, so it is refused below instead of
            // wrapping to a negative number.
            if (auto u = ScalarOf<uint64_t>(v); u && std::in_range<int64_t>(*u)) n = static_cast<int64_t>(*u);
            break;
        case 10:
            if (auto f = ScalarOf<float>(v)) n = WholeNumber(*f);
            break;
        case 11:
            if (auto d = ScalarOf<double>(v)) n = WholeNumber(*d);
            break;
        default: break;
    }
    // Both ends must agree: a Double 300.0 yields 300, which passes for readAs 6 but not for
    // readAs 3, whose range ends at 255.
    if (!n || !ReadsBackAs(*n, readAs)) return std::nullopt;
    return n;
}

std::expected<ua::Variant, Error> ParseValue(std::string_view s, uint8_t type) {
    switch (type) {
        case 1:
            // The match is exact and case-sensitive, so "TRUE" is an error.
            if (s == "t" || s == "true" || s == "1") return ua::Variant::Scalar(true);
            if (s == "f" || s == "false" || s == "0") return ua::Variant::Scalar(false);
            return std::unexpected(Error::Text("value \"" + std::string(s) + "\" is not a Boolean"));
        case 2: return ParseInt<int8_t>(s);
        case 3: return ParseInt<uint8_t>(s);
        case 4: return ParseInt<int16_t>(s);
        case 5: return ParseInt<uint16_t>(s);
        case 6: return ParseInt<int32_t>(s);
        case 7: return ParseInt<uint32_t>(s);
        case 8: return ParseInt<int64_t>(s);
        case 9: return ParseInt<uint64_t>(s);
        case 10: return ParseFloat<float>(s);
        case 11: return ParseFloat<double>(s);
        case 12: return ua::Variant::Scalar(opc::String(std::string(s)));
        default:
            return std::unexpected(Error::Text("data type " + std::to_string(type) + " has no value of this column"));
    }
}

}  // namespace velmora::hd::postgres
