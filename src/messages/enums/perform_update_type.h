#pragma once
// What a history update does with the values it carries.
#include "messages/enums/enum_table.h"

namespace velmora::perform_update_type {

enum class PerformUpdateType : uint32_t {
    Insert = 1,
    Replace = 2,
    Update = 3,
    Remove = 4,
};

inline constexpr enums::Name Names[] = {
    {1, "Insert"},
    {2, "Replace"},
    {3, "Update"},
    {4, "Remove"},
};

// The name; a value without one fails with "invalid value <digits>".
[[nodiscard]] std::expected<std::string, Error> MarshalText(PerformUpdateType v);
// Exactly one of the names (case-sensitive); anything else fails with
// "invalid token <text>" and leaves `v` unchanged.
Error UnmarshalText(std::string_view text, PerformUpdateType& v);

// The MarshalText text, or the decimal digits where that fails.
inline std::string String(PerformUpdateType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Decimal); }
inline std::string Text(PerformUpdateType v) { return String(v); }

// The MarshalText text as a JSON string, failing as MarshalText does.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(PerformUpdateType v);
// A JSON string is read by UnmarshalText from what lies between its quotes; any other
// text, including a lone '"' and the empty text, must be an unsigned decimal and fails
// with the decimal reader's error. `v` is left unchanged on failure.
Error UnmarshalJSON(std::string_view raw, PerformUpdateType& v);

}  // namespace velmora::perform_update_type

namespace velmora::opc {
template <>
struct EnumTraits<perform_update_type::PerformUpdateType> {
    static constexpr const char* Words = "perform update type: ";
};
}  // namespace velmora::opc
