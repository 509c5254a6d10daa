// Our scalar codecs against the outside peer, both ways: the bytes we write must read back
// at the peer as the same value (and the peer must write them the same way), and the bytes
// the peer writes must read back with our decoders as the same value.
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/opc/text.h"

namespace velmora::peer {
namespace {

using nlohmann::json;
using opc::DateTime;

// One value in both forms.
template <class T>
struct ScalarCase {
    const char* Name;
    T Value;                  // our value
    json Peer;                // the same value in the peer's JSON form (see oracle.js)
    std::optional<T> Back{};  // what our decoder must give for those bytes, when the
                              // wire form cannot hold all of Value (sub-tick time, zone)
};

// Floating-point values are the same when their bits are: NaN payloads and -0 count.
template <class T>
bool ScalarSame(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    } else {
        return a == b;
    }
}

std::string Show(bool v) { return v ? "true" : "false"; }
std::string Show(int32_t v) { return std::to_string(v); }
std::string Show(int64_t v) { return std::to_string(v); }
std::string Show(uint64_t v) { return std::to_string(v); }
// Floating-point values show their IEEE bits most significant first, as the peer's JSON does.
std::string Bits(uint64_t bits, int digits) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(bits));
    return buf;
}
std::string Show(float v) { return opc::FormatFloat(v) + " (bits " + Bits(std::bit_cast<uint32_t>(v), 8) + ")"; }
std::string Show(double v) { return opc::FormatDouble(v) + " (bits " + Bits(std::bit_cast<uint64_t>(v), 16) + ")"; }
std::string Show(const opc::String& v) { return v ? "\"" + *v + "\"" : "null"; }
std::string Show(const opc::ByteString& v) { return v ? "0x" + Brief(*v) : "null"; }
std::string Show(const DateTime& v) {
    return v.RFC3339Nano() + " (sec " + std::to_string(v.Sec) + ", nsec " + std::to_string(v.Nsec) + ", offset " +
           std::to_string(v.Offset) + ")";
}

// A receiver that differs from most expected values, so that a decoder that leaves it
// untouched is noticed.
template <class T>
T ScalarFresh() {
    if constexpr (std::is_same_v<T, opc::String>) {
        return opc::String("unset");
    } else if constexpr (std::is_same_v<T, opc::ByteString>) {
        return opc::ByteString(opc::Bytes{0xEE});
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return DateTime::Date(2000, 1, 1);
    } else {
        return T{};
    }
}

template <class T>
opc::Bytes ScalarBytes(const T& v) {
    opc::Bytes b(opc::Size(v));
    auto w = opc::Encode<T>(b, 0, v);
    EXPECT_TRUE(w) << w.error().Message();
    if (w) {
        EXPECT_EQ(*w, b.size()) << "size and encoder disagree";
    }
    return b;
}

template <class T>
void ExpectScalarAgreement(PeerClient& peer, const char* type, const ScalarCase<T>& c) {
    SCOPED_TRACE(std::string(type) + " case \"" + c.Name + "\"");

    // Our bytes, read by the peer.
    opc::Bytes ours = ScalarBytes(c.Value);
    auto d = peer.Decode(type, ours);
    ASSERT_TRUE(d) << "the peer cannot read our bytes " << Brief(ours) << ": " << d.error().Message();
    EXPECT_TRUE(d->Value == c.Peer) << "the peer reads our bytes " << Brief(ours) << " as "
                                    << d->Value.dump().substr(0, 200) << ", want " << c.Peer.dump().substr(0, 200);
    EXPECT_EQ(d->Consumed, ours.size()) << "the peer reads a different length from our bytes " << Brief(ours);
    EXPECT_TRUE(SameBytes(d->Reencoded, ours)) << "the peer writes back other bytes";

    // The peer's bytes, read by us.
    auto p = peer.Encode(type, c.Peer);
    ASSERT_TRUE(p) << "the peer cannot write its value: " << p.error().Message();
    EXPECT_TRUE(SameBytes(*p, ours)) << "the peer writes the value otherwise than we do";
    T got = ScalarFresh<T>();
    auto r = opc::Decode<T>(*p, 0, got);
    ASSERT_TRUE(r) << "we cannot read the peer's bytes " << Brief(*p) << ": " << r.error().Message();
    EXPECT_EQ(*r, p->size()) << "we read a different length from the peer's bytes " << Brief(*p);
    const T& want = c.Back ? *c.Back : c.Value;
    EXPECT_TRUE(ScalarSame(got, want)) << "we read the peer's bytes " << Brief(*p) << " as " << Show(got).substr(0, 200)
                                 << ", want " << Show(want).substr(0, 200);
    EXPECT_TRUE(SameBytes(ScalarBytes(got), *p)) << "we write back other bytes";
}

