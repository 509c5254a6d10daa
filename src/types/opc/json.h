#pragma once
// JSON forms of the four scalar types that have their own: String (writer and reader),
// ByteString and XmlElement (readers), DateTime (writer and reader). The other scalars
// take the plain JSON numbers and Booleans.
//
// Readers take the raw JSON text of one value and fill the receiver only on success.
// Writers return the JSON text. No exception leaves any of them.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"

namespace velmora::opc {

// Parses one JSON text without throwing. Malformed text fails with "invalid json: "
// and the parser's account of where and why.
[[nodiscard]] std::expected<nlohmann::json, Error> ParseJSON(std::string_view text);

// `s` as a JSON string literal, quotes included: '"' and '\' are escaped, control
// characters below 0x20 use their short escapes or \u00XX, and bytes that are not UTF-8
// become U+FFFD so the result is always valid JSON text.
std::string QuoteJSON(std::string_view s);

// A JSON string of the text; null and empty both give "".
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(const String& v);
// The text of a JSON string, escapes resolved. Anything that is not a JSON string (null
// included) fails and leaves the receiver unchanged.
Error UnmarshalJSON(std::string_view json, String& out);
// A JSON string of standard base64, decoded; null gives an empty, non-null value. A
// base64 error, or any other JSON value, fails with that error.
Error UnmarshalJSON(std::string_view json, ByteString& out);
// The text of a JSON string as the XML bytes; null gives an empty, non-null value; any
// other JSON value fails.
Error UnmarshalJSON(std::string_view json, XmlElement& out);

// RFC 3339 with up to nine fraction digits in quotes; a year outside 0 to 9999 fails.
[[nodiscard]] std::expected<std::string, Error> MarshalJSON(const DateTime& v);
// Exactly `null` gives 0001-01-01 00:00:00 UTC, exactly `"Now"` the current time;
// anything else must be an RFC 3339 time in quotes.
Error UnmarshalJSON(std::string_view json, DateTime& out);

// The same readers for a value already parsed (the elements of a JSON list or the
// members of an object). The DateTime reader needs the raw bytes and has no such form.
Error FromJSON(const nlohmann::json& v, String& out);
Error FromJSON(const nlohmann::json& v, ByteString& out);
Error FromJSON(const nlohmann::json& v, XmlElement& out);

}  // namespace velmora::opc
