#pragma once
// What kind of application an application description describes.
#include "messages/enums/enum_table.h"

namespace velmora::application_type {

enum class ApplicationType : uint32_t {
    Server = 0,
    Client = 1,
    ClientAndServer = 2,
    DiscoveryServer = 3,
};

inline constexpr enums::Name Names[] = {
    {0, "Server"},
    {1, "Client"},
    {2, "ClientAndServer"},
    {3, "DiscoveryServer"},
};

// The name; any other value prints its decimal digits.
inline std::string String(ApplicationType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Decimal); }
inline std::string Text(ApplicationType v) { return String(v); }

// The name as a JSON string; a value without a name fails with
// "invalid application type <digits>".
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(ApplicationType v);
// Takes the raw text as a whole, with no white space around it: a single digit 0 to 3
// or one of the names in quotes. Anything else fails with "invalid json <raw text>" and
// leaves `v` unchanged.
Error UnmarshalJSON(std::string_view raw, ApplicationType& v);

}  // namespace velmora::application_type

namespace velmora::opc {
template <>
struct EnumTraits<application_type::ApplicationType> {
    static constexpr const char* Words = "application type: ";
};
}  // namespace velmora::opc
