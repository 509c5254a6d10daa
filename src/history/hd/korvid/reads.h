#pragma once
// Rows of a time-series server as OPC UA history values.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "history/convert_types/convert_types.h"
#include "history/korvid_connector/rows.h"
#include "platform/error.h"
#include "types/status_code/status_code.h"
#include "types/ua/variant.h"

namespace velmora::hd::korvid {

// The scalar a row's 8 value bytes hold for a series of type `typeName`: "Boolean",
// "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float" (the
// double rounded to single precision) or "Double". Any other name, "String" among them,
// fails with "type <name> not implement": a text series has no 8-byte value to read.
[[nodiscard]] std::expected<ua::Variant, Error> NewVariantByEndpointType(const convert_types::ConvertT& conv,
                                                                         std::string_view typeName,
                                                                         std::span<const uint8_t> value);

// A row's 4 quality bytes are an OPC UA status code, big-endian.
status_code::StatusCode StatusCodeDAToUA(std::span<const uint8_t, 4> quality);

// The data value of a row whose value bytes hold `value`: the row's quality as status, its
// time as source time-stamp, the current time as server time-stamp (encoding mask 15).
ua::DataValue DataValueOfRow(ua::Variant value, const korvid_connector::RowT& row);

}  // namespace velmora::hd::korvid
