#include <gtest/gtest.h>

#include <functional>

#include "checks.h"
#include "types/status_code/status_codes.h"
#include "types/ua/variant.h"

namespace velmora::opc {
namespace {

using namespace checks;

constexpr uint32_t kLimitsExceeded = 0x80080000;

// The little-endian Int32 of a length or count.
Bytes Int32(int32_t n) {
    Bytes b(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

// A variant array of n null variants (type byte 24 with the array bit, then n type
// bytes 0): one wire byte per element, the case the limits exist for.
Bytes NullVariants(int32_t n) { return Cat({Hex("98"), Int32(n), Bytes(static_cast<size_t>(n), 0)}); }

Bytes Str(uint8_t typeByte, size_t n) { return Cat({Bytes{typeByte}, Int32(static_cast<int32_t>(n)), Bytes(n, 'a')}); }

struct Case {
    const char* name;
    Bytes atLimit;    // decodes
    Bytes pastLimit;  // fails with BadEncodingLimitsExceeded
};

// Small limits keep the cases small; the checks are the same as for the defaults. The
// byte-string limit differs from the string one, so that a decoder that takes the wrong
// one fails a case.
const DecodeLimits kSmall{.MaxArrayLength = 4, .MaxStringLength = 6, .MaxByteStringLength = 5};

TEST(DecodeLimits, LengthsAtTheLimitDecodeAndPastItFail) {
    const Case cases[] = {
        {"array of null variants", NullVariants(4), NullVariants(5)},
        {"array of type 0", Cat({Hex("80"), Int32(4)}), Cat({Hex("80"), Int32(5)})},
        {"array of doubles", Cat({Hex("8b"), Int32(4), Bytes(32, 0)}), Cat({Hex("8b"), Int32(5), Bytes(40, 0)})},
        {"array dimensions", Cat({Hex("c6"), Int32(0), Int32(4), Bytes(16, 0)}),
         Cat({Hex("c6"), Int32(0), Int32(5), Bytes(20, 0)})},
        {"string", Str(12, 6), Str(12, 7)},
        {"byte string", Str(15, 5), Str(15, 6)},
        {"xml element", Str(16, 6), Str(16, 7)},
        {"string node id", Cat({Hex("11 03 0000"), Int32(6), Bytes(6, 'a')}), Cat({Hex("11 03 0000"), Int32(7), Bytes(7, 'a')})},
        {"byte string node id", Cat({Hex("11 05 0100"), Int32(5), Bytes(5, 1)}), Cat({Hex("11 05 0100"), Int32(6), Bytes(6, 1)})},
        {"byte string in an array", Cat({Hex("8f"), Int32(1), Int32(5), Bytes(5, 1)}),
         Cat({Hex("8f"), Int32(1), Int32(6), Bytes(6, 1)})},
        {"namespace uri", Cat({Hex("12 80 00"), Int32(6), Bytes(6, 'u')}), Cat({Hex("12 80 00"), Int32(7), Bytes(7, 'u')})},
        // Inside nesting: a variant holding a variant holding the array, and a data value
        // whose variant holds a string.
        {"nested variant array", Cat({Hex("18 18"), NullVariants(4)}), Cat({Hex("18 18"), NullVariants(5)})},
        {"string in a data value", Cat({Hex("17 01"), Str(12, 6)}), Cat({Hex("17 01"), Str(12, 7)})},
        {"array in an array", Cat({Hex("98"), Int32(1), NullVariants(4)}), Cat({Hex("98"), Int32(1), NullVariants(5)})},
    };
    DecodeLimitsScope scope(kSmall);
    for (const auto& c : cases) {
        ua::Variant v;
        auto r = v.UnmarshalDefaultBinary(c.atLimit, 0);
        ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.atLimit.size()) << c.name;

        r = v.UnmarshalDefaultBinary(c.pastLimit, 0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().AsStatus(), kLimitsExceeded) << c.name << ": " << r.error().Message();
    }
}

// An extension object's body is no ByteString value: the bytes it carries bound it, and
// its fields meet the limits once it is decoded in its turn. Both body forms, in a
// variant.
TEST(DecodeLimits, AnExtensionObjectsBodyIsBoundedByItsBytesOnly) {
    DecodeLimitsScope scope(kSmall);
    for (const char* encoding : {"01", "02"}) {
        const Bytes eo = Cat({Hex("16 0001"), Hex(encoding), Int32(64), Bytes(64, 7)});
        ua::Variant v;
        auto r = v.UnmarshalDefaultBinary(eo, 0);
        ASSERT_TRUE(r) << encoding << ": " << r.error().Message();
        EXPECT_EQ(*r, eo.size()) << encoding;
        auto cut = v.UnmarshalDefaultBinary(Bytes(eo.begin(), eo.end() - 1), 0);
        ASSERT_FALSE(cut) << encoding;
        EXPECT_TRUE(cut.error().Is(ShortBuffer())) << encoding << ": " << cut.error().Message();
    }
}

TEST(DecodeLimits, ListsOfRecordsAreBounded) {
    DecodeLimitsScope scope(kSmall);
    List<ua::Variant> list;
    auto at = Cat({Int32(4), Bytes(4, 0)});
    auto r = Codec<List<ua::Variant>>::Decode(at, 0, list);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);

    auto past = Cat({Int32(5), Bytes(5, 0)});
    r = Codec<List<ua::Variant>>::Decode(past, 0, list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(EncodingLimitsExceeded())) << r.error().Message();
}

// The defaults: an array of a million and one null variants (a megabyte on the wire, 72
// megabytes once decoded) fails, and so does a string of one byte more than 16 MiB; a
// scope's limits hold only while it is open.
TEST(DecodeLimits, DefaultsBoundArraysAndStrings) {
    const DecodeLimits defaults;
    EXPECT_EQ(defaults.MaxArrayLength, 1'000'000u);
    EXPECT_EQ(defaults.MaxStringLength, 16u * 1024 * 1024);
    EXPECT_EQ(defaults.MaxByteStringLength, 16u * 1024 * 1024);

    ua::Variant v;
    auto r = v.UnmarshalDefaultBinary(NullVariants(1'000'001), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().AsStatus(), kLimitsExceeded) << r.error().Message();
    {
        DecodeLimitsScope scope(kSmall);
        r = v.UnmarshalDefaultBinary(NullVariants(5), 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().AsStatus(), kLimitsExceeded) << r.error().Message();
    }
    r = v.UnmarshalDefaultBinary(NullVariants(5), 0);
    EXPECT_TRUE(r) << r.error().Message();

    const size_t big = defaults.MaxStringLength;
    String s;
    auto at = Cat({Int32(static_cast<int32_t>(big)), Bytes(big, 'x')});
    r = Codec<String>::Decode(at, 0, s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(s->size(), big);
    auto over = Cat({Int32(static_cast<int32_t>(big + 1)), Bytes(big + 1, 'x')});
    r = Codec<String>::Decode(over, 0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "string: byte string unmarshal default binary: " + status_code::BadEncodingLimitsExceeded.Reason());
    EXPECT_EQ(s->size(), big);  // the receiver stays as it was
}

}  // namespace
}  // namespace velmora::opc
