#pragma once
// Which changes of a data value a data-change filter reports.
#include "messages/enums/enum_table.h"

namespace velmora::data_change_trigger {

enum class DataChangeTrigger : uint32_t {
    Status = 0,
    StatusValue = 1,
    StatusValueTimestamp = 2,
};

inline constexpr enums::Name Names[] = {
    {0, "Status"},
    {1, "StatusValue"},
    {2, "StatusValueTimestamp"},
};

// The name; any other value prints "Invalid".
inline std::string String(DataChangeTrigger v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(DataChangeTrigger v) { return String(v); }

}  // namespace velmora::data_change_trigger

namespace velmora::opc {
template <>
struct EnumTraits<data_change_trigger::DataChangeTrigger> {
    static constexpr const char* Words = "data change trigger: ";
};
}  // namespace velmora::opc
