#pragma once
// Pieces every history back end answers with: the per-node result list, the history
// data wrapped for a result, and the instant of a value as Unix nanoseconds.
#include <cstdint>
#include <optional>
#include <vector>

#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"

namespace velmora::hd {

// Whether the value carries a source time-stamp: its bit is set and the time is not the
// zero date, which clients send for "no time".
bool HasSourceTime(const ua::DataValue& v);

// One result per node of the request, in request order, each with `status` and nothing
// else: no continuation point and an empty history data object.
tns::HistoryReadResponse ResultPerNode(const tns::HistoryReadRequest& req, status_code::StatusCode status);

// A history update result with `status` and no operation results.
tns::HistoryUpdateResult UpdateResult(status_code::StatusCode status);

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
