/*
 * Pins the text form of expanded node identifiers, such as "svr=1;nsu=urn:x;ns=3;s=Pump", and the
 * helpers that work on it. SplitRaw cuts a text into parts without judging them, and Split then
 * parses the numbers, picks the encoding form and sets the flag bits. NewOmitted and Expand go the
 * other way and build texts, leaving out parts that hold a default. Equal and IsNull work on the
 * texts as well, so two spellings of one number count as different.
 */
#include <gtest/gtest.h>

#include "types/eni/eni.h"
#include "types/opc/text.h"

namespace velmora::eni {
namespace {

TEST(EniSplitRaw, TakesPartsInFixedOrderFromTheFront) {
    struct Case {
        const char* text;
        const char* svr;
        const char* nsu;
        const char* ns;
        const char* kind;
        const char* value;
    };
    // Missing indexes read as "0", a missing URI as empty and a missing kind as "s=". A part is
    // taken when its prefix is at the front, a ';' ends it and the text is long enough: "ns=;"
    // stays whole in the value, while "ns=;i=5" yields an empty index. Once the prefixes are done,
    // whatever does not start with a known lower-case kind becomes a string value, so "x=5" and
    // "I=5" keep all their characters.
    const Case cases[] = {
        {"i=85", "0", "", "0", "i=", "85"},
        {"ns=2;i=501", "0", "", "2", "i=", "501"},
        {"svr=1;nsu=urn:x;ns=3;s=Pump", "1", "urn:x", "3", "s=", "Pump"},
        {"nsu=urn:x;i=5", "0", "urn:x", "0", "i=", "5"},
        // Out of order: svr after ns is no longer at the front.
        {"ns=2;svr=1;s=x", "0", "", "2", "s=", "svr=1;s=x"},
        {"nsu=u;svr=1;i=1", "0", "u", "0", "s=", "svr=1;i=1"},
        // A URI ends at its first ';'.
        {"nsu=urn:x;y;i=5", "0", "urn:x", "0", "s=", "y;i=5"},
        // The string value keeps ';' and '='.
        {"ns=1;s=a;b=c", "0", "", "1", "s=", "a;b=c"},
        {"s=", "0", "", "0", "s=", ""},
        {"", "0", "", "0", "s=", ""},
        {"abc", "0", "", "0", "s=", "abc"},
        {"i=", "0", "", "0", "i=", ""},
        {"x=5", "0", "", "0", "s=", "x=5"},
        {"I=5", "0", "", "0", "s=", "I=5"},
        {"g=00000000-0000-0000-0000-000000000000", "0", "", "0", "g=", "00000000-0000-0000-0000-000000000000"},
        {"b=QUJD", "0", "", "0", "b=", "QUJD"},
        // Parts without their ';', or too short to hold one, stay in the value.
        {"svr=1", "0", "", "0", "s=", "svr=1"},
        {"ns=1", "0", "", "0", "s=", "ns=1"},
        {"ns=;", "0", "", "0", "s=", "ns=;"},
        {"nsu=;", "0", "", "0", "s=", "nsu=;"},
        {"svr=;", "0", "", "0", "s=", "svr=;"},
        // Long enough: the empty values are taken as they stand.
        {"nsu=;i=5", "0", "", "0", "i=", "5"},
        {"svr=;i=5", "", "", "0", "i=", "5"},
        {"ns=;i=5", "0", "", "", "i=", "5"},
        {"ns=1;", "0", "", "1", "s=", ""},
        {"svr=12;ns=3;", "12", "", "3", "s=", ""},
        {"ns=02;i=05", "0", "", "02", "i=", "05"},
    };
    for (const auto& c : cases) {
        RawParts p = SplitRaw(c.text);
        EXPECT_EQ(p.ServerIndex, c.svr) << c.text;
        EXPECT_EQ(p.NamespaceUri, c.nsu) << c.text;
        EXPECT_EQ(p.NamespaceIndex, c.ns) << c.text;
        EXPECT_EQ(p.Kind, c.kind) << c.text;
        EXPECT_EQ(p.Value, c.value) << c.text;
    }
}

TEST(EniSplit, PicksTheSmallestFormAndTheFlagBits) {
    struct Case {
        const char* text;
        Identifier byte;
        uint32_t svr;
        uint16_t ns;
        uint32_t numeric;
        const char* value;
    };
    // TwoByte needs namespace 0 and an id up to 255, FourByte a namespace up to 255 and an id up
    // to 65535, and Numeric takes the rest. So "ns=1;i=5" is FourByte despite its small id, and
    // "ns=256;i=5" is Numeric. A server index of 0 or an empty URI sets no flag. Guid and
    // ByteString values pass through undecoded, which is why "xyz" and "!!" give no error.
    const Case cases[] = {
        {"i=0", TwoByte, 0, 0, 0, ""},
        {"i=255", TwoByte, 0, 0, 255, ""},
        {"i=256", FourByte, 0, 0, 256, ""},
        {"ns=1;i=5", FourByte, 0, 1, 5, ""},
        {"ns=1;i=300", FourByte, 0, 1, 300, ""},
        {"ns=255;i=65535", FourByte, 0, 255, 65535, ""},
        {"ns=256;i=5", Numeric, 0, 256, 5, ""},
        {"i=65536", Numeric, 0, 0, 65536, ""},
        {"ns=65535;i=4294967295", Numeric, 0, 65535, 4294967295u, ""},
        {"i=007", TwoByte, 0, 0, 7, ""},
        {"ns=7;s=a;b", String, 0, 7, 0, "a;b"},
        {"abc", String, 0, 0, 0, "abc"},
        {"g=xyz", Guid, 0, 0, 0, "xyz"},
        {"ns=2;b=!!", ByteString, 0, 2, 0, "!!"},
        {"svr=1;i=5", ServerIndex | TwoByte, 1, 0, 5, ""},
        {"svr=0;i=5", TwoByte, 0, 0, 5, ""},
        {"nsu=urn:x;i=5", NamespaceUri | TwoByte, 0, 0, 5, ""},
        {"nsu=;i=5", TwoByte, 0, 0, 5, ""},
        {"svr=9;nsu=u;ns=3;s=P", ServerIndex | NamespaceUri | String, 9, 3, 0, "P"},
    };
    for (const auto& c : cases) {
        Parts p = Split(SplitRaw(c.text));
        EXPECT_FALSE(p.Err) << c.text << ": " << p.Err.Message();
        EXPECT_EQ(p.Byte, c.byte) << c.text;
        EXPECT_EQ(p.ServerIndex, c.svr) << c.text;
        EXPECT_EQ(p.NamespaceIndex, c.ns) << c.text;
        // Masking with Type strips the flag bits, so "svr=1;i=5" is still judged as TwoByte. The
        // numeric forms are those up to Numeric; for them the value column is not checked, and for
        // the others the numeric column is not.
        if ((c.byte & Type) <= Numeric) {
            EXPECT_EQ(p.Numeric, c.numeric) << c.text;
        } else {
            EXPECT_EQ(p.Value, c.value) << c.text;
        }
    }
}

TEST(EniSplit, ReturnsTheNumberParsersErrorUnchanged) {
    struct Case {
        const char* text;
        const char* badNumber;  // the text handed to the parser
        int bits;
        Identifier byteSoFar;
        uint32_t svrSoFar;
    };
    // Parts are handled in the order svr, nsu, ns, identifier, and what was done before the error
    // remains in the result: "svr=2;ns=65536;i=1" keeps the ServerIndex flag and the 2. A failed
    // identifier still gets a form, Numeric when the number is out of range and TwoByte when it is
    // malformed.
    const Case cases[] = {
        {"svr=4294967296;i=1", "4294967296", 32, 0, 0},
        {"svr=x;i=1", "x", 32, 0, 0},
        {"svr=;i=1", "", 32, 0, 0},
        {"svr=2;ns=65536;i=1", "65536", 16, ServerIndex, 2},
        {"nsu=u;ns=-1;i=1", "-1", 16, NamespaceUri, 0},
        {"ns=;i=1", "", 16, 0, 0},
        {"i=4294967296", "4294967296", 32, Numeric, 0},
        {"i=", "", 32, TwoByte, 0},
        {"i=+5", "+5", 32, TwoByte, 0},
        {"i= 5", " 5", 32, TwoByte, 0},
        {"i=0x10", "0x10", 32, TwoByte, 0},
    };
    for (const auto& c : cases) {
        Parts p = Split(SplitRaw(c.text));
        ASSERT_TRUE(p.Err) << c.text;
        // The expected text comes from the parser itself, so this test holds Split to passing the
        // error on without a prefix and does not fix the wording.
        EXPECT_EQ(p.Err.Message(), opc::ParseUint(c.badNumber, c.bits).Err.Message()) << c.text;
        EXPECT_EQ(p.Byte, c.byteSoFar) << c.text;
        EXPECT_EQ(p.ServerIndex, c.svrSoFar) << c.text;
    }
}

TEST(EniNewOmitted, DropsDefaultPartsAndAddsTheKind) {
    struct Case {
        const char* text;
        const char* want;
    };
    // A part is dropped when its text is empty or, for the two indexes, exactly "0". Hence
    // "svr=;i=5" loses its prefix while "svr=00;i=5" keeps it. The kind is written even if the
    // input had none, because SplitRaw supplies "s=".
    const Case cases[] = {
        {"svr=0;ns=0;i=85", "i=85"},
        {"abc", "s=abc"},
        {"", "s="},
        {"svr=1;nsu=urn:x;ns=3;s=Pump", "svr=1;nsu=urn:x;ns=3;s=Pump"},
        {"nsu=urn:x;ns=0;Pump", "nsu=urn:x;s=Pump"},
        {"ns=02;i=5", "ns=02;i=5"},  // numbers are not rewritten
        {"svr=00;i=5", "svr=00;i=5"},
        {"svr=;i=5", "i=5"},
        {"nsu=;i=5", "i=5"},
    };
    for (const auto& c : cases) {
        RawParts p = SplitRaw(c.text);
        EXPECT_EQ(NewOmitted(p.ServerIndex, p.NamespaceUri, p.NamespaceIndex, p.Kind, p.Value), c.want) << c.text;
    }
    // What the address space does with an expanded identifier: keep ns, kind and value.
    RawParts p = SplitRaw("svr=1;nsu=urn:x;ns=4;i=12");
    // Empty arguments for the server index and the URI remove both prefixes, whatever the source
    // text held.
    EXPECT_EQ(NewOmitted("", "", p.NamespaceIndex, p.Kind, p.Value), "ns=4;i=12");
}

TEST(EniIsOmittedValue, EmptyAndZeroOnly) {
    EXPECT_TRUE(IsOmittedValue(""));
    EXPECT_TRUE(IsOmittedValue("0"));
    // The test is on the characters, not on the number they spell.
    EXPECT_FALSE(IsOmittedValue("00"));
    EXPECT_FALSE(IsOmittedValue("1"));
    EXPECT_FALSE(IsOmittedValue(" "));
}

TEST(EniExpand, PrefixesWithoutLookingIntoTheIdentifier) {
    struct Case {
        const char* id;
        const char* svr;
        const char* nsu;
        const char* want;
    };
    // The server index goes before the URI, the order in which SplitRaw looks for them. Since the
    // identifier is not parsed, one that already has a server index ends up with two, and an empty
    // one leaves just the prefix.
    const Case cases[] = {
        {"i=5", "0", "", "i=5"},
        {"i=5", "", "", "i=5"},
        {"ns=2;s=x", "3", "urn:a", "svr=3;nsu=urn:a;ns=2;s=x"},
        {"i=5", "0", "urn", "nsu=urn;i=5"},
        {"i=5", "7", "", "svr=7;i=5"},
        {"svr=1;i=5", "2", "", "svr=2;svr=1;i=5"},  // the identifier is taken as it is
        {"", "1", "", "svr=1;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.id, c.svr, c.nsu), c.want) << c.id << " " << c.svr << " " << c.nsu;
}

TEST(EniEqual, ComparesPartByPartAsTexts) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    // Omitted parts are filled with their defaults before comparing, so "ns=0;i=5" equals "i=5"
    // and "abc" equals "s=abc". A bare "5" is therefore a string and differs from "i=5", while
    // "i=05" and "i=5" differ as texts.
    const Case cases[] = {
        {"i=5", "i=5", true},
        {"ns=0;i=5", "i=5", true},
        {"svr=0;i=5", "i=5", true},
        {"svr=0;ns=0;i=5", "ns=0;i=5", true},
        {"abc", "s=abc", true},
        {"", "s=", true},
        {"ns=02;i=5", "ns=2;i=5", false},
        {"i=05", "i=5", false},
        {"i=5", "s=5", false},
        {"i=5", "5", false},
        {"ns=1;i=5", "i=5", false},
        {"nsu=u;i=5", "i=5", false},
        {"svr=1;i=5", "i=5", false},
        {"g=0102", "g=0102", true},
        {"b=QUJD", "b=QUJE", false},
        {"ns=1;s=a;b=c", "ns=1;s=a;b=c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Equal(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must not change the answer.
        EXPECT_EQ(Equal(c.b, c.a), c.want) << c.b << " vs " << c.a;
    }
}

TEST(EniIsNull, OnlyTheNullOfEachKind) {
    struct Case {
        const char* text;
        bool want;
    };
    // The server index, URI and namespace all have to be at their defaults, and the value has to
    // be the exact null text of its kind. "i=00" fails as a different spelling, and "b=AA=="
    // because it encodes one zero byte, not an empty string. A Guid needs the hyphenated zeros, so
    // "g=" is not null although "s=" and "b=" are.
    const Case cases[] = {
        {"i=0", true},
        {"ns=0;i=0", true},
        {"svr=0;i=0", true},
        {"s=", true},
        {"b=", true},
        {"", true},
        {"g=00000000-0000-0000-0000-000000000000", true},
        {"ns=;i=0", true},
        {"i=00", false},
        {"i=", false},
        {"ns=1;i=0", false},
        {"nsu=urn:x;i=0", false},
        {"svr=1;i=0", false},
        {"s=0", false},
        {"g=", false},
        {"g=00000000000000000000000000000000", false},
        {"g=00000000-0000-0000-0000-000000000001", false},
        {"b=AA==", false},
        {"i=1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNull(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmora::eni
