/*
 * Checks the binary, text and JSON forms of DataValue and of its encoding mask, the byte that says
 * which fields travel. Expected wire bytes are spelled out by hand or built with PutLE, so the
 * encoder is measured against something other than the decoder. WithFields fills fields whatever
 * the mask says, which shows that the mask alone picks what is written. Later tests run the
 * general and the fast forms over the same values, in exact, roomy and cut buffers, and want the
 * same bytes, offsets and refusals. The decoding tests also read DepthGuard's level, which must be
 * back at zero after success and failure alike.
 */
#include "types/ua/data_value.h"

#include <gtest/gtest.h>

#include <vector>

#include "checks.h"
#include "types/opc/depth.h"

namespace {
using velmora::ShortBuffer;
using velmora::opc::DateTime;
using velmora::opc::ZeroDate;
using velmora::ua::DataValue;
using velmora::ua::Variant;
using velmora::data_value_encoding_mask::EncodingMask;
using namespace velmora::checks;

// Appends the low n bytes of v, least significant first: PutLE(b, 11, 2) adds 0B 00. n may be at
// most 8, since a shift by 64 bits is undefined.
void PutLE(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A value with a status, a source time-stamp and server picoseconds beside it.
DataValue WithFields(uint8_t mask, Variant v) {
    DataValue dv;
    // The mask is stored as given and not derived from the fields, so a caller can leave a bit
    // clear over a field that is set.
    dv.EncodingMask = mask;
    dv.Value = std::move(v);
    // On the wire this status is 00 00 34 80, the four bytes the expected values below repeat.
    dv.Status = 0x80340000;
    // One second and 500 nanoseconds after the Unix epoch. In ticks of 100 nanoseconds that adds
    // 10000000 and 5 to the epoch's 116444736000000000, giving the 116444736010000005 expected
    // below.
    dv.SourceTimestamp = DateTime::FromUnix(1, 500);
    dv.ServerPicoseconds = 3;
    return dv;
}

// A time-stamp and its picoseconds share one prefix when both bits are set: 0x14 is 0x04 with 0x10
// and reads SoTiPi, while 0x10 alone reads SoPi. Zero has a text of its own, null, but a mask with
// only one of the two high bits gives an empty text.
TEST(DataValueEncodingMask, StringAndParse) {
    struct Case {
        uint8_t Mask;
        const char* Text;
    } cases[] = {
        {0x00, "null"},       {0x01, "Value"},     {0x02, "Status"},   {0x03, "ValueStatus"},
        {0x04, "SoTi"},       {0x10, "SoPi"},      {0x14, "SoTiPi"},   {0x08, "SeTi"},
        {0x20, "SePi"},       {0x28, "SeTiPi"},    {0x11, "ValueSoPi"}, {0x3F, "ValueStatusSoTiPiSeTiPi"},
        {0x40, ""},           {0x80, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodingMask(c.Mask).String(), c.Text) << int(c.Mask);

    // Every text that String makes parses back to the same six bits.
    for (int m = 0; m < 256; ++m) {
        // Starts with all bits set, so a Parse that left the mask alone, or only added bits to it,
        // would fail the comparison.
        EncodingMask p(0xFF);
        EXPECT_FALSE(p.Parse(EncodingMask(static_cast<uint8_t>(m)).String()));
        // The two high bits have no text and are lost on the way: 0xC1 must come back as 0x01.
        EXPECT_EQ(p.Bits, m & 0x3F) << m;
    }

    // Names count only in the order String writes them, and what does not fit is passed over
    // without an error. SoTiValue gives 0x04, because Value may not follow SoTi, and Garbage gives
    // an empty mask.
    struct ParseCase {
        const char* Text;
        uint8_t Mask;
    } parses[] = {
        {"ValueSoPi", 0x11}, {"null", 0x00}, {"", 0x00}, {"SoTiValue", 0x04}, {"Garbage", 0x00}, {"StatusValue", 0x02},
        {"SeTiSoTi", 0x08},
    };
    for (const auto& c : parses) {
        EncodingMask p(0xFF);
        EXPECT_FALSE(p.Parse(c.Text));
        EXPECT_EQ(p.Bits, c.Mask) << c.Text;
    }
}

TEST(DataValueEncodingMask, UnmarshalJSON) {
    // Numbers are cut to a whole number and then to one byte: 3.9 gives 3, 300 gives 300 - 256 =
    // 44, and -1 gives 0xFF. Strings go by the mask's text. The JSON literal null is refused,
    // while the string "null" is the empty mask.
    struct Case {
        const char* JSON;
        uint8_t Mask;
        const char* Err;
    } cases[] = {
        {"300", 44, nullptr},
        {"3", 3, nullptr},
        {"-1", 0xFF, nullptr},
        {"3.9", 3, nullptr},
        {R"("ValueStatus")", 0x03, nullptr},
        {R"("null")", 0x00, nullptr},
        {"true", 0x11, "invalid json"},
        {"null", 0x11, "invalid json"},
        {"[1]", 0x11, "invalid json"},
        {R"({"a":1})", 0x11, "invalid json"},
    };
    for (const auto& c : cases) {
        // The refused inputs expect this same 0x11 afterwards, which shows that a failed read
        // leaves the mask as it was.
        EncodingMask m(0x11);
        auto e = m.UnmarshalJSON(c.JSON);
        EXPECT_EQ(e ? e.Message() : "", c.Err ? c.Err : "") << c.JSON;
        EXPECT_EQ(m.Bits, c.Mask) << c.JSON;
    }
    EncodingMask m;
    auto e = m.UnmarshalJSON("{");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message(), "invalid json");  // the reader's own account of malformed text
}

TEST(DataValueEncodingMask, BinaryWrapsItsErrors) {
    EncodingMask m;
    auto r = m.UnmarshalDefaultBinary(Bytes{}, 0);
    ASSERT_FALSE(r);
    // The mask puts its own name before the byte reader's error, so a message tells which part of
    // a data value ran out of input.
    EXPECT_EQ(r.error().Message(), "encoding mask: byte unmarshal default binary: short buffer");
}

TEST(DataValue, MaskZeroIsOneByteAndDecodesToDefaults) {
    DataValue dv;
    EXPECT_EQ(Encode(dv), Bytes{0x00});
    EXPECT_EQ(dv.String(), "DV");

    DataValue back;
    // The receiver starts out with values in fields that the wire does not carry; decoding must
    // reset them, or a reused object would keep parts of its previous content.
    back.Status = 0x80000000;
    back.SourcePicoseconds = 5;
    back.ServerTimestamp = DateTime::NowUTC();
    Bytes wire = {0x00};
    auto r = back.UnmarshalDefaultBinary(wire, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
    ASSERT_TRUE(back.Value);  // a present, empty variant
    EXPECT_EQ(back.Value->EncodingMask, 0);
    EXPECT_EQ(back.Value->Count(), 0u);
    EXPECT_EQ(back.Status, 0u);
    EXPECT_EQ(back.SourceTimestamp, ZeroDate);
    EXPECT_EQ(back.ServerTimestamp, ZeroDate);
    EXPECT_EQ(back.SourcePicoseconds, 0);
    EXPECT_EQ(back.ServerPicoseconds, 0);
}

TEST(DataValue, AbsentVariantUnderItsBitIsTheNullVariant) {
    DataValue dv;
    dv.EncodingMask = 0x01;
    // One byte for the mask and one for the type byte 0 of a null variant. The set bit promises a
    // value to the reader, so something has to be written even though the optional is empty.
    EXPECT_EQ(dv.SizeDefaultBinary(), 2u);
    EXPECT_EQ(Encode(dv), (Bytes{0x01, 0x00}));
    EXPECT_EQ(dv.String(), "DV{Value V}");
    // The null variant reads back, so the server's own values survive a round trip.
    DataValue back;
    Bytes wire = {0x01, 0x00};
    ASSERT_TRUE(back.UnmarshalDefaultBinary(wire, 0));
    ASSERT_TRUE(back.Value);
    EXPECT_EQ(back.Value->EncodingMask, 0);
    EXPECT_EQ(Encode(back), wire);
}

TEST(DataValue, AllFieldsInWireOrder) {
    DataValue dv;
    dv.EncodingMask = 0x3F;
    dv.Value = Variant::Scalar<int32_t>(5);
    dv.Status = 0x80340000;
    // The fraction is a whole number of 100 nanosecond ticks, so nothing is rounded off on the
    // wire and the decoded value can equal this one.
    dv.SourceTimestamp = DateTime::Date(2024, 5, 6, 7, 8, 9, 123456700);
    dv.SourcePicoseconds = 11;
    dv.ServerTimestamp = DateTime::Date(2024, 5, 6, 7, 8, 10);
    dv.ServerPicoseconds = 12;

    // The mask, then type byte 0x06 for Int32 with the number 5 in four bytes, then the status,
    // lowest byte first.
    Bytes want = {0x3F, 0x06, 5, 0, 0, 0, 0x00, 0x00, 0x34, 0x80};
    PutLE(want, static_cast<uint64_t>(dv.SourceTimestamp.Ticks()), 8);
    // The wire order is not the order of the mask's bits: the source picoseconds (0x10) come
    // before the server time-stamp (0x08), so each picosecond field follows its own time-stamp.
    PutLE(want, 11, 2);
    PutLE(want, static_cast<uint64_t>(dv.ServerTimestamp.Ticks()), 8);
    PutLE(want, 12, 2);
    EXPECT_EQ(dv.SizeDefaultBinary(), want.size());
    EXPECT_EQ(Encode(dv), want);

    DataValue back;
    ASSERT_TRUE(back.UnmarshalDefaultBinary(want, 0));
    EXPECT_EQ(back, dv);
    // The text shows time-stamps to the second: the fraction .1234567 of the source time does not
    // appear.
    EXPECT_EQ(dv.String(),
              "DV{ValueStatusSoTiPiSeTiPi V{Int32 5} (BadNodeIdUnknown) The node id refers to a node that does not exist "
              "in the server address space. 2024-05-06T07:08:09Z 11 2024-05-06T07:08:10Z 12}");
}

// Numbers and single date-times are written the short way when the buffer has room for
// the largest such value, field by field otherwise, and the fields after any other value
// without a check each when they fit; every way, and a value whose Variant is held
// elsewhere, must give the same bytes.
TEST(DataValue, EveryWayOfWritingGivesTheSameBytes) {
    using velmora::ua::DataValueParts;
    const DateTime unixEpoch = DateTime::FromUnix(0);
    // 2^40 seconds are about 1.1e19 ticks, more than the 9.22e18 that a signed 64-bit count holds,
    // so the encoder is expected to write INT64_MAX and not a wrapped number.
    const DateTime farFuture = DateTime::FromUnix(int64_t{1} << 40);
    auto time = [](uint8_t mask, DateTime t) { return WithFields(mask, Variant::Scalar(t)); };
    // A date-time as a variant carries it: type byte 0x0D, then eight bytes of ticks.
    auto ticks = [](uint64_t t) {
        Bytes b = {0x0D};
        PutLE(b, t, 8);
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    DataValue array;
    array.EncodingMask = 0x01;
    array.Value = Variant::Array(std::vector<DateTime>{unixEpoch});
    // 0x8D is the date-time type 0x0D with the array bit 0x80, followed by a four-byte element
    // count of 1.
    Bytes arrayWire = {0x01, 0x8D, 1, 0, 0, 0};
    PutLE(arrayWire, 116444736000000000u, 8);
    Bytes sourceTime;
    PutLE(sourceTime, 116444736010000005u, 8);
    DataValue text = time(0x3F, unixEpoch);
    text.Value = Variant::Scalar(velmora::opc::String("ab"));
    // Set here so that one case carries a server time-stamp other than zero; in the other cases it
    // stays at its default, which goes out as eight zero bytes.
    text.ServerTimestamp = unixEpoch;
    Bytes textWire = join({{0x3F, 0x0C, 2, 0, 0, 0, 'a', 'b', 0x00, 0x00, 0x34, 0x80}, sourceTime, {0, 0}});
    PutLE(textWire, 116444736000000000u, 8);
    PutLE(textWire, 3, 2);

    // Returns the bytes as a list of their own, to be joined with others. The double 2.5 is given
    // by its bit pattern, 0x4004000000000000.
    auto le = [](uint64_t v, int n) {
        Bytes b;
        PutLE(b, v, n);
        return b;
    };
    auto number = [&](uint8_t mask, Variant v) {
        DataValue dv = time(mask, unixEpoch);
        dv.Value = std::move(v);
        return dv;
    };
    // The value bit stays set while the optional is emptied, so the null variant's single 0x00 is
    // expected where the value would stand.
    DataValue absent = time(0x3F, unixEpoch);
    absent.Value.reset();

    struct Case {
        const char* name;
        DataValue dv;
        Bytes want;
    } cases[] = {
        {"date-time alone", time(0x01, unixEpoch), join({{0x01}, ticks(116444736000000000u)})},
        {"date-time at the zero date", time(0x01, ZeroDate), join({{0x01}, ticks(0)})},
        {"date-time before the zero date", time(0x01, DateTime{}), join({{0x01}, ticks(0)})},
        {"date-time past the wire's range", time(0x01, farFuture), join({{0x01}, ticks(INT64_MAX)})},
        {"date-time with every field", time(0x3F, unixEpoch),
         join({{0x3F}, ticks(116444736000000000u), {0x00, 0x00, 0x34, 0x80}, sourceTime, {0, 0},
               Bytes(8, 0), {3, 0}})},
        {"date-time, bit clear", time(0x02, unixEpoch), {0x02, 0x00, 0x00, 0x34, 0x80}},
        {"date-time array", array, arrayWire},
        {"text with every field", text, textWire},
        // Numbers, as a notification carries them, into exactly their room or more.
        {"double with both time-stamps", number(0x0D, Variant::Scalar(2.5)),
         join({{0x0D, 0x0B}, le(0x4004000000000000u, 8), sourceTime, Bytes(8, 0)})},
        {"byte with every field", number(0x3F, Variant::Scalar(uint8_t{7})),
         join({{0x3F, 0x03, 7, 0x00, 0x00, 0x34, 0x80}, sourceTime, {0, 0}, Bytes(8, 0), {3, 0}})},
        {"int16 with its status", number(0x03, Variant::Scalar(int16_t{-2})), {0x03, 0x04, 0xFE, 0xFF, 0x00, 0x00, 0x34, 0x80}},
        {"absent value with every field", absent, join({{0x3F, 0x00, 0x00, 0x00, 0x34, 0x80}, sourceTime, {0, 0}, Bytes(8, 0), {3, 0}})},
    };
    for (const auto& c : cases) {
        const DataValue& dv = c.dv;
        // Holds only a pointer to the variant, null when there is none, so dv has to outlive it.
        // The members are filled by position and must keep this order.
        const DataValueParts parts{dv.EncodingMask,     dv.Value ? &*dv.Value : nullptr, dv.Status,
                                   dv.SourceTimestamp,  dv.SourcePicoseconds,           dv.ServerTimestamp,
                                   dv.ServerPicoseconds};
        EXPECT_EQ(dv.SizeDefaultBinary(), c.want.size()) << c.name;
        EXPECT_EQ(parts.SizeDefaultBinary(), c.want.size()) << c.name;
        // The exact room leaves no slack for the short way's check against the largest value,
        // which sends smaller numbers through the field-by-field way. 64 bytes exceed the largest
        // case, so there the short way can be taken.
        for (const size_t room : {c.want.size(), size_t{64}}) {
            Bytes a(room), b(room), f(room);
            // A failure becomes 0 here, which no expected size equals, so it shows up as a
            // mismatch.
            ASSERT_EQ(dv.MarshalDefaultBinary(a, 0).value_or(0), c.want.size()) << c.name << ", room " << room;
            ASSERT_EQ(parts.MarshalDefaultBinary(b, 0).value_or(0), c.want.size()) << c.name << ", room " << room;
            // The fast form takes every value, or a list of values would be written twice.
            ASSERT_EQ(dv.MarshalDefaultBinaryFast(f, 0), c.want.size()) << c.name << ", room " << room;
            // Drops the unused tail of the larger buffer, so that only written bytes are compared.
            a.resize(c.want.size());
            b.resize(c.want.size());
            f.resize(c.want.size());
            EXPECT_EQ(a, c.want) << c.name << ", room " << room;
            EXPECT_EQ(b, c.want) << c.name << ", room " << room;
            EXPECT_EQ(f, c.want) << c.name << ", room " << room;
        }
        // One missing byte must make each form refuse. The general forms return an error; the fast
        // one has none to give and answers NoOffset.
        Bytes shortRoom(c.want.size() - 1);
        EXPECT_FALSE(dv.MarshalDefaultBinary(shortRoom, 0)) << c.name << ", one byte short";
        EXPECT_FALSE(parts.MarshalDefaultBinary(shortRoom, 0)) << c.name << ", one byte short";
        EXPECT_EQ(dv.MarshalDefaultBinaryFast(shortRoom, 0), velmora::opc::NoOffset) << c.name << ", one byte short";
    }
}

TEST(DataValue, TheCallersMaskDecidesWhatIsWritten) {
    DataValue dv;
    // Status and server picoseconds only, so seven bytes are due: one for the mask, four for the
    // status and two for the picoseconds.
    dv.EncodingMask = 0x02 | 0x20;
    dv.Value = Variant::Scalar<double>(1.5);  // present, but its bit is clear
    dv.Status = 0x40000000;
    // The current time differs from run to run, so writing this field by mistake could not match
    // the fixed bytes below.
    dv.SourceTimestamp = DateTime::NowUTC();
    dv.ServerPicoseconds = 7;
    EXPECT_EQ(Encode(dv), (Bytes{0x22, 0, 0, 0, 0x40, 7, 0}));
    EXPECT_EQ(dv.String(), "DV{StatusSePi (Uncertain) The operation was uncertain. 7}");
}

TEST(DataValue, ShortInputFailsWithTheFieldsError) {
    // Each input stops inside a different field, and the error names the reader that ran short: 01
    // 06 05 00 announces an Int32 but holds two of its four bytes. The last input is refused for
    // its type byte 0x1A, not for its length.
    struct Case {
        Bytes Wire;
        const char* Err;
    } cases[] = {
        {{}, "encoding mask: byte unmarshal default binary: short buffer"},
        {{0x01, 0x06, 5, 0}, "int32 unmarshal default binary: short buffer"},
        {{0x02, 0, 0}, "status code: uint32 unmarshal default binary: short buffer"},
        {{0x04, 0, 0, 0, 0}, "date time unmarshal default binary: short buffer"},
        {{0x10, 0}, "uint16 unmarshal default binary: short buffer"},
        {{0x01, 0x1A}, "invalid encoding mask"},
    };
    for (const auto& c : cases) {
        DataValue dv;
        auto r = dv.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_FALSE(r) << c.Err;
        EXPECT_EQ(r.error().Message(), c.Err);
    }
}

TEST(DataValue, ListRoundTrip) {
    // Built as the decoder leaves them: a present variant and ZeroDate in every
    // time-stamp that does not travel.
    auto decoded = [](uint8_t mask) {
        DataValue dv;
        dv.EncodingMask = mask;
        dv.Value.emplace();
        // A time-stamp that does not travel decodes to ZeroDate, which differs from a default
        // DateTime. Without these two lines the comparison after the round trip would fail.
        dv.SourceTimestamp = ZeroDate;
        dv.ServerTimestamp = ZeroDate;
        return dv;
    };
    // The elements are completed in order, since the second wraps the first and needs its array
    // and time-stamp in place.
    velmora::opc::List<DataValue> list(std::vector<DataValue>{decoded(0x05), decoded(0x01), decoded(0x02)});
    (*list)[0].Value = Variant::Array<double>({1, 2, 3});
    (*list)[0].SourceTimestamp = DateTime::Date(2020, 1, 1);
    (*list)[1].Value = Variant::Scalar<DataValue>((*list)[0]);  // a data value inside a variant
    (*list)[2].Status = 0x80000000;

    Bytes b(velmora::opc::Size(list));
    ASSERT_TRUE(velmora::opc::Encode(b, 0, list));
    velmora::opc::List<DataValue> back;
    auto r = velmora::opc::Decode(b, 0, back);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, b.size());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*back)[i], (*list)[i]) << i;
    // Encoding the decoded list again also catches a difference that the comparison of values
    // might not see.
    Bytes again(velmora::opc::Size(back));
    ASSERT_TRUE(velmora::opc::Encode(again, 0, back));
    EXPECT_EQ(again, b);
}

// The decoder's fast form, which the list walker calls for each value, must agree with the
// general form on every value and at every cut: the short way reads numbers only when the
// value is whole, and every other value goes the general way inside it, so a list of
// values is never decoded twice.
TEST(DataValue, TheFastDecoderAgreesWithTheGeneralOneAtEveryCut) {
    using velmora::opc::NoOffset;
    auto value = [](uint8_t mask, Variant v) {
        DataValue dv = WithFields(mask, std::move(v));
        // Together with WithFields this gives each optional field content other than zero, so a
        // decoder that skipped or swapped one would be noticed.
        dv.SourcePicoseconds = 9;
        dv.ServerTimestamp = DateTime::FromUnix(2);
        return dv;
    };
    DataValue nested = value(0x05, Variant::Scalar(1.5));
    const std::vector<DataValue> values = {
        value(0x0D, Variant::Scalar(2.5)),
        value(0x3F, Variant::Scalar(uint8_t{7})),
        value(0x3E, Variant()),
        value(0x01, Variant()),
        value(0x3F, Variant::Scalar(velmora::opc::String("text"))),
        value(0x05, Variant::Array(std::vector<double>{1, 2, 3})),
        value(0x01, Variant::Scalar(nested)),
        value(0x00, Variant()),
        value(0x0F, Variant::Scalar(int64_t{-4})),  // the last value: fewer bytes behind it than the largest number takes
    };
    const velmora::opc::List<DataValue> list(values);
    Bytes wire(velmora::opc::Size(list));
    ASSERT_TRUE(velmora::opc::Encode(wire, 0, list));
    Bytes again(wire.size());
    // Returning the full size, and not NoOffset, proves that the fast writer handled the whole
    // list, including the text, the array and the nested value.
    EXPECT_EQ(velmora::opc::EncodeFast(velmora::opc::WriteBuf(again), 0, list), wire.size())
        << "the list's fast writer declined";
    EXPECT_EQ(again, wire);

    velmora::opc::List<DataValue> fast;
    ASSERT_EQ(velmora::opc::DecodeFast(wire, 0, fast), wire.size()) << "the list's fast reader declined";
    velmora::opc::List<DataValue> general;
    ASSERT_TRUE(velmora::opc::Decode(wire, 0, general));
    ASSERT_TRUE(fast && general);
    EXPECT_EQ(*fast, *general);

    // Each value alone, whole and cut anywhere.
    size_t at = 4;
    for (size_t i = 0; i < values.size(); ++i) {
        // The values stand back to back behind the list's four-byte count, so the size of each one
        // gives the start of the next.
        const size_t end = at + values[i].SizeDefaultBinary();
        // Runs from no byte of the value at all (cut equals at) to the whole value (cut equals
        // end); only the last may succeed.
        for (size_t cut = at; cut <= end; ++cut) {
            // The view starts at the beginning of the wire and ends at the cut, so offsets stay
            // absolute and bytes of the following value are out of reach.
            const velmora::opc::ReadBuf in(wire.data(), cut);
            DataValue a, b;
            const auto r = a.UnmarshalDefaultBinary(in, at);
            const size_t f = b.UnmarshalDefaultBinaryFast(in, at);
            ASSERT_EQ(r.has_value(), cut == end) << "value " << i << ", cut at " << cut;
            // Both forms return the offset behind the value, and where the general one reports an
            // error the fast one must answer NoOffset.
            ASSERT_EQ(f, r ? *r : NoOffset) << "value " << i << ", cut at " << cut;
            if (r) {
                EXPECT_EQ(a, b) << "value " << i;
                // Compared with the decoded list and not with values[i], whose fields are filled
                // even under a clear bit: with mask 0x01 the status is set in memory but never
                // travels.
                EXPECT_EQ(a, (*general)[i]) << "value " << i;
            }
        }
        at = end;
    }
    // Most of the decodes above failed partway, some of them inside the nested value; each must
    // have given back the levels it took.
    EXPECT_EQ(velmora::opc::DepthGuard::Level(), 0);
}

TEST(DataValue, NestingThroughVariantsIsBounded) {
    // Data value -> variant of a data value -> ... for a whole MiB.
    Bytes chain;
    // Two bytes a level make 524288 levels. The depth limit has to stop the decoder long before
    // the input ends, as recursion that deep could exhaust the stack.
    while (chain.size() < (1u << 20)) {
        chain.push_back(0x01);  // data value mask: Value
        chain.push_back(0x17);  // variant type byte: DataValue
    }
    DataValue dv;
    auto r = dv.UnmarshalDefaultBinary(chain, 0);
    ASSERT_FALSE(r);
    // The chain also breaks off without an innermost value, so this tells the depth limit's
    // refusal from a plain short buffer.
    EXPECT_TRUE(r.error().Is(velmora::opc::NestingTooDeep())) << r.error().Message();
    EXPECT_EQ(velmora::opc::DepthGuard::Level(), 0);
    // The fast form the list walkers call declines the same chain, and a list holding it
    // fails with the same error.
    EXPECT_EQ(dv.UnmarshalDefaultBinaryFast(chain, 0), velmora::opc::NoOffset);
    EXPECT_EQ(velmora::opc::DepthGuard::Level(), 0);
    // A list count of 1, lowest byte first, with the chain as its only element.
    Bytes list = {1, 0, 0, 0};
    list.insert(list.end(), chain.begin(), chain.end());
    velmora::opc::List<DataValue> back;
    auto l = velmora::opc::Decode(list, 0, back);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(velmora::opc::NestingTooDeep())) << l.error().Message();
    EXPECT_EQ(velmora::opc::DepthGuard::Level(), 0);
}

}  // namespace
