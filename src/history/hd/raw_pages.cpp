#include "history/hd/raw_pages.h"

#include <limits>

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd {

namespace sc = status_code;

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kResumeSize = 14;

void PutLE(opc::Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLE(const opc::Bytes& b, size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(b[off + i]) << (8 * i);
    return v;
}

}  // namespace

std::expected<RawPage, sc::StatusCode> PlanRawPage(const tns::ReadRawModifiedDetails& details,
                                                   const opc::ByteString& resume, int64_t grain) {
    RawPage p;
    p.Limit = details.NumValuesPerNode;
    const bool hasStart = !details.StartTime.IsZero(), hasEnd = !details.EndTime.IsZero();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    if (hasStart && hasEnd) {
        const int64_t s = UnixNanos(details.StartTime), e = UnixNanos(details.EndTime);
        p.Reverse = e < s;
        p.Lower = p.Reverse ? e : s;
        p.Upper = p.Reverse ? s : e;
    } else {
        // One time (or none, read as a start at the beginning): only the count ends it.
        if (p.Limit == 0) return std::unexpected(sc::Bad);
        p.Reverse = !hasStart && hasEnd;
        p.Lower = hasStart ? UnixNanos(details.StartTime) : kMin;
        p.Upper = hasEnd ? UnixNanos(details.EndTime) : kMax;
    }
    if (grain > 1) {
        // The ends of the range stand for open sides and stay as they are.
        auto floorTo = [grain](int64_t t) { return t - ((t % grain) + grain) % grain; };
        if (p.Lower != kMin && p.Lower != kMax) {
            const int64_t down = floorTo(p.Lower);
            p.Lower = down == p.Lower || down > kMax - grain ? down : down + grain;
        }
        if (p.Upper != kMin && p.Upper != kMax) p.Upper = floorTo(p.Upper);
    }
    if (!resume || resume->empty()) return p;
    const opc::Bytes& b = *resume;
    if (b.size() != kResumeSize || b[0] != kVersion || b[1] > 1 || (b[1] == 1) != p.Reverse)
        return std::unexpected(sc::BadContinuationPointInvalid);
    p.Resumed = true;
    p.Last = static_cast<int64_t>(GetLE(b, 2, 8));
    p.AtLast = static_cast<uint32_t>(GetLE(b, 10, 4));
    if (p.Last < p.Lower || p.Last > p.Upper || p.AtLast == 0)
        return std::unexpected(sc::BadContinuationPointInvalid);
    return p;
}

uint64_t RowsToRead(const RawPage& page) {
    if (page.Limit == 0) return 0;
    return uint64_t(page.Limit) + (page.Resumed ? page.AtLast : 0) + 1;
}

PageCut CutPage(const RawPage& page, const std::vector<int64_t>& times) {
    PageCut c;
    if (page.Resumed)
        while (c.Skip < times.size() && c.Skip < page.AtLast && times[c.Skip] == page.Last) ++c.Skip;
    const size_t left = times.size() - c.Skip;
    c.Kept = page.Limit == 0 ? left : std::min<size_t>(left, page.Limit);
    if (c.Kept == left) return c;
    // More remain: the next page starts at the last time kept, past the rows kept there
    // (and, when this page started at that same time, past those skipped too).
    const int64_t last = times[c.Skip + c.Kept - 1];
    uint64_t atLast = 0;
    for (size_t i = c.Skip + c.Kept; i-- > c.Skip && times[i] == last;) ++atLast;
    if (page.Resumed && last == page.Last) atLast += c.Skip;
    atLast = std::min<uint64_t>(atLast, std::numeric_limits<uint32_t>::max());
    opc::Bytes b;
    b.reserve(kResumeSize);
    b.push_back(kVersion);
    b.push_back(page.Reverse ? 1 : 0);
    PutLE(b, static_cast<uint64_t>(last), 8);
    PutLE(b, atLast, 4);
    c.Resume = std::move(b);
    return c;
}

}  // namespace velmora::hd
