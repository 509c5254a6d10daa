#include "history/hd/history_database_memory.h"

#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_memory {

namespace sc = status_code;

HistoryDatabase::HistoryDatabase(size_t capacity) { db_.reserve(capacity == 0 ? DefaultCapacity : capacity); }

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    if (!req.NodesToRead) {
        resp.Results = std::move(results);
        return resp;
    }
    const size_t n = req.NodesToRead->size();
    results.resize(n);
    // Each node's page is copied out under the lock; the encoding happens after it.
    struct Found {
        hd::RawPage Page;
        std::vector<int64_t> Times;
        std::vector<ua::DataValue> Values;
    };
    std::vector<std::optional<Found>> found(n);
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < n; ++i) {
            const tns::HistoryReadValueId& id = (*req.NodesToRead)[i];
            auto it = db_.find(id.NodeId);
            if (it == db_.end()) {
                results[i].StatusCode = sc::BadHistoryOperationInvalid;
                continue;
            }
            auto page = hd::PlanRawPage(details, id.ContinuationPoint);
            if (!page) {
                results[i].StatusCode = page.error();
                continue;
            }
            Found& f = found[i].emplace();
            f.Page = *page;
            const auto& values = it->second;
            const uint64_t want = hd::RowsToRead(*page);
            auto take = [&](const std::pair<const int64_t, ua::DataValue>& v) {
                f.Times.push_back(v.first);
                f.Values.push_back(v.second);
                return want == 0 || f.Times.size() < want;
            };
            if (!page->Reverse) {
                for (auto v = values.lower_bound(page->Resumed ? page->Last : page->Lower);
                     v != values.end() && v->first <= page->Upper && take(*v); ++v) {
                }
            } else {
                for (auto v = values.upper_bound(page->Resumed ? page->Last : page->Upper);
                     v != values.begin() && std::prev(v)->first >= page->Lower && take(*std::prev(v)); --v) {
                }
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        tns::HistoryReadResult& r = results[i];
        if (!found[i]) {
            r.HistoryData = ua::NewExtensionObjectEmpty();
            continue;
        }
        Found& f = *found[i];
        hd::PageCut cut = hd::CutPage(f.Page, f.Times);
        // The look-ahead row and the rows an earlier page returned go; no copy is made.
        f.Values.erase(f.Values.begin() + static_cast<ptrdiff_t>(cut.Skip + cut.Kept), f.Values.end());
        f.Values.erase(f.Values.begin(), f.Values.begin() + static_cast<ptrdiff_t>(cut.Skip));
        r.StatusCode = sc::Good;
        r.HistoryData = hd::WrapHistoryData(std::move(f.Values));
        if (!cut.Resume.empty()) r.ContinuationPoint = std::move(cut.Resume);
    }
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const ui::RequestContext&, const ui::ApplicationRef&,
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
