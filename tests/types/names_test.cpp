/*
 * Fixes the wire bytes, printed text and parsing of QualifiedName and LocalizedText, two small
 * types built on nullable strings. Most cases sit in tables that pair a value with its hexadecimal
 * encoding, and the failure tables pair cut input with the exact error message. Binary decoding is
 * all or nothing: on failure the receiver keeps both of its fields. QualifiedName::Parse differs,
 * since it stores a result even when it reports an error.
 */
#include <gtest/gtest.h>

#include "checks.h"
#include "types/opc/text.h"
#include "types/ua/localized_text.h"
#include "types/ua/qualified_name.h"

namespace velmora::ua {
namespace {

using namespace checks;

TEST(QualifiedNameBinary, BothWays) {
    struct Case {
        const char* name;
        QualifiedName value;
        const char* hex;
    };
    // The index is two bytes low byte first, then an int32 length and the characters. A null name
    // has length -1, written ffffffff, and an empty one has length 0, so the two stay distinct on
    // the wire.
    const Case cases[] = {
        {"plain", {2, "Pump"}, "0200 04000000 50756d70"},
        {"null name", {0, std::nullopt}, "0000 ffffffff"},
        {"empty name", {65535, ""}, "ffff 00000000"},
    };
    for (const auto& c : cases) ExpectBothWays(c.value, Hex(c.hex), QualifiedName{9, "x"}, c.name);
}

TEST(QualifiedNameBinary, ScalarErrorsPassThroughUnchanged) {
    struct Case {
        const char* name;
        const char* hex;
        const char* want;
    };
    const Case cases[] = {
        {"namespace", "02", "uint16 unmarshal default binary: short buffer"},
        {"name length", "0200 0400", "string: int32 unmarshal default binary: short buffer"},
        {"name bytes", "0200 04000000 5075", "string: byte string unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        // In the last two rows the index 2 can be read before the name fails. Finding 7 afterwards
        // shows that nothing is stored until both fields are decoded.
        QualifiedName q{7, "keep"};
        auto r = q.UnmarshalDefaultBinary(Hex(c.hex), 0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Message(), c.want) << c.name;
        EXPECT_EQ(q, (QualifiedName{7, "keep"})) << c.name;
    }
    QualifiedName q{1, "abc"};
    opc::Bytes small(1);
    EXPECT_EQ(q.MarshalDefaultBinary(small, 0).error().Message(), "uint16 marshal default binary: short buffer");
    // Eight bytes hold the index (2) and the length (4) and leave two for the three characters of
    // "abc", so the error moves from the index to the name.
    small.resize(8);
    EXPECT_EQ(q.MarshalDefaultBinary(small, 0).error().Message(), "string: byte string marshal default binary: short buffer");
}

TEST(QualifiedNameText, PrintsIndexColonName) {
    EXPECT_EQ((QualifiedName{2, "Pump"}).String(), "2:Pump");
    // The text loses the difference between null and empty: "0:" would be parsed back as a
    // present, empty name.
    EXPECT_EQ((QualifiedName{0, std::nullopt}).String(), "0:");
    EXPECT_EQ((QualifiedName{1, "a:b"}).String(), "1:a:b");
}

TEST(QualifiedNameParse, SplitsAtTheFirstColon) {
    struct Case {
        const char* text;
        uint16_t ns;
        const char* name;
        // Holds the text before the colon. The row ":y" uses an empty string here, which still
        // means failure; success is marked by a null pointer alone.
        const char* badNumber;  // nullptr: success
    };
    const Case cases[] = {
        {"Pump", 0, "Pump", nullptr},
        {"", 0, "", nullptr},
        {"2:Pump", 2, "Pump", nullptr},
        {"1:a:b", 1, "a:b", nullptr},
        {"007:x", 7, "x", nullptr},
        {"3:", 3, "", nullptr},
        {"65535:m", 65535, "m", nullptr},
        {"x:y", 0, "y", "x"},
        {":y", 0, "y", ""},
        {"-1:y", 0, "y", "-1"},
        {"65536:big", 65535, "big", "65536"},
        {"99999999999999999999:z", 65535, "z", "99999999999999999999"},
    };
    // A failed number still sets both fields. The name becomes what follows the colon, and the
    // index becomes 0 for text that is no number, or 65535 for one too large, so "65536:big"
    // leaves 65535 and "big".
    for (const auto& c : cases) {
        QualifiedName q{9, "old"};
        Error e = q.Parse(c.text);
        if (c.badNumber) {
            ASSERT_TRUE(e) << c.text;
            EXPECT_EQ(e.Message(), opc::ParseUint(c.badNumber, 16).Err.Message()) << c.text;
        } else {
            EXPECT_FALSE(e) << c.text << ": " << e.Message();
        }
        EXPECT_EQ(q.NamespaceIndex, c.ns) << c.text;
        EXPECT_EQ(q.Name, opc::String(c.name)) << c.text;
    }
}

TEST(LocalizedTextBinary, MaskFollowsPresence) {
    struct Case {
        const char* name;
        LocalizedText value;
        const char* hex;
        const char* text;
    };
    // Mask bit 1 announces the locale and bit 2 the text, in that order on the wire; an absent
    // part writes nothing. Four of the rows print as ":", so the text form cannot show which parts
    // are present.
    const Case cases[] = {
        {"both absent", {std::nullopt, std::nullopt}, "00", ":"},
        {"empty locale only", {"", std::nullopt}, "01 00000000", ":"},
        {"text only", {std::nullopt, "Hi"}, "02 02000000 4869", ":Hi"},
        {"empty text only", {std::nullopt, ""}, "02 00000000", ":"},
        {"both", {"en", "Hi"}, "03 02000000 656e 02000000 4869", "en:Hi"},
        {"both empty", {"", ""}, "03 00000000 00000000", ":"},
    };
    for (const auto& c : cases) {
        ExpectBothWays(c.value, Hex(c.hex), LocalizedText{"x", "y"}, c.name);
        EXPECT_EQ(c.value.String(), c.text) << c.name;
    }
}

TEST(LocalizedTextBinary, OtherMaskBitsAreIgnored) {
    struct Case {
        const char* hex;
        LocalizedText want;
    };
    const Case cases[] = {
        {"fc", {std::nullopt, std::nullopt}},
        {"fd 02000000 656e", {"en", std::nullopt}},
        {"fe 01000000 54", {std::nullopt, "T"}},
        {"07 00000000 01000000 54", {"", "T"}},
    };
    for (const auto& c : cases) {
        const opc::Bytes b = Hex(c.hex);
        // Both parts start out present, so a part whose bit is clear has to be reset. For fc the
        // two low bits are clear: one byte is read and both parts end up absent.
        LocalizedText t{"x", "y"};
        auto r = t.UnmarshalDefaultBinary(b, 0);
        ASSERT_TRUE(r) << c.hex;
        EXPECT_EQ(*r, b.size()) << c.hex;
        EXPECT_EQ(t, c.want) << c.hex;
    }
}

TEST(LocalizedTextBinary, ShortBuffersFail) {
    struct Case {
        const char* hex;
        const char* want;
    };
    const Case cases[] = {
        {"", "byte unmarshal default binary: short buffer"},
        {"01 0000", "string: int32 unmarshal default binary: short buffer"},
        {"03 02000000 656e 0200", "string: int32 unmarshal default binary: short buffer"},
        {"02 02000000 48", "string: byte string unmarshal default binary: short buffer"},
    };
    // The third row holds a complete locale "en" before the text's length is cut. The receiver
    // must still say "keep", so the locale cannot be stored as soon as it is read.
    for (const auto& c : cases) {
        LocalizedText t{"keep", std::nullopt};
        auto r = t.UnmarshalDefaultBinary(Hex(c.hex), 0);
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error().Message(), c.want) << c.hex;
        EXPECT_EQ(t, (LocalizedText{"keep", std::nullopt})) << c.hex;
    }
    const LocalizedText both{"en", "Hi"};
    // The full size is 1 + 4 + 2 + 4 + 2 = 13, so lengths 0 to 12 are tried and each part gets its
    // turn at running out.
    for (size_t n = 0; n < both.SizeDefaultBinary(); ++n) {
        opc::Bytes out(n);
        auto r = both.MarshalDefaultBinary(out, 0);
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << n;
    }
}

// At and past the string limit: a text past it fails before the locale is taken, and a
// failed name leaves its qualified name as it was.
TEST(LocalizedTextBinary, StringLimitsLeaveTheReceiverAsItWas) {
    opc::DecodeLimits limits;
    limits.MaxStringLength = 3;
    // The scope is a named object so that it lives to the end of the test; a temporary would be
    // gone before the first decode.
    opc::DecodeLimitsScope scope(limits);
    // The table keeps c_str() pointers into this string, so it must outlive the table and stay
    // unmodified.
    const std::string tooLong = "string: byte string unmarshal default binary: " + opc::EncodingLimitsExceeded().Message();
    const struct {
        const char* hex;
        const char* want;  // nullptr: decodes
    } limitCases[] = {
        {"03 02000000 656e 03000000 486921", nullptr},
        {"03 02000000 656e 04000000 48692121", tooLong.c_str()},
        {"03 04000000 656e2d55 01000000 48", tooLong.c_str()},
        {"01 04000000 656e2d55", tooLong.c_str()},
    };
    // The limit of 3 is inclusive: "Hi!" decodes, "Hi!!" does not. In the second row the locale is
    // within the limit and must still not reach the receiver.
    for (const auto& c : limitCases) {
        LocalizedText t{"keep", std::nullopt};
        auto r = t.UnmarshalDefaultBinary(Hex(c.hex), 0);
        if (!c.want) {
            ASSERT_TRUE(r) << c.hex << ": " << r.error().Message();
            EXPECT_EQ(t, (LocalizedText{"en", "Hi!"})) << c.hex;
            continue;
        }
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error().Message(), c.want) << c.hex;
        EXPECT_EQ(t, (LocalizedText{"keep", std::nullopt})) << c.hex;
    }
    QualifiedName q{7, "keep"};
    auto r = q.UnmarshalDefaultBinary(Hex("0200 04000000 50756d70"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tooLong);
    EXPECT_EQ(q, (QualifiedName{7, "keep"}));
}

}  // namespace
}  // namespace velmora::ua
