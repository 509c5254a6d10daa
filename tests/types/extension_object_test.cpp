/*
 * Holds ExtensionObject to exact bytes and exact text: a type id, one encoding byte, and a
 * length-prefixed body that is written for encodings 1 and 2. A table takes each value through
 * size, encoding, printing and decoding; the later tests look at null against empty bodies,
 * failures in both directions, and wrapping a value that encodes itself. A successful decode
 * returns the offset after the last byte read, which from offset 0 equals the number of bytes
 * consumed.
 */
#include "types/ua/extension_object.h"

#include <gtest/gtest.h>

#include <vector>

#include "checks.h"
#include "types/opc/boxed.h"
#include "types/ua/qualified_name.h"
#include "types/ua/variant.h"

namespace {
using velmora::ShortBuffer;
using velmora::ua::ExtensionObject;
using velmora::ua::NewExtensionObjectDefaultBinary;
using velmora::ua::NewExtensionObjectEmpty;
using velmora::checks::Bytes;
using velmora::checks::Encode;

TEST(ExtensionObject, BytesAndTexts) {
    struct Case {
        const char* Name;
        ExtensionObject Value;
        // For i=811 the id is 0x032B and does not fit one byte, so the type id takes four: 01 00
        // 2B 03. Encoding 1, the length 3 as four bytes low byte first, and the body follow, 12
        // bytes in all.
        Bytes Wire;
        // A null and an empty byte string print alike, so Wire is what tells them apart. Byte
        // strings print as base64: 1, 2, 3 gives AQID.
        const char* Text;
    } cases[] = {
        {"empty", NewExtensionObjectEmpty(), {0x00, 0x00, 0x00}, "EO"},
        {"absent byte string body", {"i=0", 1, std::nullopt}, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "EO{i=0 ByteString }"},
        {"empty byte string body", {"i=0", 1, Bytes{}}, {0x00, 0x00, 0x01, 0, 0, 0, 0}, "EO{i=0 ByteString }"},
        {"byte string body",
         {"i=811", 1, Bytes{1, 2, 3}},
         {0x01, 0x00, 0x2B, 0x03, 0x01, 0x03, 0, 0, 0, 1, 2, 3},
         "EO{i=811 ByteString AQID}"},
        {"xml body", {"i=0", 2, Bytes{'<', 'a', '/', '>'}}, {0x00, 0x00, 0x02, 4, 0, 0, 0, '<', 'a', '/', '>'}, "EO{i=0 XmlElement 4XE<a/>}"},
        {"absent xml body", {"i=0", 2, std::nullopt}, {0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, "EO{i=0 XmlElement XE}"},
        // An unknown encoding has no body, whatever Body holds.
        {"unknown encoding", {"i=0", 7, Bytes{9}}, {0x00, 0x00, 0x07}, "EO{i=0 Invalid(7) }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Value.SizeDefaultBinary(), c.Wire.size()) << c.Name;
        EXPECT_EQ(Encode(c.Value), c.Wire) << c.Name;
        EXPECT_EQ(c.Value.String(), c.Text) << c.Name;
        ExtensionObject back;
        auto r = back.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        // The bytes are compared, not the objects: the unknown-encoding row holds a Body that is
        // never written, so decoding cannot bring it back.
        EXPECT_EQ(Encode(back), c.Wire) << c.Name;
    }
}

TEST(ExtensionObject, DecodeKeepsNullApartFromEmptyAndLeavesBodyAloneWithoutOne) {
    ExtensionObject a;
    // Length FF FF FF FF is -1 as a signed int32 and means null; the four zero bytes used further
    // down mean present with no content.
    Bytes absent = {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(a.UnmarshalDefaultBinary(absent, 0));
    EXPECT_FALSE(a.Body);
    ExtensionObject e;
    Bytes empty = {0x00, 0x00, 0x01, 0, 0, 0, 0};
    ASSERT_TRUE(e.UnmarshalDefaultBinary(empty, 0));
    ASSERT_TRUE(e.Body);
    EXPECT_TRUE(e.Body->empty());

    // Encoding 7: the byte is kept, nothing after it is read, Body is not touched.
    Bytes seven = {0x00, 0x00, 0x07, 0xAA, 0xBB};
    ExtensionObject s;
    // Body is set beforehand so that a decoder clearing it would be noticed.
    s.Body = Bytes{5};
    auto r = s.UnmarshalDefaultBinary(seven, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(s.Encoding, 7);
    EXPECT_EQ(s.Body, Bytes{5});
    EXPECT_EQ(s.String(), "EO{i=0 Invalid(7) }");

    // The body is a copy, not a view into the message.
    Bytes msg = {0x00, 0x00, 0x01, 2, 0, 0, 0, 0x11, 0x22};
    ExtensionObject c;
    ASSERT_TRUE(c.UnmarshalDefaultBinary(msg, 0));
    // Index 7 is the first body byte, after two for the type id, one for the encoding and four for
    // the length.
    msg[7] = 0;
    EXPECT_EQ(c.Body, (Bytes{0x11, 0x22}));
}

TEST(ExtensionObject, Errors) {
    struct Case {
        Bytes Wire;
        const char* Err;
    } cases[] = {
        {{0x00, 0x00}, "extension object encoding: byte unmarshal default binary: short buffer"},
        {{0x00, 0x00, 0x01, 5, 0, 0, 0, 1}, "byte string unmarshal default binary: short buffer"},
        {{0x00, 0x00, 0x02, 5, 0, 0, 0, 1}, "xml element: byte string unmarshal default binary: short buffer"},
        {{0x00, 0x00, 0x02, 5, 0}, "xml element: int32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        ExtensionObject eo;
        auto r = eo.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_FALSE(r) << c.Err;
        EXPECT_EQ(r.error().Message(), c.Err);
        EXPECT_TRUE(r.error().Is(ShortBuffer()));
    }
    ExtensionObject eo{"i=0", 2, Bytes{1, 2, 3}};
    // The object needs 2 + 1 + 4 + 3 = 10 bytes. Eight take the type id, the encoding and the
    // length, so the failure comes from the body.
    Bytes small(8);
    auto w = eo.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "xml element: byte string marshal default binary: short buffer");
    Bytes two(2);  // room for the type id alone
    auto we = eo.MarshalDefaultBinary(two, 0);
    ASSERT_FALSE(we);
    EXPECT_EQ(we.error().Message(), "extension object encoding: byte marshal default binary: short buffer");
}

TEST(ExtensionObject, NewDefaultBinaryWrapsTheValuesEncoding) {
    velmora::ua::QualifiedName qn{3, "Temp"};
    auto eo = NewExtensionObjectDefaultBinary("i=864", 1, qn);
    EXPECT_EQ(eo.TypeId.Text, "i=864");
    EXPECT_EQ(eo.Encoding, 1);
    EXPECT_EQ(eo.Body, (Bytes{3, 0, 4, 0, 0, 0, 'T', 'e', 'm', 'p'}));

    // Through the interface the same bytes come out.
    velmora::opc::Boxed<velmora::ua::QualifiedName> boxed(qn);
    const velmora::opc::DefaultBinary& db = boxed;
    auto viaInterface = NewExtensionObjectDefaultBinary("i=864", 1, db);
    EXPECT_EQ(viaInterface, eo);

    // A value that cannot encode itself leaves no half-written body.
    auto bad = NewExtensionObjectDefaultBinary("i=1", 1, velmora::ua::Variant::Scalar(velmora::ua::NodeId("i=notanumber")));
    // The identifier's number does not parse, so the value's encode fails. No error is returned
    // here; the caller learns of it from the absent Body.
    EXPECT_FALSE(bad.Body);
}

}  // namespace
