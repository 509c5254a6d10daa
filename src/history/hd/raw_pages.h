#pragma once
// Raw reads in pages, as the memory and PostgreSQL back ends serve them: which way a read
// runs and over what times, how many values a page holds, and the resume bytes that let
// the next page go on after the last row returned.
//
// The direction comes from the details: an end before the start, or only an end, reads
// newest first; otherwise oldest first. Both given times are included. A read with only
// one of the two times is bounded by NumValuesPerNode alone, so it needs one above 0.
// A page holds at most NumValuesPerNode values (0: no limit); when more rows remain, it
// ends with resume bytes:
//
//   byte 0       version (1)
//   byte 1       direction: 0 oldest first, 1 newest first
//   bytes 2-9    the time of the last row returned, Unix nanoseconds, little-endian
//   bytes 10-13  how many rows at exactly that time were returned, little-endian
//
// The next page starts at that time and skips that many rows there, so rows that share
// a time are neither repeated nor skipped, and rows written meanwhile behind the last one
// returned are not read twice. The client sends the details again with each page; the
// range and limit are read from them again.
#include <cstdint>
#include <expected>
#include <vector>

#include "messages/tns/history_read.h"
#include "types/status_code/status_code.h"

namespace velmora::hd {

struct RawPage {
    bool Reverse = false;  // newest first
    // The times read, both included, Lower <= Upper; an unset side is the end of the
    // 64-bit range.
    int64_t Lower = 0;
    int64_t Upper = 0;
    uint32_t Limit = 0;  // values on this page; 0: no limit
    // Where the page before stopped: when Resumed, the page starts at Last and skips
    // AtLast rows at exactly that time.
    bool Resumed = false;
    int64_t Last = 0;
    uint32_t AtLast = 0;
};

// The page that the details and the node's resume bytes (empty for a first page) ask
// for, or the node's status: Bad for a read with one time and NumValuesPerNode 0,
// BadContinuationPointInvalid for bytes that this code did not make for these details
// (another length or version, another direction, a time outside the range).
// A store that keeps times in whole units of `grain` nanoseconds gets the bounds rounded
// inward to them, so that they select what the exact bounds would and its rows' times
// lie within them.
std::expected<RawPage, status_code::StatusCode> PlanRawPage(const tns::ReadRawModifiedDetails& details,
                                                            const opc::ByteString& resume, int64_t grain = 1);

// A page's rows, times in Unix nanoseconds, in the order read (from the page's start),
// taken into a page: the rows at Last that an earlier page returned are dropped, at
// most Limit are kept, and when rows are left over (the caller read Limit + AtLast + 1
// or more), the resume bytes after the last one kept are returned, else nothing.
// `times` holds the rows' times; the caller keeps rows [skip, skip + kept).
struct PageCut {
    size_t Skip = 0;
    size_t Kept = 0;
    opc::Bytes Resume;  // empty on the last page
};
PageCut CutPage(const RawPage& page, const std::vector<int64_t>& times);

// How many rows a page reads to know whether more remain: Limit + AtLast + 1, or 0 (all)
// without a limit.
uint64_t RowsToRead(const RawPage& page);

}  // namespace velmora::hd
