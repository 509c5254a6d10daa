#pragma once
// Whether a monitored item samples and whether it reports.
#include "messages/enums/enum_table.h"

namespace velmora::monitoring_mode {

enum class MonitoringMode : uint32_t {
    Disabled = 0,
    Sampling = 1,
    Reporting = 2,
};

inline constexpr enums::Name Names[] = {
    {0, "Disabled"},
    {1, "Sampling"},
    {2, "Reporting"},
};

// The name; any other value prints "Invalid".
inline std::string String(MonitoringMode v) { return enums::NamedText(Names, static_cast<uint32_t>(v), enums::Unnamed::Invalid); }
// The debug text, found by argument-dependent lookup wherever a value is printed.
inline std::string Text(MonitoringMode v) { return String(v); }

}  // namespace velmora::monitoring_mode

namespace velmora::opc {
template <>
struct EnumTraits<monitoring_mode::MonitoringMode> {
    static constexpr const char* Words = "monitoring mode: ";
};
}  // namespace velmora::opc
