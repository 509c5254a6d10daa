#pragma once
// How a secure channel protects its messages. 0 has no name and prints "Invalid".
#include "messages/enums/enum_table.h"

namespace velmora::message_security_mode {

enum class MessageSecurityMode : uint32_t {
    None = 1,
    Sign = 2,
    SignAndEncrypt = 3,
};

inline constexpr enums::Name Names[] = {
    {1, "None"},
    {2, "Sign"},
    {3, "SignAndEncrypt"},
};

// The name; any other value prints "Invalid".
inline std::string String(MessageSecurityMode v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(MessageSecurityMode v) { return String(v); }

}  // namespace velmora::message_security_mode

namespace velmora::opc {
template <>
struct EnumTraits<message_security_mode::MessageSecurityMode> {
    static constexpr const char* Words = "message security mode: ";
};
}  // namespace velmora::opc
