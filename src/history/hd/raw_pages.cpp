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

// Times rounded inward to the store's grain; the ends of the range stand for open sides
// and stay as they are.
void RoundInward(int64_t& lower, int64_t& upper, int64_t grain) {
    if (grain <= 1) return;
    auto floorTo = [grain](int64_t t) { return t - ((t % grain) + grain) % grain; };
    if (lower != kMin && lower != kMax) {
        const int64_t down = floorTo(lower);
        lower = down == lower || down > kMax - grain ? down : down + grain;
    }
    if (upper != kMin && upper != kMax) upper = floorTo(upper);
}

void RoundInward(RawPage& p, int64_t grain) { RoundInward(p.Lower, p.Upper, grain); }

// The times of the range from `s` to `e` (not equal), both included: the start time in,
// the end time out, whichever way the range runs. The end lies beyond the start on its
// side, so one step back toward the start stays in range.
// An end time past the first or last nanosecond the count holds (saturated by UnixNanos)
// leaves none of the counted instants out: the row at the last nanosecond is in reach.
void RangeOf(int64_t s, int64_t e, bool endOutside, int64_t& lower, int64_t& upper) {
    if (e > s) {
        lower = s;
        upper = endOutside ? e : e - 1;
    } else {
        lower = endOutside ? e : e + 1;
        upper = s;
    }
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
        // Reads of ranges that meet return each value once, in either direction.
        RangeOf(s, e, !UnixNanosExact(details.EndTime), p.RangeLower, p.RangeUpper);
        if (n == 0) page = p.Left = kNoCountTotal;
    } else {
        p.Reverse = !hasStart;
        p.RangeLower = s;
        p.RangeUpper = e;
    }
    if (rules.MaxValues > 0) page = std::min<uint64_t>(page, rules.MaxValues);
    // A value-at-time read is its one page: nothing remains after it.
    if (p.AtTime) p.Left = page;
    p.Bounds = details.ReturnBounds && !p.AtTime;
    p.StartGiven = hasStart ? details.StartTime : details.EndTime;
    p.EndGiven = details.EndTime;
    p.Lower = p.RangeLower;
    p.Upper = p.RangeUpper;
    RoundInward(p, rules.Grain);
    p.Limit = static_cast<uint32_t>(std::min(page, p.Left));
    if (!resume || resume->empty()) {
        p.FindBounds = p.Bounds;
        return p;
    }

    const opc::Bytes& b = *resume;
    if (b.size() != kResumeSize || b[0] != kVersion || p.AtTime) return std::unexpected(sc::BadContinuationPointInvalid);
    const auto position = static_cast<int64_t>(GetU64(b, 2));
    const uint64_t atLast = GetU64(b, 10);
    const uint64_t left = GetU64(b, 18);
    const auto lower = static_cast<int64_t>(GetU64(b, 26)), upper = static_cast<int64_t>(GetU64(b, 34));
    // A read with bounds goes on over the range its first page widened to the bounding
    // values, which holds the read's own; any other over exactly the read's range.
    const bool range = p.Bounds ? lower <= p.RangeLower && upper >= p.RangeUpper
                                : lower == p.RangeLower && upper == p.RangeUpper;
    if (b[1] != (p.Reverse ? kDownward : kUpward) || !range) return std::unexpected(sc::BadContinuationPointInvalid);
    // No value returned at the position yet: only after a page that held nothing but the
    // start's missing bound.
    if (position < lower || position > upper || (atLast == 0 && !p.Bounds) || atLast > kMaxAtLast || left == 0 ||
        (left == kNoTotal) != (p.Left == kNoTotal) || left > p.Left)
        return std::unexpected(sc::BadContinuationPointInvalid);
    // The end's bound is missing exactly when its first page left the far side as the
    // read's own.
    if (p.Bounds && p.TwoSided) p.Tail = p.Reverse ? lower == p.RangeLower : upper == p.RangeUpper;
    p.RangeLower = p.Lower = lower;
    p.RangeUpper = p.Upper = upper;
    RoundInward(p, rules.Grain);
    p.Resumed = true;
    p.Last = position;
    p.AtLast = atLast;
    p.Left = left;
    p.Limit = static_cast<uint32_t>(std::min(page, left));
    (p.Reverse ? p.Upper : p.Lower) = position;
    return p;
}

