#pragma once
// The text forms in which times and values travel to and from PostgreSQL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/datetime.h"
#include "types/uatype/uatype.h"
#include "types/ua/variant.h"

namespace velmora::hd::postgres {

// "YYYY-MM-DD HH:MM:SS.fffffffff+00:00": the instant in UTC with an explicit offset, so
// the session's time zone never takes part. timestamptz keeps microseconds; the server
// would round finer digits, so values whose times have them are never sent.
std::string TimeText(const opc::DateTime& t);

// A timestamptz in the ISO output style ("2026-12-15 15:52:22.5+05:30", the fraction and
// the minutes and seconds of the offset optional), as a UTC time. A time without an
// offset (a timestamp column) is taken as UTC.
std::expected<opc::DateTime, Error> ParseTime(std::string_view s);

// The bigint a value is stored as, when the column gives it back as the same number:
// a scalar of an integer type that a signed 64-bit integer holds, or a Float or Double
// whose value is a whole number that it holds exactly (not -0, NaN nor an infinity).
// `readAs`, the built-in type the node's values are read as (0 when not known), must
// hold that number exactly too: 2^53 + 1 is no Double, 300 no Byte, and no number reads
// back as a Boolean or a String. nullopt for everything else (an array, an empty variant,
// a String, a Boolean, 2.5).
std::optional<int64_t> StoredInteger(const ua::Variant& v, uint8_t readAs = 0);

// A column's text read into a scalar of the built-in type `type`: the integer types
// (range checked), Float, Double, Boolean ("t", "true", "1", "f", "false", "0") and
// String. Any other type, or a text that does not fit, fails.
std::expected<ua::Variant, Error> ParseValue(std::string_view s, uint8_t type);

}  // namespace velmora::hd::postgres
