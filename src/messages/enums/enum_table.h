#pragma once
// What the standard enumerations share. Each enumeration is an enum class over uint32_t
// in a package of its own, and every 32-bit value is a valid value of it: the names are
// constants, never a check. A package describes its names once, as a table of
// (value, name) pairs, and the debug texts, bit-set texts and text readers below are
// worked out from those tables, so the packages hold no text logic of their own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::enums {

struct Name {
    uint32_t Value;
    std::string_view Word;
};
using Table = std::span<const Name>;

// The debug text of a value that has no name: "Invalid", or its decimal digits.
enum class Unnamed { Invalid, Decimal };

std::optional<std::string_view> NameOf(Table names, uint32_t v);
// Names match exactly, case included.
std::optional<uint32_t> ValueOf(Table names, std::string_view word);

// The value's name, or the text `unnamed` asks for.
std::string NamedText(Table names, uint32_t v, Unnamed unnamed);

// Text of a bit set. `whole` names exact values and is consulted first (0, "All", the
// named combinations); otherwise the names of the set bits among `bits`, in table order,
// joined by "|", and "Invalid" when none of those bits is set. Bits outside `bits` are
// ignored.
std::string BitSetText(Table whole, Table bits, uint32_t v);

// Drops every '"' from both ends: the readers accept a name with or without the quotes
// of a JSON string.
std::string_view TrimQuotes(std::string_view s);

// A reader's answer: the value and, when the text did not read, the error. What Value
// holds next to an error is said by each reader.
struct ParsedValue {
    uint32_t Value = 0;
    Error Err;
};

// A bit-set text: parts separated by "|", each a name of `whole` or `bits` or an
// unsigned decimal of at most 32 bits, all ORed together. The first part that is
// neither stops the reading; Value then holds what the parts before it gave, next to
// the decimal reader's error.
ParsedValue ParseBitSet(Table whole, Table bits, std::string_view text);

// One name of `names`, or else an unsigned decimal of at most 32 bits; on failure Value
// is 0 and Err the decimal reader's error.
ParsedValue ParseNameOrDecimal(Table names, std::string_view text);

template <class E>
struct Parsed {
    E Value{};
    Error Err;
};

template <class E>
Parsed<E> As(const ParsedValue& p) {
    return {static_cast<E>(p.Value), p.Err};
}

// Stores what a reader gave in `v` only when the text read, so that a failed read leaves
// `v` unchanged; the reader's error either way.
template <class E>
Error AssignIfRead(const Parsed<E>& p, E& v) {
    if (!p.Err) v = p.Value;
    return p.Err;
}

// Bit-set operators, switched on per type with `IsBitSet` and brought into the type's
// own namespace with using-declarations so that argument-dependent lookup finds them.
template <class E>
inline constexpr bool IsBitSet = false;

template <class E>
concept BitSet = std::is_enum_v<E> && IsBitSet<E>;

template <BitSet E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}
template <BitSet E>
constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}
template <BitSet E>
constexpr E& operator|=(E& a, E b) {
    return a = a | b;
}
template <BitSet E>
constexpr E& operator&=(E& a, E b) {
    return a = a & b;
}

}  // namespace velmora::enums
