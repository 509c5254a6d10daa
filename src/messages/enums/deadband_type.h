#pragma once
// How a data-change filter measures a change. The filter itself carries the kind as a
// plain UInt32 and prints it through String here.
#include "messages/enums/enum_table.h"

namespace velmora::deadband_type {

enum class DeadbandType : uint32_t {
    None = 0,
    Absolute = 1,
    Percent = 2,
};

inline constexpr enums::Name Names[] = {
    {0, "None"},
    {1, "Absolute"},
    {2, "Percent"},
};

// The name; any other value prints "Invalid".
inline std::string String(DeadbandType v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(DeadbandType v) { return String(v); }

}  // namespace velmora::deadband_type

namespace velmora::opc {
template <>
struct EnumTraits<deadband_type::DeadbandType> {
    static constexpr const char* Words = "deadband type: ";
};
}  // namespace velmora::opc
