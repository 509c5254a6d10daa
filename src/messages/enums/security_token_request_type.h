#pragma once
// Whether an open-secure-channel request asks for a new channel or renews its token.
// A value without a name prints its decimal digits.
#include "messages/enums/enum_table.h"

namespace velmora::security_token_request_type {

enum class SecurityTokenRequestType : uint32_t {
    Issue = 0,
    Renew = 1,
};

inline constexpr enums::Name Names[] = {
    {0, "Issue"},
    {1, "Renew"},
};

// The name; any other value prints its decimal digits.
inline std::string String(SecurityTokenRequestType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Decimal); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(SecurityTokenRequestType v) { return String(v); }

}  // namespace velmora::security_token_request_type

namespace velmora::opc {
template <>
struct EnumTraits<security_token_request_type::SecurityTokenRequestType> {
    static constexpr const char* Words = "security token request type: ";
};
}  // namespace velmora::opc
