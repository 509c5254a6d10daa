#include "history/hd/history_database_memory.h"

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_memory {

namespace sc = status_code;

HistoryDatabase::HistoryDatabase(size_t capacity) { db_.reserve(capacity == 0 ? DefaultCapacity : capacity); }

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(std::stop_token, const ui::ApplicationRef&,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    if (!req.NodesToRead) {
        resp.Results = std::move(results);
        return resp;
    }
    const int64_t from = hd::UnixNanos(details.StartTime);
    const int64_t to = hd::UnixNanos(details.EndTime);
    results.reserve(req.NodesToRead->size());
    // The values are copied out under the lock; the encoding happens after it.
    std::vector<std::optional<std::vector<ua::DataValue>>> found(req.NodesToRead->size());
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < req.NodesToRead->size(); ++i) {
            auto it = db_.find((*req.NodesToRead)[i].NodeId);
            if (it == db_.end()) continue;
            auto& values = found[i].emplace();
            if (from > to) continue;
            for (auto v = it->second.lower_bound(from); v != it->second.end() && v->first <= to; ++v)
                values.push_back(v->second);
        }
    }
    for (auto& values : found) {
        tns::HistoryReadResult r;
        if (!values) {
            r.StatusCode = sc::BadHistoryOperationInvalid;
            r.HistoryData = ua::NewExtensionObjectEmpty();
        } else {
            r.StatusCode = sc::Good;
            r.HistoryData = hd::WrapHistoryData(std::move(*values));
        }
        results.push_back(std::move(r));
    }
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(std::stop_token, const ui::ApplicationRef&,
                                                     const tns::HistoryUpdateRequest&,
                                                     const tns::UpdateDataDetails& details) {
    tns::HistoryUpdateResult r;
    r.StatusCode = sc::Good;
    std::vector<status_code::StatusCode> ops;
    if (details.UpdateValues && !details.UpdateValues->empty()) {
        ops.assign(details.UpdateValues->size(), sc::Good);
        std::lock_guard lock(mu_);
        // A value without a source time-stamp (or with the zero date) is kept under the
        // time of the update, stamped with it, rather than at the far end of the range.
        const opc::DateTime now = opc::DateTime::NowUTC();
        auto [it, created] = db_.try_emplace(details.NodeId);
        for (const auto& v : *details.UpdateValues) {
            if (hd::HasSourceTime(v)) {
                it->second.insert_or_assign(hd::UnixNanos(v.SourceTimestamp), v);
                continue;
            }
            ua::DataValue stamped = v;
            stamped.EncodingMask = stamped.EncodingMask | data_value_encoding_mask::SourceTimestamp;
            stamped.SourceTimestamp = now;
            it->second.insert_or_assign(hd::UnixNanos(now), std::move(stamped));
        }
    }
    r.OperationResults = std::move(ops);
    return r;
}

}  // namespace velmora::history_database_memory
