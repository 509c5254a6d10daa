/*
 * Reads and writes OPC strings, byte strings, XML elements and times as JSON text. The first three
 * are read by ParseThen, which parses the text with ParseJSON and picks the FromJSON overload for
 * the target type. Times skip the JSON parser and are matched directly as quoted text. Failures
 * come back as Error values, and an empty Error means success.
 */
#include "types/opc/json.h"

#include <nlohmann/json.hpp>

#include "types/opc/text.h"

namespace velmora::opc {

namespace {
using json = nlohmann::json;

// Collects the parser's error message; every other event is accepted and dropped. Only
// run on text already known to be malformed, to say why.
struct ErrorSink {
    std::string Message;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        // This views text owned by the exception, so it must be copied into Message before the
        // handler returns. Returning false then stops the parse.
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos)
            what.remove_prefix(p + 2);
        Message = what;
        return false;
    }
};

Error NotAString(const json& v) { return Error::Text("json: " + std::string(v.type_name()) + " is not a JSON string"); }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t Utf8Length(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // malformed. Only the second byte of a sequence ever needs a range narrower than 80 to BF.
    auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return k < s.size() && at(k) >= lo && at(k) <= hi; };
    uint8_t c = at(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms. They fall through to 0, as do stray continuation
    // bytes and F5 and above.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        uint8_t hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
        uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}
}  // namespace

[[nodiscard]] std::expected<nlohmann::json, Error> ParseJSON(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value that carries no reason.
    // The text is therefore parsed a second time through ErrorSink, a cost paid only on failure.
    json v = json::parse(text, nullptr, false);
    if (!v.is_discarded()) return v;
    ErrorSink sink;
    json::sax_parse(text, &sink);
    if (sink.Message.empty()) sink.Message = "malformed text";
    return std::unexpected(Error::Text("invalid json: " + sink.Message));
}

std::string QuoteJSON(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) {
            size_t n = Utf8Length(s, i);
            // Only one byte is skipped, so reading resumes at the very next one. A text ending in
            // E2 82 gets two replacement characters, one for each byte.
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 sequence
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// An absent string is written as an empty one, a pair of quotes.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(const String& v) { return QuoteJSON(v ? *v : std::string_view()); }

Error FromJSON(const nlohmann::json& v, String& out) {
    // JSON null is refused here, unlike in the two overloads below. The type check must precede
    // get_ref, which throws on a mismatch.
    if (!v.is_string()) return NotAString(v);
    out = v.get_ref<const json::string_t&>();
    return {};
}

Error FromJSON(const nlohmann::json& v, ByteString& out) {
    if (v.is_null()) {
        out.emplace();
        return {};
    }
    if (!v.is_string()) return NotAString(v);
    auto r = Base64Decode(v.get_ref<const json::string_t&>());
    // Returning before the assignment leaves out unchanged when the Base64 text is bad.
    if (r.Err) return r.Err;
    out = std::move(r.Data);
    return {};
}

Error FromJSON(const nlohmann::json& v, XmlElement& out) {
    if (v.is_null()) {
        out.Value.emplace();
        return {};
    }
    if (!v.is_string()) return NotAString(v);
    out.Value = v.get_ref<const json::string_t&>();
    return {};
}

namespace {
template <class T>
Error ParseThen(std::string_view text, T& out) {
    auto v = ParseJSON(text);
    if (!v) return v.error();
    return FromJSON(*v, out);
}
}  // namespace

Error UnmarshalJSON(std::string_view json, String& out) { return ParseThen(json, out); }
Error UnmarshalJSON(std::string_view json, ByteString& out) { return ParseThen(json, out); }
Error UnmarshalJSON(std::string_view json, XmlElement& out) { return ParseThen(json, out); }

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(const DateTime& v) {
    // Four-digit years only: the text must read back as RFC 3339.
    auto year = v.Fields().Year;
    // The year is taken in the value's own zone: 9999-12-31T23:30Z shown at offset 3600 falls in
    // year 10000 and is refused.
    if (year < 0 || year > 9999) return std::unexpected(Error::Text("date time marshal json: year outside of range [0,9999]"));
    // The text holds only digits, letters and plain punctuation, so it needs no escaping.
    return '"' + v.RFC3339Nano() + '"';
}

Error UnmarshalJSON(std::string_view json, DateTime& out) {
    // The match is exact, so spaces around the word are not accepted. The result is the default
    // time in year 0001, not ZeroDate.
    if (json == "null") {
        out = DateTime{};
        return {};
    }
    if (json == "\"Now\"") {
        out = DateTime::Now();
        return {};
    }
    // The length test stops a lone quote from serving as both ends, and keeps size() - 2 from
    // wrapping.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        return Error::Text("date time unmarshal json: not an RFC 3339 time in quotes");
    auto t = DateTime::ParseRFC3339(json.substr(1, json.size() - 2));
    if (!t) return Error::Wrap("date time unmarshal json: ", t.error());
    out = *t;
    return {};
}

}  // namespace velmora::opc
