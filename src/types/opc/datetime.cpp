/*
 * Converts a DateTime between its stored seconds and nanoseconds and three outside forms: calendar
 * fields, RFC 3339 text and the 8-byte tick count. Parsing checks the text and then goes through
 * Date and DaysFromCivil; printing goes through Fields and CivilFromDays. Sec is always UTC, so
 * Offset is subtracted when local fields come in and added again when they go out.
 */
#include "types/opc/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace velmora::opc {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count as months of the year before, so a leap day is the last day of
    // its year and needs no special case. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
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
    // Takes out the leap days so that dividing by 365 gives the year of the era. Day 0 has doe
    // 135080, and (135080 - 92 + 3 - 0) / 365 is 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

// Rounds down where plain division rounds towards zero: -1 / 60 is 0, but this gives -1, so times
// before 1970 fall in the right day and minute.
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
    // The sign is written apart from the digits because %04lld counts it in the width: year -5
    // becomes -0005, not -005.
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
    // Subtracting the offset turns local time into UTC: 02:00 at offset 3600 is 01:00 UTC. Nothing
    // is range-checked here; hour 24 lands on the next midnight.
    int64_t s = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
    return FromUnix(s, nsec, offset);
}

DateTime DateTime::NowUTC() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return FromUnix(0, ns);
}

DateTime DateTime::Now() {
    DateTime t = NowUTC();
    // Every reply header takes the time, and the zone's offset changes only at whole
    // minutes: each thread asks the time-zone rules once per minute, not once per call.
    struct Offset {
        int64_t Minute = INT64_MIN;
        int32_t Seconds = 0;
    };
    // Per thread: a cache of the zone's rules, no request's data, read without a lock.
    thread_local Offset known;
    const int64_t minute = FloorDiv(t.Sec, 60);
    if (minute != known.Minute) {
        std::time_t tt = static_cast<std::time_t>(t.Sec);
        std::tm tm{};
        // On failure the time is returned in UTC and the cache stays as it was, so the next call
        // tries again.
        if (!localtime_r(&tt, &tm)) return t;
        known = Offset{minute, static_cast<int32_t>(tm.tm_gmtoff)};
    }
    t.Offset = known.Seconds;
    return t;
}

// Ignores the zone. A default-built DateTime is year 0001 and so is not zero.
bool DateTime::IsZero() const { return Equal(ZeroDate); }

DateTime::Civil DateTime::Fields() const {
    int64_t local = Sec + Offset;
    // One second before 1970 in UTC gives day -1 and remainder 86399, that is 1969-12-31 23:59:59.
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
    // A nonzero Nsec leaves a nonzero digit for the trimming loop to stop at: 5000 prints as
    // .000005000 and is cut to .000005.
    if (Nsec != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09d", Nsec);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s + Zone(Offset);
}

int64_t DateTime::TicksSlow() const {
    if (!After(ZeroDate)) return 0;
    constexpr int64_t kMax = INT64_MAX;
    if (Sec > kMax / kTicksPerSecond + kZeroDateSeconds) return kMax;  // beyond 30828-09-14
    const int64_t secs = Sec - kZeroDateSeconds;
    // In the last whole second, 922337203685 after ZeroDate, 4775807 further ticks give exactly
    // INT64_MAX. One more makes the quotient 922337203684, and the result is held at the maximum.
    if (secs > (kMax - Nsec / 100) / kTicksPerSecond) return kMax;
    return secs * kTicksPerSecond + Nsec / 100;
}

// FromTicks sends only negative counts here. They become instants before 1601, which Ticks writes
// back as 0.
DateTime DateTime::FromTicksSlow(int64_t ticks) { return AddIntervals(ZeroDate, ticks); }

DateTime AddIntervals(DateTime t, int64_t ticks) {
    // Split into whole seconds and a non-negative remainder without ever multiplying the
    // seconds back: for the smallest tick count, floor(ticks / 10^7) x 10^7 lies below the
    // Int64 range.
    int64_t secs = ticks / DateTime::kTicksPerSecond;
    int64_t rest = ticks % DateTime::kTicksPerSecond;
    // Division truncates, so -1 tick arrives as 0 seconds and rest -1, and leaves as -1 second and
    // rest 9999999.
    if (rest < 0) {
        rest += DateTime::kTicksPerSecond;
        --secs;
    }
    return DateTime::FromUnix(t.Sec + secs, static_cast<int64_t>(t.Nsec) + rest * 100, t.Offset);
}

namespace {
// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
    // Callers never let pos pass the end, so the subtraction cannot wrap. pos and out change only
    // when all n digits are there.
    if (s.size() - pos < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool Expect(std::string_view s, size_t& pos, char a, char b = 0) {
    if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
    ++pos;
    return true;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}
}  // namespace

std::expected<DateTime, Error> DateTime::ParseRFC3339(std::string_view s) {
    auto bad = [&](const char* why) {
        return std::unexpected(Error::Text("invalid RFC 3339 time \"" + std::string(s) + "\": " + why));
    };
    size_t pos = 0;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
        !Digits(s, pos, 2, day))
        return bad("bad date");
    if (!Expect(s, pos, 'T', 't')) return bad("missing T");
    if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') ||
        !Digits(s, pos, 2, second))
        return bad("bad time of day");
    // The month must be checked before the day, because DaysIn uses it as a table index.
    if (month < 1 || month > 12) return bad("month out of range");
    if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
    if (hour > 23) return bad("hour out of range");
    if (minute > 59) return bad("minute out of range");
    if (second > 59) return bad("second out of range");
    int64_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t n = 0;
        // Digits beyond the ninth are below the resolution and are dropped.
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
            if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
        if (n == 0) return bad("empty fraction");
        // A fraction of .5 reads as 5 with n 1; eight more factors of ten make 500000000.
        for (; n < 9; ++n) nsec *= 10;
    }
    int64_t offset = 0;
    if (Expect(s, pos, 'Z', 'z')) {
        offset = 0;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        bool neg = s[pos++] == '-';
        int64_t oh = 0, om = 0;
        if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om)) return bad("bad zone offset");
        if (oh > 23 || om > 59) return bad("zone offset out of range");
        offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else {
        return bad("missing zone");
    }
    if (pos != s.size()) return bad("extra text after the zone");
    return Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour), static_cast<int>(minute),
                static_cast<int>(second), nsec, static_cast<int32_t>(offset));
}

Result DateTime::MarshalDefaultBinary(WriteBuf buf, size_t off) const {
    // The first test keeps the unsigned subtraction from wrapping when off lies past the end.
    if (off > buf.size() || buf.size() - off < 8) return Fail("date time marshal default binary: ", ShortBuffer());
    return Codec<int64_t>::Encode(buf, off, Ticks());
}

Result DateTime::UnmarshalDefaultBinary(ReadBuf buf, size_t off) {
    int64_t ticks = 0;
    if (off > buf.size() || buf.size() - off < 8) return Fail("date time unmarshal default binary: ", ShortBuffer());
    auto r = Codec<int64_t>::Decode(buf, off, ticks);
    // The value changes only after a good read, and is then in UTC, since the wire form carries no
    // zone.
    if (!r) return r;
    *this = FromTicks(ticks);
    return r;
}

}  // namespace velmora::opc