BoundProbes ProbesOf(const RawPage& page, int64_t grain) {
    BoundProbes b;
    if (!page.FindBounds) return b;
    const int64_t start = page.Reverse ? page.RangeUpper : page.RangeLower;
    // The start's bound lies at the start or before it in the read's direction.
    b.Start = page.Reverse ? BoundProbe{false, start, kMax} : BoundProbe{true, kMin, start};
    if (page.TwoSided) {
        // The end's: at the end, which the range leaves out, or past it.
        const int64_t end = page.Reverse ? page.RangeLower - 1 : page.RangeUpper + 1;
        b.End = page.Reverse ? BoundProbe{true, kMin, end} : BoundProbe{false, end, kMax};
    }
    for (auto* p : {&b.Start, &b.End})
        if (*p) RoundInward((*p)->Lower, (*p)->Upper, grain);
    return b;
}

void WithBounds(RawPage& page, std::optional<int64_t> start, std::optional<int64_t> end, int64_t grain) {
    if (!page.FindBounds) return;
    page.FindBounds = false;
    // A bound found widens the range to it: no value lies between it and the range.
    if (start) (page.Reverse ? page.RangeUpper : page.RangeLower) = *start;
    page.Head = !start;
    if (page.TwoSided) {
        if (end) (page.Reverse ? page.RangeLower : page.RangeUpper) = *end;
        page.Tail = !end;
    }
    page.Lower = page.RangeLower;
    page.Upper = page.RangeUpper;
    RoundInward(page, grain);
}

uint32_t RowLimit(const RawPage& page) { return page.Limit - (page.Head && page.Limit > 0 ? 1 : 0); }

uint64_t RowsToAsk(const RawPage& page) {
    // A server takes a limit of 0 for none: a page with no room for rows still asks for
    // one, to learn whether any remain.
    return std::max<uint64_t>(RowLimit(page), 1) + (page.Resumed ? page.AtLast : 0);
}

uint64_t RowsToRead(const RawPage& page) { return uint64_t{RowLimit(page)} + (page.Resumed ? page.AtLast : 0) + 1; }

PageCut CutPage(const RawPage& page, std::span<const int64_t> times, bool storeHasMore) {
    PageCut c;
    c.Head = page.Head;
    if (page.Resumed)
        while (c.Skip < times.size() && c.Skip < page.AtLast && times[c.Skip] == page.Last) ++c.Skip;
    const size_t rest = times.size() - c.Skip;
    c.Kept = std::min<size_t>(rest, RowLimit(page));
    bool more = rest > c.Kept || storeHasMore;
    const uint64_t entries = c.Kept + (c.Head ? 1 : 0);
    if (!more && page.Tail) {
        // The end's missing bound closes the read on this page when it has room, else it
        // is the next page's.
        if (entries < page.Limit) c.Tail = true;
        else more = true;
    }
    const uint64_t left = page.Left == kNoTotal ? kNoTotal : page.Left - std::min<uint64_t>(page.Left, entries);
    if (!more || left == 0) return c;
    int64_t last = 0;
    uint64_t atLast = 0;
    if (c.Kept == 0) {
        if (!c.Head) {
            c.Stuck = true;
            return c;
        }
        // Nothing but the start's missing bound: the next page starts at the near end of
        // the range, no value there returned yet.
        last = page.Reverse ? page.Upper : page.Lower;
    } else {
        // More remain: the next page starts at the last time kept, past the rows kept there
        // (and, when this page started at that same time, past those skipped too).
        last = times[c.Skip + c.Kept - 1];
        for (size_t i = c.Skip + c.Kept; i-- > c.Skip && times[i] == last;) ++atLast;
        if (page.Resumed && last == page.Last) atLast += c.Skip;
    }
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

TimeSpan DeleteSpan(const tns::DeleteRawModifiedDetails& details, int64_t grain) {
    const int64_t s = UnixNanos(details.StartTime), e = UnixNanos(details.EndTime);
    TimeSpan t{s, s};
    if (s != e) RangeOf(s, e, !UnixNanosExact(details.EndTime), t.Lower, t.Upper);
    RoundInward(t.Lower, t.Upper, grain);
    return t;
}

}  // namespace velmora::hd
