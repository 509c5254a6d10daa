/*
 * Checks a one-byte type tag whose low six bits hold a type identifier and whose top two bits mark
 * arrays and array dimensions. The tests take the tag through its type name, its prefixed text,
 * its JSON form and its single wire byte. The ways of reading differ in what they do to the
 * receiver: parsing a type name adds bits to it, while the text and JSON readers replace it, even
 * when they fail.
 */
#include "types/uatype/uatype.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using velmora::ShortBuffer;
using velmora::uatype::UAType;

TEST(UAType, TypeStringNamesEveryIdentifierAndRejectsTheRest) {
    // The position in this list is the identifier, from Null at 0 to DiagnosticInfo at 25, so the
    // order must not change.
    const char* names[] = {"Null",       "Boolean",        "SByte",      "Byte",          "Int16",
                           "UInt16",     "Int32",          "UInt32",     "Int64",         "UInt64",
                           "Float",      "Double",         "String",     "DateTime",      "Guid",
                           "ByteString", "XmlElement",     "NodeId",     "ExpandedNodeId", "StatusCode",
                           "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue", "Variant",
                           "DiagnosticInfo"};
    // 64 values cover all six low bits; together with the four flag settings the loops visit every
    // possible byte.
    for (uint8_t id = 0; id < 64; ++id) {
        // The flag bits never change the name.
        for (uint8_t flags : {0x00, 0x40, 0x80, 0xC0}) {
            auto t = UAType(static_cast<uint8_t>(id | flags)).TypeString();
            if (id <= 25) {
                EXPECT_FALSE(t.Err) << int(id);
                EXPECT_EQ(t.Text, names[id]) << int(id);
                // Parsing adds bits, so a fresh tag is needed each time; a reused one would mix
                // identifiers.
                UAType back;
                EXPECT_FALSE(back.TypeParse(t.Text)) << t.Text;
                EXPECT_EQ(back.Bits, id) << t.Text;
            } else {
                ASSERT_TRUE(t.Err) << int(id);
                // The message gives the identifier without the flags.
                EXPECT_EQ(t.Err.Message(), "invalid type " + std::to_string(id));
            }
        }
    }
}

TEST(UAType, TypeParseOrsIntoTheReceiver) {
    UAType t(0x80);
    EXPECT_FALSE(t.TypeParse("Double"));
    // 0x80 | 0x0B gives 0x8B: the array flag survives. Null is 0 and so adds nothing, which means
    // parsing it does not clear an earlier type.
    EXPECT_EQ(t.Bits, 0x8B);
    EXPECT_FALSE(t.TypeParse("Null"));
    EXPECT_EQ(t.Bits, 0x8B);
    auto e = t.TypeParse("double");  // letter case matters
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "invalid token double");
    EXPECT_EQ(t.Bits, 0x8B);
}

TEST(UAType, MarshalTextAndString) {
    // 0x80 gives the prefix Array, and 0x40 adds Dimensions only next to it: 0xCB is both flags
    // plus 11, Double. For an unknown identifier the prefix still comes back beside the error,
    // while String falls back to the whole byte in decimal: 0x9A is 154, not 26.
    struct Case {
        uint8_t Bits;
        const char* Text;
        const char* Err;
        const char* String;
    } cases[] = {
        {0x06, "Int32", nullptr, "Int32"},
        {0x86, "ArrayInt32", nullptr, "ArrayInt32"},
        {0xC1, "ArrayDimensionsBoolean", nullptr, "ArrayDimensionsBoolean"},
        {0xCB, "ArrayDimensionsDouble", nullptr, "ArrayDimensionsDouble"},
        {0x46, "Int32", nullptr, "Int32"},  // 0x40 alone adds nothing
        {0x80, "ArrayNull", nullptr, "ArrayNull"},
        {0x00, "Null", nullptr, "Null"},
        {0x9A, "Array", "invalid type 26", "154"},
        {0xFF, "ArrayDimensions", "invalid type 63", "255"},
        {0x3F, "", "invalid type 63", "63"},
    };
    for (const auto& c : cases) {
        UAType t(c.Bits);
        auto r = t.MarshalText();
        EXPECT_EQ(r.Text, c.Text) << int(c.Bits);
        EXPECT_EQ(r.Err ? r.Err.Message() : "", c.Err ? c.Err : "") << int(c.Bits);
        EXPECT_EQ(t.String(), c.String) << int(c.Bits);
        // The JSON form is the text in quotes, or the bare number when there is none.
        EXPECT_EQ(t.MarshalJSON(), c.Err ? std::string(c.String) : "\"" + std::string(c.Text) + "\"") << int(c.Bits);
    }
}

