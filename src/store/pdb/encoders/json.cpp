/*
 * Writes documents, records and single values as JSON text and reads JSON text back into
 * documents. Encoding walks the value tree recursively in Writer, which appends to one string and
 * uses AppendQuoted and AppendNumber for strings and numbers. Decoding runs in two passes:
 * NegativeZeros first lists the number tokens that are -0, then Builder receives the parser's
 * events and grows the tree on a stack, matching those tokens by counting numbers. Both directions
 * share the MaxDepth limit. Failures come back as Error values, and a partly built output or tree
 * is dropped.
 */
#include "store/pdb/encoders/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::pdb::encoders {

const JsonT Json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

Error TooDeep() { return Error::Text("json: nesting deeper than " + std::to_string(MaxDepth) + " levels"); }

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there begins
// none (a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short).
size_t Utf8Length(std::string_view s, size_t i) {
    // Reads past the end give 0, which is no continuation byte and lies below every lower bound
    // used here, so a sequence cut short fails without a separate check.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : uint8_t{0}; };
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    uint8_t c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte carries the special cases: after E0 a value below A0 would be overlong,
        // and after ED one above 9F would be a surrogate.
        uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 a second byte below 90 is overlong; after F4 one above 8F passes U+10FFFF.
        uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    size_t start = 0;  // the first byte not yet copied
    auto flush = [&](size_t i) { out.append(s, start, i - start); };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) {
            size_t n = Utf8Length(s, i);
            if (n == 0) {
                flush(i);
                out += "\\ufffd";
                // One byte is replaced at a time: a text ending in E2 82 yields two replacement
                // escapes.
                start = ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in some readers of JSON text.
            if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
                flush(i);
                out += (static_cast<uint8_t>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
                start = i + 3;
            }
            i += n;
            continue;
        }
        const char* esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        // Kept out of the text so that a document can be embedded in HTML as it is.
        case '<': esc = "\\u003c"; break;
        case '>': esc = "\\u003e"; break;
        case '&': esc = "\\u0026"; break;
        default: break;
        }
        if (esc == nullptr && c >= 0x20) {
            ++i;
            continue;
        }
        flush(i);
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        start = ++i;
    }
    flush(s.size());
    out += '"';
}

Error AppendNumber(std::string& out, double d) {
    if (std::isnan(d)) return Error::Text("json: unsupported value: NaN");
    if (std::isinf(d)) return Error::Text(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    // The sign is written first, which also keeps -0 as "-0", and everything below works on the
    // magnitude.
    if (std::signbit(d)) out += '-';
    double a = std::fabs(d);
    if (a == 0) {
        out += '0';
        return {};
    }
    // The shortest digits that read back to `a`, and the decimal exponent of the first.
    char buf[40];
    // For 1234.5 this gives 1.2345e+03, so digits becomes "12345" and exp 3.
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view et = sci.substr(e + 1);
    bool negExp = et.front() == '-';
    // Starts after the sign, as from_chars does not accept a '+'.
    std::from_chars(et.data() + 1, et.data() + et.size(), exp);
    if (negExp) exp = -exp;

    // Very small and very large values keep an exponent: 1.5e-7 prints as "1.5e-7" and 1e21 as
    // "1e+21", without the zero padding of to_chars.
    if (a < 1e-6 || a >= 1e21) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += negExp ? "e-" : "e+";
        out += std::to_string(negExp ? -exp : exp);
    } else if (exp < 0) {
        // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the digits.
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
        // A whole number: 120 has digits "12" and exp 2, so one zero is added.
        out += digits;
        out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(exp) + 1);
        out += '.';
        out.append(digits, static_cast<size_t>(exp) + 1);
    }
    return {};
}

// Appends JSON to Out, compact unless built with a prefix and indent. Those two are kept as views,
// so the caller's texts must outlive the writer. After an error Out holds a partial text that must
// not be used.
class Writer {
public:
    Writer() = default;
    Writer(std::string_view prefix, std::string_view indent) : pretty_(true), prefix_(prefix), indent_(indent) {}

    std::string Out;

