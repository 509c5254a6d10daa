#pragma once
// How a series' values pass between the time-series server's rows and OPC UA values, on
// every path the same: the current value a read hook stores, the values a history read
// returns, and the row a write hook makes. One table (kSeriesTypes in the .cpp) says for
// each series type what it does in each direction:
//
//   type     data type  current value (row class)        history       write takes
//   Boolean  i=1        true when the number is not 0 (0) as current    Boolean, SByte, integers
//   Byte     i=3        low 8 bits (0)                    as current    Boolean, SByte, integers
//   Int16    i=4        low 16 bits (0)                   as current    Boolean, SByte, integers
//   UInt16   i=5        low 16 bits (0)                   as current    Boolean, SByte, integers
//   Int32    i=6        low 32 bits (0)                   as current    Boolean, SByte, integers
//   UInt32   i=7        low 32 bits (0)                   as current    Boolean, SByte, integers
//   Int64    i=8        all 64 bits (0)                   as current    Boolean, SByte, integers
//   UInt64   i=9        all 64 bits (0)                   as current    Boolean, SByte, integers
//   Float    i=10       double rounded to single (0)      as current    Float (widened), Double
//   Double   i=11       the bits as a double (0)          as current    Float (widened), Double
//   String   i=12       the text's bytes as they are (1)  none          nothing
//
// Class-0 values are 8 bytes read as an unsigned 64-bit number in the converter's order
// (big-endian for every series of the system), of which the low bits are kept; history
// rows are always asked for as class 0, which a text series' rows are not, so a String
// series serves no history (and its variable says so, ServedAccessOf). A type outside the
// table is no series type: the build makes no node of it, and a history read of it fails
// with "type <name> not implement". (SByte is outside: no type code of a project's series
// gives it.)
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "history/convert_types/convert_types.h"
#include "history/korvid_connector/rows.h"
#include "platform/error.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/variant.h"

namespace velmora::hd::korvid {

// What a write to a series may store.
enum class SeriesWrites : uint8_t { Nothing, Integers, Floats };

// One row of the table.
struct SeriesType {
    std::string_view Name;  // as the project names it
    uint8_t TypeId = 0;     // the data type i=TypeId and the variant type: the numbers agree for 1 to 12
    uint8_t RowClass = 0;   // the class its rows are asked for and written as: 0, 8 value bytes; 1, a text
    bool History = false;   // its rows read as history values
    SeriesWrites Writes = SeriesWrites::Nothing;
};

// The row of a series type name or of a data type number; nullptr outside the table.
const SeriesType* SeriesTypeOf(std::string_view seriesType);
const SeriesType* SeriesTypeOf(uint32_t dataType);

// The data type (and variant type, the same number) of a series type name; 0 outside the
// table.
uint32_t DataTypeOf(std::string_view seriesType);

// Makes `into` hold the value that a row's value bytes stand for in a series of type `t`
// (the table above), built in place: a text takes the bytes as they are, every other
// type exactly 8 bytes. Value bytes of another length are an error and leave `into` alone.
[[nodiscard]] Error EmplaceRowValue(std::optional<ua::Variant>& into, const convert_types::ConvertT& conv,
                                    const SeriesType& t, std::span<const uint8_t> value);
// The same value as a Variant of its own, to be shared by the node store.
[[nodiscard]] std::expected<std::shared_ptr<const ua::Variant>, Error> SharedRowValue(
    const convert_types::ConvertT& conv, const SeriesType& t, std::span<const uint8_t> value);

// The scalar a row's value bytes hold for a series of data type `dataType`; an error for
// a data type outside the table (or value bytes that do not fit it).
[[nodiscard]] std::expected<ua::Variant, Error> NewVariantByDataType(const convert_types::ConvertT& conv,
                                                                     uint32_t dataType,
                                                                     std::span<const uint8_t> value);
// The history value of a series type name; a name outside the table, or of a type that
// serves no history, fails with "type <name> not implement".
[[nodiscard]] std::expected<ua::Variant, Error> NewVariantByEndpointType(const convert_types::ConvertT& conv,
                                                                         std::string_view typeName,
                                                                         std::span<const uint8_t> value);

// A row's 4 quality bytes are an OPC UA status code, big-endian.
status_code::StatusCode StatusCodeDAToUA(std::span<const uint8_t, 4> quality);

// The history value of a row of a series of type `t` (one that serves history), built in
// place in `dv` (whatever it held): its value by EmplaceRowValue, its quality as status, its time as source time-stamp, `server` as
// server time-stamp (encoding mask 15). On an error `dv` is left as it was.
[[nodiscard]] Error FillHistoryValue(ua::DataValue& dv, const convert_types::ConvertT& conv, const SeriesType& t,
                                     const korvid_connector::RowT& row, const opc::DateTime& server);

// The server time-stamp of a history row, read per row from the system's coarse clock:
// the time the row is converted, to the clock's tick (a few milliseconds), at a fraction
// of the cost of the fine clock.
opc::DateTime HistoryServerTime();

// The server time-stamp of a newest row: the time its run of answers was read, or the
// current time for a row that carries none (one written here that no answer brought).
opc::DateTime SampleTimeOf(const korvid_connector::RowT& row);

// The value a write to a series of `seriesType` stores in its row, or BadTypeMismatch, by
// the table's write column. A variant without any element is refused too. The first
// element of an array is taken.
[[nodiscard]] std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v);

// A time as the database's nanoseconds since 1970, or BadOutOfRange for one outside the
// 64-bit count (before 1677-09-21T00:12:43.145224192, after 2262-04-11T23:47:16.854775807):
// the database holds no such time, and the nearest one it holds is another time.
[[nodiscard]] std::expected<int64_t, Error> DbNanos(const opc::DateTime& t);

// The row time of a written source time-stamp: DbNanos of it, or of the current time for
// the zero date (or anything before it).
[[nodiscard]] std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now);

}  // namespace velmora::hd::korvid
