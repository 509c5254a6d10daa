/*
 * Checks a variant's binary and JSON codecs, text form, equality and accessors against bytes and
 * values put together independently of the code under test. The helpers at the top supply two
 * sample values per built-in type and the element bytes that the round trips wrap in a type byte,
 * a length and dimensions. Most tests walk a table of cases, naming the case in each failure
 * message. The encoder is run through its short, general and public entry points, which must agree
 * on sizes, bytes and errors. Malformed, cut and deeply nested input must end in a particular
 * error, and the nesting level must be back at zero afterwards.
 */
#include "types/ua/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "checks.h"
#include "types/opc/boxed.h"
#include "types/opc/depth.h"

namespace {
using namespace velmora;
using ua::DataValue;
using ua::ElementType;
using ua::Variant;
using namespace checks;

// Writes the low n bytes of v, lowest first, so AppendLE(b, 0x0102, 2) adds 02 01. n must not
// exceed 8, since a shift by 64 or more is undefined for a 64-bit value.
void AppendLE(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the bytes as the host holds them, which equals the wire's little-endian order only on a
// little-endian host. I32(-1) gives FF FF FF FF, the length a null array carries.
Bytes I32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Two values of each built-in type, in the form the decoder gives them back.
template <size_t I>
std::vector<ElementType<I>> Samples() {
    using T = ElementType<I>;
    if constexpr (I == 1) {
        return {true, false};
    } else if constexpr (I >= 2 && I <= 9) {
        // The two ends of the range show a wrong width or sign: int8_t gives 127 and -127,
        // uint16_t gives 65535 and 1. The cast is needed because adding 1 promotes the narrow
        // types to int, and a braced list refuses the narrowing back.
        return {std::numeric_limits<T>::max(), static_cast<T>(std::numeric_limits<T>::min() + 1)};
    } else if constexpr (I == 10) {
        // Minus zero compares equal to zero, so a lost sign bit shows only when bytes are
        // compared, which the round trip does on the first encoding and again on the decoded
        // value.
        return {1.25f, -0.0f};
    } else if constexpr (I == 11) {
        return {-2.5e-7, 1e300};
    } else if constexpr (I == 12) {
        // The accented letter takes two bytes in UTF-8, so the length on the wire must be 6, not
        // 5. The absent string is a separate value from an empty one and has to come back absent.
        return {std::string("h\xC3\xA9llo"), std::nullopt};
    } else if constexpr (I == 13) {
        // The wire counts in steps of 100 ns, and 123456700 ns is a whole number of them, so
        // nothing is lost. ZeroDate is used rather than a default DateTime because both are
        // written as 0 and 0 decodes to ZeroDate.
        return {opc::DateTime::Date(2024, 5, 6, 7, 8, 9, 123456700), opc::ZeroDate};
    } else if constexpr (I == 14) {
        return {ua::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}, ua::Guid{}};
    } else if constexpr (I == 15) {
        return {Bytes{1, 2, 3}, std::nullopt};
    } else if constexpr (I == 16) {
        return {opc::XmlElement{"<a/>"}, opc::XmlElement{}};
    } else if constexpr (I == 17) {
        return {ua::NodeId("ns=2;s=abc"), ua::NodeId("i=85")};
    } else if constexpr (I == 18) {
        return {ua::ExpandedNodeId("ns=1;i=42"), ua::ExpandedNodeId("i=2258")};
    } else if constexpr (I == 19) {
        return {status_code::StatusCode(0x80340000), status_code::StatusCode(0)};
    } else if constexpr (I == 20) {
        return {ua::QualifiedName{2, "Name"}, ua::QualifiedName{}};
    } else if constexpr (I == 21) {
        return {ua::LocalizedText{"en", "hi"}, ua::LocalizedText{}};
    } else if constexpr (I == 22) {
        return {ua::ExtensionObject{"i=811", 1, Bytes{1, 2}}, ua::NewExtensionObjectEmpty()};
    } else if constexpr (I == 23) {
        // Mask 0x3F sets all six field bits, so the value, the status, both time stamps and both
        // picosecond fields go on the wire.
        DataValue full;
        full.EncodingMask = 0x3F;
        full.Value = Variant::Array<int16_t>({1, -2});
        full.Status = 0x80000000;
        full.SourceTimestamp = opc::DateTime::Date(2023, 1, 2, 3, 4, 5);
        full.SourcePicoseconds = 9;
        full.ServerTimestamp = opc::DateTime::Date(2023, 1, 2, 3, 4, 6);
        full.ServerPicoseconds = 10;
        // The mask stays 0, yet the value is emplaced and the time stamps are set to ZeroDate, as
        // the decoder leaves them. Equality tells an absent value from a present null variant, so
        // a plain DataValue{} would not match what comes back.
        DataValue empty;
        empty.Value.emplace();
        empty.SourceTimestamp = empty.ServerTimestamp = opc::ZeroDate;
        return {full, empty};
    } else if constexpr (I == 24) {
        return {Variant::Scalar<int32_t>(5), Variant{}};
    } else {
        // Mask 0x21 announces just the symbolic id and the inner status code. Bit 0x40, a further
        // inner info, must stay clear here, or the chain would not end at this level.
        ua::DiagnosticInfo inner;
        inner.EncodingMask = 0x21;
        inner.SymbolicId = 3;
        inner.InnerStatusCode = 4;
        ua::DiagnosticInfo d;
        // Mask 0x7F announces all seven fields. The ones not assigned below are still written,
        // with their default values, so the decoder has to read past them to reach the inner info.
        d.EncodingMask = 0x7F;
        d.AdditionalInfo = Bytes{7};
        d.InnerDiagnosticInfo = inner;
        return {d, ua::DiagnosticInfo{}};
    }
}

// The elements' own codecs, one after the other: what the variant must frame.
template <class T>
Bytes Elements(const std::vector<T>& v) {
    Bytes out;
    for (const T& e : v) {
        // The buffer is exactly as long as Size reports, so an encode that needs more than the
        // reported size fails here rather than passing unnoticed.
        Bytes b(opc::Codec<T>::Size(e));
        EXPECT_TRUE(opc::Codec<T>::Encode(b, 0, e));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Takes one built-in type through its scalar, array, matrix, empty and null forms: size, encode,
// decode, compare, then encode again. An ASSERT that fails leaves only this function, so the
// remaining types are still tried.
template <size_t I>
void RoundTripType() {
    using T = ElementType<I>;
    const std::string name = uatype::TypeName(I);
    auto s = Samples<I>();
    std::vector<T> four = {s[0], s[1], s[1], s[0]};
    // The low six bits of the type byte hold the type, 0x80 marks an array and 0x40 adds
    // dimensions. For type 6 the first bytes are 06, 86 and C6. The matrix writes its element
    // count 4, the elements, then the dimension count 2 and the dimensions 2 and 2. An empty array
    // has length 0 and a null one -1, neither with elements.
    struct Case {
        std::string Name;
        Variant V;
        Bytes Wire;
    } cases[] = {
        {name + " scalar", Variant::Scalar<T>(s[0]), Cat({{uint8_t(I)}, Elements(std::vector<T>{s[0]})})},
        {name + " array", Variant::Array<T>(s), Cat({{uint8_t(I | 0x80)}, I32(2), Elements(s)})},
        {name + " matrix", Variant::Matrix<T>(four, {2, 2}),
         Cat({{uint8_t(I | 0xC0)}, I32(4), Elements(four), I32(2), I32(2), I32(2)})},
        {name + " empty array", Variant::Array<T>({}), Cat({{uint8_t(I | 0x80)}, I32(0)})},
        {name + " null array", Variant::NullArray(I), Cat({{uint8_t(I | 0x80)}, I32(-1)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.V.SizeDefaultBinary(), c.Wire.size()) << c.Name;
        EXPECT_EQ(Encode(c.V), c.Wire) << c.Name;
        Variant back;
        auto r = back.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        // This needs samples without NaN, because NaN is unequal to itself and a correct round
        // trip would be reported as a failure.
        EXPECT_TRUE(ua::VariantEqual(back, c.V)) << c.Name << ": " << back.String() << " vs " << c.V.String();
        // Asking for the values as T gives null when the variant holds another type, so this must
        // stop the case before the next line dereferences the result.
        ASSERT_NE(back.template ValuesOf<T>(), nullptr) << c.Name;
        EXPECT_EQ(*back.template ValuesOf<T>(), *c.V.template ValuesOf<T>()) << c.Name;
        EXPECT_EQ(back.ArrayDimensions, c.V.ArrayDimensions) << c.Name;
        // Encoding the decoded value catches differences that equality lets through, such as minus
        // zero turned into zero.
        EXPECT_EQ(Encode(back), c.Wire) << c.Name;
    }
}

// The sequence runs from 0 to 24 and the added 1 shifts it to type ids 1 to 25, leaving out 0, the
// null variant. The comma fold calls the types in ascending order.
template <size_t... I>
void RoundTripAll(std::index_sequence<I...>) {
    (RoundTripType<I + 1>(), ...);
}

TEST(Variant, RoundTripOfEveryBuiltinTypeAsScalarArrayAndMatrix) { RoundTripAll(std::make_index_sequence<25>{}); }

// The short way of writing and sizing a scalar against the general one, for every type it
// takes and the variants it must leave alone, at an offset, into exact, short and roomy
// buffers; and a data value around each, whose fields follow the value unchecked.
TEST(Variant, TheShortWayWritesWhatTheGeneralWayWrites) {
    // 70000 does not fit in 16 bits, so a length narrowed to that width would produce different
    // bytes.
    const std::string big(70000, 'x');
    Variant mismatched = Variant::Scalar<int32_t>(5);
    mismatched.EncodingMask = uatype::String;  // type byte names String, the list holds Int32
    Variant dimsBit = Variant::Scalar<int32_t>(5);
    dimsBit.EncodingMask = uatype::Int32 | 0x40;  // the dimension bit without the array bit
    // The list has the type that the type byte names but is empty, so here the missing element,
    // not a type mismatch, must make the short way decline.
    Variant noValue;
    noValue.EncodingMask = uatype::QualifiedName;
    noValue.Values.emplace<uatype::QualifiedName>();
    struct Case {
        const char* name;
        Variant v;
        // True when the short way must take the variant. It then has to report the general size
        // and write the same bytes; otherwise its size is 0 and its write returns NoOffset.
        bool shortWay;
    } cases[] = {
        {"Boolean true", Variant::Scalar(true), true},
        {"Boolean false", Variant::Scalar(false), true},
        {"SByte", Variant::Scalar(int8_t{-128}), true},
        {"Byte", Variant::Scalar(uint8_t{255}), true},
        {"Int16", Variant::Scalar(int16_t{-2}), true},
        {"UInt16", Variant::Scalar(uint16_t{65535}), true},
        {"Int32", Variant::Scalar(int32_t{-7}), true},
        {"UInt32", Variant::Scalar(uint32_t{0xFFFFFFFF}), true},
        {"Int64", Variant::Scalar(int64_t{INT64_MIN}), true},
        {"UInt64", Variant::Scalar(uint64_t{UINT64_MAX}), true},
        {"Float NaN", Variant::Scalar(std::numeric_limits<float>::quiet_NaN()), true},
        {"Double -0", Variant::Scalar(-0.0), true},
        {"String", Variant::Scalar(opc::String("h\xC3\xA9llo")), true},
        {"String null", Variant::Scalar(opc::String()), true},
        {"String empty", Variant::Scalar(opc::String("")), true},
        {"String 70000 bytes", Variant::Scalar(opc::String(big)), true},
        {"DateTime", Variant::Scalar(opc::DateTime::Date(2024, 5, 6, 7, 8, 9, 123456700)), true},
        {"DateTime zero date", Variant::Scalar(opc::ZeroDate), true},
        {"DateTime before the zero date", Variant::Scalar(opc::DateTime{}), true},
        {"DateTime past the wire's range", Variant::Scalar(opc::DateTime::FromUnix(int64_t{1} << 40)), true},
        {"Guid", Variant::Scalar(ua::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}), true},
        {"ByteString", Variant::Scalar(opc::ByteString(Bytes{0, 1, 2})), true},
        {"ByteString null", Variant::Scalar(opc::ByteString()), true},
        {"ByteString empty", Variant::Scalar(opc::ByteString(Bytes{})), true},
        {"XmlElement", Variant::Scalar(opc::XmlElement{"<a/>"}), true},
        {"XmlElement null", Variant::Scalar(opc::XmlElement{}), true},
        {"NodeId two-byte", Variant::Scalar(ua::NodeId("i=85")), true},
        {"NodeId four-byte", Variant::Scalar(ua::NodeId("ns=1;i=300")), true},
        {"NodeId numeric, namespace 256", Variant::Scalar(ua::NodeId("ns=256;i=5")), true},
        {"NodeId string, namespace 65535", Variant::Scalar(ua::NodeId("ns=65535;s=a;b=c")), true},
        {"NodeId empty text", Variant::Scalar(ua::NodeId("")), true},
        {"NodeId guid", Variant::Scalar(ua::NodeId("ns=1;g=01020304-0506-0708-090a-0b0c0d0e0f10")), true},
        {"NodeId byte string", Variant::Scalar(ua::NodeId("b=AAEC")), true},
        {"NodeId that does not parse", Variant::Scalar(ua::NodeId("i=4294967296")), true},
        {"ExpandedNodeId with server and URI", Variant::Scalar(ua::ExpandedNodeId("svr=2;nsu=urn:x;ns=3;s=Pump")), true},
        {"StatusCode", Variant::Scalar(status_code::StatusCode(0x80340000)), true},
        {"QualifiedName", Variant::Scalar(ua::QualifiedName{0, "BrowseName"}), true},
        {"QualifiedName, namespace 300", Variant::Scalar(ua::QualifiedName{300, "x"}), true},
        {"QualifiedName null name", Variant::Scalar(ua::QualifiedName{}), true},
        {"LocalizedText both", Variant::Scalar(ua::LocalizedText{"en", "hi"}), true},
        {"LocalizedText text only", Variant::Scalar(ua::LocalizedText{std::nullopt, "hi"}), true},
        {"LocalizedText locale only", Variant::Scalar(ua::LocalizedText{"de", std::nullopt}), true},
        {"LocalizedText empty strings", Variant::Scalar(ua::LocalizedText{"", ""}), true},
        {"LocalizedText neither", Variant::Scalar(ua::LocalizedText{}), true},
        // Left to the general way.
        {"null variant", Variant{}, false},
        {"ExtensionObject", Variant::Scalar(ua::ExtensionObject{"i=811", 1, Bytes{1, 2}}), false},
        {"DataValue", Variant::Scalar(DataValue{}), false},
        {"Variant in a variant", Variant::Scalar(Variant::Scalar<int32_t>(5)), false},
        {"DiagnosticInfo", Variant::Scalar(ua::DiagnosticInfo{}), false},
        {"Int32 array", Variant::Array<int32_t>({1, 2}), false},
        {"QualifiedName array", Variant::Array<ua::QualifiedName>({{1, "a"}}), false},
        {"String matrix", Variant::Matrix<opc::String>({"a", std::nullopt}, {1, 2}), false},
        {"null String array", Variant::NullArray(uatype::String), false},
        {"dimension bit on a scalar", dimsBit, false},
        {"type byte its values do not match", mismatched, false},
        {"QualifiedName scalar without its value", noValue, false},
    };
    // A start other than 0 shows any write that ignores the offset: the three bytes in front must
    // keep their filler in both buffers.
    constexpr size_t at = 3;
    for (const auto& c : cases) {
        const size_t size = c.v.SizeDefaultBinaryGeneral();
        EXPECT_EQ(c.v.SizeDefaultBinary(), size) << c.name;
        // Zero can stand for declined because no encoding is that short: even the null variant
        // takes one byte for its type.
        EXPECT_EQ(c.v.ShortWaySize(), c.shortWay ? size : 0) << c.name;
        // Both buffers get the same 0xEE filler and 16 bytes more than needed, so comparing them
        // whole also reveals a write in front of the offset or past the end.
        Bytes general(at + size + 16, 0xEE);
        auto g = c.v.MarshalDefaultBinaryGeneral(general, at);
        Bytes fast(general.size(), 0xEE);
        const size_t f = c.v.MarshalDefaultBinaryFast(fast, at);
        // When the general way refuses a value, the public call has to return the same error text.
        // The case ends here because the checks further down need written bytes to compare with.
        if (!g) {
            // Only a text that fails to encode gets here: both ways refuse it.
            EXPECT_EQ(f, opc::NoOffset) << c.name;
            auto r = c.v.MarshalDefaultBinary(fast, at);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().Message(), g.error().Message()) << c.name;
            continue;
        }
        ASSERT_EQ(*g, at + size) << c.name;
        if (c.shortWay) {
            ASSERT_EQ(f, at + size) << c.name;
            EXPECT_EQ(fast, general) << c.name;
        } else {
            EXPECT_EQ(f, opc::NoOffset) << c.name;
        }
        // The public call may go either way inside, so it is compared with the general bytes for
        // declined variants too.
        Bytes whole(general.size(), 0xEE);
        ASSERT_EQ(c.v.MarshalDefaultBinary(whole, at).value_or(0), at + size) << c.name;
        EXPECT_EQ(whole, general) << c.name;
        // Every buffer too short: the short way declines, and the error is the general one.
        // (The long text is cut at a few places only.)
        for (size_t room = at; room < at + size; room += size > 100 && room > at + 8 ? 9973 : 1) {
            // Rooms start at the offset itself, where not even the type byte fits. The long text
            // takes 70005 bytes: its rooms run 3, 4 and so on to 12, then 9985, 19958 and onward
            // in steps of 9973 up to 69823.
            Bytes cut(room);
            EXPECT_EQ(c.v.MarshalDefaultBinaryFast(cut, at), opc::NoOffset) << c.name << ", room " << room;
            auto gr = c.v.MarshalDefaultBinaryGeneral(cut, at);
            auto r = c.v.MarshalDefaultBinary(cut, at);
            ASSERT_FALSE(gr) << c.name << ", room " << room;
            ASSERT_FALSE(r) << c.name << ", room " << room;
            EXPECT_EQ(r.error().Message(), gr.error().Message()) << c.name << ", room " << room;
        }
        // In a data value with every field, into exactly its room and into more.
        DataValue dv;
        dv.EncodingMask = 0x3F;
        dv.Value = c.v;
        dv.Status = 0x80340000;
        dv.SourceTimestamp = opc::DateTime::FromUnix(1, 500);
        dv.SourcePicoseconds = 0x0102;
        dv.ServerTimestamp = opc::ZeroDate;
        dv.ServerPicoseconds = 3;
        // The fields that follow the value, in wire order: status, source time, source
        // picoseconds, server time, server picoseconds, 24 bytes in all. The first four are
        // 0x80340000 with its lowest byte first.
        Bytes fields = {0x00, 0x00, 0x34, 0x80};
        // Ticks of 100 ns since 1601: 116444736000000000 up to the Unix epoch, 10000000 for the
        // one second and 5 for the 500 ns.
        AppendLE(fields, 116444736010000005u, 8);
        AppendLE(fields, 0x0102, 2);
        AppendLE(fields, 0, 8);
        AppendLE(fields, 3, 2);
        const Bytes want = Cat({{0x3F}, Bytes(general.begin() + at, general.begin() + at + size), fields});
        EXPECT_EQ(dv.SizeDefaultBinary(), want.size()) << c.name;
        for (const size_t extra : {size_t{0}, size_t{5}}) {
            Bytes out(want.size() + extra);
            ASSERT_EQ(dv.MarshalDefaultBinary(out, 0).value_or(0), want.size()) << c.name << ", extra " << extra;
            // Nothing is asserted about bytes beyond the encoded length, so the spare ones are cut
            // off before the comparison.
            out.resize(want.size());
            EXPECT_EQ(out, want) << c.name << ", extra " << extra;
        }
        // Refers to the variant inside dv by pointer, so dv must keep its value and outlive parts.
        // The initializers follow the member order.
        const ua::DataValueParts parts{dv.EncodingMask,    &*dv.Value,           dv.Status,
                                       dv.SourceTimestamp, dv.SourcePicoseconds, dv.ServerTimestamp,
                                       dv.ServerPicoseconds};
        Bytes viaParts(want.size());
        // The value decides for the whole data value: if the variant is declined, the fast write
        // of the parts is declined with it.
        EXPECT_EQ(parts.MarshalDefaultBinaryFast(viaParts, 0), c.shortWay ? want.size() : opc::NoOffset) << c.name;
        if (c.shortWay) {
            EXPECT_EQ(viaParts, want) << c.name;
        }
        // Three cuts: the last byte of the last field, all the fields, and the fields plus the
        // last byte of the value. For a 5-byte Int32 variant the whole is 30 bytes and the rooms
        // are 29, 6 and 5. Room 6 holds the mask and the value, so it fails only if the fields are
        // counted as well.
        for (const size_t room : {want.size() - 1, want.size() - fields.size(), want.size() - fields.size() - 1}) {
            Bytes cut(room);
            EXPECT_FALSE(dv.MarshalDefaultBinary(cut, 0)) << c.name << ", data value in " << room;
            EXPECT_FALSE(parts.MarshalDefaultBinary(cut, 0)) << c.name << ", data value in " << room;
            EXPECT_EQ(parts.MarshalDefaultBinaryFast(cut, 0), opc::NoOffset) << c.name << ", data value in " << room;
        }
    }
}

// Variants in a list (event fields, call arguments, a Write's values) are sized and written
// element by element by the list's codec: each element's size must be its written length
// whether or not it goes the short way, or the list's buffer comes out short.
TEST(Variant, AListSizesEveryElementAsItIsWritten) {
    const Variant shortWay = Variant::Scalar<int32_t>(-7);
    const std::vector<std::pair<std::string, std::vector<Variant>>> cases = {
        {"a short-way value then the null variant", {shortWay, Variant{}}},
        {"the null variant then a short-way value", {Variant{}, shortWay}},
        {"arrays and a matrix", {Variant::Array<int32_t>({1, 2}), shortWay, Variant::Matrix<opc::String>({"a", std::nullopt}, {1, 2})}},
        {"records and a variant in a variant",
         {Variant::Scalar(ua::ExtensionObject{"i=811", 1, Bytes{1, 2}}), Variant::Scalar(Variant::Scalar<int32_t>(5)),
          Variant::Scalar(ua::QualifiedName{1, "q"}), Variant::Scalar(DataValue{})}},
        {"only declined ones", {Variant{}, Variant::NullArray(uatype::String)}},
    };
    for (const auto& [name, values] : cases) {
        const opc::List<Variant> list = values;
        // Starts at 4 for the list's length prefix. The null variant followed by the Int32 gives 4
        // + 1 + 5 = 10 bytes.
        size_t each = 4;
        for (const Variant& v : values) each += v.SizeDefaultBinary();
        const size_t size = opc::Size(list);
        EXPECT_EQ(size, each) << name;
        // Exactly the reported size, so an element written longer than it was sized makes the
        // encode fail instead of running into spare room.
        Bytes buf(size);
        auto w = opc::Encode(buf, 0, list);
        ASSERT_TRUE(w) << name << ": " << w.error().Message();
        EXPECT_EQ(*w, size) << name;
        opc::List<Variant> back;
        auto r = opc::Decode(buf, 0, back);
        ASSERT_TRUE(r) << name << ": " << r.error().Message();
        ASSERT_TRUE(back.has_value()) << name;
        EXPECT_EQ(back->size(), values.size()) << name;
    }
}

// Pins literal wire bytes and the printed form. In the matrix bytes the last eight are the
// dimension count 1 and the dimension 2. Printed arrays show type, length, elements and
// dimensions, and a null array prints length -1.
TEST(Variant, BytesAndTexts) {
    Variant floats = Variant::Array<float>({1e6f, 2.5e-5f});
    // The absent and the empty string both print as nothing, so the text ends in two blanks after
    // the a. The printed form cannot tell them apart.
    Variant strings = Variant::Array<opc::String>({"a", std::nullopt, ""});
    // Names Int32 but holds no list. Its table row leaves the wire empty because only the printing
    // is checked, and that must give a nil mark instead of reading a first element.
    Variant noValue;
    noValue.EncodingMask = uatype::Int32;
    struct Case {
        const char* Name;
        Variant V;
        Bytes Wire;  // empty: not checked
        const char* Text;
    } cases[] = {
        {"int32", Variant::Scalar<int32_t>(5), {0x06, 5, 0, 0, 0}, "V{Int32 5}"},
        {"double", Variant::Scalar<double>(1.5), {0x0B, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, "V{Double 1.5}"},
        {"booleans", Variant::Array<bool>({true, false}), {0x81, 2, 0, 0, 0, 1, 0}, "V{ArrayBoolean 2 [true false] []}"},
        {"booleans with dimensions",
         Variant::Matrix<bool>({true, false}, {2}),
         {0xC1, 2, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0},
         "V{ArrayDimensionsBoolean 2 [true false] [2]}"},
        {"null array", Variant::NullArray(uatype::Int32), {0x86, 0xFF, 0xFF, 0xFF, 0xFF}, "V{ArrayInt32 -1 [] []}"},
        {"null", Variant{}, {0x00}, "V"},
        {"floats", floats, {}, "V{ArrayFloat 2 [1e+06 2.5e-05] []}"},
        {"strings", strings, {}, "V{ArrayString 3 [a  ] []}"},
        {"status code", Variant::Scalar(status_code::StatusCode(0)), {0x13, 0, 0, 0, 0},
         "V{StatusCode (Good) The operation succeeded.}"},
        {"nested", Variant::Scalar(Variant::Scalar<int32_t>(5)), {0x18, 0x06, 5, 0, 0, 0}, "V{Variant V{Int32 5}}"},
        {"node id", Variant::Scalar(ua::NodeId("ns=1;s=x")), {}, "V{NodeId ns=1;s=x}"},
        {"date time", Variant::Scalar(opc::DateTime::Date(2024, 1, 2, 3, 4, 5, 600)), {}, "V{DateTime 2024-01-02T03:04:05Z}"},
        {"byte string", Variant::Scalar<opc::ByteString>(Bytes{1, 2, 3}), {}, "V{ByteString AQID}"},
        {"scalar without a value", noValue, {}, "V{Int32 <nil>}"},
        // The zero node id is the empty text, a string identifier, not TwoByte 0.
        {"zero node id", Variant::Scalar(ua::NodeId()), {0x11, 0x03, 0, 0, 0, 0, 0, 0}, "V{NodeId }"},
    };
    for (const auto& c : cases) {
        if (!c.Wire.empty()) {
            EXPECT_EQ(Encode(c.V), c.Wire) << c.Name;
        }
        EXPECT_EQ(c.V.String(), c.Text) << c.Name;
    }
}

// With type bits 0 there are no elements to read, whatever length is announced: 80 03 00 00 00 is
// consumed as 5 bytes and keeps length 3 with no values. Dimensions are read only when the array
// bit is set too, and they need not agree with the length, as length 0 with dimension 7 shows.
TEST(Variant, NullTypeBitsDecodeAsTheNullVariant) {
    struct Case {
        const char* Name;
        Bytes Wire;
        int32_t Length;
        bool Dims;
    } cases[] = {
        {"scalar", {0x00}, 0, false},
        {"array", {0x80, 3, 0, 0, 0}, 3, false},
        {"array with dimensions", {0xC0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}, 0, true},
        {"dimension bit on a scalar", {0x40}, 0, false},
    };
    for (const auto& c : cases) {
        // Starts from an Int32 holding 9, so a type or a value left over from before the decode
        // would be noticed.
        Variant v = Variant::Scalar<int32_t>(9);
        auto r = v.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        EXPECT_EQ(v.TypeId(), 0) << c.Name;
        EXPECT_EQ(v.Count(), 0u) << c.Name;
        if (v.IsArray()) {
            EXPECT_EQ(v.ArrayLength, c.Length) << c.Name;
        }
        EXPECT_EQ(v.ArrayDimensions.has_value(), c.Dims) << c.Name;
        EXPECT_EQ(Encode(v), c.Wire) << c.Name;
    }
}

// Type ids end at 25, so 26 is the first one refused, also under the array bit. An announced count
// far beyond the bytes left gives the bare short buffer text, without an element codec's prefix.
// Once the count is accepted, a cut element reports the codec's own text, as in the short string
// case.
TEST(Variant, DecodeErrors) {
    struct Case {
        const char* Name;
        Bytes Wire;
        const char* Err;
        // Whether the error must still be recognizable as a short buffer under any added prefix. A
        // bad type byte must not be.
        bool Short;
    } cases[] = {
        {"type bits 26", {0x1A}, "invalid encoding mask", false},
        {"type bits 63", {0x3F, 0, 0, 0, 0}, "invalid encoding mask", false},
        {"array of type 26", {0x9A, 0, 0, 0, 0}, "invalid encoding mask", false},
        {"no type byte", {}, "u a type: byte unmarshal default binary: short buffer", true},
        {"short scalar", {0x06, 5, 0}, "int32 unmarshal default binary: short buffer", true},
        {"short length", {0x86, 1, 0}, "int32 unmarshal default binary: short buffer", true},
        {"huge count", {0x86, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, "short buffer", true},
        {"huge count of strings", {0x8C, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, "short buffer", true},
        {"huge count of variants", {0x98, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0}, "short buffer", true},
        {"huge dimension count", {0xC6, 1, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0}, "short buffer", true},
        {"dimensions beyond the bytes", {0xC6, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, "short buffer", true},
        {"short string element", {0x8C, 1, 0, 0, 0, 9, 0, 0, 0, 'a'},
         "string: byte string unmarshal default binary: short buffer", true},
    };
    for (const auto& c : cases) {
        Variant v;
        auto r = v.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_FALSE(r) << c.Name;
        EXPECT_EQ(r.error().Message(), c.Err) << c.Name;
        EXPECT_EQ(r.error().Is(ShortBuffer()), c.Short) << c.Name;
    }
}

TEST(Variant, ValuesBeforeAFailureStay) {
    // Three doubles announced, two present.
    Bytes wire = {0x8B, 3, 0, 0, 0};
    // Appends 1.0 and 2.0 as raw host bytes, which makes 16 of the 24 bytes that three doubles
    // need.
    for (double d : {1.0, 2.0}) {
        Bytes b(8);
        std::memcpy(b.data(), &d, 8);
        wire.insert(wire.end(), b.begin(), b.end());
    }
    // One stray byte leaves the third double started but incomplete. The count 3 is then accepted
    // against 17 remaining bytes, and the failure comes from the double codec after two values are
    // stored.
    wire.push_back(0);
    Variant v;
    auto r = v.UnmarshalDefaultBinary(wire, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "double unmarshal default binary: short buffer");
    ASSERT_NE(v.ValuesOf<double>(), nullptr);
    EXPECT_EQ(*v.ValuesOf<double>(), (std::vector<double>{1.0, 2.0}));
}

TEST(Variant, EncodeErrors) {
    Variant doubles = Variant::Array<double>({1, 2, 3});
    // Room for the type byte, the length and two of the three doubles, so the third one fails and
    // the error carries the element codec's prefix.
    Bytes small(1 + 4 + 16);
    auto r = doubles.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "double marshal default binary: short buffer");

    Bytes none;
    auto t = doubles.MarshalDefaultBinary(none, 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "u a type: byte marshal default binary: short buffer");

    // The invariants are checked rather than read past the values.
    Variant noValue;
    noValue.EncodingMask = uatype::Double;
    // A Double scalar takes 9 bytes, so 16 are enough and the refusal can only come from the
    // missing value.
    Bytes b(16);
    EXPECT_FALSE(noValue.MarshalDefaultBinary(b, 0));
    Variant tooLong = Variant::Array<double>({1});
    tooLong.ArrayLength = 2;
    // Two doubles with their header take 21 bytes, so 32 are enough and the refusal comes from the
    // length 2 over a list of one.
    Bytes c(32);
    EXPECT_FALSE(tooLong.MarshalDefaultBinary(c, 0));
}

// Fills a megabyte with a repeating unit, each repetition opening another level. Decoding has to
// stop with the nesting error instead of using up the stack.
TEST(Variant, NestingIsBounded) {
    struct Case {
        const char* Name;
        Bytes Prefix;
        // The bytes that open one more level: a variant in a variant, a one-element variant array,
        // an inner diagnostic info, or a data value whose only field is its value.
        Bytes Unit;
    } cases[] = {
        {"variant of variant", {}, {0x18}},
        {"array of one variant", {}, {0x98, 1, 0, 0, 0}},
        {"variant of diagnostic info", {0x19}, {0x40}},
        {"variant of data value", {}, {0x17, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes chain = c.Prefix;
        chain.resize(1u << 20);
        // Repeats the unit after the prefix. The last repetition may be cut, for instance the
        // five-byte one, which does no harm because the bound is reached long before the end.
        for (size_t i = c.Prefix.size(); i < chain.size(); ++i) chain[i] = c.Unit[(i - c.Prefix.size()) % c.Unit.size()];
        Variant v;
        auto r = v.UnmarshalDefaultBinary(chain, 0);
        ASSERT_FALSE(r) << c.Name;
        EXPECT_TRUE(r.error().Is(opc::NestingTooDeep())) << c.Name << ": " << r.error().Message();
        // A level not given back on the error path would leave less depth for later decodes on the
        // same counter.
        EXPECT_EQ(opc::DepthGuard::Level(), 0) << c.Name;
    }
    // Within the bound nesting decodes.
    Bytes ok(60, 0x18);
    // Sixty wrapping variants around an Int32 1 make 61 variants in all, which must still decode
    // and encode back to the same 65 bytes.
    ok.insert(ok.end(), {0x06, 1, 0, 0, 0});
    Variant v;
    auto r = v.UnmarshalDefaultBinary(ok, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Encode(v), ok);
}

TEST(Variant, Equality) {
    // Sets dimensions without setting the dimension bit in the mask, a state that the Matrix
    // factory does not produce. It works on its own copy of the variant.
    auto dims = [](Variant v, std::vector<uint32_t> d) {
        v.ArrayDimensions = std::move(d);
        return v;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only the optional is filled while the mask stays as it was, so equality has to look at the
    // presence of the value itself. Array dimensions differ in this: they count only under their
    // bit.
    DataValue withValue;
    withValue.Value.emplace();
    ua::DiagnosticInfo withInner;
    withInner.InnerDiagnosticInfo.emplace();
    struct Case {
        const char* Name;
        Variant A, B;
        bool Equal;
    } cases[] = {
        {"null and empty string", Variant::Scalar<opc::String>(std::nullopt), Variant::Scalar<opc::String>(""), false},
        {"int32 and uint32", Variant::Scalar<int32_t>(5), Variant::Scalar<uint32_t>(5), false},
        {"equal int32", Variant::Scalar<int32_t>(5), Variant::Scalar<int32_t>(5), true},
        {"dimensions ignored without the bit", dims(Variant::Array<int32_t>({1, 2}), {2}),
         dims(Variant::Array<int32_t>({1, 2}), {1, 2}), true},
        {"dimensions compared under the bit", Variant::Matrix<int32_t>({1, 2}, {2}), Variant::Matrix<int32_t>({1, 2}, {1, 2}),
         false},
        {"same dimensions", Variant::Matrix<int32_t>({1, 2}, {2}), Variant::Matrix<int32_t>({1, 2}, {2}), true},
        {"nan", Variant::Scalar(nan), Variant::Scalar(nan), false},
        {"zero and minus zero", Variant::Scalar(0.0), Variant::Scalar(-0.0), true},
        {"null variants", Variant{}, Variant{}, true},
        {"null and empty array", Variant::NullArray(6), Variant::Array<int32_t>({}), false},
        {"array element differs", Variant::Array<int32_t>({1, 2}), Variant::Array<int32_t>({1, 3}), false},
        {"same instant, other zone", Variant::Scalar(opc::DateTime::Date(2024, 1, 1)),
         Variant::Scalar(opc::DateTime::Date(2024, 1, 1).In(3600)), false},
        {"node id texts", Variant::Scalar(ua::NodeId("i=5")), Variant::Scalar(ua::NodeId("ns=0;i=5")), false},
        {"absent and present data value variant", Variant::Scalar(DataValue{}), Variant::Scalar(withValue), false},
        {"absent and present inner info", Variant::Scalar(ua::DiagnosticInfo{}), Variant::Scalar(withInner), false},
        {"nested variants", Variant::Scalar(Variant::Array<double>({1, 2})), Variant::Scalar(Variant::Array<double>({1, 2})),
         true},
        {"nested nan", Variant::Scalar(Variant::Scalar(nan)), Variant::Scalar(Variant::Scalar(nan)), false},
        {"empty and absent byte string", Variant::Scalar<opc::ByteString>(Bytes{}),
         Variant::Scalar<opc::ByteString>(std::nullopt), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ua::VariantEqual(c.A, c.B), c.Equal) << c.Name;
        // Comparing in the other order as well shows any check that looks at just one side's mask
        // or optional fields.
        EXPECT_EQ(ua::VariantEqual(c.B, c.A), c.Equal) << c.Name;
    }
}

// ScalarValue returns a variant whose index is the type id, with 0 for nothing, and Scalar returns
// a boxed value or null. A null pointer, a null variant and an empty array all mean nothing, while
// an array with elements yields its first, so {5, 6} gives 5.
TEST(Variant, ScalarAndScalarValue) {
    EXPECT_EQ(ua::Scalar(nullptr), nullptr);
    EXPECT_EQ(ua::ScalarValue(nullptr).index(), 0u);
    Variant empty = Variant::Array<int32_t>({});
    EXPECT_EQ(ua::ScalarValue(&empty).index(), 0u);
    EXPECT_EQ(ua::Scalar(&empty), nullptr);
    Variant null;
    EXPECT_EQ(ua::ScalarValue(&null).index(), 0u);

    Variant five = Variant::Array<int32_t>({5, 6});
    auto sv = ua::ScalarValue(&five);
    ASSERT_EQ(sv.index(), uatype::Int32);
    EXPECT_EQ(std::get<int32_t>(sv), 5);
    ASSERT_NE(five.Get<uatype::Int32>(), nullptr);
    EXPECT_EQ(*five.Get<uatype::Int32>(), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(five.Get<uatype::UInt32>(), nullptr);
    ASSERT_NE(five.First<int32_t>(), nullptr);
    EXPECT_EQ(*five.First<int32_t>(), 5);
    EXPECT_EQ(five.First<double>(), nullptr);
    auto boxed = ua::Scalar(&five);
    ASSERT_NE(boxed, nullptr);
    EXPECT_EQ(boxed->String(), "5");
    // A boxed value encodes without the variant's type byte, so the expected bytes are the four of
    // the integer alone.
    Bytes b(boxed->SizeDefaultBinary());
    ASSERT_TRUE(boxed->MarshalDefaultBinary(b, 0));
    EXPECT_EQ(b, I32(5));

    DataValue dv;
    // A nonzero mask tells the stored data value from a default one after it has passed through
    // the variant and out again.
    dv.EncodingMask = 0x02;
    Variant v = Variant::Scalar(dv);
    auto dsv = ua::ScalarValue(&v);
    ASSERT_EQ(dsv.index(), uatype::DataValue);
    EXPECT_EQ(std::get<DataValue>(dsv).EncodingMask, 0x02);
}

// Ids 1 to 25 each give a zero value of their type and anything else gives null. Each value must
// encode to the bytes its type uses for nothing: zeros for numbers, a length of -1 for absent
// strings, a single 0 for types that begin with a mask.
TEST(Variant, NewUAMakesZeroValues) {
    EXPECT_EQ(ua::NewUA(0), nullptr);
    EXPECT_EQ(ua::NewUA(26), nullptr);
    EXPECT_EQ(ua::NewUA(63), nullptr);
    const Bytes ff = {0xFF, 0xFF, 0xFF, 0xFF};
    // A default node id is an empty text, not a numeric 0: kind byte 3 for a string, two bytes of
    // namespace and a four-byte length of 0, seven bytes in all.
    const Bytes emptyNodeId = {0x03, 0, 0, 0, 0, 0, 0};
    struct Case {
        uint8_t Id;
        Bytes Wire;
    } cases[] = {
        {1, {0}},
        {2, {0}},
        {3, {0}},
        {4, Bytes(2)},
        {5, Bytes(2)},
        {6, Bytes(4)},
        {7, Bytes(4)},
        {8, Bytes(8)},
        {9, Bytes(8)},
        {10, Bytes(4)},
        {11, Bytes(8)},
        {12, ff},
        {13, Bytes(8)},  // 0001-01-01 encodes as 0
        {14, Bytes(16)},
        {15, ff},
        {16, ff},
        {17, emptyNodeId},
        {18, emptyNodeId},
        {19, Bytes(4)},
        {20, Cat({{0, 0}, ff})},
        {21, {0}},
        {22, Cat({emptyNodeId, {0}})},
        {23, {0}},
        {24, {0}},
        {25, {0}},
    };
    for (const auto& c : cases) {
        auto v = ua::NewUA(c.Id);
        ASSERT_NE(v, nullptr) << int(c.Id);
        // The size must match before the encode, because the buffer is made from the expected
        // bytes and not from the reported size.
        ASSERT_EQ(v->SizeDefaultBinary(), c.Wire.size()) << int(c.Id);
        Bytes b(c.Wire.size());
        auto r = v->MarshalDefaultBinary(b, 0);
        ASSERT_TRUE(r) << int(c.Id) << ": " << r.error().Message();
        EXPECT_EQ(b, c.Wire) << uatype::TypeName(c.Id);
    }
    auto zeroTime = ua::NewUA(13);
    // The bytes alone cannot show which date was made, since ZeroDate is also written as 0. The
    // cast reaches the held value to check that it is a default DateTime; zeroTime still owns it.
    auto dt = dynamic_cast<opc::Boxed<opc::DateTime>*>(zeroTime.get());
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(dt->Value, opc::DateTime{});
}

// A type may be given by name, with Array or ArrayDimensions in front, or as the number of the
// mask: 134 is 0x86, an array of Int32. The keys are accepted in lower case too. A null body for
// an array type gives an empty array, not a null one, and equality would tell the two apart.
TEST(Variant, UnmarshalJSON) {
    struct Case {
        const char* JSON;
        Variant Want;
    } cases[] = {
        {R"({"Type":"Int32","Body":5})", Variant::Scalar<int32_t>(5)},
        {R"({"type":"ArrayDouble","body":[1.5,2]})", Variant::Array<double>({1.5, 2})},
        {R"({"Type":"ArrayDimensionsInt32","Body":[1,2,3,4],"Dimensions":[2,2]})", Variant::Matrix<int32_t>({1, 2, 3, 4}, {2, 2})},
        {R"({"Type":134,"Body":[7]})", Variant::Array<int32_t>({7})},
        {R"({"Type":"Boolean","Body":true})", Variant::Scalar(true)},
        {R"({"Type":"String","Body":"a\"b"})", Variant::Scalar<opc::String>("a\"b")},
        {R"({"Type":"ByteString","Body":"AQID"})", Variant::Scalar<opc::ByteString>(Bytes{1, 2, 3})},
        {R"({"Type":"XmlElement","Body":"<a/>"})", Variant::Scalar(opc::XmlElement{"<a/>"})},
        {R"({"Type":"DateTime","Body":"2024-01-02T03:04:05Z"})", Variant::Scalar(opc::DateTime::Date(2024, 1, 2, 3, 4, 5))},
        {R"({"Type":"NodeId","Body":"ns=1;s=x"})", Variant::Scalar(ua::NodeId("ns=1;s=x"))},
        {R"({"Type":"Guid","Body":"01020304-0506-0708-090a-0b0c0d0e0f10"})",
         Variant::Scalar(ua::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}})},
        {R"({"Type":"StatusCode","Body":2147483648})", Variant::Scalar(status_code::StatusCode(0x80000000))},
        {R"({"Type":"QualifiedName","Body":{"Uri":2,"Name":"n"}})", Variant::Scalar(ua::QualifiedName{2, "n"})},
        {R"({"Type":"LocalizedText","Body":{"locale":"en","text":"t"}})", Variant::Scalar(ua::LocalizedText{"en", "t"})},
        {R"({"Type":"Variant","Body":{"Type":"Int32","Body":7}})", Variant::Scalar(Variant::Scalar<int32_t>(7))},
        {R"({"Type":"DataValue","Body":{"EncodingMask":"ValueStatus","Value":{"Type":"Boolean","Body":true},"Status":2147483648}})",
         [] {
             DataValue dv;
             // The mask name ValueStatus joins the value bit 0x01 and the status bit 0x02.
             dv.EncodingMask = 0x03;
             dv.Value = Variant::Scalar(true);
             dv.Status = 0x80000000;
             return Variant::Scalar(dv);
         }()},
        {R"({"Type":"ArrayUInt16","Body":null})", Variant::Array<uint16_t>({})},
    };
    for (const auto& c : cases) {
        Variant v;
        auto e = v.UnmarshalJSON(c.JSON);
        EXPECT_FALSE(e) << c.JSON << ": " << e.Message();
        EXPECT_TRUE(ua::VariantEqual(v, c.Want)) << c.JSON << ": " << v.String() << " vs " << c.Want.String();
    }
}

// Covers a missing or unknown type, a body that does not fit its type, such as 300 for an SByte
// that ends at 127, a bad element inside an array, and text that is no object or is cut off. Each
// must return an error that starts with the common prefix.
TEST(Variant, UnmarshalJSONErrors) {
    const char* cases[] = {
        R"({"Type":"Null"})",
        R"({"Body":1})",
        R"({"Type":"Int32","Body":"x"})",
        R"({"Type":"SByte","Body":300})",
        R"({"Type":"ArrayInt32","Body":5})",
        R"({"Type":"ArrayInt32","Body":[1,"a"]})",
        R"({"Type":"Nope","Body":1})",
        R"({"Type":26})",
        R"([1])",
        R"({)",
    };
    for (const char* c : cases) {
        Variant v;
        auto e = v.UnmarshalJSON(c);
        ASSERT_TRUE(e) << c;
        EXPECT_TRUE(e.Message().starts_with("variant unmarshal json: ")) << c << ": " << e.Message();
    }
    Variant v;
    EXPECT_EQ(v.UnmarshalJSON(R"({"Type":"Null"})").Message(), "variant unmarshal json: invalid encoding mask");

    // Deep JSON nesting is bounded like the binary form.
    std::string deep;
    // Opens 300 variants around an Int32, and the matching braces are added after it. The text is
    // valid JSON, so its depth is the only reason to refuse it.
    for (int i = 0; i < 300; ++i) deep += R"({"Type":"Variant","Body":)";
    deep += R"({"Type":"Int32","Body":1})";
    for (int i = 0; i < 300; ++i) deep += "}";
    auto e = v.UnmarshalJSON(deep);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(opc::NestingTooDeep())) << e.Message();

    // Deeply nested bodies of the wrong shape fail plainly, never by recursing through them.
    for (const char* type : {"Int32", "NodeId"}) {
        // The brackets balance, so the body is well-formed and must be refused for its shape: an
        // array where a number or a node id text belongs. Only the failure is required here, not a
        // particular message.
        std::string body(50000, '[');
        body += std::string(50000, ']');
        auto de = v.UnmarshalJSON(std::string(R"({"Type":")") + type + R"(","Body":)" + body + "}");
        EXPECT_TRUE(de) << type;
    }
}

}  // namespace
