#pragma once
// The text forms in which times and values travel to and from PostgreSQL.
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
// rounds the finer digits.
std::string TimeText(const opc::DateTime& t);

// A timestamptz in the ISO output style ("2026-12-15 15:52:22.5+05:30", the fraction and
// the minutes and seconds of the offset optional), as a UTC time. A time without an
// offset (a timestamp column) is taken as UTC.
std::expected<opc::DateTime, Error> ParseTime(std::string_view s);

// The text of the scalar a variant holds: integers in decimal, floating-point numbers
// in their shortest exact form, Booleans as "true" and "false", strings as they are.
// nullopt (SQL NULL) for an array, an empty variant and every other type.
std::optional<std::string> ValueText(const ua::Variant& v);

// A column's text read into a scalar of the built-in type `type`: the integer types
// (range checked), Float, Double, Boolean ("t", "true", "1", "f", "false", "0") and
// String. Any other type, or a text that does not fit, fails.
std::expected<ua::Variant, Error> ParseValue(std::string_view s, uint8_t type);

}  // namespace velmora::hd::postgres