template <class T, size_t N>
void ExpectScalarAgreement(PeerClient& peer, const char* type, const ScalarCase<T> (&cases)[N]) {
    for (const auto& c : cases) ExpectScalarAgreement(peer, type, c);
}

float FloatBits(uint32_t bits) { return std::bit_cast<float>(bits); }
double D(uint64_t bits) { return std::bit_cast<double>(bits); }

class ScalarPeer : public PeerTest {};

TEST_F(ScalarPeer, Boolean) {
    const ScalarCase<bool> cases[] = {
        {"false", false, false},
        {"true", true, true},
    };
    ExpectScalarAgreement(Peer(), "Boolean", cases);

    // Any nonzero byte is true, for both decoders; both write true back as 01.
    for (const char* hex : {"02", "80", "ff"}) {
        SCOPED_TRACE(std::string("Boolean byte ") + hex);
        opc::Bytes b = FromHex(hex);
        auto d = Peer().Decode("Boolean", b);
        ASSERT_TRUE(d) << d.error().Message();
        EXPECT_EQ(d->Value, json(true));
        EXPECT_EQ(Hex(d->Reencoded), "01");
        bool got = false;
        ASSERT_TRUE(opc::Decode<bool>(b, 0, got));
        EXPECT_TRUE(got);
        EXPECT_EQ(Hex(ScalarBytes(got)), "01");
    }
}