    // A map's members or a record's fields, each a pair of name and value.
    template <class Members>
    Error WriteObject(const Members& members, int depth) {
        // depth counts the containers around this one, starting at 0, so MaxDepth nested
        // containers pass and one more fails; the check also bounds the recursion.
        if (depth >= MaxDepth) return TooDeep();
        if (members.empty()) {
            Out += "{}";
            return {};
        }
        Out += '{';
        bool first = true;
        for (const auto& m : members) {
            const auto& [name, value] = Split(m);
            if (!first) Out += ',';
            first = false;
            Newline(depth + 1);
            AppendQuoted(Out, name);
            Out += pretty_ ? ": " : ":";
            if (auto err = Write(value, depth + 1)) return err;
        }
        Newline(depth);
        Out += '}';
        return {};
    }

    Error Write(const Value& v, int depth) {
        return std::visit(
            [&](const auto& x) -> Error {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    Out += "null";
                } else if constexpr (std::is_same_v<T, bool>) {
                    Out += x ? "true" : "false";
                } else if constexpr (std::is_same_v<T, double>) {
                    return AppendNumber(Out, x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    AppendQuoted(Out, x);
                } else if constexpr (std::is_same_v<T, List>) {
                    return WriteList(x, depth);
                } else {
                    return WriteObject(x, depth);
                }
                return {};
            },
            v.V);
    }

private:
    bool pretty_ = false;
    std::string_view prefix_, indent_;

    // The overloads let WriteObject treat map members and record fields alike; they return
    // references, so no value is copied.
    static std::pair<const std::string&, const Value&> Split(const Map::value_type& m) { return {m.first, m.second}; }
    static std::pair<const std::string&, const Value&> Split(const Field& f) { return {f.Name, f.Val}; }

    Error WriteList(const List& items, int depth) {
        if (depth >= MaxDepth) return TooDeep();
        if (items.empty()) {
            Out += "[]";
            return {};
        }
        Out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) Out += ',';
            Newline(depth + 1);
            if (auto err = Write(items[i], depth + 1)) return err;
        }
        Newline(depth);
        Out += ']';
        return {};
    }

    void Newline(int depth) {
        if (!pretty_) return;
        Out += '\n';
        Out += prefix_;
        for (int i = 0; i < depth; ++i) Out += indent_;
    }
};

template <class Members>
std::expected<std::string, Error> Encode(Writer w, const Members& v) {
    if (auto err = w.WriteObject(v, 0)) return std::unexpected(std::move(err));
    return std::move(w.Out);
}

// The ordinals, among all number tokens of `text` in order, of the tokens that are the
// integer -0: the parser reads integers as 64-bit integers, which have no negative zero.
std::vector<size_t> NegativeZeros(std::string_view text) {
    std::vector<size_t> found;
    if (text.find("-0") == std::string_view::npos) return found;
    size_t ordinal = 0;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            // Strings are passed over whole, stepping across escaped characters, so that digits
            // inside them are not counted.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i + 1;
            while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                       text[j] == '+' || text[j] == '-'))
                ++j;
            // In [1, -0, -0.0] only the token with ordinal 1 matches; -0.0 reaches Builder as a
            // float with its sign intact.
            if (text.substr(i, j - i) == "-0") found.push_back(ordinal);
            ++ordinal;
            i = j;
        } else {
            ++i;
        }
    }
    return found;
}

// Builds the value tree straight from the parser's events: no intermediate JSON tree, and
// a repeated member replaces the earlier one.
class Builder {
public:
    using Json = nlohmann::json;

    explicit Builder(std::vector<size_t> negativeZeros) : negativeZeros_(std::move(negativeZeros)) {}

    std::optional<Value> Root;
    Error Err;

