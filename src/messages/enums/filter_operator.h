#pragma once
// Operators of the elements of a content filter.
#include "messages/enums/enum_table.h"

namespace velmora::filter_operator {

enum class FilterOperator : uint32_t {
    Equals = 0,
    IsNull = 1,
    GreaterThan = 2,
    LessThan = 3,
    GreaterThanOrEqual = 4,
    LessThanOrEqual = 5,
    Like = 6,
    Not = 7,
    Between = 8,
    InList = 9,
    And = 10,
    Or = 11,
    Cast = 12,
    InView = 13,
    OfType = 14,
    RelatedTo = 15,
    BitwiseAnd = 16,
    BitwiseOr = 17,
};

inline constexpr enums::Name Names[] = {
    {0, "Equals"},
    {1, "IsNull"},
    {2, "GreaterThan"},
    {3, "LessThan"},
    {4, "GreaterThanOrEqual"},
    {5, "LessThanOrEqual"},
    {6, "Like"},
    {7, "Not"},
    {8, "Between"},
    {9, "InList"},
    {10, "And"},
    {11, "Or"},
    {12, "Cast"},
    {13, "InView"},
    {14, "OfType"},
    {15, "RelatedTo"},
    {16, "BitwiseAnd"},
    {17, "BitwiseOr"},
};

// The name; any other value prints "Invalid".
inline std::string String(FilterOperator v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(FilterOperator v) { return String(v); }

}  // namespace velmora::filter_operator

namespace velmora::opc {
template <>
struct EnumTraits<filter_operator::FilterOperator> {
    static constexpr const char* Words = "filter operator: ";
};
}  // namespace velmora::opc
