#include "history/hd/raw_pages.h"

#include <algorithm>

#include "address_space/ui/application.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd {

namespace sc = status_code;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Resume bytes as ui::HistoryDatabase::ReadRawModified lays them out: version,
// direction, position, rows at the position, total left, the range's two times.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kUpward = 1, kDownward = 2;
constexpr size_t kResumeSize = 1 + 1 + 8 + 8 + 8 + 8 + 8;
// More rows at one time than any page holds is no position a read of ours left.
constexpr uint64_t kMaxAtLast = uint64_t{1} << 32;

void PutU64(opc::Bytes& b, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t GetU64(const opc::Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The page's bounds rounded inward to the store's grain; the ends of the range stand for
// open sides and stay as they are.
void RoundInward(RawPage& p, int64_t grain) {
    if (grain <= 1) return;
    auto floorTo = [grain](int64_t t) { return t - ((t % grain) + grain) % grain; };
    if (p.Lower != kMin && p.Lower != kMax) {
        const int64_t down = floorTo(p.Lower);
        p.Lower = down == p.Lower || down > kMax - grain ? down : down + grain;
    }
    if (p.Upper != kMin && p.Upper != kMax) p.Upper = floorTo(p.Upper);
}

}  // namespace

uint32_t MaxValuesOf(const ui::ApplicationRef& app) { return app ? app->MaxReturnDataValues() : 0; }

std::expected<RawPage, sc::StatusCode> PlanRawPage(const tns::ReadRawModifiedDetails& details,
                                                   const opc::ByteString& resume, const PageRules& rules) {
    const bool hasStart = !details.StartTime.IsZero(), hasEnd = !details.EndTime.IsZero();
    const uint32_t n = details.NumValuesPerNode;
    // Fewer than two of start, end and count say nothing about which values to read;
    // that includes a count with neither time.
    if ((!hasStart && !hasEnd) || ((!hasStart || !hasEnd) && n == 0)) return std::unexpected(sc::Bad);
    const int64_t s = hasStart ? UnixNanos(details.StartTime) : kMin;
    const int64_t e = hasEnd ? UnixNanos(details.EndTime) : kMax;

    RawPage p;
    // The values one page holds by the count alone; none given: no limit but the total.
    uint64_t page = n;
    if (hasStart && hasEnd && s == e) {
        p.AtTime = true;
        p.RangeLower = p.RangeUpper = s;
        page = kNoCountTotal;
    } else if (hasStart && hasEnd) {
        p.TwoSided = true;
        p.Reverse = e < s;
        // The earlier time is in the range and the later one is not, whichever way the read
        // runs: reads of ranges that meet return each value once. The later time lies
        // above the earlier one, so less 1 stays in range.
        p.RangeLower = std::min(s, e);
        // A later time past the last nanosecond a count holds leaves none of them out.
        const opc::DateTime& later = e > s ? details.EndTime : details.StartTime;
        p.RangeUpper = std::max(s, e) == kMax && !UnixNanosExact(later) ? kMax : std::max(s, e) - 1;
        const bool room = rules.BoundsTakeRoom && details.ReturnBounds;
        if (n == 0) {
            page = p.Left = room ? kNoCountTotal - 1 : kNoCountTotal;
        } else if (room && n > 2) {
            page = n - 2;
        }
    } else {
        p.Reverse = !hasStart;
        p.RangeLower = s;
        p.RangeUpper = e;
    }
    if (rules.MaxValues > 0) page = std::min<uint64_t>(page, rules.MaxValues);
    // A value-at-time read is its one page: nothing remains after it.
    if (p.AtTime) p.Left = page;
    p.Lower = p.RangeLower;
    p.Upper = p.RangeUpper;
    RoundInward(p, rules.Grain);
    p.Limit = static_cast<uint32_t>(std::min(page, p.Left));
    if (!resume || resume->empty()) return p;

    const opc::Bytes& b = *resume;
    if (b.size() != kResumeSize || b[0] != kVersion || p.AtTime) return std::unexpected(sc::BadContinuationPointInvalid);
    const auto position = static_cast<int64_t>(GetU64(b, 2));
    const uint64_t atLast = GetU64(b, 10);
    const uint64_t left = GetU64(b, 18);
    if (b[1] != (p.Reverse ? kDownward : kUpward) || static_cast<int64_t>(GetU64(b, 26)) != p.RangeLower ||
        static_cast<int64_t>(GetU64(b, 34)) != p.RangeUpper)
        return std::unexpected(sc::BadContinuationPointInvalid);
    if (position < p.RangeLower || position > p.RangeUpper || atLast == 0 || atLast > kMaxAtLast || left == 0 ||
        (left == kNoTotal) != (p.Left == kNoTotal) || left > p.Left)
        return std::unexpected(sc::BadContinuationPointInvalid);
    p.Resumed = true;
    p.Last = position;
    p.AtLast = atLast;
    p.Left = left;
    p.Limit = static_cast<uint32_t>(std::min(page, left));
    (p.Reverse ? p.Upper : p.Lower) = position;
    return p;
}

uint64_t RowsToAsk(const RawPage& page) { return uint64_t{page.Limit} + (page.Resumed ? page.AtLast : 0); }

uint64_t RowsToRead(const RawPage& page) { return RowsToAsk(page) + 1; }

PageCut CutPage(const RawPage& page, std::span<const int64_t> times, bool storeHasMore) {
    PageCut c;
    if (page.Resumed)
        while (c.Skip < times.size() && c.Skip < page.AtLast && times[c.Skip] == page.Last) ++c.Skip;
    const size_t rest = times.size() - c.Skip;
    c.Kept = std::min<size_t>(rest, page.Limit);
    const bool more = rest > c.Kept || storeHasMore;
    const uint64_t left = page.Left == kNoTotal ? kNoTotal : page.Left - std::min<uint64_t>(page.Left, c.Kept);
    if (!more || left == 0) return c;
    if (c.Kept == 0) {
        c.Stuck = true;
        return c;
    }
    // More remain: the next page starts at the last time kept, past the rows kept there
    // (and, when this page started at that same time, past those skipped too).
    const int64_t last = times[c.Skip + c.Kept - 1];
    uint64_t atLast = 0;
    for (size_t i = c.Skip + c.Kept; i-- > c.Skip && times[i] == last;) ++atLast;
    if (page.Resumed && last == page.Last) atLast += c.Skip;
    opc::Bytes b;
    b.reserve(kResumeSize);
    b.push_back(kVersion);
    b.push_back(page.Reverse ? kDownward : kUpward);
    PutU64(b, static_cast<uint64_t>(last));
    PutU64(b, std::min(atLast, kMaxAtLast));
    PutU64(b, left);
    PutU64(b, static_cast<uint64_t>(page.RangeLower));
    PutU64(b, static_cast<uint64_t>(page.RangeUpper));
    c.Resume = std::move(b);
    return c;
}

}  // namespace velmora::hd
