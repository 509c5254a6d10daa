// JSON forms of String, ByteString, XmlElement and DateTime, and the JSON parser wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "types/opc/json.h"

namespace velmora::opc {
namespace {

// Checks MarshalJSON, UnmarshalJSON, FromJSON and ParseJSON for the four types, mostly through
// tables of texts and expected results. An Error tests true when it holds a failure, so
// ASSERT_FALSE on one means success. Reader tests fill the receiver with a marker first, which
// proves that success overwrites it and failure leaves it as it was. The types differ on null:
// String refuses it, ByteString and XmlElement read it as empty, and DateTime reads it as its
// default time. DateTime also matches its input more strictly than the others, without skipping
// blanks.
const String kMarker = std::string("marker");

// Null and empty both come out as an empty JSON string, so the difference is lost in writing.
// Slash, angle brackets, ampersand, apostrophe and 0x7f are passed through unescaped.
TEST(OpcJsonString, WriterEscapesWhatJsonRequires) {
    struct Case {
        const char* Name;
        String Value;
        std::string Json;
    };
    // Malformed UTF-8 does not fail the writer: each offending byte becomes its own U+FFFD (EF BF
    // BD). The cut-short E2 82 thus gives two of them, and F4 90 80 80 gives four. Values with a
    // nul byte need the explicit length, since a std::string built from a bare literal would stop
    // there.
    const Case cases[] = {
        {"null", std::nullopt, R"("")"},
        {"empty", std::string(), R"("")"},
        {"plain", std::string("abc"), R"("abc")"},
        {"quote and backslash", std::string("a\"b\\c"), R"("a\"b\\c")"},
        {"short escapes", std::string("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
        {"other control characters", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
        {"left alone", std::string("/<>&'\x7f"), "\"/<>&'\x7f\""},
        {"utf-8", std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"stray byte", std::string("a\xFFz"), "\"a\xEF\xBF\xBDz\""},
        {"overlong nul", std::string("\xC0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", std::string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"cut short", std::string("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"beyond U+10FFFF", std::string("\xF4\x90\x80\x80"),
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"largest code point", std::string("\xF4\x8F\xBF\xBF"), "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const auto& c : cases) {
        auto j = MarshalJSON(c.Value);
        ASSERT_TRUE(j) << c.Name;
        EXPECT_EQ(*j, c.Json) << c.Name;
        // Whatever the bytes, the result is JSON that a strict parser accepts.
        EXPECT_FALSE(nlohmann::json::parse(*j, nullptr, false).is_discarded()) << c.Name;
    }
}

TEST(OpcJsonString, WrittenTextReadsBack) {
    // Only valid UTF-8 belongs here. A stray FF is written as U+FFFD and would read back as three
    // different bytes. Null is no candidate either, because it returns as an empty string.
    const std::string values[] = {"", "abc", "a\"b\\c", std::string("\0\x01\x1f\n", 4), "\xC3\xA9 \xF0\x9F\x98\x80"};
    for (const auto& v : values) {
        auto j = MarshalJSON(String(v));
        ASSERT_TRUE(j);
        String got = kMarker;
        Error e = UnmarshalJSON(*j, got);
        ASSERT_FALSE(e) << *j << ": " << e.Message();
        EXPECT_EQ(got, String(v)) << *j;
    }
}

// A String must come from a JSON string; null and the other kinds are refused with the kind named
// in the message. The reader is stricter than the writer about bytes: a raw FF between quotes is
// an error here, not a replacement.
TEST(OpcJsonString, Reader) {
    struct Case {
        const char* Json;
        String Want;        // when it succeeds
        std::string Error;  // exact text, or a prefix ending in "..." for parser errors
    };
    const Case cases[] = {
        {R"("abc")", std::string("abc"), ""},
        {R"("")", std::string(), ""},
        {" \t\n\"x\" ", std::string("x"), ""},
        {R"("a\"b\\c\/d")", std::string("a\"b\\c/d"), ""},
        {R"("\u00e9\ud83d\ude00")", std::string("\xC3\xA9\xF0\x9F\x98\x80"), ""},
        {R"("\u0000")", std::string("\0", 1), ""},
        {"null", std::nullopt, "json: null is not a JSON string"},
        {"12", std::nullopt, "json: number is not a JSON string"},
        {"true", std::nullopt, "json: boolean is not a JSON string"},
        {"[\"a\"]", std::nullopt, "json: array is not a JSON string"},
        {"{\"a\":\"b\"}", std::nullopt, "json: object is not a JSON string"},
        {"", std::nullopt, "invalid json: ..."},
        {R"("abc)", std::nullopt, "invalid json: ..."},
        {R"("a" "b")", std::nullopt, "invalid json: ..."},
        {"'a'", std::nullopt, "invalid json: ..."},
        {R"("\x")", std::nullopt, "invalid json: ..."},
        {R"("\ud800")", std::nullopt, "invalid json: ..."},
        {"\"\xFF\"", std::nullopt, "invalid json: ..."},
        {"\"a\nb\"", std::nullopt, "invalid json: ..."},
        {"nul", std::nullopt, "invalid json: ..."},
    };
    for (const auto& c : cases) {
        String got = kMarker;
        Error e = UnmarshalJSON(c.Json, got);
        if (c.Error.empty()) {
            ASSERT_FALSE(e) << c.Json << ": " << e.Message();
            EXPECT_EQ(got, c.Want) << c.Json;
            continue;
        }
        ASSERT_TRUE(e) << c.Json;
        // The last three characters are the dots of the table notation, not part of the message.
        // Only the wrapper's own prefix is compared, plus the fact that some parser text follows
        // it.
        if (c.Error.ends_with("...")) {
            std::string prefix = c.Error.substr(0, c.Error.size() - 3);
            EXPECT_TRUE(e.Message().starts_with(prefix)) << c.Json << ": " << e.Message();
            EXPECT_GT(e.Message().size(), prefix.size()) << c.Json << ": the parser said nothing";
        } else {
            EXPECT_EQ(e.Message(), c.Error) << c.Json;
        }
        EXPECT_EQ(got, kMarker) << c.Json << ": the receiver changed";
    }
}

TEST(OpcJsonParse, ParserErrorsSayWhere) {
    // The parser stops at the closing bracket, the eighth character, where it needed the e of
    // true.
    auto r = ParseJSON("[1, tru]");
    ASSERT_FALSE(r);
    // The parser's own words follow; the place is what a reader of the log needs.
    EXPECT_TRUE(r.error().Message().starts_with("invalid json: parse error at line 1, column 8: ")) << r.error().Message();
}

// A reader that recursed once per bracket could run out of stack and take the whole test program
// down. Both inputs must instead return an error: the first never closes its brackets, the second
// parses but is an array.
TEST(OpcJsonParse, DeepNestingIsAnErrorNotACrash) {
    const std::string open(20000, '[');
    String got = kMarker;
    EXPECT_TRUE(UnmarshalJSON(open, got));
    EXPECT_TRUE(UnmarshalJSON(open + std::string(20000, ']'), got));  // well formed, but not a string
    EXPECT_EQ(got, kMarker);
}

TEST(OpcJsonByteString, Reader) {
    struct Case {
        const char* Json;
        ByteString Want;
        std::string Error;
    };
    // Positions in base64 errors count from 0 within the decoded string. In Zg= the second padding
    // character is missing at index 3, the end of the text. In Zm9v-_== index 4 holds a minus
    // sign, which belongs to the URL-safe alphabet and is not accepted. Want is not looked at in
    // failing cases.
    const Case cases[] = {
        {R"("AQID")", Bytes{1, 2, 3}, ""},
        {R"("")", Bytes{}, ""},
        {"null", Bytes{}, ""},  // null reads as empty, not null
        {R"("Zm9vYmE=")", Bytes{'f', 'o', 'o', 'b', 'a'}, ""},
        {R"("Zg=")", std::nullopt, "illegal base64 data at input byte 3"},
        {R"("Zm9v-_==")", std::nullopt, "illegal base64 data at input byte 4"},
        {"12", std::nullopt, "json: number is not a JSON string"},
        {"[1,2]", std::nullopt, "json: array is not a JSON string"},
        {R"("AQID)", std::nullopt, "invalid json: ..."},
    };
    for (const auto& c : cases) {
        ByteString got = Bytes{9, 9};
        Error e = UnmarshalJSON(c.Json, got);
        if (c.Error.empty()) {
            ASSERT_FALSE(e) << c.Json << ": " << e.Message();
            // Tells an empty value from a null one: JSON null has to give a ByteString that is
            // present and has no bytes.
            ASSERT_TRUE(got.has_value()) << c.Json;
            EXPECT_EQ(got, c.Want) << c.Json;
            continue;
        }
        ASSERT_TRUE(e) << c.Json;
        if (c.Error.ends_with("..."))
            EXPECT_TRUE(e.Message().starts_with(c.Error.substr(0, c.Error.size() - 3))) << c.Json << ": " << e.Message();
        else
            EXPECT_EQ(e.Message(), c.Error) << c.Json;
        EXPECT_EQ(got, (ByteString{Bytes{9, 9}})) << c.Json << ": the receiver changed";
    }
}

// The text is stored as it is once the JSON escapes are decoded, with no check that it is
// well-formed XML. Bare markup without quotes fails earlier, in the JSON parser.
TEST(OpcJsonXmlElement, Reader) {
    struct Case {
        const char* Json;
        XmlElement Want;
        std::string Error;
    };
    const Case cases[] = {
        {R"("<a/>")", XmlElement{"<a/>"}, ""},
        {R"("<a x=\"1\">\u00e9</a>")", XmlElement{"<a x=\"1\">\xC3\xA9</a>"}, ""},
        {R"("")", XmlElement{""}, ""},
        {"null", XmlElement{""}, ""},  // null reads as empty, not null
        {R"("not xml at all <")", XmlElement{"not xml at all <"}, ""},
        {"5", {}, "json: number is not a JSON string"},
        {"{}", {}, "json: object is not a JSON string"},
        {"<a/>", {}, "invalid json: ..."},
    };
    const XmlElement marker{"marker"};
    for (const auto& c : cases) {
        XmlElement got = marker;
        Error e = UnmarshalJSON(c.Json, got);
        if (c.Error.empty()) {
            ASSERT_FALSE(e) << c.Json << ": " << e.Message();
            ASSERT_TRUE(got.Value.has_value()) << c.Json;
            EXPECT_EQ(got, c.Want) << c.Json;
            continue;
        }
        ASSERT_TRUE(e) << c.Json;
        if (c.Error.ends_with("..."))
            EXPECT_TRUE(e.Message().starts_with(c.Error.substr(0, c.Error.size() - 3))) << c.Json << ": " << e.Message();
        else
            EXPECT_EQ(e.Message(), c.Error) << c.Json;
        EXPECT_EQ(got, marker) << c.Json << ": the receiver changed";
    }
}

TEST(OpcJsonFromValue, ParsedValuesReadAlike) {
    // FromJSON starts from a value that is already parsed and applies the same rules as
    // UnmarshalJSON. Keep the keys below in step with this text: operator[] on a non-const object
    // inserts null for a missing key, and XmlElement would read that without an error.
    auto doc = nlohmann::json::parse(R"({"s":"x\"y","b":"AQID","x":null,"n":3})");
    String s;
    ByteString b;
    XmlElement x;
    EXPECT_FALSE(FromJSON(doc["s"], s));
    EXPECT_EQ(s, String("x\"y"));
    EXPECT_FALSE(FromJSON(doc["b"], b));
    EXPECT_EQ(b, (ByteString{Bytes{1, 2, 3}}));
    EXPECT_FALSE(FromJSON(doc["x"], x));
    EXPECT_EQ(x, XmlElement{""});
    EXPECT_EQ(FromJSON(doc["n"], s).Message(), "json: number is not a JSON string");
}

TEST(OpcJsonDateTime, Writer) {
    struct Case {
        const char* Name;
        DateTime Value;
        std::string Json;  // empty: fails
    };
    // The year is judged in the value's own zone. 9999-12-31T23:30Z moved to +01:00 is
    // 10000-01-01T00:30, so it is refused although its UTC year would fit. Where the binary form
    // holds a late time at the largest count, the JSON form returns an error.
    const Case cases[] = {
        {"zero date", ZeroDate, R"("1601-01-01T00:00:00Z")"},
        {"default time", DateTime{}, R"("0001-01-01T00:00:00Z")"},
        {"fraction, zone", DateTime::Date(2024, 3, 1, 12, 0, 0, 123456700, 3 * 3600),
         R"("2024-03-01T12:00:00.1234567+03:00")"},
        {"nine digits", DateTime::Date(2024, 3, 1, 12, 0, 0, 1, -(5 * 3600 + 30 * 60)),
         R"("2024-03-01T12:00:00.000000001-05:30")"},
        {"year 0", DateTime::Date(0, 1, 1), R"("0000-01-01T00:00:00Z")"},
        {"year 9999", DateTime::Date(9999, 12, 31, 23, 59, 59, 999999999), R"("9999-12-31T23:59:59.999999999Z")"},
        {"year 10000", DateTime::Date(10000, 1, 1), ""},
        {"year -1", DateTime::Date(-1, 12, 31), ""},
        {"year 10000 only in its own zone", DateTime::Date(9999, 12, 31, 23, 30, 0).In(3600), ""},
        {"largest tick count", DateTime::FromTicks(INT64_MAX), ""},
    };
    for (const auto& c : cases) {
        auto j = MarshalJSON(c.Value);
        if (c.Json.empty()) {
            ASSERT_FALSE(j) << c.Name << ": wrote " << *j;
            EXPECT_EQ(j.error().Message(), "date time marshal json: year outside of range [0,9999]") << c.Name;
            continue;
        }
        ASSERT_TRUE(j) << c.Name << ": " << j.error().Message();
        EXPECT_EQ(*j, c.Json) << c.Name;
        DateTime back;
        ASSERT_FALSE(UnmarshalJSON(*j, back)) << c.Name;
        // Compared with ==, so the zone and all nine digits of the fraction must survive the trip.
        EXPECT_EQ(back, c.Value) << c.Name;
    }
}

TEST(OpcJsonDateTime, Reader) {
    struct Case {
        std::string Json;
        bool Ok;
        DateTime Want;
    };
    // The word null must match exactly: a blank on either side or capitals make it an error. A
    // single quote character must not count as both the opening and the closing one. The bare
    // number is 2024-01-02T03:04:05Z in Unix seconds, and numbers are refused whatever they mean.
    const Case cases[] = {
        {"null", true, DateTime{}},
        {R"("2024-01-02T03:04:05.5Z")", true, DateTime::Date(2024, 1, 2, 3, 4, 5, 500000000)},
        {R"("2024-01-02T03:04:05+03:00")", true, DateTime::Date(2024, 1, 2, 3, 4, 5, 0, 3 * 3600)},
        {R"("1601-01-01T00:00:00Z")", true, ZeroDate},
        {" null", false, {}},
        {"null ", false, {}},
        {"NULL", false, {}},
        {R"("now")", false, {}},
        {R"( "Now")", false, {}},
        {"2024-01-02T03:04:05Z", false, {}},  // not quoted
        {R"(")", false, {}},
        {R"("")", false, {}},
        {R"("garbage")", false, {}},
        {R"("2024-01-02T03:04:05Z)", false, {}},
        {"1704164645", false, {}},
    };
    const DateTime marker = DateTime::Date(1999, 9, 9);
    for (const auto& c : cases) {
        DateTime got = marker;
        Error e = UnmarshalJSON(c.Json, got);
        if (c.Ok) {
            ASSERT_FALSE(e) << c.Json << ": " << e.Message();
            EXPECT_EQ(got, c.Want) << c.Json << ": got " << got.RFC3339Nano();
        } else {
            EXPECT_TRUE(e) << c.Json << ": read as " << got.RFC3339Nano();
            EXPECT_EQ(got, marker) << c.Json << ": the receiver changed";
        }
    }
    DateTime t;
    // The RFC 3339 reader's message is kept whole behind a prefix naming the JSON step.
    EXPECT_EQ(UnmarshalJSON(R"("2024-13-01T00:00:00Z")", t).Message(),
              "date time unmarshal json: invalid RFC 3339 time \"2024-13-01T00:00:00Z\": month out of range");
}

// Null turns into 0001-01-01, which lies before 1601 and is therefore encoded as count 0. Decoding
// those eight zero bytes would give 1601-01-01, so a null does not survive a pass through the
// binary form.
TEST(OpcJsonDateTime, NullReadsAsTheDefaultTimeWhichEncodesAsZero) {
    DateTime t = DateTime::Date(2020, 1, 1);
    ASSERT_FALSE(UnmarshalJSON("null", t));
    EXPECT_FALSE(t.IsZero()) << "null is the default time, not the zero date";
    // Filled with 0xAA so that the zeros expected below must have been written by the call.
    std::vector<uint8_t> buf(8, 0xAA);
    ASSERT_TRUE(t.MarshalDefaultBinary(buf, 0));
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0));
}

TEST(OpcJsonDateTime, NowIsTheCurrentTime) {
    using namespace std::chrono;
    // The quoted word Now, with this exact spelling, stands for the time of reading; the table
    // above shows that "now" and a leading blank are refused. Sec is therefore checked against
    // clock readings on both sides of the call, not against a fixed value.
    const int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    DateTime t;
    ASSERT_FALSE(UnmarshalJSON(R"("Now")", t));
    const int64_t after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(t.Sec, before);
    EXPECT_LE(t.Sec, after);
}

}  // namespace
}  // namespace velmora::opc
