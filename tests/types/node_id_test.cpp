/*
 * Covers NodeId and ExpandedNodeId, which hold an identifier as text such as ns=2;i=5 and turn it
 * into bytes and back on demand. One table of text and hexadecimal pairs feeds the encoding,
 * decoding, size and truncation tests; separate tables hold odd but valid bytes and the failures
 * with their messages. The fast-path tests run the quick and the general codec functions side by
 * side and demand equal results, so the general one serves as the reference. The rest covers
 * Expand, use as a set key, and reading from JSON.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "checks.h"
#include "types/opc/text.h"
#include "types/ua/node_id.h"
#include "types/ua/node_id_general.h"

namespace velmora::ua {
namespace {

using namespace checks;

// Bytes are compared as hexadecimal text, so a failed check prints digits in the same form as the
// tables.
std::string HexOf(const opc::Bytes& b) { return opc::HexLower(b); }

TEST(NodeIdConstructors, GiveCanonicalText) {
    // All three bytes give QUJD in base64 with no padding; the first alone gives QQ==, which
    // covers the padded shape.
    const uint8_t bytes[] = {0x41, 0x42, 0x43};
    const Guid g = GuidMustParse("01020304-0506-0708-090a-0b0c0d0e0f10");
    struct Case {
        const char* name;
        NodeId got;
        const char* want;
    };
    // Namespace 0 is left out of the text. The text does not record which constructor made it:
    // NewNodeIdNumeric(0, 5) gives i=5, and the encoder later picks the wire form from the numbers
    // alone. A string identifier goes in unescaped, as in s=a;b=c, because it is the last part and
    // runs to the end.
    const Case cases[] = {
        {"two byte", NewNodeIdTwoByte(85), "i=85"},
        {"four byte ns 0", NewNodeIdFourByte(0, 1000), "i=1000"},
        {"four byte", NewNodeIdFourByte(2, 501), "ns=2;i=501"},
        {"numeric", NewNodeIdNumeric(256, 70000), "ns=256;i=70000"},
        {"numeric ns 0 small", NewNodeIdNumeric(0, 5), "i=5"},
        {"minimize two byte", NewNodeIdMinimize(0, 255), "i=255"},
        {"minimize four byte", NewNodeIdMinimize(1, 300), "ns=1;i=300"},
        {"minimize numeric", NewNodeIdMinimize(256, 5), "ns=256;i=5"},
        {"minimize max", NewNodeIdMinimize(65535, 4294967295u), "ns=65535;i=4294967295"},
        {"string", NewNodeIdString(3, "Pump"), "ns=3;s=Pump"},
        {"string ns 0", NewNodeIdString(0, "a;b=c"), "s=a;b=c"},
        {"string empty", NewNodeIdString(0, ""), "s="},
        {"guid", NewNodeIdGuid(1, g), "ns=1;g=01020304-0506-0708-090a-0b0c0d0e0f10"},
        {"guid zero", NewNodeIdGuid(0, Guid{}), "g=00000000-0000-0000-0000-000000000000"},
        {"byte string", NewNodeIdByteString(4, bytes), "ns=4;b=QUJD"},
        {"byte string padded", NewNodeIdByteString(0, std::span(bytes, 1)), "b=QQ=="},
        {"byte string empty", NewNodeIdByteString(0, {}), "b="},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.Text, c.want) << c.name;
}

// Each form both ways: the text encodes to the bytes, and the bytes decode to the
// canonical text.
struct BinaryCase {
    const char* text;
    // In the first byte the low six bits give the form, 0x80 announces a namespace URI and 0x40 a
    // server index. The identifier comes first, then the URI, then the server index, although the
    // text has them the other way round. For c1 01 2c01 01000000 75 02000000 that is form 1,
    // namespace 1, id 0x012c = 300, the one-character URI "u" and server 2.
    const char* hex;
    const char* decoded;  // canonical text the bytes decode to; nullptr: the text itself
};
// The smallest numeric form that fits is expected. Namespace 0 with an id up to 255 takes form 0,
// a namespace up to 255 with an id up to 65535 takes form 1, and the rest take form 2. So i=256
// moves to form 1 because of its id, and ns=256;i=5 to form 2 because of its namespace. A new row
// must hold in both directions, since the decoder tests read the same table.
const BinaryCase kBinary[] = {
    {"i=85", "00 55", nullptr},
    {"i=0", "00 00", nullptr},
    {"i=256", "01 00 0001", nullptr},
    {"ns=1;i=300", "01 01 2c01", nullptr},
    {"ns=255;i=65535", "01 ff ffff", nullptr},
    {"ns=256;i=5", "02 0001 05000000", nullptr},
    {"i=65536", "02 0000 00000100", nullptr},
    {"ns=3;s=Pump", "03 0300 04000000 50756d70", nullptr},
    {"s=", "03 0000 00000000", nullptr},
    {"abc", "03 0000 03000000 616263", "s=abc"},
    {"ns=1;s=a;b=c", "03 0100 05000000 613b623d63", nullptr},
    {"ns=1;g=01020304-0506-0708-090a-0b0c0d0e0f10", "04 0100 04030201 0605 0807 090a0b0c0d0e0f10", nullptr},
    {"g=0102030405060708090A0B0C0D0E0F10", "04 0000 04030201 0605 0807 090a0b0c0d0e0f10",
     "g=01020304-0506-0708-090a-0b0c0d0e0f10"},
    {"ns=4;b=QUJD", "05 0400 03000000 414243", nullptr},
    {"b=", "05 0000 00000000", nullptr},
    // Default parts written out encode as if absent.
    {"svr=0;ns=0;i=85", "00 55", "i=85"},
    {"ns=007;i=007", "01 07 0700", "ns=7;i=7"},
    // Namespace URI and server index, in every form.
    {"nsu=urn:x;i=5", "80 05 05000000 75726e3a78", nullptr},
    {"svr=1;i=5", "40 05 01000000", nullptr},
    {"svr=2;nsu=u;ns=1;i=300", "c1 01 2c01 01000000 75 02000000", nullptr},
    {"svr=1;nsu=urn:x;ns=3;s=Pump", "c3 0300 04000000 50756d70 05000000 75726e3a78 01000000", nullptr},
    {"nsu=u;ns=9;i=70000", "82 0900 70110100 01000000 75", nullptr},
    {"svr=4294967295;g=00000000-0000-0000-0000-000000000000", "44 0000 00000000 0000 0000 0000000000000000 ffffffff",
     nullptr},
    {"nsu=u;b=AA==", "85 0000 01000000 00 01000000 75", nullptr},
    // An empty URI part is no URI.
    {"nsu=;i=5", "00 05", "i=5"},
};

TEST(NodeIdBinary, EncodesEachForm) {
    for (const auto& c : kBinary) {
        NodeId id(c.text);
        EXPECT_EQ(HexOf(Encode(id)), HexOf(Hex(c.hex))) << c.text;
        // The expanded type shares the codec.
        ExpandedNodeId x(c.text);
        EXPECT_EQ(HexOf(Encode(x)), HexOf(Hex(c.hex))) << c.text;
    }
}

TEST(NodeIdBinary, DecodesEachFormToCanonicalText) {
    for (const auto& c : kBinary) {
        opc::Bytes b = Hex(c.hex);
        b.push_back(0xEE);  // a trailing byte that belongs to the next field
        NodeId id("unchanged");
        auto r = id.UnmarshalDefaultBinary(b, 0);
        ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
        // The result has to stop in front of the extra byte, so that the caller can decode the
        // next field from there.
        EXPECT_EQ(*r, b.size() - 1) << c.text;
        EXPECT_EQ(id.Text, c.decoded ? c.decoded : c.text) << c.text;
        ExpandedNodeId x;
        ASSERT_TRUE(x.UnmarshalDefaultBinary(b, 0)) << c.text;
        EXPECT_EQ(x.Text, id.Text) << c.text;
    }
}

TEST(NodeIdBinary, DecodesOddBytesToCanonicalText) {
    struct Case {
        const char* name;
        const char* hex;
        // A std::string, because one row contains a nul character; a plain pointer would end the
        // expected text at "s=a".
        std::string want;
    };
    // The decoder accepts a longer form than the number needs: 02 0000 55000000 and 00 55 both
    // give i=85. A null identifier reads as an empty one. A null URI vanishes from the text, while
    // an empty one leaves "nsu=;" behind.
    const Case cases[] = {
        {"two byte 85", "00 55", "i=85"},
        {"four byte ns 0", "01 00 5500", "i=85"},
        {"numeric ns 0", "02 0000 55000000", "i=85"},
        {"null string id", "03 0200 ffffffff", "ns=2;s="},
        {"null byte string id", "05 0000 ffffffff", "b="},
        {"empty uri", "80 05 00000000", "nsu=;i=5"},
        {"null uri", "80 05 ffffffff", "i=5"},
        {"server index 0", "40 05 00000000", "i=5"},
        {"uri and server 0", "c0 05 01000000 75 00000000", "nsu=u;i=5"},
        {"string with nul", "03 0000 02000000 6100", std::string("s=a\0", 4)},
        {"bytes to base64", "05 0000 02000000 fffe", "b=//4="},
        {"guid upper digits print lower", "04 0000 ffffffff ffff ffff ffffffffffffffff",
         "g=ffffffff-ffff-ffff-ffff-ffffffffffff"},
    };
    for (const auto& c : cases) {
        NodeId id;
        opc::Bytes b = Hex(c.hex);
        auto r = id.UnmarshalDefaultBinary(b, 0);
        ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, b.size()) << c.name;
        EXPECT_EQ(id.Text, c.want) << c.name;
    }
}

// Decoding and encoding again need not return the first bytes: the six bytes 80 05 00000000 come
// back as two, with the URI flag cleared as well.
TEST(NodeIdBinary, ReencodingDecodedOddTexts) {
    // An empty URI decodes to "nsu=;" and is then written as no URI at all; a null
    // string identifier decodes to "s=" and is then written with length 0.
    NodeId id;
    opc::Bytes b = Hex("80 05 00000000");
    ASSERT_TRUE(id.UnmarshalDefaultBinary(b, 0));
    EXPECT_EQ(HexOf(Encode(id)), "0005");
    b = Hex("03 0000 ffffffff");
    ASSERT_TRUE(id.UnmarshalDefaultBinary(b, 0));
    EXPECT_EQ(HexOf(Encode(id)), "03000000000000");
}

// Every text that encodes: the size is exactly what the encoder writes, the encoder
// keeps within a buffer of that size at any offset, and one byte less fails cleanly.
TEST(NodeIdBinary, SizeEqualsWrittenBytes) {
    std::vector<std::string> texts;
    for (const auto& c : kBinary) texts.push_back(c.text);
    // Shapes the table leaves out: no identifier part, the largest numbers, parts in an unusual
    // order, and dashes around a GUID. Their exact bytes are not stated here, just that size,
    // writing and reading back agree.
    for (const char* t : {
             "",
             "abc",
             "s=",
             "nsu=;",
             "nsu=;i=5",
             "nsu=urn:x;y;i=5",
             "svr=1",
             "i=4294967295",
             "ns=65535;i=0",
             "svr=4294967295;nsu=a;ns=65535;i=4294967295",
             "ns=1;s=a;b=c",
             "ns=2;svr=1;s=x",
             "g=--0102030405060708090a0b0c0d0e0f10--",
         })
        texts.push_back(t);
    for (const auto& t : texts) {
        NodeId id(t);
        const size_t n = id.SizeDefaultBinary();
        // Size 0 is how a text that cannot be encoded shows up. Stopping on it also matters for
        // the n - 1 further down, which would wrap around.
        ASSERT_GT(n, 0u) << t;
        opc::Bytes exact(n);
        auto r = id.MarshalDefaultBinary(exact, 0);
        ASSERT_TRUE(r) << t << ": " << r.error().Message();
        EXPECT_EQ(*r, n) << t;

        // With offset 3 and five extra bytes, two guard bytes remain behind the encoding, and the
        // first of them is checked for an overrun.
        opc::Bytes padded(n + 5, 0xAA);
        r = id.MarshalDefaultBinary(padded, 3);
        ASSERT_TRUE(r) << t;
        EXPECT_EQ(*r, n + 3) << t;
        EXPECT_EQ(opc::Bytes(padded.begin() + 3, padded.begin() + 3 + static_cast<long>(n)), exact) << t;
        EXPECT_EQ(padded[n + 3], 0xAA) << t;

        opc::Bytes shorter(n - 1);
        r = id.MarshalDefaultBinary(shorter, 0);
        ASSERT_FALSE(r) << t;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << t << ": " << r.error().Message();

        // What the encoder wrote decodes to a text that encodes to the same bytes.
        NodeId back;
        auto d = back.UnmarshalDefaultBinary(exact, 0);
        ASSERT_TRUE(d) << t << ": " << d.error().Message();
        EXPECT_EQ(*d, n) << t;
        // Bytes are compared because the text may change on the way: "abc" comes back as "s=abc"
        // and still encodes the same.
        EXPECT_EQ(Encode(back), exact) << t << " -> " << back.Text;
    }
}

// A byte-string text that is not padded standard base64 names no identifier: writing
// what the decoder made of it would send another node than the text names.
TEST(NodeIdBinary, InvalidBase64FailsTheEncode) {
    struct Case {
        const char* text;
        // Positions count from the first character after "b=", whatever parts stand before it. In
        // AQ@@ID the first bad character is byte 2, and in QUJDRA=x the x after the padding is
        // byte 7.
        const char* error;
    };
    const Case cases[] = {
        {"b=AQ@@ID", "node id: illegal base64 data at input byte 2"},
        {"b=QUJD!!!!", "node id: illegal base64 data at input byte 4"},
        {"b=!!", "node id: illegal base64 data at input byte 2"},
        {"b=QUJ", "node id: illegal base64 data at input byte 3"},
        {"b=QUJDRA=x", "node id: illegal base64 data at input byte 7"},
        {"b=QUJD====", "node id: illegal base64 data at input byte 4"},
        {"b=QU=D", "node id: illegal base64 data at input byte 3"},
        {"ns=2;b=not base64 at all", "node id: illegal base64 data at input byte 3"},
        {"svr=1;nsu=u;b=QQ=", "node id: illegal base64 data at input byte 3"},
    };
    for (const auto& c : cases) {
        ExpandedNodeId id(c.text);
        // Size reports the failure as 0 and carries no message; the reason comes from the marshal
        // call.
        EXPECT_EQ(id.SizeDefaultBinary(), 0u) << c.text;
        // The buffer is far larger than needed, so a lack of room cannot be the cause of the
        // error.
        opc::Bytes buf(64, 0xAA);
        auto r = id.MarshalDefaultBinary(buf, 0);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
    // Valid padded forms still go out as their bytes.
    EXPECT_EQ(HexOf(Encode(NodeId("b=QUJD"))), "050000" "03000000" "414243");
    EXPECT_EQ(HexOf(Encode(NodeId("ns=1;b=QQ=="))), "050100" "01000000" "41");
    EXPECT_EQ(HexOf(Encode(NodeId("b=QUI="))), "050000" "02000000" "4142");
}

TEST(NodeIdBinary, NumbersThatDoNotParseFailWithTheParsersError) {
    struct Case {
        const char* text;
        const char* number;
        // Identifier numbers and server indexes are read as 32 bits and namespaces as 16, the
        // widths they have on the wire. 4294967296 and 65536 are therefore the first values to
        // fail.
        int bits;
    };
    const Case cases[] = {
        {"i=4294967296", "4294967296", 32},
        {"i=", "", 32},
        {"i=-1", "-1", 32},
        {"ns=65536;i=1", "65536", 16},
        {"ns=x;s=a", "x", 16},
        {"svr=4294967296;i=1", "4294967296", 32},
        {"svr=;i=1", "", 32},
        {"ns=1;i=1.5", "1.5", 32},
    };
    for (const auto& c : cases) {
        NodeId id(c.text);
        EXPECT_EQ(id.SizeDefaultBinary(), 0u) << c.text;
        opc::Bytes buf(64);
        auto r = id.MarshalDefaultBinary(buf, 0);
        ASSERT_FALSE(r) << c.text;
        // The expected message comes from the same parser, given just the digits, so the encoder
        // must neither wrap it nor reword it.
        EXPECT_EQ(r.error().Message(), opc::ParseUint(c.number, c.bits).Err.Message()) << c.text;
    }
}

TEST(NodeIdBinary, GuidThatDoesNotParseFailsWithGuidError) {
    const char* texts[] = {"g=", "g=xyz", "g=0102", "g=01020304-0506-0708-090a-0b0c-0d0e0f10"};
    for (const char* t : texts) {
        NodeId id(t);
        // One form byte, two for the namespace and sixteen for the GUID make 19. Unlike a bad
        // number or bad base64, a bad GUID is not visible in the size.
        EXPECT_EQ(id.SizeDefaultBinary(), 19u) << t;  // the form's size, parse or not
        Guid g;
        // The first two characters are "g=", which Guid::Parse must not see.
        Error want = g.Parse(std::string_view(t).substr(2));
        ASSERT_TRUE(want) << t;
        opc::Bytes buf(19);
        auto r = id.MarshalDefaultBinary(buf, 0);
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error().Message(), want.Message()) << t;
    }
}

TEST(NodeIdBinary, ScalarCodecErrorsPassThroughUnchanged) {
    struct Case {
        const char* name;
        const char* hex;
        const char* want;
    };
    // Fields fail in wire order. In the second row the flags announce a URI and a server index,
    // but the identifier is cut and its error is the one returned. String identifiers and URIs
    // carry the "string:" prefix, while byte string identifiers go without it.
    const Case cases[] = {
        {"string id body", "03 0000 05000000 6162", "string: byte string unmarshal default binary: short buffer"},
        {"string id before uri and server", "c3 0000 05000000 6162", "string: byte string unmarshal default binary: short buffer"},
        {"string id length", "03 0000 0500", "string: int32 unmarshal default binary: short buffer"},
        {"byte string id", "05 0000 02000000 61", "byte string unmarshal default binary: short buffer"},
        {"uri", "80 05 03000000 61", "string: byte string unmarshal default binary: short buffer"},
        {"server index", "40 05 0100", "uint32 unmarshal default binary: short buffer"},
        {"server index after uri", "c0 05 01000000 75", "uint32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        NodeId id("unchanged");
        opc::Bytes b = Hex(c.hex);
        auto r = id.UnmarshalDefaultBinary(b, 0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Message(), c.want) << c.name;
        EXPECT_EQ(id.Text, "unchanged") << c.name;
    }
}

TEST(NodeIdBinary, EveryTruncationFailsWithShortBufferAndStoresNothing) {
    for (const auto& c : kBinary) {
        const opc::Bytes full = Hex(c.hex);
        // Some cuts end on a field boundary. The first two bytes of 80 05 05000000 ... would be a
        // complete i=5 without the flag, yet the decoder must fail because the URI it announces is
        // absent.
        for (size_t n = 0; n < full.size(); ++n) {
            opc::Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
            NodeId id("unchanged");
            auto r = id.UnmarshalDefaultBinary(cut, 0);
            ASSERT_FALSE(r) << c.text << " cut at " << n;
            EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.text << " cut at " << n << ": " << r.error().Message();
            EXPECT_EQ(id.Text, "unchanged") << c.text << " cut at " << n;
        }
    }
    // The offset may point at or past the end.
    NodeId id;
    const opc::Bytes b = Hex("00 55");
    EXPECT_FALSE(id.UnmarshalDefaultBinary(b, 2));
    EXPECT_FALSE(id.UnmarshalDefaultBinary(b, 3));
}

TEST(NodeIdBinary, UnknownIdentifierFormsFail) {
    // Forms 0 to 5 exist, so 6 to 63 are all the remaining values of the low six bits. Each is
    // tried with the four combinations of the URI and server flags.
    for (int form = 6; form <= 63; ++form) {
        for (int flags : {0x00, 0x40, 0x80, 0xC0}) {
            const uint8_t byte = static_cast<uint8_t>(form | flags);
            // Thirty-two bytes leave plenty to read, so the refusal has to come from the form
            // itself; the check against ShortBuffer below confirms that.
            opc::Bytes b(32, 0);
            b[0] = byte;
            NodeId id("unchanged");
            auto r = id.UnmarshalDefaultBinary(b, 0);
            ASSERT_FALSE(r) << "byte " << int(byte);
            EXPECT_FALSE(r.error().Is(ShortBuffer())) << "byte " << int(byte);
            EXPECT_NE(r.error().Message().find("node id: invalid encoding byte"), std::string::npos) << r.error().Message();
            EXPECT_EQ(id.Text, "unchanged") << "byte " << int(byte);
        }
    }
}

TEST(NodeIdBinary, UriWithSemicolonIsRefused) {
    // Accepting it would make the key read as a different identifier: here "ns=5;" would
    // come out of the URI.
    NodeId id("unchanged");
    // Taken as it stands, this URI would give the text nsu=u;ns=5;;i=5, whose second part reads as
    // a namespace index the sender never wrote as one.
    opc::Bytes b = Hex("80 05 07000000 753b6e733d353b");  // "u;ns=5;"
    auto r = id.UnmarshalDefaultBinary(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "node id: namespace uri contains ';'");
    EXPECT_EQ(id.Text, "unchanged");
}

// The remainder "y;i=5" starts with no known prefix, so all five characters become the string
// identifier, and i=5 is not read as a number. Byte 83 is the URI flag over form 3.
TEST(NodeIdBinary, UriIsCutAtSemicolonWhenSplit) {
    // nsu=urn:x;y;i=5: the URI is urn:x and the rest is a string identifier.
    EXPECT_EQ(HexOf(Encode(NodeId("nsu=urn:x;y;i=5"))),
              HexOf(Hex("83 0000 05000000 793b693d35 05000000 75726e3a78")));
}

TEST(NodeIdBinary, DecodesAtAnOffsetAndCopiesTheBytes) {
    opc::Bytes b = Hex("ffff 03 0000 01000000 61 00 55");
    NodeId a, c;
    auto r = a.UnmarshalDefaultBinary(b, 2);
    ASSERT_TRUE(r);
    // The first result, 10, is the start of the second identifier, which shows that offsets can be
    // chained from one decode to the next.
    r = c.UnmarshalDefaultBinary(b, *r);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, b.size());
    // Index 9 holds the "a" of the first identifier. Overwriting it would change a.Text if the
    // decoder had kept a view of the buffer.
    b[9] = 'z';
    EXPECT_EQ(a.Text, "s=a");
    EXPECT_EQ(c.Text, "i=85");
}

// The codec reads and writes the common shapes on a faster way than the general path
// and must agree with it on every text and every byte form: the same size, the same
// bytes in the buffer, the same decoded text, or the same error.
std::string Outcome(const opc::Result& r) { return r ? "ok " + std::to_string(*r) : "error " + r.error().Message(); }

// Gathers texts at and just beyond the edges of what is accepted: leading zeros, signs, spaces, an
// upper-case prefix, repeated or misplaced parts, and nul characters. No expected result is
// attached, because the two encoders are judged against each other. Texts with an embedded nul are
// built with an explicit length, since construction from a plain literal stops at the first nul.
std::vector<std::string> TrickyTexts() {
    std::vector<std::string> texts = {
        "", "abc", "i=0", "i=00", "i=255", "i=256", "i=65535", "i=65536", "i=4294967295", "i=4294967296",
        "i=04294967295", "i=0000000000000000085", "i=99999999999", "i=", "i=-1", "i=+5", "i= 5", "i=5 ", "i=5;",
        "I=5", "ns=0;i=5", "ns=00;i=300", "ns=0002;i=0001", "ns=00000000000000002;i=5", "ns=255;i=65535",
        "ns=255;i=65536", "ns=256;i=5", "ns=65535;i=4294967295", "ns=65536;i=1", "ns=99999999999;i=1",
        "ns=", "ns=;", "ns=;i=5", "ns=2", "ns=2;", "ns=2;i=", "ns=+2;i=5", "ns=2 ;i=5", "ns=-0;i=5",
        "nS=2;i=5", "ns=2;ns=3;i=5", "ns=2;svr=1;i=5", "ns=2;nsu=u;i=5", "ns=2;abc", "s=", "ns=2;s=", "s=;",
        "s=a;b=c", "ns=2;s=a;b", "ns=2;s=Channel1.Device1.Tag1", "ns=2;s=ns=3;i=4", "s=s=", "ns=1;b=c",
        std::string("ns=2;s=a\0b", 10), std::string("\0", 1), "b=", "b=QQ==", "b=QUI=", "b=QUJD", "b=AAECAwQFBgcICQoLDA0ODw==",
        "b=AQ@@ID", "b=QQ=", "b=Q===", "b===QQ", "b=QQ==QUJD", "b=QUJ\n", "b=QUJD\r\nQUJD", "b= QUJ", "b=QR==",
        "b=-_-_", "ns=2;b=", "ns=2;b=!!", "ns=65536;b=QQ==", "svr=1;i=5", "svr=0;i=5", "svr=;i=5", "svr=",
        "svr=1", "svr=4294967296;i=1", "nsu=u;i=5", "nsu=;i=5", "nsu=", "nsu=;", "nsu=u;ns=2;s=x",
        "svr=1;nsu=u;ns=2;b=QQ==", "g=01020304-0506-0708-090a-0b0c0d0e0f10", "ns=2;g=bad", "g=", "ns=2;g=",
    };
    // Every string length around the copy widths, and base64 of every length to 30 bytes.
    for (size_t n = 0; n <= 70; ++n) {
        texts.push_back("ns=2;s=" + std::string(n, 'x'));
        texts.push_back(std::string(n, 'y'));
    }
    for (size_t n = 0; n <= 30; ++n) {
        opc::Bytes b(n);
        // Spreads the byte values, starting 250, 31, 68, so that the base64 text uses varied
        // digits.
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 250);
        texts.push_back("ns=3;b=" + opc::Base64Encode(b));
    }
    // Every one-character fault in each position of each padding shape.
    for (const std::string good : {"QUJDRA==", "QUJDREU=", "QUJDREVG"}) {
        for (size_t i = 0; i < good.size(); ++i) {
            // Not each replacement does damage. 'A' is an ordinary digit, so QUJDRA== becomes the
            // valid QUJDRAA= when it lands on the first padding character; the encoders must agree
            // on acceptance as well as on refusal.
            for (char bad : {'@', '=', '\n', 'A', '\0'}) {
                std::string t = "b=" + good;
                t[2 + i] = bad;
                texts.push_back(t);
            }
        }
    }
    // Every sequence of up to three fragments.
    const std::vector<std::string> fragments = {
        "ns=", "nsu=", "svr=", "i=", "s=", "b=", "g=", ";", "=", "0", "2", "255", "256", "65535", "65536",
        "4294967295", "4294967296", "QQ==", "QUJD", "AA=", "+/", "@", "x",
    };
    // With 23 fragments this adds 23 + 529 + 12167 = 12719 texts. The count grows with the cube of
    // the list, so each new fragment makes the comparison noticeably longer.
    for (const auto& a : fragments) {
        texts.push_back(a);
        for (const auto& b : fragments) {
            texts.push_back(a + b);
            for (const auto& c : fragments) texts.push_back(a + b + c);
        }
    }
    return texts;
}

// Namespace 0 numbers, the ids every reply and null extension object writes, take the
// smallest form at each boundary, leading zeros and all, exactly as the standard lays
// them out; a text that is no such number is left to the other paths.
TEST(NodeIdFastPath, NamespaceZeroNumbersTakeTheSmallestFormAtEachBoundary) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"i=0", "00 00"},
        {"i=255", "00 ff"},
        {"i=256", "01 00 0001"},
        {"i=634", "01 00 7a02"},
        {"i=65535", "01 00 ffff"},
        {"i=65536", "02 0000 00000100"},
        {"i=99999", "02 0000 9f860100"},
        {"i=007", "00 07"},
        {"i=00000", "00 00"},
        {"i=100000", "02 0000 a0860100"},
        {"ns=1;i=5", "01 01 0500"},
        {"s=i=5", "03 0000 03000000 693d35"},
    };
    // Two rows mark where the shortcut must not apply. ns=1;i=5 has a small id, but the two-byte
    // form has no place for a namespace, so it takes form 1. s=i=5 is a string whose content
    // merely looks like a number.
    for (const auto& c : cases) {
        EXPECT_EQ(HexOf(Encode(NodeId(c.text))), HexOf(Hex(c.hex))) << c.text;
        // In a buffer with room to spare, after other bytes, and one byte short.
        const opc::Bytes want = Hex(c.hex);
        // Five extra bytes with the encoding at offset 3 leave two behind it; the first of those
        // must still be 0xAA.
        opc::Bytes buf(want.size() + 5, 0xAA);
        auto r = detail::MarshalNodeIdText(c.text, buf, 3);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, 3 + want.size()) << c.text;
        EXPECT_EQ(HexOf(opc::Bytes(buf.begin() + 3, buf.begin() + 3 + want.size())), HexOf(want)) << c.text;
        EXPECT_EQ(buf[3 + want.size()], 0xAA) << c.text;
        // One byte short must fail, even though a larger buffer would have taken the same number.
        opc::Bytes shortBuf(want.size() - 1, 0xAA);
        EXPECT_FALSE(detail::MarshalNodeIdText(c.text, shortBuf, 0)) << c.text;
    }
    for (const char* bad : {"i=", "i=12a", "i=-1", "i= 1"}) {
        opc::Bytes fast(16, 0xAA), general(16, 0xAA);
        EXPECT_EQ(Outcome(detail::MarshalNodeIdText(bad, fast, 0)), Outcome(detail::MarshalNodeIdTextGeneral(bad, general, 0)))
            << bad;
        // The buffers must match after a failure too, so a fast path that writes a form byte
        // before it finds the bad digit would be caught.
        EXPECT_EQ(HexOf(fast), HexOf(general)) << bad;
    }
}

TEST(NodeIdFastPath, TextsEncodeAsTheGeneralPathDoes) {
    for (const auto& t : TrickyTexts()) {
        const size_t n = detail::SizeNodeIdText(t);
        // Sizes are compared first, because n sets the buffer shapes below and would mean little
        // if the two functions disagreed.
        ASSERT_EQ(n, detail::SizeNodeIdTextGeneral(t)) << t;
        // The exact size, one byte short, an empty buffer, and room to spare at an offset.
        std::vector<std::pair<size_t, size_t>> shapes = {{0, 0}, {n + 8, 3}};
        // Size 0 marks a text that cannot be encoded; n - 1 would wrap there, so those texts run
        // with the two shapes above alone. {n + 2, 2} is an exact fit at an offset, while {n + 8,
        // 3} leaves five bytes free.
        if (n > 0) shapes.insert(shapes.end(), {{n, 0}, {n - 1, 0}, {n + 2, 2}});
        for (const auto& [size, off] : shapes) {
            opc::Bytes fast(size, 0xAA), general(size, 0xAA);
            const auto rf = detail::MarshalNodeIdText(t, fast, off);
            const auto rg = detail::MarshalNodeIdTextGeneral(t, general, off);
            // A mismatch ends the test at once; with thousands of related texts, going on would
            // bury the first difference under repeats.
            ASSERT_EQ(Outcome(rf), Outcome(rg)) << t << " into " << size << " at " << off;
            ASSERT_EQ(HexOf(fast), HexOf(general)) << t << " into " << size << " at " << off;
            if (rf && off == 0 && size == n) {
                EXPECT_EQ(*rf, n) << t;
            }
        }
    }
}

TEST(NodeIdFastPath, BytesDecodeAsTheGeneralPathDoes) {
    std::vector<opc::Bytes> inputs;
    // Takes the bytes by value because it appends to them after storing the plain version. Setting
    // cuts to false leaves out the shortened copies but keeps the whole input and the one with a
    // byte after it.
    auto add = [&](opc::Bytes b, bool cuts = true) {
        // Every cut of it too, and a byte of the next field after it.
        for (size_t k = 0; cuts && k < b.size(); ++k) inputs.emplace_back(b.begin(), b.begin() + static_cast<long>(k));
        inputs.push_back(b);
        b.push_back(0xEE);
        inputs.push_back(b);
    };
    // Writes the lowest byte first, as the wire does: le(300, 2) gives 2c 01.
    auto le = [](uint64_t v, int bytes) {
        opc::Bytes b;
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    };
    // The ids stand where the decimal text gains a digit, 9 to 10 and 99 to 100, since the decoder
    // has to print the number. The larger forms below use the same kind of edges, up to the ten
    // digits of 4294967295.
    for (uint32_t id : {0u, 9u, 10u, 99u, 100u, 255u}) add(Cat({{0x00}, le(id, 1)}));
    for (uint32_t ns : {0u, 1u, 9u, 10u, 255u})
        for (uint32_t id : {0u, 1u, 255u, 256u, 9999u, 10000u, 65535u}) add(Cat({{0x01}, le(ns, 1), le(id, 2)}));
    for (uint32_t ns : {0u, 1u, 99u, 100u, 999u, 1000u, 9999u, 10000u, 65535u})
        for (uint32_t id : {0u, 5u, 65536u, 99999999u, 100000000u, 999999999u, 1000000000u, 4294967295u})
            add(Cat({{0x02}, le(ns, 2), le(id, 4)}));
    for (uint8_t form : {0x03, 0x05}) {
        for (uint32_t ns : {0u, 2u, 65535u}) {
            for (size_t n = 0; n <= 70; ++n) {
                opc::Bytes body(n);
                for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>('A' + i * 7 % 50);
                // Shortened copies are made where the length is a multiple of 16 or one more, such
                // as 16, 17, 32 and 33. Cutting all lengths up to 70 would multiply the inputs for
                // little gain.
                add(Cat({{form}, le(ns, 2), le(n, 4), body}), n % 16 < 2);
            }
            add(Cat({{form}, le(ns, 2), le(0xFFFFFFFF, 4)}));  // null
            add(Cat({{form}, le(ns, 2), le(0x80000000, 4)}));  // most negative
            // The length says 2147483647 while two bytes follow. Adding it to an offset in signed
            // 32-bit arithmetic would overflow, so the room check must not be done that way.
            add(Cat({{form}, le(ns, 2), le(0x7FFFFFFF, 4), {1, 2}}));  // longer than the bytes
        }
    }
    // The forms the fast path leaves alone.
    add(Hex("04 0100 04030201 0605 0807 090a0b0c0d0e0f10"));
    add(Hex("80 05 05000000 75726e3a78"));
    add(Hex("40 05 01000000"));
    add(Hex("c3 0300 04000000 50756d70 05000000 75726e3a78 01000000"));
    add(Hex("85 0000 01000000 00 01000000 75"));
    add(Hex("80 05 07000000 753b6e733d353b"));
    // 06 and 3F are unknown forms, 41 is a known form with a server index, and 7F and FF are
    // unknown forms with flags set. The zero bytes behind them keep short input from deciding the
    // outcome.
    for (int byte : {0x06, 0x3F, 0x41, 0x7F, 0xFF}) add(Cat({{static_cast<uint8_t>(byte)}, opc::Bytes(8, 0)}));

    opc::DecodeLimits tight;
    // The inputs run past 16 bytes, so the second round makes both decoders meet the limit, and
    // they must refuse at the same length with the same message.
    tight.MaxStringLength = 16;
    // The cast gives both list entries one type; a braced list in a range loop cannot be deduced
    // from pointers that differ in constness.
    for (const opc::DecodeLimits* limits : {&opc::CurrentDecodeLimits(), static_cast<const opc::DecodeLimits*>(&tight)}) {
        opc::DecodeLimitsScope scope(*limits);
        for (const auto& b : inputs) {
            for (size_t off : {size_t(0), size_t(1)}) {
                // This skips just the empty input at offset 1. An offset equal to the size stays
                // in, as the case with nothing left to read.
                if (off > b.size()) continue;
                // A short text, and a long one whose buffer the decoded text may reuse.
                for (const std::string& before : {std::string("unchanged"), std::string(100, 'z')}) {
                    // Both decoders start from the same text. Comparing it afterwards also covers
                    // failures, where a partly written result in one of them would show.
                    std::string fast = before, general = before;
                    const auto rf = detail::UnmarshalNodeIdText(b, off, fast);
                    const auto rg = detail::UnmarshalNodeIdTextGeneral(b, off, general);
                    ASSERT_EQ(Outcome(rf), Outcome(rg)) << HexOf(b) << " at " << off;
                    ASSERT_EQ(fast, general) << HexOf(b) << " at " << off;
                }
            }
        }
    }
}

// The added parts go in front, server first and then URI, and the old text follows unchanged, its
// namespace index included. Server 0 and a null or empty URI add nothing, which matches what the
// encoder treats as absent.
TEST(NodeIdExpand, AddsServerAndUri) {
    EXPECT_EQ(NodeId("ns=2;i=5").Expand(0, std::nullopt).Text, "ns=2;i=5");
    EXPECT_EQ(NodeId("ns=2;i=5").Expand(0, "").Text, "ns=2;i=5");
    EXPECT_EQ(NodeId("ns=2;i=5").Expand(3, "urn:a").Text, "svr=3;nsu=urn:a;ns=2;i=5");
    EXPECT_EQ(NodeId("i=5").Expand(4294967295u, std::nullopt).Text, "svr=4294967295;i=5");
}

TEST(NodeIdValue, MapKeyAndComparison) {
    std::unordered_set<NodeId> ids{"i=85", NodeId(std::string("ns=1;s=x"))};
    EXPECT_TRUE(ids.contains(NodeId("i=85")));
    // Both texts name the same node on the wire, 00 55, yet they are different keys. Texts that
    // may spell out default parts have to be brought to canonical form before a lookup.
    EXPECT_FALSE(ids.contains(NodeId("ns=0;i=85")));  // texts are keys: one form only
    std::unordered_set<ExpandedNodeId> xs{"svr=1;i=5"};
    EXPECT_TRUE(xs.contains(ExpandedNodeId("svr=1;i=5")));
    EXPECT_LT(NodeId("i=1"), NodeId("i=2"));
    EXPECT_EQ(NodeId("i=1").String(), "i=1");
    EXPECT_EQ(ExpandedNodeId("svr=1;i=1").String(), "svr=1;i=1");
}

TEST(NodeIdJson, ReadsStringAndObjectForms) {
    struct Case {
        const char* json;
        const char* want;
    };
    // A JSON string becomes the text after its escapes are undone, without a check that it names
    // an identifier. In an object IdType picks the kind: 0 number, 1 string, 2 GUID, 3 bytes in
    // base64. Key case does not matter, unknown keys are skipped, and a null Id gives the kind's
    // zero or empty value.
    const Case cases[] = {
        {R"("ns=1;s=a\"b")", "ns=1;s=a\"b"},
        {R"("not \u0041 node id")", "not A node id"},
        {R"("")", ""},
        {R"({"IdType":0,"Id":85})", "i=85"},
        {R"({"idtype":0,"id":300,"namespace":1})", "ns=1;i=300"},
        {R"({"IDTYPE":0,"ID":4294967295,"NAMESPACE":65535})", "ns=65535;i=4294967295"},
        {R"({"Id":7})", "i=7"},  // IdType defaults to 0
        {R"({"IdType":0,"Id":null})", "i=0"},
        {R"({"IdType":1,"Id":"Pump","Namespace":3})", "ns=3;s=Pump"},
        {R"({"IdType":1,"Id":"a\"b"})", "s=a\"b"},
        {R"({"IdType":2,"Id":"01020304-0506-0708-090A-0B0C0D0E0F10","Namespace":1})",
         "ns=1;g=01020304-0506-0708-090a-0b0c0d0e0f10"},
        {R"({"IdType":3,"Id":"QUJD","Namespace":4})", "ns=4;b=QUJD"},
        {R"({"IdType":3,"Id":null})", "b="},
        {R"({"IdType":0,"Id":5,"ServerUri":2,"Other":[1,2]})", "i=5"},
        {R"({"IdType":0,"Id":5,"Namespace":null})", "i=5"},
    };
    for (const auto& c : cases) {
        NodeId id("before");
        Error e = id.UnmarshalJSON(c.json);
        EXPECT_FALSE(e) << c.json << ": " << e.Message();
        EXPECT_EQ(id.Text, c.want) << c.json;
    }
}

TEST(NodeIdJson, FailedIdStillStoresTheZeroIdentifier) {
    struct Case {
        const char* json;
        const char* want;
    };
    // An Id that does not suit its kind is reported, yet the receiver is overwritten with that
    // kind's zero value and the given namespace: the string "85" under IdType 0 with namespace 2
    // leaves ns=2;i=0. Callers must go by the error, since the text looks valid. A missing Id is
    // an error here, while an explicit null is accepted.
    const Case cases[] = {
        {R"({"IdType":0,"Id":"85","Namespace":2})", "ns=2;i=0"},
        {R"({"IdType":0,"Id":4294967296})", "i=0"},
        {R"({"IdType":0,"Id":-1})", "i=0"},
        {R"({"IdType":0,"Id":1.5})", "i=0"},
        {R"({"IdType":0})", "i=0"},
        {R"({"IdType":1,"Id":5,"Namespace":3})", "ns=3;s="},
        {R"({"IdType":2,"Id":"xyz"})", "g=00000000-0000-0000-0000-000000000000"},
        {R"({"IdType":2,"Id":5,"Namespace":1})", "ns=1;g=00000000-0000-0000-0000-000000000000"},
        {R"({"IdType":3,"Id":"!!!!"})", "b="},
        {R"({"IdType":3,"Id":[1]})", "b="},
    };
    for (const auto& c : cases) {
        NodeId id("before");
        Error e = id.UnmarshalJSON(c.json);
        EXPECT_TRUE(e) << c.json;
        EXPECT_EQ(id.Text, c.want) << c.json;
    }
    // The error is that of the reader the kind uses.
    NodeId id;
    Guid g;
    // The messages are taken from Guid::Parse and opc::Base64Decode themselves, so the JSON reader
    // must return them without a prefix.
    EXPECT_EQ(id.UnmarshalJSON(R"({"IdType":2,"Id":"xyz"})").Message(), g.Parse("xyz").Message());
    EXPECT_EQ(id.UnmarshalJSON(R"({"IdType":3,"Id":"!!!!"})").Message(), opc::Base64Decode("!!!!").Err.Message());
}

TEST(NodeIdJson, FailuresThatLeaveTheReceiverUnchanged) {
    struct Case {
        const char* json;
        const char* want;  // exact message, or nullptr for any
    };
    // These fail on the document, the kind, the namespace or the server field, and nothing is
    // stored, unlike a bad Id of a known kind. A numeric ServerUri is accepted elsewhere, whereas
    // the string "urn:x" is refused here.
    const Case cases[] = {
        {R"({"IdType":5,"Id":1})", "invalid idType 5"},
        {R"({"IdType":-1})", "invalid idType -1"},
        {R"({"IdType":4,"Id":"QUJD"})", "invalid idType 4"},
        {R"({"IdType":"0","Id":1})", nullptr},
        {R"({"IdType":0.5,"Id":1})", nullptr},
        {R"({"IdType":0,"Id":1,"Namespace":65536})", nullptr},
        {R"({"IdType":0,"Id":1,"Namespace":-1})", nullptr},
        {R"({"IdType":0,"Id":1,"Namespace":"1"})", nullptr},
        {R"({"IdType":0,"Id":1,"ServerUri":"urn:x"})", nullptr},
        {R"([1,2])", nullptr},
        {R"(85)", nullptr},
        {R"(null)", nullptr},
        {R"({"IdType":0,"Id":1)", nullptr},
        {R"("unterminated)", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        NodeId id("before");
        Error e = id.UnmarshalJSON(c.json);
        ASSERT_TRUE(e) << c.json;
        // Exact text is demanded for an unknown IdType alone; for the other rows it is enough that
        // an error is returned and the receiver keeps its text.
        if (c.want) {
            EXPECT_EQ(e.Message(), c.want) << c.json;
        }
        EXPECT_EQ(id.Text, "before") << c.json;
    }
}

}  // namespace
}  // namespace velmora::ua
