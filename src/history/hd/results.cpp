/*
 * Builds the common pieces of history answers and turns times into signed 64-bit nanosecond
 * counts. StepOf decides from the update mode and the presence of an entry whether to write and
 * which status to report. Both time conversions compute in 128 bits and differ only in what they
 * do when the result does not fit.
 */
#include "history/hd/results.h"

#include <limits>

namespace velmora::hd {

// The mask bit alone is not enough: a timestamp marked present but zero counts as absent.
bool HasSourceTime(const ua::DataValue& v) {
    return v.EncodingMask.Has(data_value_encoding_mask::SourceTimestamp) && !v.SourceTimestamp.IsZero();
}

// Gives every requested node the same status and an empty data object, one result per node; a
// request without a node list yields no results.
tns::HistoryReadResponse ResultPerNode(const tns::HistoryReadRequest& req, status_code::StatusCode status) {
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    if (req.NodesToRead) {
        results.resize(req.NodesToRead->size());
        for (auto& r : results) {
            r.StatusCode = status;
            r.HistoryData = ua::NewExtensionObjectEmpty();
        }
    }
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult UpdateResult(status_code::StatusCode status) {
    tns::HistoryUpdateResult r;
    r.StatusCode = status;
    return r;
}

bool UpdatesValues(perform_update_type::PerformUpdateType mode) {
    using M = perform_update_type::PerformUpdateType;
    return mode == M::Insert || mode == M::Replace || mode == M::Update;
}

// The caller must know beforehand whether an entry is stored. Insert refuses an existing one,
// Replace a missing one, and Update writes either way, with the status telling which case it was.
UpdateStep StepOf(perform_update_type::PerformUpdateType mode, bool stored) {
    namespace sc = status_code;
    using M = perform_update_type::PerformUpdateType;
    switch (mode) {
        case M::Insert: return stored ? UpdateStep{false, sc::BadEntryExists} : UpdateStep{true, sc::Good};
        case M::Replace: return stored ? UpdateStep{true, sc::Good} : UpdateStep{false, sc::BadNoEntryExists};
        case M::Update: return {true, stored ? sc::GoodEntryReplaced : sc::GoodEntryInserted};
        default: return {false, sc::BadInvalidArgument};
    }
}

ua::DataValue BoundNotFound(const opc::DateTime& at) {
    ua::DataValue v;
    // Only the status and source time are flagged as present, so the entry carries no value.
    v.EncodingMask = data_value_encoding_mask::Status | data_value_encoding_mask::SourceTimestamp;
    v.Status = status_code::BadBoundNotFound;
    v.SourceTimestamp = at;
    return v;
}

ua::ExtensionObject WrapHistoryData(opc::List<ua::DataValue> values) {
    tns::HistoryData hd;
    hd.DataValues = std::move(values);
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=658"), extension_object_encoding::ByteString, hd);
}

namespace {

// Seconds times 10^9 cannot overflow 128 bits for any 64-bit second count.
__int128 WideNanos(const opc::DateTime& t) { return static_cast<__int128>(t.Sec) * 1000000000 + t.Nsec; }

}  // namespace

// Saturates instead of wrapping: 9223372037 seconds exceeds the range and gives the largest
// int64_t, so order against times in range is kept.
int64_t UnixNanos(const opc::DateTime& t) {
    const __int128 ns = WideNanos(t);
    if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ns);
}

// Returns nullopt exactly where UnixNanos saturates, which lets a caller tell a clamped time from
// a real one at the limit.
std::optional<int64_t> UnixNanosExact(const opc::DateTime& t) {
    const __int128 ns = WideNanos(t);
    if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(ns);
}

}  // namespace velmora::hd
