// DateTime: the tick encoding around its epoch and its limits, the texts, comparisons by
// instant, and the RFC 3339 reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "types/opc/datetime.h"

namespace velmora::opc {
namespace {

// Checks DateTime against a signed 64-bit count of 100 ns ticks from 1601-01-01 UTC. EncodeTicks
// and DecodeTicks carry a value through its 8-byte binary form and the int64 codec, so the table
// tests can compare plain numbers. The other tests work on the value itself: interval arithmetic,
// ordering, texts, the clock and ParseRFC3339. Comparisons with == take in the stored zone, while
// Equal, Before, After and IsZero go by the instant, and many expectations rest on that
// difference. The tests share constants and the two helpers but no changing state, so their order
// does not matter.
constexpr int64_t kMaxTicks = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTicks = std::numeric_limits<int64_t>::min();

// The buffer starts as 0xAA so that a marshaller leaving bytes unwritten cannot pass for a count
// of 0, which several cases expect. Reading back through the int64 codec ties the layout to that
// of a plain 64-bit integer.
int64_t EncodeTicks(const DateTime& t) {
    std::vector<uint8_t> buf(8, 0xAA);
    auto r = t.MarshalDefaultBinary(buf, 0);
    // gtest evaluates the streamed message only when the check fails, so error() is not touched
    // while r holds a value.
    EXPECT_TRUE(r) << r.error().Message();
    int64_t v = 0;
    EXPECT_TRUE(Codec<int64_t>::Decode(buf, 0, v));
    return v;
}

DateTime DecodeTicks(int64_t ticks) {
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE(Codec<int64_t>::Encode(buf, 0, ticks));
    // Starts from a date that no case expects, so an unmarshal that leaves the receiver alone
    // gives a wrong result instead of a lucky one.
    DateTime t = DateTime::Date(1999, 9, 9);
    auto r = t.UnmarshalDefaultBinary(buf, 0);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 8u);
    return t;
}

// Encoding loses information in three ways: instants before 1601 become 0, instants past the int64
// range become the largest count, and a rest below 100 ns is cut off, not rounded.
TEST(OpcDateTimeEncode, TickCounts) {
    struct Case {
        const char* Name;
        DateTime Value;
        int64_t Ticks;
    };
    // The Unix epoch lies 134774 days after 1601-01-01, which is 11644473600 s or
    // 116444736000000000 ticks. The largest count splits into 922337203685 s and 4775807 ticks,
    // hence the fraction of 477580700 ns in the latest encodable instant.
    const Case cases[] = {
        {"zero date", ZeroDate, 0},
        {"default time 0001-01-01", DateTime{}, 0},
        {"one nanosecond before the zero date", DateTime::Date(1600, 12, 31, 23, 59, 59, 999999999), 0},
        {"99 ns after", DateTime::Date(1601, 1, 1, 0, 0, 0, 99), 0},
        {"100 ns after", DateTime::Date(1601, 1, 1, 0, 0, 0, 100), 1},
        {"150 ns after: the rest below 100 ns is dropped", DateTime::Date(1601, 1, 1, 0, 0, 0, 150), 1},
        {"unix epoch", DateTime::FromUnix(0), 116444736000000000},
        {"2024-01-02T03:04:05.1234567Z", DateTime::Date(2024, 1, 2, 3, 4, 5, 123456700), 133486382451234567},
        {"the same instant at +03:00", DateTime::Date(2024, 1, 2, 6, 4, 5, 123456789, 3 * 3600), 133486382451234567},
        {"no clamp at 9999", DateTime::Date(9999, 12, 31, 23, 59, 59, 999999999), 2650467743999999999},
        {"latest encodable instant", DateTime::Date(30828, 9, 14, 2, 48, 5, 477580700), kMaxTicks},
        {"100 ns later is held at the largest count", DateTime::Date(30828, 9, 14, 2, 48, 5, 477580800), kMaxTicks},
        {"a second later", DateTime::Date(30828, 9, 14, 2, 48, 6), kMaxTicks},
        {"year 100000", DateTime::Date(100000, 1, 1), kMaxTicks},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeTicks(c.Value), c.Ticks) << c.Name;
}

// Decoding accepts the whole int64 range, negative counts included, but encoding does not go below
// 0. A negative count therefore gives a real date before 1601 and comes back as 0, so Reencoded is
// a column of its own.
TEST(OpcDateTimeDecode, TickCountsBackToInstants) {
    struct Case {
        const char* Name;
        int64_t Ticks;
        const char* Text;  // RFC 3339 with the fraction, in UTC
        int64_t Reencoded;
    };
    // Negative counts split towards the earlier second, keeping the fraction positive: -1 is
    // second -1 plus 9999999 ticks, printed as 59.9999999. The smallest count is second
    // -922337203686 plus 5224192 ticks. Neither negating it nor multiplying it by 100 to get
    // nanoseconds fits in an int64.
    const Case cases[] = {
        {"zero", 0, "1601-01-01T00:00:00Z", 0},
        {"one tick", 1, "1601-01-01T00:00:00.0000001Z", 1},
        {"minus one tick: before 1601", -1, "1600-12-31T23:59:59.9999999Z", 0},
        {"minus one second", -10000000, "1600-12-31T23:59:59Z", 0},
        {"unix epoch", 116444736000000000, "1970-01-01T00:00:00Z", 116444736000000000},
        {"largest", kMaxTicks, "30828-09-14T02:48:05.4775807Z", kMaxTicks},
        {"smallest, without overflow", kMinTicks, "-27627-04-19T21:11:54.5224192Z", 0},
    };
    for (const auto& c : cases) {
        DateTime t = DecodeTicks(c.Ticks);
        EXPECT_EQ(t.RFC3339Nano(), c.Text) << c.Name;
        EXPECT_EQ(t.Offset, 0) << c.Name << ": decoded times are in UTC";
        EXPECT_EQ(EncodeTicks(t), c.Reencoded) << c.Name;
    }
}

// Compares the limits as stored values, so these checks do not depend on the year formatting that
// the text column above goes through.
TEST(OpcDateTimeDecode, ExtremesAreExactInstants) {
    EXPECT_EQ(DecodeTicks(kMaxTicks), DateTime::Date(30828, 9, 14, 2, 48, 5, 477580700));
    EXPECT_EQ(DecodeTicks(kMinTicks), DateTime::Date(-27627, 4, 19, 21, 11, 54, 522419200));
    EXPECT_EQ(DecodeTicks(0), ZeroDate);
    EXPECT_TRUE(DecodeTicks(0).IsZero());
    EXPECT_TRUE(DecodeTicks(-1).Before(ZeroDate));
}

TEST(OpcDateTime, AddIntervalsKeepsTheZoneAndCarriesAcrossSeconds) {
    struct Case {
        const char* Name;
        DateTime From;
        int64_t Ticks;
        DateTime Want;
    };
    // The nanoseconds sit 50 short of a full second, so a single tick of 100 ns has to carry:
    // 999999950 + 100 gives the next second and 50 ns. The reverse case has to borrow, since 50 -
    // 100 is negative.
    const DateTime start = DateTime::Date(2000, 1, 1, 0, 0, 0, 999999950, 3600);
    const Case cases[] = {
        {"forward across a second", start, 1, DateTime::Date(2000, 1, 1, 0, 0, 1, 50, 3600)},
        {"backward across a second", DateTime::Date(2000, 1, 1, 0, 0, 1, 50, 3600), -1, start},
        {"zero", start, 0, start},
        {"one day back", start, -864000000000, DateTime::Date(1999, 12, 31, 0, 0, 0, 999999950, 3600)},
    };
    for (const auto& c : cases) {
        DateTime got = AddIntervals(c.From, c.Ticks);
        // Uses ==, so a result at the right instant but moved to UTC would fail as well.
        EXPECT_EQ(got, c.Want) << c.Name << ": got " << got.RFC3339Nano();
    }
}

// Equal tick counts do not mean equal times. A default DateTime is year 1, which encoding raises
// to 0, the count of ZeroDate. IsZero is true for 1601-01-01 and false for a default-constructed
// value, so it cannot serve as a test for an unset one.
TEST(OpcDateTime, ZeroDateAndTheDefaultTimeEncodeAlikeButDiffer) {
    DateTime def{};
    EXPECT_EQ(EncodeTicks(def), EncodeTicks(ZeroDate));
    EXPECT_FALSE(def.Equal(ZeroDate));
    EXPECT_FALSE(def == ZeroDate);
    EXPECT_TRUE(def.Before(ZeroDate));
    EXPECT_FALSE(def.IsZero());
    EXPECT_TRUE(ZeroDate.IsZero());
    EXPECT_EQ(def.String(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(ZeroDate.String(), "1601-01-01T00:00:00Z");
}

TEST(OpcDateTime, ComparisonsAreByInstantWhateverTheZone) {
    const DateTime utc = DateTime::Date(2024, 3, 1, 9, 0, 0);
    const DateTime east = DateTime::Date(2024, 3, 1, 12, 0, 0, 0, 3 * 3600);
    // 03:30 at -05:30 is 09:00Z, the same instant as 12:00 at +03:00.
    const DateTime west = DateTime::Date(2024, 3, 1, 3, 30, 0, 0, -(5 * 3600 + 30 * 60));
    EXPECT_TRUE(utc.Equal(east));
    EXPECT_TRUE(utc.Equal(west));
    EXPECT_FALSE(east.After(west));
    EXPECT_FALSE(east.Before(west));
    EXPECT_FALSE(utc == east) << "the stored form keeps the zone";
    // The wall clock reads 10:00, later than the 09:00 of utc, so comparing the local fields would
    // give the wrong order.
    const DateTime later = DateTime::Date(2024, 3, 1, 10, 0, 0, 0, 3 * 3600);  // 07:00Z
    EXPECT_TRUE(later.Before(utc));
    EXPECT_TRUE(utc.After(later));
    EXPECT_TRUE(ZeroDate.In(3600).IsZero());
    // The seconds are equal here and one nanosecond decides, although both values would encode to
    // the same tick count.
    const DateTime nano = DateTime::Date(2024, 3, 1, 9, 0, 0, 1);
    EXPECT_TRUE(nano.After(utc));
    EXPECT_FALSE(utc.After(nano));
}

// String drops the fraction without rounding, so 12:00:00.5 prints as 12:00:00. RFC3339Nano prints
// as many digits as the value needs, and neither digits nor point when the fraction is 0.
TEST(OpcDateTime, Texts) {
    struct Case {
        const char* Name;
        DateTime Value;
        const char* Seconds;  // String / RFC3339
        const char* Nano;     // RFC3339Nano
    };
    const Case cases[] = {
        {"utc", DateTime::Date(2024, 3, 1, 9, 5, 7), "2024-03-01T09:05:07Z", "2024-03-01T09:05:07Z"},
        {"east", DateTime::Date(2024, 3, 1, 12, 0, 0, 500000000, 3 * 3600), "2024-03-01T12:00:00+03:00",
         "2024-03-01T12:00:00.5+03:00"},
        {"west", DateTime::Date(2024, 3, 1, 3, 30, 0, 123456789, -(5 * 3600 + 30 * 60)), "2024-03-01T03:30:00-05:30",
         "2024-03-01T03:30:00.123456789-05:30"},
        {"trailing zeros dropped", DateTime::Date(2024, 3, 1, 0, 0, 0, 120000000), "2024-03-01T00:00:00Z",
         "2024-03-01T00:00:00.12Z"},
        {"one nanosecond", DateTime::Date(2024, 3, 1, 0, 0, 0, 1), "2024-03-01T00:00:00Z",
         "2024-03-01T00:00:00.000000001Z"},
        {"zone moves the date", DateTime::Date(2024, 1, 1, 0, 30, 0).In(-3600), "2023-12-31T23:30:00-01:00",
         "2023-12-31T23:30:00-01:00"},
        {"leap day", DateTime::Date(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Value.String(), c.Seconds) << c.Name;
        EXPECT_EQ(c.Value.RFC3339Nano(), c.Nano) << c.Name;
    }
}

TEST(OpcDateTime, NowIsTheCurrentInstant) {
    using namespace std::chrono;
    // The clock is read before and after the calls, and the bounds are inclusive because all of
    // this may happen within one second. Sec counts from the Unix epoch whatever the zone, so the
    // local time has to fit the same bounds as the UTC one.
    const int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const DateTime utc = DateTime::NowUTC();
    const DateTime local = DateTime::Now();
    const int64_t after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(utc.Offset, 0);
    EXPECT_GE(utc.Sec, before);
    EXPECT_LE(utc.Sec, after);
    EXPECT_GE(local.Sec, before);
    EXPECT_LE(local.Sec, after);
}

TEST(OpcDateTimeParse, AcceptedTexts) {
    struct Case {
        const char* Text;
        DateTime Want;
    };
    // Digits after the ninth are cut, not rounded: .123456789999 stays 123456789 ns. An offset of
    // +00:00 gives the same stored value as Z, and lower-case t and z are taken.
    const Case cases[] = {
        {"2024-02-29T23:59:59Z", DateTime::Date(2024, 2, 29, 23, 59, 59)},
        {"2024-01-02T03:04:05.5Z", DateTime::Date(2024, 1, 2, 3, 4, 5, 500000000)},
        {"2024-01-02T03:04:05.123456789Z", DateTime::Date(2024, 1, 2, 3, 4, 5, 123456789)},
        {"2024-01-02T03:04:05.123456789999Z", DateTime::Date(2024, 1, 2, 3, 4, 5, 123456789)},
        {"2024-01-02T03:04:05+03:00", DateTime::Date(2024, 1, 2, 3, 4, 5, 0, 3 * 3600)},
        {"2024-01-02T03:04:05.25-05:30", DateTime::Date(2024, 1, 2, 3, 4, 5, 250000000, -(5 * 3600 + 30 * 60))},
        {"2024-01-02T03:04:05+00:00", DateTime::Date(2024, 1, 2, 3, 4, 5)},
        {"2024-01-02t03:04:05z", DateTime::Date(2024, 1, 2, 3, 4, 5)},
        {"1601-01-01T00:00:00Z", ZeroDate},
        {"0001-01-01T00:00:00Z", DateTime{}},
        {"0000-03-01T00:00:00Z", DateTime::Date(0, 3, 1)},
        {"9999-12-31T23:59:59.9999999Z", DateTime::Date(9999, 12, 31, 23, 59, 59, 999999900)},
    };
    for (const auto& c : cases) {
        auto r = DateTime::ParseRFC3339(c.Text);
        ASSERT_TRUE(r) << c.Text << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Want) << c.Text << ": got " << r->RFC3339Nano();
    }
}

TEST(OpcDateTimeParse, RejectedTexts) {
    const char* cases[] = {
        "",
        "2024-01-02",
        "2024-01-02T03:04:05",         // no zone
        "2024-01-02 03:04:05Z",        // blank for T
        "24-01-02T03:04:05Z",          // two-digit year
        "+2024-01-02T03:04:05Z",
        "2024-1-02T03:04:05Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2023-02-29T00:00:00Z",        // not a leap year
        "1900-02-29T00:00:00Z",        // century rule
        "2024-04-31T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-02T24:00:00Z",
        "2024-01-02T00:60:00Z",
        "2024-01-02T00:00:60Z",        // leap seconds are not kept
        "2024-01-02T00:00:00.Z",       // a point without digits
        "2024-01-02T00:00:00,5Z",
        "2024-01-02T00:00:00+0300",
        "2024-01-02T00:00:00+03",
        "2024-01-02T00:00:00+24:00",
        "2024-01-02T00:00:00+03:60",
        "2024-01-02T00:00:00Zjunk",
        " 2024-01-02T00:00:00Z",
        "2024-01-02T00:00:00Z ",
    };
    // The reader must use up the whole text, so a blank at either end is an error. Dates must
    // exist in the calendar: 1900 divides by 100 but not by 400 and has no 29 February.
    for (const char* text : cases) {
        auto r = DateTime::ParseRFC3339(text);
        EXPECT_FALSE(r) << "accepted \"" << text << "\" as " << r->RFC3339Nano();
    }
    EXPECT_EQ(DateTime::ParseRFC3339("2024-13-01T00:00:00Z").error().Message(),
              "invalid RFC 3339 time \"2024-13-01T00:00:00Z\": month out of range");
}

// The offset has to survive too, because == compares it. The 1969 value has a local date before
// the Unix epoch but an instant after it, 1970-01-01T09:29:59Z plus 1 ns.
TEST(OpcDateTimeParse, TextsReadBack) {
    const DateTime values[] = {
        ZeroDate,
        DateTime{},
        DateTime::Date(2024, 3, 1, 12, 0, 0, 123456789, 3 * 3600),
        DateTime::Date(1969, 12, 31, 23, 59, 59, 1, -(9 * 3600 + 30 * 60)),
        DateTime::Date(9999, 12, 31, 23, 59, 59, 999999999),
    };
    for (const auto& v : values) {
        auto r = DateTime::ParseRFC3339(v.RFC3339Nano());
        ASSERT_TRUE(r) << v.RFC3339Nano();
        EXPECT_EQ(*r, v) << v.RFC3339Nano();
    }
}

}  // namespace
}  // namespace velmora::opc
