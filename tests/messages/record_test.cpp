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
    static constexpr std::string_view TypeName = "SampleRecord";
    uint32_t Handle = 0;
    opc::String Name;
    opc::List<int32_t> Values;
    opc::List<Inner> Inners;
    static constexpr auto Fields() {
        return std::tuple{F(&RecordSample::Handle), F(&RecordSample::Name), F(&RecordSample::Values),
                          F(&RecordSample::Inners)};
    }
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

TEST(RecordText, ListsAndBaseStrings) {
    opc::List<int32_t> none, empty{std::vector<int32_t>{}}, two{std::vector<int32_t>{1, -2}};
    EXPECT_EQ(ListText(none), "[]");
    EXPECT_EQ(ListText(empty), "[]");
    EXPECT_EQ(ListText(two), "[1 -2]");
    opc::List<opc::String> uris{std::vector<opc::String>{"a/b/c", "", "x/", std::nullopt, "///", "abc", "a/b/"}};
    EXPECT_EQ(BaseStrings(uris), (std::vector<std::string>{"c", ".", "x", ".", "/", "abc", "b"}));
    EXPECT_TRUE(BaseStrings(std::nullopt).empty());
}

}  // namespace
}  // namespace velmora::tns
