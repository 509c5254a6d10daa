#pragma once
// The read and write hooks of a series variable, one form for both forms of the
// time-series back end: the project's, whose nodes the node builder makes (it adds the
// switcher's choice of back end around them), and the assembly's, whose nodes MakeNodes
// makes.
//
// The read hook asks the series' server for its newest row and stores it as the node's
// value; when that fails the node keeps its value with status Bad. A String series asks for
// its row as a text (class 1), every other series as 8 value bytes (class 0). Which request it makes
// depends on the request context it runs in:
// - a Read (or the first samples of a monitored-item request): the context's Batch. The
//   first series read of the request asks, one batch per server and the servers at once,
//   for every series of the batch, and keeps the rows in the request's shares for the
//   rest of it; a node the batch did not hold is asked for on its own.
// - a poll pass (PollPass): the first sample of a server in a pass asks at once for every
//   series of that server the group sampled in its last pass, kept in the shares the group
//   keeps from one pass to the next; a series new in the pass is asked for on its own. A
//   pass never waits for a reconnect (its next tick asks again), and a server that gave the
//   pass no answer is not asked again within it. The hook notes its server's connection as
//   the sample's source (RequestContext::Source), so the poll group samples each server's
//   series apart and a slow server holds up no other server's samples.
// - anything else: the series alone.
// Every request of one context ends by one deadline, the context's own (Begun).
//
// The write hook turns a written value into one row of the base's cache, which the base's
// worker sends; a value whose type does not fit the series is refused with
// BadTypeMismatch rather than stored as bits that would read back as another number.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/event_manager.h"
#include "history/convert_types/convert_types.h"
#include "history/hd/korvid/korvid.h"
#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::hd::korvid {

// The data type (and variant type, the same number) of a series type name: "Boolean" 1,
// "Byte" 3, "Int16" 4, "UInt16" 5, "Int32" 6, "UInt32" 7, "Int64" 8, "UInt64" 9, "Float"
// 10, "Double" 11, "String" 12; 0 for a name outside the table.
uint32_t DataTypeOf(std::string_view seriesType);

// The scalar a row's value bytes hold for a series of data type `dataType`: a String (12)
// takes the bytes as they are; every other type reads exactly 8 bytes as a big-endian (by
// `conv`) unsigned 64-bit number and keeps its low bits (Boolean: not 0; SByte 2 and Byte
// 8 bits, Int16 and UInt16 16, Int32 and UInt32 32, Int64 and UInt64 all; Float: the
// bits as a double rounded to single precision; Double: the bits as a double). Value
// bytes of another length, or a type outside 1 to 12, are an error.
[[nodiscard]] std::expected<ua::Variant, Error> NewVariantByDataType(const convert_types::ConvertT& conv,
                                                                     uint32_t dataType,
                                                                     std::span<const uint8_t> value);

// The value a write to a series of `seriesType` stores in its row, or BadTypeMismatch:
// Float and Double series take Float and Double (a Float widened to the double); the
// other series but String take Boolean, SByte and the integer types; String series take
// nothing. A variant without any element is refused too. The first element of an array
// is taken.
[[nodiscard]] std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v);

// A time as the database's nanoseconds since 1970, or BadOutOfRange for one outside the
// 64-bit count (before 1677-09-21T00:12:43.145224192, after 2262-04-11T23:47:16.854775807):
// the database holds no such time, and the nearest one it holds is another time.
[[nodiscard]] std::expected<int64_t, Error> DbNanos(const opc::DateTime& t);

// The row time of a written source time-stamp: DbNanos of it, or of the current time for
// the zero date (or anything before it).
[[nodiscard]] std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now);

// What the series hooks of one build share; made once the build's node table is complete
// and never changed afterwards.
struct SeriesBuild {
    SeriesBuild() = default;
    // Table may point into the build itself: never copied.
    SeriesBuild(const SeriesBuild&) = delete;
    SeriesBuild& operator=(const SeriesBuild&) = delete;

    // The back end's servers as the build made them: the connections and the bases the
    // hooks read and write are the back end's own.
    std::vector<Endpoint> Endpoints;
    // Node id (text form) -> series: the nodes a Read or a poll pass fetches together.
    // The back end's own index, kept alive by TableOwner, so that a build of many series
    // keeps one index and not two; or OwnTable, a copy of it, where the build cannot keep
    // its back end.
    const NodeSeriesMap* Table = &OwnTable;
    std::shared_ptr<const void> TableOwner;
    NodeSeriesMap OwnTable;
    // Whether the time-series back end serves a node of the table at the time of a call
    // (the project's switcher may hand a node to another back end); empty: every node.
    std::function<bool(const std::string& nodeId)> Serves;
};

// The hook data of one series of a build.
struct SeriesHook {
    std::shared_ptr<const SeriesBuild> Build;
    SeriesIndex At;
    uint32_t DataType = 0;  // DataTypeOf the series' type
};

// The hook of the series at `at` of the build.
std::shared_ptr<const SeriesHook> NewSeriesHook(std::shared_ptr<const SeriesBuild> build, SeriesIndex at);

// The read hook: stores the series' newest row (or the row last written here, when the
// server holds none as new) as the value of node `id`, fetched as the context says (see
// the top of this file).
[[nodiscard]] Error ReadSeries(const std::shared_ptr<const SeriesHook>& hook, const ui::RequestContext& ctx,
                               ui::Application& app, const tns::ReadValueId& id);
// The write hook: appends the written value to the base's cache as one row, stamped with
// its source time-stamp (RowTimeOf; BadOutOfRange and nothing appended for a time the
// database cannot hold) and its status as quality (Good when it carries none).
[[nodiscard]] Error WriteSeries(const SeriesHook& hook, const tns::WriteValue& wv);

// The two hooks as the event manager takes them.
ui::ReadEvent SeriesReadEvent(std::shared_ptr<const SeriesHook> hook);
ui::WriteEvent SeriesWriteEvent(std::shared_ptr<const SeriesHook> hook);

}  // namespace velmora::hd::korvid
