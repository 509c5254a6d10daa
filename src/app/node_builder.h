#pragma once
// The node builder: puts the project's time-series data into the address space (one
// folder per server below Objects, one object per base, one variable per series) and
// joins each series variable to its series with a read and a write hook on its Value.
//
// The hooks are the series hooks of the time-series back end (hd/korvid/series_hook.h),
// which the assembly's form of that back end registers too; the builder puts the
// switcher's choice around them. A series whose node the switcher hands to the
// PostgreSQL back end reads its newest row from that back end's table instead, and a
// write inserts the value there.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "address_space/ui/application.h"
#include "history/convert_types/convert_types.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/switcher/switcher.h"
#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::node_builder {

// Node id (text form) -> endpoint, base and series index.
using NodeTable = hd::korvid::NodeSeriesMap;

// The OPC UA data type ("i=1" ... "i=12") of a series type name, and the variant type
// identifier that goes with it; empty / 0 for a name that is not a series type.
std::string DataTypeOf(std::string_view seriesType);
uint8_t VariantTypeOf(std::string_view seriesType);
// The access level of an access code: 0 -> 13, 1 -> 15, 2 -> 14, any other -> 12.
uint8_t AccessLevelOf(int64_t access);

// A scalar of the data type ("i=" and its number) from a row's value bytes, as the series
// hooks read them (hd::korvid::NewVariantByDataType): the 8 bytes read as a big-endian
// (by `conv`) unsigned 64-bit number whose low bits are kept ("i=4" from the bytes of -5
// gives Int16 -5, "i=5" 65531); "i=10" rounds the double to a float; "i=12" takes the
// bytes as they are. The empty variant for value bytes that are not 8 long, or a data
// type the series hooks do not read.
ua::Variant NewVariantByDataType(const convert_types::ConvertT& conv, std::string_view dataType,
                                 std::span<const uint8_t> value);

// The series hooks' rules for a written value (hd::korvid::RowValueOf) and its row time
// (hd::korvid::RowTimeOf).
[[nodiscard]] std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v);
[[nodiscard]] std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now);

// Makes the nodes and hooks of every endpoint's bases and series in `app`'s address
// space and event manager, gives the back end the node table (its NodeSeries, where the
// hooks look a Read's nodes up) and returns it too. Fails, leaving nodes already
// made in place, when the application has no address space or event manager, or when
// two nodes would get one node id.
[[nodiscard]] std::expected<NodeTable, Error> Init(ui::Application& app,
                                                   const std::shared_ptr<hd::korvid::HistoryDatabase>& backEnd,
                                                   const std::shared_ptr<hd::switcher::HistoryDatabase>& switcher);

}  // namespace velmora::node_builder
