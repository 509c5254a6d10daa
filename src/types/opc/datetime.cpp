#include "types/opc/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmora::opc {

namespace {
constexpr int64_t kTicksPerSecond = 10000000;

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string Zone(int32_t offset) {
    if (offset == 0) return "Z";
    char sign = offset < 0 ? '-' : '+';
    int32_t a = offset < 0 ? -offset : offset;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
    return buf;
}

std::string Stamp(const DateTime& t) {
    auto c = t.Fields();
    char buf[64];
    if (c.Year < 0)
        std::snprintf(buf, sizeof buf, "-%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(-c.Year), c.Month,
                      c.Day, c.Hour, c.Minute, c.Second);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.Year), c.Month,
                      c.Day, c.Hour, c.Minute, c.Second);
    return buf;
}
}  // namespace

DateTime DateTime::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec, int32_t offset) {
    int64_t s = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
    return FromUnix(s, nsec, offset);
}

DateTime DateTime::NowUTC() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return FromUnix(0, ns);
}

DateTime DateTime::Now() {
    DateTime t = NowUTC();
    std::time_t tt = static_cast<std::time_t>(t.Sec);
    std::tm tm{};
    if (localtime_r(&tt, &tm)) t.Offset = static_cast<int32_t>(tm.tm_gmtoff);
    return t;
}

bool DateTime::IsZero() const { return Equal(ZeroDate); }

DateTime::Civil DateTime::Fields() const {
    int64_t local = Sec + Offset;
    int64_t days = FloorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    Civil c{};
    CivilFromDays(days, c.Year, c.Month, c.Day);
    c.Hour = static_cast<int>(rem / 3600);
    c.Minute = static_cast<int>((rem / 60) % 60);
    c.Second = static_cast<int>(rem % 60);
    return c;
}

std::string DateTime::RFC3339() const { return Stamp(*this) + Zone(Offset); }

std::string DateTime::RFC3339Nano() const {
    std::string s = Stamp(*this);
    if (Nsec != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09d", Nsec);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s + Zone(Offset);
}

int64_t DateTime::Ticks() const {
    if (!After(ZeroDate)) return 0;
    constexpr int64_t kMax = INT64_MAX;
    if (Sec > kMax / kTicksPerSecond + kZeroDateSeconds) return kMax;  // beyond 30828-09-14
    const int64_t secs = Sec - kZeroDateSeconds;
    if (secs > (kMax - Nsec / 100) / kTicksPerSecond) return kMax;
    return secs * kTicksPerSecond + Nsec / 100;
}

DateTime DateTime::FromTicks(int64_t ticks) { return AddIntervals(ZeroDate, ticks); }

DateTime AddIntervals(DateTime t, int64_t ticks) {
    // Floor division keeps the nanoseconds within a second for negative counts.
    int64_t secs = FloorDiv(ticks, kTicksPerSecond);
    int64_t rest = ticks - secs * kTicksPerSecond;  // 0 to 9999999
    return DateTime::FromUnix(t.Sec + secs, static_cast<int64_t>(t.Nsec) + rest * 100, t.Offset);
}

Result DateTime::MarshalDefaultBinary(WriteBuf buf, size_t off) const {
    if (off > buf.size() || buf.size() - off < 8) return Fail("date time marshal default binary: ", ShortBuffer());
    return Codec<int64_t>::Encode(buf, off, Ticks());
}

Result DateTime::UnmarshalDefaultBinary(ReadBuf buf, size_t off) {
    int64_t ticks = 0;
    if (off > buf.size() || buf.size() - off < 8) return Fail("date time unmarshal default binary: ", ShortBuffer());
    auto r = Codec<int64_t>::Decode(buf, off, ticks);
    if (!r) return r;
    *this = FromTicks(ticks);
    return r;
}

}  // namespace velmora::opc
