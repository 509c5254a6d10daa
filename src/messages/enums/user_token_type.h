#pragma once
// Kinds of user identity token an endpoint accepts.
#include "messages/enums/enum_table.h"

namespace velmora::user_token_type {

enum class UserTokenType : uint32_t {
    Anonymous = 0,
    UserName = 1,
    Certificate = 2,
    IssuedToken = 3,
};

inline constexpr enums::Name Names[] = {
    {0, "Anonymous"},
    {1, "UserName"},
    {2, "Certificate"},
    {3, "IssuedToken"},
};

// The name; any other value prints "Invalid".
inline std::string String(UserTokenType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(UserTokenType v) { return String(v); }

}  // namespace velmora::user_token_type

namespace velmora::opc {
template <>
struct EnumTraits<user_token_type::UserTokenType> {
    static constexpr const char* Words = "user token type: ";
};
}  // namespace velmora::opc