    bool null() { return Add(Value()); }
    bool boolean(bool b) { return Add(Value(b)); }
    // Each of the three number handlers must advance ordinal_, or the ordinals would no longer
    // line up with those of NegativeZeros.
    bool number_integer(Json::number_integer_t i) {
        bool negZero = next_ < negativeZeros_.size() && negativeZeros_[next_] == ordinal_;
        if (negZero) ++next_;
        ++ordinal_;
        return Add(Value(negZero ? -0.0 : static_cast<double>(i)));
    }
    bool number_unsigned(Json::number_unsigned_t u) {
        ++ordinal_;
        return Add(Value(static_cast<double>(u)));
    }
    bool number_float(Json::number_float_t d, const Json::string_t&) {
        ++ordinal_;
        return Add(Value(d));
    }
    bool string(Json::string_t& s) { return Add(Value(std::move(s))); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
    bool start_object(size_t) { return Open(Value(Map{})); }
    bool key(Json::string_t& k) {
        // Kept in the map's own frame: in {"a":{"b":1}} the key a waits there while the inner map
        // reads b.
        stack_.back().Key = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(size_t) { return Open(Value(List{})); }
    bool end_array() { return Close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
        Err = Error::Text(std::string("json: ") + ex.what());
        return false;
    }

private:
    struct Frame {
        Value Container;  // a map or a list
        std::string Key;  // a map's member being read
    };
    std::vector<Frame> stack_;
    std::vector<size_t> negativeZeros_;
    size_t next_ = 0, ordinal_ = 0;

    // Places a finished value: as Root when no container is open, else in the innermost open one.
    bool Add(Value v) {
        if (stack_.empty()) {
            Root = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (Map* m = f.Container.Members())
            m->insert_or_assign(std::move(f.Key), std::move(v));
        else
            f.Container.Items()->push_back(std::move(v));
        return true;
    }
    bool Open(Value container) {
        // Checked before the push, so it allows the same MaxDepth levels as Writer; returning
        // false stops the parser, and Err keeps the reason.
        if (stack_.size() >= static_cast<size_t>(MaxDepth)) {
            Err = TooDeep();
            return false;
        }
        stack_.push_back({std::move(container), {}});
        return true;
    }
    bool Close() {
        // Taken out before the pop destroys the frame; Add then sees the parent on top, or an
        // empty stack for the root.
        Value v = std::move(stack_.back().Container);
        stack_.pop_back();
        return Add(std::move(v));
    }
};

// Names the kind for an error text. The caller has dealt with null and maps beforehand, so a list
// is what remains.
const char* KindName(const Value& v) {
    if (v.Bool()) return "a boolean";
    if (v.Number()) return "a number";
    if (v.Text()) return "a string";
    return "an array";
}

}  // namespace

std::expected<std::string, Error> JsonT::Marshal(const Doc& v) const { return Encode(Writer(), v); }
std::expected<std::string, Error> JsonT::Marshal(const Record& v) const { return Encode(Writer(), v); }
std::expected<std::string, Error> JsonT::MarshalIndent(const Doc& v, std::string_view prefix,
                                                       std::string_view indent) const {
    return Encode(Writer(prefix, indent), v);
}
std::expected<std::string, Error> JsonT::MarshalIndent(const Record& v, std::string_view prefix,
                                                       std::string_view indent) const {
    return Encode(Writer(prefix, indent), v);
}

Error JsonT::Unmarshal(std::string_view bytes, Doc& dest) const {
    Builder b(NegativeZeros(bytes));
    // The last two arguments make text after the document an error and refuse comments, which
    // NegativeZeros does not expect either.
    bool ok = nlohmann::json::sax_parse(bytes, &b, nlohmann::json::input_format_t::json, true, false);
    if (!ok || !b.Root) return b.Err ? b.Err : Error::Text("json: malformed text");
    if (b.Root->IsNull()) {
        // A top-level null counts as an empty document.
        dest.clear();
        return {};
    }
    if (Map* m = b.Root->Members()) {
        // dest is changed only here and in the null case, after the whole text has parsed.
        dest = std::move(*m);
        return {};
    }
    return Error::Text(std::string("json: cannot read ") + KindName(*b.Root) + " as a document");
}

std::expected<std::string, Error> MarshalValue(const Value& v) {
    Writer w;
    if (auto err = w.Write(v, 0)) return std::unexpected(std::move(err));
    return std::move(w.Out);
}

// Shares AppendNumber with the writer, so the text equals the one inside a document; NaN and
// infinities are errors.
std::expected<std::string, Error> NumberText(double d) {
    std::string out;
    if (auto err = AppendNumber(out, d)) return std::unexpected(std::move(err));
    return out;
}

// Has no error to return: invalid UTF-8 is replaced instead of refused.
std::string QuoteText(std::string_view s) {
    std::string out;
    AppendQuoted(out, s);
    return out;
}

}  // namespace velmora::pdb::encoders
