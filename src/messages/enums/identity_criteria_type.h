#pragma once
// What an identity rule of a role matches. 0 has no name and prints "Invalid".
#include "messages/enums/enum_table.h"

namespace velmora::identity_criteria_type {

enum class IdentityCriteriaType : uint32_t {
    UserName = 1,
    Thumbprint = 2,
    Role = 3,
    GroupId = 4,
    Anonymous = 5,
    AuthenticatedUser = 6,
    Application = 7,
    X509Subject = 8,
};

inline constexpr enums::Name Names[] = {
    {1, "UserName"},
    {2, "Thumbprint"},
    {3, "Role"},
    {4, "GroupId"},
    {5, "Anonymous"},
    {6, "AuthenticatedUser"},
    {7, "Application"},
    {8, "X509Subject"},
};

// The name; any other value prints "Invalid".
inline std::string String(IdentityCriteriaType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(IdentityCriteriaType v) { return String(v); }

}  // namespace velmora::identity_criteria_type

namespace velmora::opc {
template <>
struct EnumTraits<identity_criteria_type::IdentityCriteriaType> {
    static constexpr const char* Words = "identity criteria type: ";
};
}  // namespace velmora::opc
