#pragma once
// Raw reads in pages, for every history back end (memory, PostgreSQL, time-series): which
// way a read runs and over what times, how many values a page holds, and the resume bytes
// that let the next page go on after the last row returned. The rules are the ones
// ui::HistoryDatabase::ReadRawModified states (address_space/ui/history_database.h);
// this is their one implementation.
//
// A back end plans a node's page with PlanRawPage, asks its store for the page's rows
// from the page's near bound (RowsToRead or RowsToAsk of them), and hands their times to
// CutPage, which says which rows the page keeps and gives the resume bytes of the next.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>

#include "address_space/ui/history_database.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "types/status_code/status_code.h"

namespace velmora::hd {

// What the read's values over all its pages may not exceed when the read names none:
// the most a 32-bit count can name.
inline constexpr uint64_t kNoCountTotal = std::numeric_limits<uint32_t>::max();
// A read without a total: each page ends at its limit and the pages go on to the end.
inline constexpr uint64_t kNoTotal = std::numeric_limits<uint64_t>::max();

// Where a back end's reading differs from another's.
struct PageRules {
    // The most values one answer holds per node, the server's MaxReturnDataValues; 0 for
    // none. A read asking for more, or for no limit, stops there with resume bytes.
    uint32_t MaxValues = 0;
    // The store keeps times in whole units of this many nanoseconds: the bounds are
    // rounded inward to them, so that they select what the exact bounds would and the
    // store's times lie within them.
    int64_t Grain = 1;
};

// The server's cap from the application a read is called with; none without one.
uint32_t MaxValuesOf(const ui::ApplicationRef& app);

struct RawPage {
    bool AtTime = false;    // start equal to end: the values at exactly Lower, one page
    bool TwoSided = false;  // both times were set
    bool Reverse = false;   // newest first
    // ReturnBounds: the page's entries include the bounding values (Bounds); a first
    // page looks them up (FindBounds, see ProbesOf); Head, this page begins with the
    // start's missing bound; Tail, the end's bound is missing and closes the read.
    bool Bounds = false;
    bool FindBounds = false;
    bool Head = false;
    bool Tail = false;
    opc::DateTime StartGiven;  // the time the read starts at (the end for an end-only read)
    opc::DateTime EndGiven;
    // The read's times, both included (the start in, the end out: the time given less
    // 1 ns toward the start), as the resume bytes hold them whatever the store, widened
    // to the bounding values found; an open side is the end of the 64-bit range.
    int64_t RangeLower = 0;
    int64_t RangeUpper = 0;
    // This page's times, both included: the read's, rounded inward to the store's grain
    // (which may take them apart) and narrowed on the near side to Last when Resumed.
    int64_t Lower = 0;
    int64_t Upper = 0;
    uint32_t Limit = 0;        // the most values this page keeps, at least 1
    uint64_t Left = kNoTotal;  // what the read may still return over all its pages
    // Where the page before stopped: when Resumed, the page starts at Last and skips
    // AtLast rows at exactly that time.
    bool Resumed = false;
    int64_t Last = 0;
    uint64_t AtLast = 0;
};

// The page that the details and the node's resume bytes (empty for a first page) ask
// for, or the node's status: Bad for details that bound no read (fewer than two of
// start, end and count, or neither time), BadContinuationPointInvalid for bytes that this
// code did not make for these details (another length or version, another direction or
// range, a position outside the range, counts no page leaves, a value-at-time read).
std::expected<RawPage, status_code::StatusCode> PlanRawPage(const tns::ReadRawModifiedDetails& details,
                                                            const opc::ByteString& resume, const PageRules& rules = {});

// Bounding values (OPC UA Part 11 4.4): the start's is the value at the start or the
// nearest before it in the read's direction, the end's the value at the end (which the
// range leaves out) or the nearest past it; each is the store's newest or oldest row
// within a probe's times (Reverse: newest). A first page of a read with ReturnBounds
// probes for them, and WithBounds takes the times found (nothing where the store holds
// none): the range widens to a bound found, and a bound missing is an entry of its own,
// BoundNotFound at the time given (hd/results.h). The bounds count as values of the page
// and of the read; a one-sided read has only the start's.
struct BoundProbe {
    bool Reverse = false;
    int64_t Lower = 0;
    int64_t Upper = 0;
};
struct BoundProbes {
    std::optional<BoundProbe> Start, End;
};
// The probes' times are rounded inward to the store's grain.
BoundProbes ProbesOf(const RawPage& page, int64_t grain = 1);
void WithBounds(RawPage& page, std::optional<int64_t> start, std::optional<int64_t> end, int64_t grain = 1);

// The rows a page holds besides its bounding-value entries.
uint32_t RowLimit(const RawPage& page);
// The rows a store reads for a page from its near bound to learn whether more remain:
// the page's, those it skips, and one past them.
uint64_t RowsToRead(const RawPage& page);
// The rows a page asks of a server that says itself whether it holds more: the page's
// and those it skips.
uint64_t RowsToAsk(const RawPage& page);

// A page's rows, by their times in Unix nanoseconds in the order read (from the page's
// near bound), taken into a page: the caller keeps rows [Skip, Skip + Kept). The rows at
// Last that an earlier page returned are dropped and at most Limit are kept. When more
// remain (rows past those kept, or `storeHasMore`: the server said it holds more than it
// sent) and the read's total is not spent, Resume holds the bytes of the next page, else
// nothing. Stuck: more remain but no row lay past the position, so there is nowhere to
// go on from; the node fails rather than end short with Good.
// Head and Tail: the page begins with the start's missing bound, ends with the end's.
struct PageCut {
    size_t Skip = 0;
    size_t Kept = 0;
    bool Head = false;
    bool Tail = false;
    opc::Bytes Resume;  // empty on the last page
    bool Stuck = false;
};
PageCut CutPage(const RawPage& page, std::span<const int64_t> times, bool storeHasMore = false);

// The times a DeleteRawModified removes, both included: those a raw read of the same
// start and end returns (ui::HistoryDatabase), rounded inward to the store's grain; Lower
// above Upper when there are none.
struct TimeSpan {
    int64_t Lower = 0;
    int64_t Upper = 0;
};
TimeSpan DeleteSpan(const tns::DeleteRawModifiedDetails& details, int64_t grain = 1);

}  // namespace velmora::hd
