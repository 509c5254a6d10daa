#pragma once
// Attribute identifiers: which attribute of a node a read, write or monitored item
// addresses.
#include "messages/enums/enum_table.h"

namespace velmora::attribute_id {

enum class AttributeId : uint32_t {
    NodeId = 1,
    NodeClass = 2,
    BrowseName = 3,
    DisplayName = 4,
    Description = 5,
    WriteMask = 6,
    UserWriteMask = 7,
    IsAbstract = 8,
    Symmetric = 9,
    InverseName = 10,
    ContainsNoLoops = 11,
    EventNotifier = 12,
    Value = 13,
    DataType = 14,
    ValueRank = 15,
    ArrayDimensions = 16,
    AccessLevel = 17,
    UserAccessLevel = 18,
    MinimumSamplingInterval = 19,
    Historizing = 20,
    Executable = 21,
    UserExecutable = 22,
    DataTypeDefinition = 23,
    RolePermissions = 24,
    UserRolePermissions = 25,
    AccessRestrictions = 26,
    AccessLevelEx = 27,
};

inline constexpr enums::Name Names[] = {
    {1, "NodeId"},
    {2, "NodeClass"},
    {3, "BrowseName"},
    {4, "DisplayName"},
    {5, "Description"},
    {6, "WriteMask"},
    {7, "UserWriteMask"},
    {8, "IsAbstract"},
    {9, "Symmetric"},
    {10, "InverseName"},
    {11, "ContainsNoLoops"},
    {12, "EventNotifier"},
    {13, "Value"},
    {14, "DataType"},
    {15, "ValueRank"},
    {16, "ArrayDimensions"},
    {17, "AccessLevel"},
    {18, "UserAccessLevel"},
    {19, "MinimumSamplingInterval"},
    {20, "Historizing"},
    {21, "Executable"},
    {22, "UserExecutable"},
    {23, "DataTypeDefinition"},
    {24, "RolePermissions"},
    {25, "UserRolePermissions"},
    {26, "AccessRestrictions"},
    {27, "AccessLevelEx"},
};

// The name; any other value prints its decimal digits.
inline std::string String(AttributeId v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Decimal); }
inline std::string Text(AttributeId v) { return String(v); }

// The text as a JSON string: "\"Value\"", or "\"28\"" for a value without a name.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(AttributeId v);
// A name or an unsigned decimal, with or without quotes; `v` is left unchanged on
// failure, which is the decimal reader's error.
Error UnmarshalJSON(std::string_view raw, AttributeId& v);

}  // namespace velmora::attribute_id

namespace velmora::opc {
template <>
struct EnumTraits<attribute_id::AttributeId> {
    static constexpr const char* Words = "attribute id: ";
};
}  // namespace velmora::opc
