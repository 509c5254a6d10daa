#pragma once
// Which fields of a reference description a browse fills in: a bit set.
#include "messages/enums/enum_table.h"

namespace velmora::browse_result_mask {

enum class BrowseResultMask : uint32_t {
    None = 0,
    ReferenceTypeId = 1,
    IsForward = 2,
    NodeClass = 4,
    BrowseName = 8,
    DisplayName = 16,
    TypeDefinition = 32,
    ReferenceTypeInfo = 3,
    TargetInfo = 60,
    All = 63,
};

// The six bits, in bit order.
inline constexpr enums::Name Bits[] = {
    {1, "ReferenceTypeId"}, {2, "IsForward"},   {4, "NodeClass"},
    {8, "BrowseName"},      {16, "DisplayName"}, {32, "TypeDefinition"},
};
// Names of exact values, which win over the bit names: 3 prints "ReferenceTypeInfo",
// not its two bits.
inline constexpr enums::Name Whole[] = {{0, "None"}, {3, "ReferenceTypeInfo"}, {60, "TargetInfo"}, {63, "All"}};

// A name of Whole for exactly its value, otherwise the names of the set bits joined by
// "|", "Invalid" when none of the six is set; higher bits are ignored.
inline std::string String(BrowseResultMask v) { return enums::BitSetText(Whole, Bits, static_cast<uint32_t>(v)); }
inline std::string Text(BrowseResultMask v) { return String(v); }

// Reads the text form: names and decimal numbers joined by "|", with or without
// surrounding quotes. Next to an error, Value holds what the parts before the bad one
// gave.
enums::Parsed<BrowseResultMask> Parse(std::string_view text);

// The text as a JSON string.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(BrowseResultMask v);
// Parse of the raw JSON text; `v` is left unchanged on failure.
Error UnmarshalJSON(std::string_view raw, BrowseResultMask& v);

}  // namespace velmora::browse_result_mask

namespace velmora::enums {
template <>
inline constexpr bool IsBitSet<browse_result_mask::BrowseResultMask> = true;
}  // namespace velmora::enums

namespace velmora::browse_result_mask {
using enums::operator|;
using enums::operator&;
using enums::operator|=;
using enums::operator&=;
}  // namespace velmora::browse_result_mask

namespace velmora::opc {
// The mask's codec adds no words of its own: a short buffer reads as the UInt32 codec's
// error, exactly as when a structure codes the mask as a plain UInt32.
template <>
struct EnumTraits<browse_result_mask::BrowseResultMask> {
    static constexpr const char* Words = nullptr;
};
}  // namespace velmora::opc