TEST(UAType, UnmarshalText) {
    // Prefixes are taken off first, and the rest must be a type name: ArrayDimensionsDouble gives
    // 0x80, then 0x40, then 11, together 0xCB. When the rest is no name, the flags already found
    // stay in the receiver beside the error.
    struct Case {
        const char* Text;
        uint8_t Bits;
        const char* Err;
    } cases[] = {
        {"Int32", 0x06, nullptr},
        {"ArrayNull", 0x80, nullptr},
        {"ArrayDimensionsDouble", 0xCB, nullptr},
        {"ArrayDiagnosticInfo", 0x99, nullptr},
        {"Array", 0x80, "invalid token "},
        {"ArrayDimensions", 0xC0, "invalid token "},
        {"DimensionsDouble", 0x00, "invalid token DimensionsDouble"},  // only after Array
        {"arrayInt32", 0x00, "invalid token arrayInt32"},
        {"", 0x00, "invalid token "},
    };
    for (const auto& c : cases) {
        UAType t(0x3F);  // replaced, not ored into
        auto e = t.UnmarshalText(c.Text);
        EXPECT_EQ(e ? e.Message() : "", c.Err ? c.Err : "") << c.Text;
        EXPECT_EQ(t.Bits, c.Bits) << c.Text;
    }
}

TEST(UAType, UnmarshalJSONTakesNamesAndNumbers) {
    // The raw strings hold their quotes as part of the input. Names work with or without quotes,
    // and so do numbers: 134 is 0x86, an array of Int32. On failure the receiver is overwritten
    // too, with 255 for a number too large and 0 for other faults.
    struct Case {
        const char* JSON;
        uint8_t Bits;
        bool Fails;
    } cases[] = {
        {R"("Int32")", 6, false},
        {"134", 134, false},
        {R"("134")", 134, false},
        {R"("""ArrayDouble"")", 0x8B, false},  // every quote at both ends goes
        {"ArrayInt32", 0x86, false},
        {"300", 255, true},  // what the number parser delivers is stored
        {R"("abc")", 0, true},
        {"-1", 0, true},
    };
    for (const auto& c : cases) {
        UAType t(0x11);
        auto e = t.UnmarshalJSON(c.JSON);
        EXPECT_EQ(static_cast<bool>(e), c.Fails) << c.JSON << ": " << e.Message();
        EXPECT_EQ(t.Bits, c.Bits) << c.JSON;
    }
}

TEST(UAType, BinaryIsOneByteWithItsOwnWords) {
    std::vector<uint8_t> b(1);
    UAType t(0xC6);
    // The result is the offset after the byte, here 1. The flags travel in the same byte as the
    // identifier.
    ASSERT_EQ(t.MarshalDefaultBinary(b, 0), 1u);
    EXPECT_EQ(b[0], 0xC6);
    UAType back;
    ASSERT_EQ(back.UnmarshalDefaultBinary(b, 0), 1u);
    EXPECT_EQ(back.Bits, 0xC6);

    // Offset 1 equals the buffer's size, the first position without room.
    auto w = t.MarshalDefaultBinary(b, 1);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "u a type: byte marshal default binary: short buffer");
    auto r = back.UnmarshalDefaultBinary(b, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "u a type: byte unmarshal default binary: short buffer");
    EXPECT_TRUE(r.error().Is(ShortBuffer()));
}

}  // namespace