TEST_F(ScalarPeer, Int32) {
    const ScalarCase<int32_t> cases[] = {
        {"zero", 0, 0},
        {"one", 1, 1},
        {"minus one", -1, -1},
        {"byte order", 0x12345678, 0x12345678},
        {"smallest", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
        {"largest", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
    };
    ExpectScalarAgreement(Peer(), "Int32", cases);
}

// 64-bit integers travel as decimal strings: beyond 2^53 a JSON number would round.
TEST_F(ScalarPeer, Int64AndUInt64) {
    const ScalarCase<int64_t> signedCases[] = {
        {"zero", 0, "0"},
        {"minus one", -1, "-1"},
        {"beyond a double's integers", (int64_t{1} << 53) + 1, "9007199254740993"},
        {"high and low halves", -0x123456789ABCDEF, "-81985529216486895"},
        {"smallest", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {"largest", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
    };
    ExpectScalarAgreement(Peer(), "Int64", signedCases);
    const ScalarCase<uint64_t> unsignedCases[] = {
        {"zero", 0, "0"},
        {"top bit", uint64_t{1} << 63, "9223372036854775808"},
        {"largest", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    ExpectScalarAgreement(Peer(), "UInt64", unsignedCases);
}

TEST_F(ScalarPeer, Double) {
    const ScalarCase<double> cases[] = {
        {"zero", 0.0, "0000000000000000"},
        {"negative zero", D(0x8000000000000000), "8000000000000000"},
        {"one and a half", 1.5, "3ff8000000000000"},
        {"negative", -2.75, "c006000000000000"},
        {"one tenth", 0.1, "3fb999999999999a"},
        {"pi", D(0x400921fb54442d18), "400921fb54442d18"},
        {"smallest normal", std::numeric_limits<double>::min(), "0010000000000000"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "0000000000000001"},
        {"largest", std::numeric_limits<double>::max(), "7fefffffffffffff"},
        {"infinity", std::numeric_limits<double>::infinity(), "7ff0000000000000"},
        {"negative infinity", -std::numeric_limits<double>::infinity(), "fff0000000000000"},
        {"quiet NaN", D(0x7ff8000000000000), "7ff8000000000000"},
        {"NaN with payload", D(0x7ff8000000000001), "7ff8000000000001"},
        {"negative NaN", D(0xfff8000000000000), "fff8000000000000"},
    };
    ExpectScalarAgreement(Peer(), "Double", cases);
}

// The peer holds a Float as a JavaScript number (a double) between decoding and writing.
// Signalling NaNs lose their signalling bit in that widening, so they are left to the
// difference table below.
TEST_F(ScalarPeer, Float) {
    const ScalarCase<float> cases[] = {
        {"zero", 0.0f, "00000000"},
        {"negative zero", FloatBits(0x80000000), "80000000"},
        {"one and a half", 1.5f, "3fc00000"},
        {"one tenth", 0.1f, "3dcccccd"},
        {"smallest normal", std::numeric_limits<float>::min(), "00800000"},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "00000001"},
        {"largest", std::numeric_limits<float>::max(), "7f7fffff"},
        {"infinity", std::numeric_limits<float>::infinity(), "7f800000"},
        {"negative infinity", -std::numeric_limits<float>::infinity(), "ff800000"},
        {"quiet NaN", FloatBits(0x7fc00000), "7fc00000"},
        {"quiet NaN with payload", FloatBits(0x7fc00001), "7fc00001"},
    };
    ExpectScalarAgreement(Peer(), "Float", cases);
}

TEST_F(ScalarPeer, String) {
    const std::string longText(100000, 'x');  // its reply line is longer than one pipe read
    const ScalarCase<opc::String> cases[] = {
        {"null", std::nullopt, nullptr},
        {"empty", "", ""},
        {"ascii", "hello", "hello"},
        {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three-byte UTF-8", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"long", longText, longText},
    };
    ExpectScalarAgreement(Peer(), "String", cases);
}

TEST_F(ScalarPeer, ByteString) {
    opc::Bytes everyByte(256);
    for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<uint8_t>(i);
    opc::Bytes large(70000, 0x5A);
    const ScalarCase<opc::ByteString> cases[] = {
        {"null", std::nullopt, nullptr},
        {"empty", opc::Bytes{}, ""},
        {"one zero byte", opc::Bytes{0x00}, "00"},
        {"three bytes", opc::Bytes{0x01, 0x02, 0x03}, "010203"},
        {"every byte value", everyByte, Hex(everyByte)},
        {"large", large, Hex(large)},
    };
    ExpectScalarAgreement(Peer(), "ByteString", cases);
}

// DateTime travels as its tick count; the peer keeps milliseconds in a JavaScript Date
// and the rest in its picoseconds field, so every tick survives.
TEST_F(ScalarPeer, DateTime) {
    const DateTime oneTick = opc::AddIntervals(opc::ZeroDate, 1);
    const ScalarCase<DateTime> cases[] = {
        {"zero date", opc::ZeroDate, "0"},
        {"one tick", oneTick, "1"},
        // the part below 100 ns is dropped, not rounded
        {"150 ns", DateTime::Date(1601, 1, 1, 0, 0, 0, 150), "1", oneTick},
        // nothing before 1601 can be written: it all becomes the zero date
        {"default time 0001-01-01", DateTime{}, "0", opc::ZeroDate},
        {"before 1601", DateTime::Date(1500, 6, 1, 12), "0", opc::ZeroDate},
        {"unix epoch", DateTime::Date(1970, 1, 1), "116444736000000000"},
        {"sub-millisecond ticks", DateTime::Date(2024, 2, 29, 12, 34, 56, 123456700), "133536836961234567"},
        {"below one tick dropped", DateTime::Date(2024, 2, 29, 12, 34, 56, 123456789), "133536836961234567",
         DateTime::Date(2024, 2, 29, 12, 34, 56, 123456700)},
        // the instant counts, not the zone it was shown in; we read back in UTC
        {"zone offset", DateTime::Date(2024, 1, 1, 1, 0, 0, 0, 3600), "133485408000000000", DateTime::Date(2024, 1, 1)},
        {"last tick of 9999", DateTime::Date(9999, 12, 31, 23, 59, 59, 999999900), "2650467743999999999"},
        {"after 9999", DateTime::Date(10000, 1, 1), "2650467744000000000"},
        {"largest tick count", DateTime::Date(30828, 9, 14, 2, 48, 5, 477580700), "9223372036854775807"},
    };
    ExpectScalarAgreement(Peer(), "DateTime", cases);
}

// Where the peer and our required behaviour part ways. Ours stands: the expectations on
// our side are written out here and do not come from the peer. The peer's answer is
// pinned next to it only so that these bytes stay out of the agreement tables for a
// reason that still holds; a new peer version that changes it will say so here.
struct ScalarDifference {
    const char* Name;
    const char* Type;
    const char* Hex;
    const char* PeerError;                        // the peer refuses the bytes with this text in its error, or
    json PeerValue;                               // reads them as this (when PeerError is null)
    std::function<void(const opc::Bytes&)> Ours;  // what our decoder must make of them
};

template <class T>
std::function<void(const opc::Bytes&)> ScalarReads(T want, const char* writesBack) {
    return [want, writesBack](const opc::Bytes& b) {
        T got = ScalarFresh<T>();
        auto r = opc::Decode<T>(b, 0, got);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, b.size());
        EXPECT_TRUE(ScalarSame(got, want)) << "we read " << Show(got) << ", want " << Show(want);
        EXPECT_EQ(Hex(ScalarBytes(got)), writesBack);
    };
}

class ScalarPeerDifferences : public PeerTest {};

TEST_F(ScalarPeerDifferences, PeerDiffersFromUs) {
    const ScalarDifference cases[] = {
        // We read any negative length as null; the peer reads the length unsigned, so only
        // -1 is null to it and other negative lengths are refused as too long.
        {"String length -2", "String", "feffffff", "maxStringLength", nullptr, ScalarReads<opc::String>(std::nullopt, "ffffffff")},
        {"String length -2^31", "String", "00000080", "maxStringLength", nullptr,
         ScalarReads<opc::String>(std::nullopt, "ffffffff")},
        {"ByteString length -2", "ByteString", "feffffff", "maxStringLength", nullptr,
         ScalarReads<opc::ByteString>(std::nullopt, "ffffffff")},
        {"ByteString length -2^31", "ByteString", "00000080", "maxStringLength", nullptr,
         ScalarReads<opc::ByteString>(std::nullopt, "ffffffff")},
        // We read negative tick counts as times before 1601 (and write them back as 0); the
        // peer reads the count unsigned and lands far in the future.
        {"DateTime tick -1", "DateTime", "ffffffffffffffff", nullptr, "18446744073709551615",
         ScalarReads<DateTime>(DateTime::FromUnix(DateTime::kZeroDateSeconds, -100), "0000000000000000")},
        {"DateTime smallest tick count", "DateTime", "0000000000000080", nullptr, "9223372036854775808",
         // -922337203685.4775808 s from the zero date
         ScalarReads<DateTime>(DateTime::FromUnix(DateTime::kZeroDateSeconds - 922337203686, 522419200), "0000000000000000")},
        // We keep a Float's bits; the peer widens to a double and quiets a signalling NaN.
        {"Float signalling NaN", "Float", "0100a07f", nullptr, "7fe00001", ScalarReads<float>(FloatBits(0x7fa00001), "0100a07f")},
        // We keep a String's bytes as they came; the peer decodes UTF-8 and replaces a bad
        // sequence with U+FFFD, so it writes back other bytes.
        {"String not UTF-8", "String", "01000000ff", nullptr, "\xef\xbf\xbd", ScalarReads<opc::String>("\xff", "01000000ff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("difference \"") + c.Name + "\"");
        opc::Bytes b = FromHex(c.Hex);
        c.Ours(b);
        auto d = Peer().Decode(c.Type, b);
        if (c.PeerError) {
            ASSERT_FALSE(d) << "the peer now reads " << c.Hex << " as " << d->Value.dump();
            EXPECT_NE(d.error().Message().find(c.PeerError), std::string::npos) << d.error().Message();
        } else {
            ASSERT_TRUE(d) << d.error().Message();
            EXPECT_EQ(d->Value, c.PeerValue);
        }
    }
}

// The harness itself: refusals come back as errors with the peer's words, and the peer
// keeps answering after them.
TEST_F(ScalarPeerDifferences, HarnessReportsRefusals) {
    auto unknown = Peer().Decode("NoSuchType", {});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().Message().find("unknown type"), std::string::npos) << unknown.error().Message();

    opc::Bytes three{0x01, 0x02, 0x03};
    auto shortInput = Peer().Decode("Int32", three);
    EXPECT_FALSE(shortInput) << "the peer read an Int32 from 3 bytes as " << shortInput->Value.dump();

    auto outOfRange = Peer().Encode("Int32", json(int64_t{1} << 31));
    EXPECT_FALSE(outOfRange) << "the peer wrote an Int32 of 2^31 as " << Hex(*outOfRange);

    EXPECT_EQ(Peer().Versions().value("node-opcua-types", ""), "2.182.0") << Peer().Versions().dump();

    auto still = Peer().Encode("Int32", -1);
    ASSERT_TRUE(still) << still.error().Message();
    EXPECT_EQ(Hex(*still), "ffffffff");
}

}  // namespace
}  // namespace velmora::peer
