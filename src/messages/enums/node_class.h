#pragma once
// Node classes: a bit set, so a browse filter can ask for several classes in one mask.
#include "messages/enums/enum_table.h"

namespace velmora::node_class {

enum class NodeClass : uint32_t {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
    All = 255,
};

// The eight bits, in bit order.
inline constexpr enums::Name Bits[] = {
    {1, "Object"},        {2, "Variable"},       {4, "Method"},    {8, "ObjectType"},
    {16, "VariableType"}, {32, "ReferenceType"}, {64, "DataType"}, {128, "View"},
};
// Names of exact values, which win over the bit names.
inline constexpr enums::Name Whole[] = {{0, "Unspecified"}, {255, "All"}};

// "Unspecified" for 0, "All" for exactly 255, otherwise the names of the set bits joined
// by "|" ("Object|Variable"), "Invalid" when none of the eight is set; higher bits are
// ignored.
inline std::string String(NodeClass v) { return enums::BitSetText(Whole, Bits, static_cast<uint32_t>(v)); }
inline std::string Text(NodeClass v) { return String(v); }

// Reads the text form: names and decimal numbers joined by "|", with or without
// surrounding quotes. Next to an error, Value holds what the parts before the bad one
// gave.
enums::Parsed<NodeClass> Parse(std::string_view text);

// The text as a JSON string.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(NodeClass v);
// Parse of the raw JSON text; `v` is left unchanged on failure.
Error UnmarshalJSON(std::string_view raw, NodeClass& v);

}  // namespace velmora::node_class

namespace velmora::enums {
template <>
inline constexpr bool IsBitSet<node_class::NodeClass> = true;
}  // namespace velmora::enums

namespace velmora::node_class {
using enums::operator|;
using enums::operator&;
using enums::operator|=;
using enums::operator&=;
}  // namespace velmora::node_class

namespace velmora::opc {
template <>
struct EnumTraits<node_class::NodeClass> {
    static constexpr const char* Words = "node class: ";
};
}  // namespace velmora::opc
