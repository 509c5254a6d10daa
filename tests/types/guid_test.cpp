/*
 * Exercises the text, JSON and binary forms of Guid and its random generator. Text and JSON
 * reading share one rule: a failure leaves the receiver as it was, so the failure tests start from
 * a known non-zero value and look for it afterwards. The binary tests fix the byte order and the
 * room checks at an offset. The random tests look for repeats and for bits that are held constant.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <unordered_set>

#include "types/opc/text.h"
#include "types/ua/guid.h"

namespace velmora::ua {
namespace {

// The sixteen bytes are all different and rise in text order, so a swapped group or byte shows in
// the printed text as well as on the wire.
const Guid kSample{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};

TEST(GuidText, PrintsLowerCaseGroups) {
    EXPECT_EQ(Guid{}.String(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(kSample.String(), "01020304-0506-0708-090a-0b0c0d0e0f10");
    // Leading zeros must survive in each group: 0x00EF prints as 00ef and the last byte 0x0B as
    // 0b.
    const Guid high{0xDEADBEEF, 0xABCD, 0x00EF, {0xFF, 0x01, 0, 0, 0, 0, 0xA0, 0x0B}};
    EXPECT_EQ(high.String(), "deadbeef-abcd-00ef-ff01-00000000a00b");
}

TEST(GuidParse, AcceptsTheTextFormsAndDropsOnlyFourDashes) {
    struct Case {
        const char* text;
        Guid want;
    };
    const Case cases[] = {
        {"01020304-0506-0708-090a-0b0c0d0e0f10", kSample},
        {"01020304-0506-0708-090A-0B0C0D0E0F10", kSample},
        {"0102030405060708090a0b0c0d0e0f10", kSample},
        {"----0102030405060708090a0b0c0d0e0f10", kSample},
        {"0102030405060708090a0b0c0d0e0f10----", kSample},
        {"0-1-0-2-030405060708090a0b0c0d0e0f10", kSample},
        {"01020304-0506-0708-090a-0b0c0d0e0f10ffee", kSample},  // bytes past 16 are ignored
        {"00000000-0000-0000-0000-000000000000", Guid{}},
    };
    for (const auto& c : cases) {
        // A non-zero start makes the all-zero row meaningful: Parse has to overwrite these fields
        // to pass it.
        Guid g{1, 2, 3, {4}};
        Error e = g.Parse(c.text);
        // An Error is true when it holds a failure, the reverse of the Result that the binary
        // methods return.
        EXPECT_FALSE(e) << c.text << ": " << e.Message();
        EXPECT_EQ(g, c.want) << c.text;
    }
}

TEST(GuidParse, RoundTripsItsOwnText) {
    for (int i = 0; i < 100; ++i) {
        Guid g = NewRandomGuid();
        Guid back;
        ASSERT_FALSE(back.Parse(g.String())) << g.String();
        EXPECT_EQ(back, g) << g.String();
    }
}

TEST(GuidParse, FailuresLeaveTheReceiverUnchanged) {
    struct Case {
        const char* text;
        std::string afterDashes;  // what the hexadecimal decoder sees; empty: too short
    };
    const Case cases[] = {
        // A fifth dash is no hexadecimal digit.
        {"01020304-0506-0708-090a-0b0c-0d0e0f10", "0102030405060708090a0b0c-0d0e0f10"},
        {"01020304-0506-0708-090a-0b0c0d0e0f1g", "0102030405060708090a0b0c0d0e0f1g"},
        {"0102030405060708090a0b0c0d0e0f1", "0102030405060708090a0b0c0d0e0f1"},
        {"{01020304-0506-0708-090a-0b0c0d0e0f10}", "{0102030405060708090a0b0c0d0e0f10}"},
        {"01020304-0506-0708-090a-0b0c0d0e0f", ""},
        {"", ""},
        {"----", ""},
    };
    for (const auto& c : cases) {
        Guid g = kSample;
        Error e = g.Parse(c.text);
        ASSERT_TRUE(e) << c.text;
        // Rows with text fail inside the hexadecimal decoder, and Parse must hand on its message.
        // The others are valid digits but too few: the 30 digits of the first such row give 15
        // bytes.
        if (!c.afterDashes.empty()) {
            auto hex = opc::HexDecode(c.afterDashes);
            ASSERT_FALSE(hex) << c.afterDashes;
            EXPECT_EQ(e.Message(), hex.error().Message()) << c.text;
        } else {
            EXPECT_NE(e.Message().find("need 16"), std::string::npos) << c.text << ": " << e.Message();
        }
        EXPECT_EQ(g, kSample) << c.text;
    }
    // The first case's message names the dash itself.
    Guid g;
    // The first four dashes are dropped, and 24 digits stand before the fifth, which gives
    // position 24 counted from zero in the remaining text.
    EXPECT_EQ(g.Parse("01020304-0506-0708-090a-0b0c-0d0e0f10").Message(), "invalid hexadecimal digit at byte 24");
}

TEST(GuidParse, MustParseGivesZeroForBadText) {
    EXPECT_EQ(GuidMustParse("01020304-0506-0708-090a-0b0c0d0e0f10"), kSample);
    // Bad text gives the zero Guid and no error, so a caller cannot tell it from a text that
    // really is all zeros.
    EXPECT_EQ(GuidMustParse("not a guid"), Guid{});
}

TEST(GuidJson, ReadsAJsonString) {
    Guid g;
    EXPECT_FALSE(g.UnmarshalJSON(R"("01020304-0506-0708-090A-0B0C0D0E0F10")"));
    EXPECT_EQ(g, kSample);
    const char* bad[] = {R"(5)", R"(null)", R"({"a":1})", R"("xyz")", R"("01020304)", ""};
    for (const char* j : bad) {
        Guid h = kSample;
        EXPECT_TRUE(h.UnmarshalJSON(j)) << j;
        EXPECT_EQ(h, kSample) << j;
    }
}

TEST(GuidBinary, LittleEndianNumbersThenBytesInOrder) {
    // The 16 bytes go to positions 1 to 16; the 0xAA on either side must survive. The result is
    // the end offset 17, not a count.
    opc::Bytes b(18, 0xAA);
    auto r = kSample.MarshalDefaultBinary(b, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 17u);
    EXPECT_EQ(kSample.SizeDefaultBinary(), 16u);
    EXPECT_EQ(opc::HexLower(b), "aa" "04030201" "0605" "0807" "090a0b0c0d0e0f10" "aa");
    Guid g;
    r = g.UnmarshalDefaultBinary(b, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 17u);
    EXPECT_EQ(g, kSample);
}

TEST(GuidBinary, ShortBuffersFail) {
    for (size_t n = 0; n < 16; ++n) {
        opc::Bytes b(n);
        auto w = kSample.MarshalDefaultBinary(b, 0);
        ASSERT_FALSE(w) << n;
        EXPECT_TRUE(w.error().Is(ShortBuffer())) << n;
        // Starting from the sample shows that a decode that runs short stores none of its fields.
        Guid g = kSample;
        auto r = g.UnmarshalDefaultBinary(b, 0);
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << n;
        EXPECT_EQ(g, kSample) << n;
    }
    opc::Bytes b(16);
    // From offset 1 a 16-byte buffer has 15 bytes left. Offset 17 lies past the end, where an
    // unsigned 16 - 17 would wrap to a huge amount of room.
    EXPECT_FALSE(kSample.MarshalDefaultBinary(b, 1));
    EXPECT_FALSE(kSample.MarshalDefaultBinary(b, 17));  // offset past the end
}

// Random GUIDs become session identifiers and tokens: they must not repeat, even when
// drawn faster than any clock ticks.
TEST(GuidRandom, MillionCallsNeverRepeat) {
    struct Key {
        uint64_t a, b;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        // Collisions cost time but not correctness, since the set still compares both words with
        // operator==.
        size_t operator()(const Key& k) const { return std::hash<uint64_t>{}(k.a * 31 + k.b); }
    };
    constexpr int kCount = 1'000'000;
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        Guid g = NewRandomGuid();
        uint8_t wire[16];
        ASSERT_TRUE(g.MarshalDefaultBinary(wire, 0));
        Key k;
        // Copying the bytes avoids an unaligned or aliased read. The host's byte order does not
        // matter, because different wire bytes still give different keys.
        std::memcpy(&k.a, wire, 8);
        std::memcpy(&k.b, wire + 8, 8);
        ASSERT_TRUE(seen.insert(k).second) << "repeat after " << i << " calls: " << g.String();
    }
}

TEST(GuidRandom, NoVersionOrVariantBitsAreForced) {
    std::set<int> versions, variants;
    for (int i = 0; i < 2000; ++i) {
        Guid g = NewRandomGuid();
        // The top four bits of Data3 can take 16 values and the top two of Data4[0] can take 4. A
        // generator that stamped a fixed version would leave one entry in the set. With even
        // randomness, missing a value in 2000 draws is practically impossible.
        versions.insert(g.Data3 >> 12);
        variants.insert(g.Data4[0] >> 6);
    }
    EXPECT_EQ(versions.size(), 16u);
    EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
}  // namespace velmora::ua
