#pragma once
#include "history/convert_types/convert_types.h"

namespace velmora::korvid_connector {

// The one value converter of the time-series client: every value byte on the wire is
// big-endian.
inline constexpr convert_types::ConvertT convVal{convert_types::ByteOrder::BigEndian};

}  // namespace velmora::korvid_connector
