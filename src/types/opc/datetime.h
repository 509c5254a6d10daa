#pragma once
// DateTime: an instant with nanosecond resolution and the zone it is shown in.
//
// It is held as seconds and nanoseconds since 1970-01-01 UTC, which covers every tick
// count of the wire form (years -27627 to 30828) and the default time 0001-01-01 without
// any overflow. Equality (operator==) compares the stored form, zone included; Equal and
// After compare instants.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "types/opc/codec.h"

namespace velmora::opc {

struct DateTime {
    static constexpr int64_t kYearOneSeconds = -62135596800;   // 0001-01-01T00:00:00Z
    static constexpr int64_t kZeroDateSeconds = -11644473600;  // 1601-01-01T00:00:00Z
    static constexpr int64_t kTicksPerSecond = 10000000;       // ticks of the wire form: 100 ns

    int64_t Sec = kYearOneSeconds;  // the default time is 0001-01-01 00:00:00 UTC
    int32_t Nsec = 0;               // 0 to 999999999
    int32_t Offset = 0;             // zone offset east of UTC, in seconds; 0 prints "Z"

    static constexpr DateTime FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0) {
        sec += nsec / 1000000000;
        nsec %= 1000000000;
        if (nsec < 0) {
            nsec += 1000000000;
            --sec;
        }
        return DateTime{sec, static_cast<int32_t>(nsec), offset};
    }
    static DateTime Date(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0, int64_t nsec = 0,
                         int32_t offset = 0);
    // The current time in the local zone.
    static DateTime Now();
    // The current time in UTC.
    static DateTime NowUTC();

    bool Equal(const DateTime& o) const { return Sec == o.Sec && Nsec == o.Nsec; }
    bool After(const DateTime& o) const { return Sec > o.Sec || (Sec == o.Sec && Nsec > o.Nsec); }
    bool Before(const DateTime& o) const { return o.After(*this); }
    bool IsZero() const;  // the same instant as ZeroDate
    DateTime In(int32_t offset) const { return DateTime{Sec, Nsec, offset}; }
    DateTime UTC() const { return In(0); }

    // RFC 3339 with whole seconds and the value's own zone ("Z" for UTC).
    std::string RFC3339() const;
    // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
    std::string RFC3339Nano() const;
    // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; the value keeps the zone
    // it was written in. Fraction digits beyond the ninth are dropped.
    [[nodiscard]] static std::expected<DateTime, Error> ParseRFC3339(std::string_view s);
    // Calendar fields in the value's own zone.
    struct Civil {
        int64_t Year;
        int Month, Day, Hour, Minute, Second;
    };
    Civil Fields() const;

    bool operator==(const DateTime&) const = default;

    [[nodiscard]] Result MarshalDefaultBinary(WriteBuf buf, size_t off) const;
    [[nodiscard]] Result UnmarshalDefaultBinary(ReadBuf buf, size_t off);
    static constexpr size_t SizeDefaultBinary() { return 8; }
    std::string String() const { return RFC3339(); }

    // The 100-nanosecond tick count of the wire form: 0 for ZeroDate and anything
    // earlier; the exact count up to 30828-09-14 02:48:05.4775807 UTC, the largest Int64
    // for anything later (the nearest value the wire can carry).
    // Forced inline: every data value written calls it twice, and the compiler's inlining
    // budget for a whole library's translation unit is spent before it is reached.
    // Without both attributes a Read response of a thousand values encodes 13% slower, a
    // Publish response 10% (bench/value_bench).
    [[gnu::always_inline]] int64_t Ticks() const {
        // Any instant after ZeroDate within about 29,000 years of it: no overflow to check.
        if (Sec > kZeroDateSeconds && Sec < kZeroDateSeconds + kMaxFastSeconds)
            return (Sec - kZeroDateSeconds) * kTicksPerSecond + Nsec / 100;
        return TicksSlow();
    }
    [[gnu::always_inline]] static DateTime FromTicks(int64_t ticks) {
        // A tick count of 0 or more splits into seconds and a remainder below one second.
        if (ticks >= 0)
            return DateTime{kZeroDateSeconds + ticks / kTicksPerSecond,
                            static_cast<int32_t>(ticks % kTicksPerSecond) * 100, 0};
        return FromTicksSlow(ticks);
    }

private:
    static constexpr int64_t kMaxFastSeconds = INT64_MAX / kTicksPerSecond - 1;
    int64_t TicksSlow() const;
    static DateTime FromTicksSlow(int64_t ticks);
};

// 1601-01-01 00:00:00 UTC: the epoch of the wire form and the marker of an absent time.
inline constexpr DateTime ZeroDate{DateTime::kZeroDateSeconds, 0, 0};

// time + ticks x 100 ns, for any Int64 tick count.
DateTime AddIntervals(DateTime t, int64_t ticks);

}  // namespace velmora::opc
