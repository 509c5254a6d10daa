#pragma once
// The back end that keeps history in memory: per node, the data values by the Unix
// nanoseconds of their source time-stamps. Nothing survives the process.
//
// Raw reads return the stored values of the range in pages (see hd/raw_pages.h): in
// ascending time, or newest first for an end before the start or only an end, at most
// NumValuesPerNode per page, with resume bytes while more remain. They ignore the
// bounds flag and the read-modified flag. Updates store or replace each value
// whatever the insert-replace choice. Deleting is not offered: a delete answers
// BadHistoryOperationUnsupported rather than a Good that would claim values gone which
// are still there. Every other read kind answers each node BadHistoryOperationUnsupported.
//
// Read bounds outside the 64-bit nanosecond range saturate to its ends (see
// hd::UnixNanos), so they reach to the first or the last value; the unset 1601 date
// leaves its side open.
// A value written without a source time-stamp (or with the zero date) is kept under the
// time of the update and comes back stamped with it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "address_space/ui/history_database.h"

namespace velmora::history_database_memory {

// The node map's initial room when the assembly names none.
inline constexpr size_t DefaultCapacity = 512;

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    explicit HistoryDatabase(size_t capacity = DefaultCapacity);

    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryUpdateRequest& req,
                                        const tns::UpdateDataDetails& details) override;

private:
    // Lock order: a leaf lock, taken once per read and per update.
    std::mutex mu_;
    std::unordered_map<ua::NodeId, std::map<int64_t, ua::DataValue>> db_;
};

}  // namespace velmora::history_database_memory
