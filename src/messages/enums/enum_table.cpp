/*
 * Turns 32-bit values into text and text into values by scanning the name tables that callers pass
 * in. For bit sets, printing and reading both try whole-value names before single bits, and
 * reading tries a decimal last. Nothing is kept between calls, and a looked-up name is a view of
 * the table's own text.
 */
#include "messages/enums/enum_table.h"

#include "types/opc/text.h"

namespace velmora::enums {

std::optional<std::string_view> NameOf(Table names, uint32_t v) {
    for (const auto& n : names) {
        if (n.Value == v) return n.Word;
    }
    return std::nullopt;
}

std::optional<uint32_t> ValueOf(Table names, std::string_view word) {
    for (const auto& n : names) {
        if (n.Word == word) return n.Value;
    }
    return std::nullopt;
}

std::string NamedText(Table names, uint32_t v, Unnamed unnamed) {
    if (auto n = NameOf(names, v)) return std::string(*n);
    return unnamed == Unnamed::Decimal ? std::to_string(v) : std::string("Invalid");
}

std::string BitSetText(Table whole, Table bits, uint32_t v) {
    if (auto n = NameOf(whole, v)) return std::string(*n);
    std::string out;
    for (const auto& b : bits) {
        // An entry matches when it shares any bit with v, so entries of bits must hold one bit
        // each.
        if ((v & b.Value) == 0) continue;
        if (!out.empty()) out += '|';
        out += b.Word;
    }
    return out.empty() ? std::string("Invalid") : out;
}

std::string_view TrimQuotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

ParsedValue ParseBitSet(Table whole, Table bits, std::string_view text) {
    text = TrimQuotes(text);
    ParsedValue out;
    // An empty text is one empty part, which the decimal reader refuses.
    for (;;) {
        size_t bar = text.find('|');
        // With no bar left, find gives npos and substr takes the rest, so the last part is read
        // like the others.
        std::string_view part = text.substr(0, bar);
        if (auto w = ValueOf(whole, part)) {
            out.Value |= *w;
        } else if (auto b = ValueOf(bits, part)) {
            out.Value |= *b;
        } else {
            auto d = opc::ParseUint(part, 32);
            if (d.Err) {
                out.Err = d.Err;
                return out;
            }
            out.Value |= static_cast<uint32_t>(d.Value);
        }
        if (bar == std::string_view::npos) return out;
        // After a trailing bar the text is empty, so "Object|" goes round once more and fails with
        // Value at 1.
        text.remove_prefix(bar + 1);
    }
}

ParsedValue ParseNameOrDecimal(Table names, std::string_view text) {
    if (auto v = ValueOf(names, text)) return {*v, {}};
    auto d = opc::ParseUint(text, 32);
    if (d.Err) return {0, d.Err};
    return {static_cast<uint32_t>(d.Value), {}};
}

}  // namespace velmora::enums
