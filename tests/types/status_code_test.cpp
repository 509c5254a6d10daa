/*
 * Checks status codes as wire values, as texts and as errors. The codec tests write and read codes
 * alone and in lists, and need no table row for a value. The text and table tests tie the named
 * constants, the lookup and the coloured names to one table, in which a code is found only by its
 * exact 32 bits. The error tests then put codes into Error values and get them back through wraps
 * and joins. Green and Red build the expected terminal texts for the text and table tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "types/opc/codec.h"
#include "types/status_code/status_code.h"

namespace velmora::status_code {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kEsc = "\x1b";
// The name stands between a colour sequence and a reset, so text printed after it is not coloured.
std::string Green(const std::string& name) { return kEsc + "[0;32m" + name + kEsc + "[0m"; }
std::string Red(const std::string& name) { return kEsc + "[0;31m" + name + kEsc + "[0m"; }

// These checks stop the build rather than a test run. Meeting the MemberBinary concept is what
// lets the generic list codec work with this type's own methods.
static_assert(opc::MemberBinary<StatusCode>);
// Reading the constants here also proves that they are usable in constant expressions.
static_assert(BadNodeIdUnknown.Code == 0x80340000 && Good.Code == 0 && BadTicketInvalid.Code == 0x81200000);
static_assert(std::is_same_v<ua::StatusCode, StatusCode>);

// ---- binary codec ----

TEST(StatusCodeCodec, WritesAndReadsEveryValueLittleEndian) {
    struct Case {
        const char* name;
        uint32_t code;
        Bytes bytes;
    };
    // The low byte goes first, so 0x80340000 becomes 00 00 34 80. Codes outside the table must
    // pass unchanged, because a peer may send a value that has no row here.
    const Case cases[] = {
        {"BadNodeIdUnknown", 0x80340000, {0x00, 0x00, 0x34, 0x80}},
        {"Good", 0x00000000, {0x00, 0x00, 0x00, 0x00}},
        {"info bits set, not in the table", 0x80340001, {0x01, 0x00, 0x34, 0x80}},
        {"all bits set", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"byte order", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusCode sc(c.code);
        EXPECT_EQ(sc.SizeDefaultBinary(), 4u);
        // Written after a one-byte prefix, to see the offset honoured and returned.
        Bytes buf(5, 0xAA);
        auto w = sc.MarshalDefaultBinary(buf, 1);
        // The result may be dereferenced only on success, so the test has to stop here on failure.
        ASSERT_TRUE(w) << w.error().Message();
        // The returned number is the next free offset, 1 + 4 = 5, not the count of bytes written.
        // Callers can pass it straight on to the next field.
        EXPECT_EQ(*w, 5u);
        EXPECT_EQ(buf[0], 0xAA);
        EXPECT_EQ(Bytes(buf.begin() + 1, buf.end()), c.bytes);

        // The start value matches none of the cases, so a decoder that left it untouched would be
        // noticed.
        StatusCode back(0xDEADBEEF);
        auto r = back.UnmarshalDefaultBinary(buf, 1);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, 5u);
        EXPECT_EQ(back, sc);
    }
}

TEST(StatusCodeCodec, ShortBufferIsWrappedAndWritesNothing) {
    struct Case {
        const char* name;
        size_t size;
        size_t off;
    };
    // Room is what remains after the offset: 5 bytes from offset 2 leave 3, one too few. With the
    // offset past the end, a plain unsigned 4 - 9 would wrap to a huge number and look like plenty
    // of room.
    const Case cases[] = {
        {"one byte short", 3, 0},
        {"empty buffer", 0, 0},
        {"offset leaves three bytes", 5, 2},
        {"offset past the end", 4, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf(c.size, 0xAA);
        auto w = BadNodeIdUnknown.MarshalDefaultBinary(buf, c.off);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Message(), "status code: uint32 marshal default binary: short buffer");
        // The wrapping words change the message but not the identity of the cause, so callers can
        // test for it without comparing texts.
        EXPECT_TRUE(w.error().Is(ShortBuffer()));
        // The room must be checked before the first byte is stored; writing byte by byte until the
        // end would leave part of a code behind.
        EXPECT_EQ(buf, Bytes(c.size, 0xAA));

        StatusCode sc(0x80340000);
        auto r = sc.UnmarshalDefaultBinary(buf, c.off);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "status code: uint32 unmarshal default binary: short buffer");
        EXPECT_TRUE(r.error().Is(ShortBuffer()));
        // A failed codec error is not itself a status code: callers must fall back to
        // their own code.
        EXPECT_FALSE(FromError(r.error()));
    }
}

TEST(StatusCodeCodec, ListsGoThroughTheMemberCodec) {
    opc::List<StatusCode> in = std::vector<StatusCode>{Good, BadNodeIdUnknown};
    Bytes buf(opc::Size(in));
    // Four bytes for the element count plus two codes of four bytes each make 12.
    ASSERT_EQ(buf.size(), 12u);
    ASSERT_TRUE(opc::Encode(buf, 0, in));
    // The first four bytes are the count 2, low byte first; the codes follow in list order without
    // separators.
    EXPECT_EQ(buf, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x34, 0x80}));
    opc::List<StatusCode> out;
    auto r = opc::Decode(buf, 0, out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(out, in);
}

// ---- texts ----

TEST(StatusCodeText, ReasonNameAndString) {
    struct Case {
        uint32_t code;
        std::string reason;
        std::string name;  // empty: not in the table
    };
    // A reason is the name in brackets, a space and the description. The match is exact:
    // 0x80340001 is not treated as BadNodeIdUnknown with an extra bit, but gets the same fixed
    // text as a code that has no row at all.
    const Case cases[] = {
        {0x80340000, "(BadNodeIdUnknown) The node id refers to a node that does not exist in the server address space.",
         "BadNodeIdUnknown"},
        {0x00000000, "(Good) The operation succeeded.", "Good"},
        {0x40000000, "(Uncertain) The operation was uncertain.", "Uncertain"},
        {0x80000000, "(Bad) The operation failed.", "Bad"},
        {0x80020000, "(BadInternalError) An internal error occurred as a result of a programming or configuration error.",
         "BadInternalError"},
        {0x800B0000, "(BadServiceUnsupported) The server does not support the requested service.",
         "BadServiceUnsupported"},
        {0x80720000, "(BadHistoryOperationUnsupported) The server does not support the requested operation.",
         "BadHistoryOperationUnsupported"},
        // Values outside the table: info bits on known codes, gaps, all bits.
        {0x00000400, "Invalid status code", ""},
        {0x80340001, "Invalid status code", ""},
        {0x80348000, "Invalid status code", ""},
        {0x00010000, "Invalid status code", ""},
        {0x80290000, "Invalid status code", ""},
        {0xC0000000, "Invalid status code", ""},
        {0xFFFFFFFF, "Invalid status code", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
        StatusCode sc(c.code);
        EXPECT_EQ(sc.Reason(), c.reason);
        EXPECT_EQ(sc.Name(), c.name);
        // An empty name has to be tested first, since an unknown code is printed without any
        // colour. Of the known codes, only zero is green.
        EXPECT_EQ(sc.String(), c.name.empty() ? "InvalidStatusCode" : c.code == 0 ? Green(c.name) : Red(c.name));
    }
}

TEST(StatusCodeText, OnlyPlainGoodIsGreen) {
    struct Case {
        StatusCode code;
        std::string want;
    };
    // Colour follows the value zero, not the severity: GoodOverload is a good code by its top bits
    // and is still red.
    const Case cases[] = {
        {Good, Green("Good")},
        {GoodOverload, Red("GoodOverload")},
        {GoodMoreData, Red("GoodMoreData")},
        {Uncertain, Red("Uncertain")},
        {UncertainSensorCalibration, Red("UncertainSensorCalibration")},
        {Bad, Red("Bad")},
        {StatusCode(0x00000400), "InvalidStatusCode"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code.String(), c.want) << std::hex << c.code.Code;
}

TEST(StatusCodeText, ListTextHasNoSeparators) {
    struct Case {
        const char* name;
        opc::List<StatusCode> codes;
        std::string want;
    };
    // An absent list and an empty one print alike. The plain integers in braces become one code
    // each, not a count and a fill value. Unknown codes keep their place in the list.
    const Case cases[] = {
        {"absent", std::nullopt, "[]"},
        {"empty", std::vector<StatusCode>{}, "[]"},
        {"one", std::vector<StatusCode>{BadNodeIdUnknown}, "[" + Red("BadNodeIdUnknown") + "]"},
        {"good then bad", std::vector<StatusCode>{0x00000000, 0x80000000}, "[" + Green("Good") + Red("Bad") + "]"},
        {"order kept, unknown included", std::vector<StatusCode>{0x80000000, 0x00000001, 0x00000000},
         "[" + Red("Bad") + "InvalidStatusCode" + Green("Good") + "]"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusCodesToString(c.codes), c.want) << c.name;
}

// Texts are compared byte for byte, so tidying a description or the spelling of
// BadSempahoreFileMissing in the table breaks this test.
TEST(StatusCodeText, PublishedTextsKeptAsTheListHasThem) {
    struct Case {
        StatusCode code;
        std::string reason;
    };
    const Case cases[] = {
        // Carries the text of GoodEntryReplaced, as the list that the server follows has it.
        {GoodMoreData, "(GoodMoreData) The data or event field was successfully replaced in the historical database."},
        {GoodEntryReplaced,
         "(GoodEntryReplaced) The data or event field was successfully replaced in the historical database."},
        {BadTicketInvalid, "(BadTicketInvalid) The device identity needs a ticket before it can be accepted."},
        {BadTicketRequired, "(BadTicketRequired) The device identity needs a ticket before it can be accepted."},
        // A right single quotation mark (U+2019, UTF-8 E2 80 99), not an apostrophe.
        {GoodCascadeNotInvited,
         "(GoodCascadeNotInvited) The value source supports cascade handshaking, however, the source\xE2\x80\x99"
         "s current state does not allow for cascade."},
        {StatusCode(0x80520000), "(BadSempahoreFileMissing) The semaphore file specified by the client is not valid."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code.Reason(), c.reason) << std::hex << c.code.Code;
}

TEST(StatusCodeText, NewerCodesAreNotOffered) {
    // The low 16 bits are zero in each of these, so the lookup misses for want of a row and not
    // because of info bits. Adding rows for them would also change the counts that the table test
    // expects.
    const uint32_t newer[] = {0x80EE0000, 0x00EF0000, 0x80EA0000, 0x80ED0000, 0x80F00000,
                              0x00EB0000, 0x80E80000, 0x80E90000, 0x80EC0000};
    for (uint32_t code : newer) {
        StatusCode sc(code);
        EXPECT_EQ(sc.Reason(), "Invalid status code") << std::hex << code;
        EXPECT_EQ(sc.String(), "InvalidStatusCode") << std::hex << code;
    }
}

// ---- the table ----

TEST(StatusCodeTable, SizeOrderAndSeverities) {
    auto table = Table();
    ASSERT_EQ(table.size(), 262u);
    size_t good = 0, uncertain = 0, bad = 0;
    std::set<std::string_view> names;
    for (size_t i = 0; i < table.size(); ++i) {
        // This has to be a reference: the result of Lookup is compared with its address, and a
        // copy would have a different one.
        const Entry& e = table[i];
        SCOPED_TRACE(std::string(e.Name));
        if (i > 0) {
            // Strictly less, so the order check also rules out two rows with the same code.
            EXPECT_LT(table[i - 1].Code, e.Code);
        }
        // The low half is left for info bits; a row using it would break the lookups with added
        // bits below.
        EXPECT_EQ(e.Code & 0xFFFF, 0u);
        EXPECT_FALSE(e.Description.empty());
        // The insertion reports false for a name already seen, which catches a row copied without
        // renaming it.
        EXPECT_TRUE(names.insert(e.Name).second);
        // The top two bits are the severity: 0x80340000 >> 30 is 2, bad, and 0x420F0000 >> 30 is
        // 1, uncertain. The name's prefix must agree.
        switch (e.Code >> 30) {
        case 0: ++good; EXPECT_TRUE(e.Name.starts_with("Good")); break;
        case 1: ++uncertain; EXPECT_TRUE(e.Name.starts_with("Uncertain")); break;
        case 2: ++bad; EXPECT_TRUE(e.Name.starts_with("Bad")); break;
        default: ADD_FAILURE() << "top bits 11";
        }
        // Every row is found by its own value, and its texts follow from the row.
        EXPECT_EQ(Lookup(e.Code), &e);
        StatusCode sc(e.Code);
        EXPECT_EQ(sc.Name(), e.Name);
        EXPECT_EQ(sc.Reason(), "(" + std::string(e.Name) + ") " + std::string(e.Description));
        EXPECT_EQ(sc.String(), e.Code == 0 ? Green(std::string(e.Name)) : Red(std::string(e.Name)));
        // Neighbours with info bits are not the row.
        EXPECT_EQ(Lookup(e.Code | 1), nullptr);
        // Bits 0 and 15 are the two ends of the low half, so a lookup that masked off only part of
        // it would fail one of these checks.
        EXPECT_EQ(Lookup(e.Code | 0x8000), nullptr);
    }
    // The three counts add up to the 262 rows, so a new row means changing the total and one of
    // these.
    EXPECT_EQ(good, 30u);
    EXPECT_EQ(uncertain, 18u);
    EXPECT_EQ(bad, 214u);
}

TEST(StatusCodeTable, NamedConstantsCarryTheirRowsValues) {
    struct Case {
        StatusCode code;
        std::string_view name;
        uint32_t value;
    };
    const Case cases[] = {
        {Good, "Good", 0x00000000},
        {GoodCascade, "GoodCascade", 0x04090000},
        {Uncertain, "Uncertain", 0x40000000},
        {UncertainConfigurationError, "UncertainConfigurationError", 0x420F0000},
        {Bad, "Bad", 0x80000000},
        {BadDecodingError, "BadDecodingError", 0x80070000},
        {BadNothingToDo, "BadNothingToDo", 0x800F0000},
        {BadTooManyOperations, "BadTooManyOperations", 0x80100000},
        {BadSecureChannelIdInvalid, "BadSecureChannelIdInvalid", 0x80220000},
        {BadSessionIdInvalid, "BadSessionIdInvalid", 0x80250000},
        {BadAttributeIdInvalid, "BadAttributeIdInvalid", 0x80350000},
        {BadSempahoreFileMissing, "BadSempahoreFileMissing", 0x80520000},
        {BadEdited_OutOfRange_DominantValueChanged_DependentValueChanged,
         "BadEdited_OutOfRange_DominantValueChanged_DependentValueChanged", 0x811E0000},
    };
    for (const auto& c : cases) {
        // Value and name are checked separately: the first catches a wrong number in the constant,
        // the second a row that carries another name for it.
        EXPECT_EQ(c.code.Code, c.value) << c.name;
        EXPECT_EQ(c.code.Name(), c.name) << c.name;
    }
}

// ---- status codes as errors ----

TEST(StatusCodeError, ErrorTextIsTheReason) {
    // Good and two codes without a row are included, because conversion to an error must work for
    // any value and not just for known failures.
    const StatusCode cases[] = {Good, GoodMoreData, Uncertain, BadNodeIdUnknown, StatusCode(0x00000400),
                                StatusCode(0xFFFFFFFF)};
    for (const auto& sc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << sc.Code);
        Error e(sc);  // explicit: a Good code must never become a failing Error unseen
        // An Error made from a code counts as set even when the code is Good, so code that makes
        // one from a service result has to test for Good first.
        EXPECT_TRUE(e);
        EXPECT_EQ(e.GetKind(), Error::Kind::Status);
        EXPECT_EQ(e.Message(), sc.Reason());
        EXPECT_EQ(sc.ToError().Message(), sc.Reason());
        EXPECT_EQ(e.AsStatus(), sc.Code);
        // The code comes back with all its bits, including one that has no row and only the fixed
        // text.
        EXPECT_EQ(FromError(e), sc);
    }
}

TEST(StatusCodeError, FoundBehindWrappingWords) {
    Error inner(BadNodeIdUnknown);
    Error wrapped = Error::Wrap("browse: ", Error::Wrap("lookup: ", inner));
    EXPECT_EQ(wrapped.Message(),
              "browse: lookup: (BadNodeIdUnknown) The node id refers to a node that does not exist in the server "
              "address space.");
    EXPECT_EQ(FromError(wrapped), BadNodeIdUnknown);
    // Errors match by their code and not by object: the one compared here is built afresh, and
    // another code does not match.
    EXPECT_TRUE(wrapped.Is(Error(BadNodeIdUnknown)));
    EXPECT_FALSE(wrapped.Is(Error(BadNodeIdInvalid)));

    // The first code in the chain wins, through a join as well.
    Error joined = Error::Join({Error::Text("no code here"), Error::Wrap("x: ", Error(BadTimeout)), Error(BadShutdown)});
    // Members of a join are searched left to right, each to its full depth: BadTimeout lies inside
    // a wrap in the second member and still comes before BadShutdown, which stands unwrapped in
    // the third.
    EXPECT_EQ(FromError(joined), BadTimeout);

    // No error, plain text and a wrapped short buffer all give an empty result, so a caller cannot
    // tell success from an error without a code by this alone.
    EXPECT_FALSE(FromError(Error()));
    EXPECT_FALSE(FromError(Error::Text("plain")));
    EXPECT_FALSE(FromError(Error::Wrap("w: ", ShortBuffer())));
}

}  // namespace
}  // namespace velmora::status_code
