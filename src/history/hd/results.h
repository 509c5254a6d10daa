#pragma once
// Pieces every history back end answers with: the per-node result list, the history
// data wrapped for a result, and the instant of a value as Unix nanoseconds.
#include <cstdint>
#include <optional>
#include <vector>

#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd {

// Whether the value carries a source time-stamp: its bit is set and the time is not the
// zero date, which clients send for "no time".
bool HasSourceTime(const ua::DataValue& v);

// One result per node of the request, in request order, each with `status` and nothing
// else: no continuation point and an empty history data object.
tns::HistoryReadResponse ResultPerNode(const tns::HistoryReadRequest& req, status_code::StatusCode status);

// A history update result with `status` and no operation results.
tns::HistoryUpdateResult UpdateResult(status_code::StatusCode status);

// What one value of an update does, by the details' PerformInsertReplace and whether a
// value is stored at its time: Insert stores only where none is (BadEntryExists and no
// change otherwise), Replace only where one is (BadNoEntryExists and nothing stored
// otherwise), Update either way and says which (GoodEntryInserted, GoodEntryReplaced).
struct UpdateStep {
    bool Store = false;
    status_code::StatusCode Status;
};
// Whether the mode is one of the three that update values; any other is answered
// BadInvalidArgument as a whole, with nothing stored.
bool UpdatesValues(perform_update_type::PerformUpdateType mode);
UpdateStep StepOf(perform_update_type::PerformUpdateType mode, bool stored);

// A bounding value that the history does not hold: no value, BadBoundNotFound, the
// requested time as its source time-stamp.
ua::DataValue BoundNotFound(const opc::DateTime& at);

// The values as a HistoryData body under its binary encoding id "i=658"; an absent list
// stays a null list.
ua::ExtensionObject WrapHistoryData(opc::List<ua::DataValue> values);

// The instant in Unix nanoseconds; instants outside the 64-bit range (the unset times
// 0001-01-01 and 1601-01-01 among them) saturate to its ends, so an unset start time
// reads from the beginning and an unset end time to the end.
int64_t UnixNanos(const opc::DateTime& t);

// The instant in Unix nanoseconds when the signed 64-bit count holds it (1677-09-21
// 00:12:43.145224192 to 2262-04-11 23:47:16.854775807 UTC), otherwise nothing.
std::optional<int64_t> UnixNanosExact(const opc::DateTime& t);

}  // namespace velmora::hd
