#pragma once
// The back end that keeps history in memory: per node, the data values by the Unix
// nanoseconds of their source time-stamps. Nothing survives the process.
//
// Raw reads page as every back end does (ui::HistoryDatabase::ReadRawModified,
// hd/raw_pages.h), bounding values included, at most the server's MaxReturnDataValues per
// page; they do not look at the read-modified flag. Updates insert, replace or update as
// their PerformInsertReplace asks, and deletes remove what a read of their range returns.
// Every other read kind answers each node BadHistoryOperationUnsupported.
//
// A value written without a source time-stamp (or with the zero date) is kept under the
// time of the update and comes back stamped with it; each such value gets a time of its
// own, later than any given before.
//
// A month of one-second values of one node is 2.6 million: they are kept as fixed rows
// of 40 bytes (the scalar's 8 bytes, status, both time-stamps, their picoseconds, the
// mask) in blocks of a few thousand in time order, not as a node per value with a
// Variant each. A value a row cannot hold exactly (a text, an array, a time-stamp outside
// the 64-bit nanosecond range or in another zone) is kept whole beside the rows.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "address_space/ui/history_database.h"

namespace velmora::history_database_memory {

// The node map's initial room when the assembly names none.
inline constexpr size_t DefaultCapacity = 512;

// One node's values in time order, one per time.
class NodeRows {
public:
    // Stores `v` at `t`, in place of a value stored there before.
    void Put(int64_t t, const ua::DataValue& v);
    // The values from the near end of [lower, upper] on (upward, or newest first when
    // `reverse`), at most `n`, appended with their times.
    void Take(bool reverse, int64_t lower, int64_t upper, uint64_t n, std::vector<int64_t>& times,
              std::vector<ua::DataValue>& values) const;
    size_t Size() const;
    // Whether a value is stored at `t`.
    bool Has(int64_t t) const;
    // Removes the values at times in [lower, upper] and says how many went.
    size_t Erase(int64_t lower, int64_t upper);

private:
    struct Row {
        int64_t Time;        // the source time-stamp, Unix nanoseconds
        uint64_t Bits;       // the scalar's value, its bytes in the low end
        int64_t ServerTime;  // Unix nanoseconds
        uint32_t Status;
        uint16_t SourcePicoseconds;
        uint16_t ServerPicoseconds;
        uint8_t Mask;  // the data value's encoding mask
        uint8_t Type;  // the scalar's built-in type; 0: no Variant; kAside: kept in aside_
        uint8_t ServerTimeKind;  // kStoredTime: ServerTime; else which date stands for none
    };
    static_assert(sizeof(Row) == 40);
    static constexpr uint8_t kAside = 0xFF;
    static constexpr uint8_t kStoredTime = 0, kDefaultTime = 1, kZeroDate = 2;
    // A full block splits in two; a value past the last one starts a new block, so values
    // written in time order fill their blocks.
    static constexpr size_t kBlockRows = 4096;

    static Row Pack(int64_t t, const ua::DataValue& v);
    ua::DataValue Unpack(const Row& r) const;
    // The first block whose last row is at or after `t`; blocks_.size() when none.
    size_t blockFor(int64_t t) const;

    std::vector<std::vector<Row>> blocks_;  // each non-empty and in time order, together too
    std::unordered_map<int64_t, ua::DataValue> aside_;  // by time: the rows marked kAside
};

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    explicit HistoryDatabase(size_t capacity = DefaultCapacity);

    // Reads, updates in each mode, and deletes of ranges.
    ui::HistoryCapabilities Capabilities() const override {
        return {.AccessData = true, .InsertData = true, .ReplaceData = true, .UpdateData = true, .DeleteRaw = true};
    }

    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;

    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryUpdateRequest& req,
                                        const tns::UpdateDataDetails& details) override;

private:
    // Lock order: a leaf lock, taken once per read and per update.
    std::mutex mu_;
    std::unordered_map<ua::NodeId, NodeRows> db_;
    // The last time given to a value that came without a source time-stamp: each such
    // value gets a later one, so that values of one update never replace each other.
    // Guarded by mu_.
    int64_t lastStamp_ = std::numeric_limits<int64_t>::min();
};

}  // namespace velmora::history_database_memory
