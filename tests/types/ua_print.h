#pragma once
// Failure messages show the values' debug texts instead of their raw bytes.
#include <ostream>

#include "types/ua/variant.h"

namespace velmora::ua {
inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const DataValue& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const DiagnosticInfo& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const ExtensionObject& v, std::ostream* os) { *os << v.String(); }
}  // namespace velmora::ua
