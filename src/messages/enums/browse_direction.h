#pragma once
// Which way a browse follows references.
#include "messages/enums/enum_table.h"

namespace velmora::browse_direction {

enum class BrowseDirection : uint32_t {
    Forward = 0,
    Inverse = 1,
    Both = 2,
    Invalid = 3,
};

inline constexpr enums::Name Names[] = {{0, "Forward"}, {1, "Inverse"}, {2, "Both"}};

// The name; any other value prints "Invalid".
inline std::string String(BrowseDirection v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
inline std::string Text(BrowseDirection v) { return String(v); }

// Reads a name ("Invalid" reads as 3) or an unsigned decimal, with or without
// surrounding quotes. On failure Value is 0 and Err the decimal reader's error.
enums::Parsed<BrowseDirection> Parse(std::string_view text);
// Parse of the raw JSON text; `v` is left unchanged on failure.
Error UnmarshalJSON(std::string_view raw, BrowseDirection& v);

}  // namespace velmora::browse_direction

namespace velmora::opc {
template <>
struct EnumTraits<browse_direction::BrowseDirection> {
    static constexpr const char* Words = "browse direction: ";
};
}  // namespace velmora::opc
