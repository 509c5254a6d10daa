/*
 * Tests the shared codec behind Record, which works out encoding, decoding, size and error text
 * from a type's TypeName and its Fields() tuple. The records declared here are small enough to
 * count bytes by hand; one of them overrides the generic code and another holds it. The tests
 * decode whole, cut or oversized input and check the values, the error chains and the bytes that
 * must stay untouched.
 */
#include "messages/tns/record.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "messages/tns/text.h"

namespace velmora::tns {
namespace {

// A small record that exercises every kind of field the walker handles.
struct Inner : Record<Inner> {
    static constexpr std::string_view TypeName = "X509Inner";
    uint16_t A = 0;
    static constexpr auto Fields() { return std::tuple{F(&Inner::A)}; }
};

struct RecordSample : Record<RecordSample> {
    // Error words come from this text, not from the name of the struct: errors begin with "sample
    // record".
    static constexpr std::string_view TypeName = "SampleRecord";
    uint32_t Handle = 0;
    opc::String Name;
    opc::List<int32_t> Values;
    opc::List<Inner> Inners;
    // The order of the tuple is the order on the wire; the byte arrays and cut points in the tests
    // depend on it.
    static constexpr auto Fields() {
        return std::tuple{F(&RecordSample::Handle), F(&RecordSample::Name), F(&RecordSample::Values),
                          F(&RecordSample::Inners)};
    }
};

// A record that writes its decoder and size by hand: whoever holds it must reach those,
// also the walkers that skip the virtual call for values held by value.
struct Refusing : Record<Refusing> {
    static constexpr std::string_view TypeName = "Refusing";
    uint16_t A = 0;
    static constexpr auto Fields() { return std::tuple{F(&Refusing::A)}; }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf, size_t) override {
        return std::unexpected(Error::Text("no decoder"));
    }
    // The one uint16_t field would take 2 bytes, so a 7 in a holder's size proves that this
    // override was called.
    size_t SizeDefaultBinary() const override { return 7; }
};

struct Holder : Record<Holder> {
    static constexpr std::string_view TypeName = "Holder";
    uint8_t B = 0;
    Refusing One;
    opc::List<Refusing> Many;
    static constexpr auto Fields() { return std::tuple{F(&Holder::B), F(&Holder::One), F(&Holder::Many)}; }
};

using checks::Encode;

TEST(ErrorWords, DerivedFromTypeName) {
    struct Case {
        std::string_view name, words;
    } cases[] = {
        {"ReadRequest", "read request"},
        {"ReadValueId", "read value id"},
        {"EUInformation", "e u information"},
        {"X509IdentityToken", "x509 identity token"},
        {"ServerDiagnosticsSummaryDataType", "server diagnostics summary data type"},
        {"TranslateBrowsePathsToNodeIdsRequest", "translate browse paths to node ids request"},
        {"ServiceFault", "service fault"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorWords(c.name), c.words) << c.name;
}

TEST(RecordCodec, AbsentAndEmptyListsSurviveRoundTrip) {
    RecordSample absent;
    RecordSample empty;
    empty.Values.emplace();
    empty.Inners.emplace();
    auto a = Encode(absent);
    auto e = Encode(empty);
    EXPECT_EQ(std::vector<uint8_t>(a.end() - 8, a.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(e.end() - 8, e.end()), (std::vector<uint8_t>(8, 0)));

    RecordSample da, de;
    ASSERT_TRUE(da.UnmarshalDefaultBinary(a, 0));
    ASSERT_TRUE(de.UnmarshalDefaultBinary(e, 0));
    EXPECT_FALSE(da.Values.has_value());
    ASSERT_TRUE(de.Values.has_value());
    EXPECT_TRUE(de.Values->empty());
    EXPECT_EQ(Encode(da), a);
    EXPECT_EQ(Encode(de), e);
}

TEST(RecordCodec, AnyNegativeCountIsAbsent) {
    // handle, null name, count -7, absent inners
    std::vector<uint8_t> b = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    RecordSample s;
    // Starts with three elements, so the decoder has to clear the list and not just leave it
    // alone.
    s.Values.emplace(3);
    auto r = s.UnmarshalDefaultBinary(b, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, b.size());
    EXPECT_FALSE(s.Values.has_value());
}

TEST(RecordCodec, CountBeyondBytesLeftFailsBeforeAllocating) {
    std::vector<uint8_t> b = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0, 0};  // count 1000
    b.resize(b.size() + 20, 0);
    RecordSample s;
    // 1000 values of 4 bytes cannot fit in the 20 left. The message names the record but no int32,
    // because the count is refused before the first element.
    auto r = s.UnmarshalDefaultBinary(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sample record: short buffer");
    EXPECT_TRUE(r.error().Is(ShortBuffer()));
    EXPECT_FALSE(s.Values.has_value());

    std::vector<uint8_t> huge = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0};
    r = s.UnmarshalDefaultBinary(huge, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sample record: short buffer");
}

TEST(RecordCodec, ErrorsNameEveryLevelOutermostFirst) {
    RecordSample s;
    s.Name = "abc";
    s.Inners.emplace(2);
    auto full = Encode(s);
    // The whole encoding is 23 bytes: handle 0 to 3, name length 4 to 7, "abc" 8 to 10, count of
    // Values 11 to 14, count of Inners 15 to 18, then two inner records of 2 bytes. Keeping 9
    // leaves one of the three letters, and keeping 22 cuts the second inner record.
    struct Case {
        size_t keep;
        std::string text;
    } cases[] = {
        {2, "sample record: uint32 unmarshal default binary: short buffer"},
        {6, "sample record: string: int32 unmarshal default binary: short buffer"},
        {9, "sample record: string: byte string unmarshal default binary: short buffer"},
        {full.size() - 1, "sample record: x509 inner: uint16 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        RecordSample d;
        auto r = d.UnmarshalDefaultBinary(std::span<const uint8_t>(full.data(), c.keep), 0);
        ASSERT_FALSE(r) << c.keep;
        EXPECT_EQ(r.error().Message(), c.text) << c.keep;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.keep;
    }
    // The encoder names the same levels and never writes past the end.
    std::vector<uint8_t> small(full.size() - 1);
    auto r = s.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sample record: x509 inner: uint16 marshal default binary: short buffer");
}

TEST(RecordCodec, HandWrittenOperationsOfHeldRecordsAreReached) {
    Holder h;
    h.Many.emplace(2);
    EXPECT_EQ(h.SizeDefaultBinary(), 1u + 7 + 4 + 2 * 7);
    // B is 1, One.A is 2 and Many is absent: bytes the generic decoder would accept, so the
    // failure must come from the override. Its error carries no "refusing" level because the
    // override adds none.
    std::vector<uint8_t> b = {1, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    Holder d;
    auto r = d.UnmarshalDefaultBinary(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "holder: no decoder");
}

// A cut inside a list of numbers fails at the element that no longer fits, and an encode
// into a buffer that ends there writes what fits exactly as the whole encoding has it.
TEST(RecordCodec, ListsOfNumbersCutInsideTheElements) {
    RecordSample s;
    s.Handle = 9;
    s.Values = std::vector<int32_t>{1, -2, 3};
    auto full = Encode(s);
    const size_t valuesAt = 4 + 4 + 4;  // handle, null name, count
    RecordSample d;
    // Six bytes hold one and a half elements. The count of 3 is accepted, so the error names the
    // int32 that ran short.
    auto r = d.UnmarshalDefaultBinary(std::span<const uint8_t>(full.data(), valuesAt + 6), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sample record: int32 unmarshal default binary: short buffer");
    for (size_t n = 0; n < full.size(); ++n) {
        // The 0xAA fill shows which bytes the encoder touched. With n = 10, handle and name length
        // are written and the last two bytes must still be 0xAA.
        std::vector<uint8_t> out(n, 0xAA);
        auto e = s.MarshalDefaultBinary(out, 0);
        ASSERT_FALSE(e) << n;
        EXPECT_TRUE(e.error().Is(ShortBuffer())) << n;
        const size_t written = n / 4 * 4;  // every field and element is four bytes wide
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + written), std::vector<uint8_t>(full.begin(), full.begin() + written))
            << n;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + written, out.end()), std::vector<uint8_t>(n - written, 0xAA))
            << n;
    }
    ASSERT_TRUE(d.UnmarshalDefaultBinary(full, 0));
    EXPECT_EQ(d.Values, s.Values);
}

TEST(RecordText, ListsAndBaseStrings) {
    // The one named empty is built from a vector, so it is present; plain braces would make it
    // absent like none.
    opc::List<int32_t> none, empty{std::vector<int32_t>{}}, two{std::vector<int32_t>{1, -2}};
    EXPECT_EQ(ListText(none), "[]");
    EXPECT_EQ(ListText(empty), "[]");
    EXPECT_EQ(ListText(two), "[1 -2]");
    // Only the last path part is kept and trailing slashes are ignored; an empty or null entry
    // gives ".", and slashes alone give "/".
    opc::List<opc::String> uris{std::vector<opc::String>{"a/b/c", "", "x/", std::nullopt, "///", "abc", "a/b/"}};
    EXPECT_EQ(BaseStrings(uris), (std::vector<std::string>{"c", ".", "x", ".", "/", "abc", "b"}));
    EXPECT_TRUE(BaseStrings(std::nullopt).empty());
}

}  // namespace
}  // namespace velmora::tns
