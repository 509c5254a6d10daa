/*
 * Checks the JSON encoder in both directions: the exact bytes written for documents and records,
 * compact and indented, and the documents read from text. Numbers get the closest attention, with
 * fixed texts around the switch between plain and exponent form and a comparison of over three
 * thousand values with Node, which must therefore be on the path. Other tests cover what has to
 * fail, such as NaN, text that is no document and nesting beyond MaxDepth, and what a read does to
 * the old contents of its target.
 */
#include "store/pdb/encoders/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/run_child.h"

namespace velmora::pdb::encoders {
namespace {

// Documents with their exact compact and indented bytes. Indented means what a store
// writes for its indented folders: no prefix, two blanks per level.
struct WriteCase {
    const char* Name;
    Doc In;
    const char* Compact;
    const char* Indented;
    bool ReadsBack = true;  // invalid UTF-8 is replaced, so those cases read back changed
};

// Order is by byte value, so B (0x42) comes before a (0x61), and a key starting with 0xc3 follows
// z. Raw literals show the escapes as they are written; where a real byte such as 0x7f must
// appear, an ordinary literal is joined in between.
const WriteCase kWriteCases[] = {
    {"empty document", {}, "{}", "{}"},
    {"members in byte order of keys", {{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})",
     "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}"},
    {"keys above ASCII after ASCII, empty key first", {{"\xc3\xa9", 1}, {"z", 2}, {"", 3}},
     "{\"\":3,\"z\":2,\"\xc3\xa9\":1}", "{\n  \"\": 3,\n  \"z\": 2,\n  \"\xc3\xa9\": 1\n}"},
    {"less-than sign", {{"t", "a<b"}}, R"({"t":"a\u003cb"})", "{\n  \"t\": \"a\\u003cb\"\n}"},
    {"numbers", {{"hundred", 100}, {"small", 1e-7}, {"half", 1.5}, {"big", 1e21}, {"negzero", -0.0}, {"neg", -2.5e-8}},
     R"({"big":1e+21,"half":1.5,"hundred":100,"neg":-2.5e-8,"negzero":-0,"small":1e-7})",
     "{\n  \"big\": 1e+21,\n  \"half\": 1.5,\n  \"hundred\": 100,\n  \"neg\": -2.5e-8,\n  \"negzero\": -0,\n  \"small\": 1e-7\n}"},
    {"scalars, empty and nested containers",
     {{"l", List{}}, {"m", Map{}}, {"a", List{1, "x", nullptr, true, false, Map{{"k", List{}}}}}},
     R"({"a":[1,"x",null,true,false,{"k":[]}],"l":[],"m":{}})",
     "{\n  \"a\": [\n    1,\n    \"x\",\n    null,\n    true,\n    false,\n    {\n      \"k\": []\n    }\n  ],\n"
     "  \"l\": [],\n  \"m\": {}\n}"},
    {"escapes", {{"<k>&", "\"\\\b\f\n\r\t\x01\x1f\x7f<>&"}},
     R"({"\u003ck\u003e\u0026":"\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u003c\u003e\u0026"})",
     "{\n  \"\\u003ck\\u003e\\u0026\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u003c\\u003e\\u0026\"\n}"},
    {"line and paragraph separators, other UTF-8 as it is",
     {{"s", "\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"}},
     "{\"s\":\"\\u2028|\\u2029|\xe2\x80\xaa|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\"}",
     "{\n  \"s\": \"\\u2028|\\u2029|\xe2\x80\xaa|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\"\n}"},
    // Each byte that begins no valid sequence becomes one replacement character.
    {"invalid UTF-8",
     {{"k\xff", "a\xff|\xc3|\xc0\x80|\xed\xa0\x80|\xe2\x82x|\xf4\x90\x80\x80|\x80"}},
     R"({"k\ufffd":"a\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffdx|\ufffd\ufffd\ufffd\ufffd|\ufffd"})",
     "{\n  \"k\\ufffd\": \"a\\ufffd|\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffdx|"
     "\\ufffd\\ufffd\\ufffd\\ufffd|\\ufffd\"\n}",
     false},
};

TEST(EncodersJson, WritesExactBytes) {
    for (const auto& c : kWriteCases) {
        auto compact = Json.Marshal(c.In);
        ASSERT_TRUE(compact) << c.Name << ": " << compact.error().Message();
        EXPECT_EQ(*compact, c.Compact) << c.Name;
        auto indented = Json.MarshalIndent(c.In, "", "  ");
        ASSERT_TRUE(indented) << c.Name << ": " << indented.error().Message();
        EXPECT_EQ(*indented, c.Indented) << c.Name;
        if (!c.ReadsBack) continue;
        // Both forms must read back to the same document, so the line breaks and blanks of the
        // indented one may not change its content.
        for (const std::string* text : {&*compact, &*indented}) {
            Doc back;
            auto err = Json.Unmarshal(*text, back);
            ASSERT_FALSE(err) << c.Name << ": " << err.Message();
            EXPECT_EQ(back, c.In) << c.Name;
        }
    }
}

// A record keeps its field order; maps inside it are still ordered by key.
TEST(EncodersJson, RecordsKeepFieldOrderAndPrefixStartsEveryFollowingLine) {
    // refName before displayName is not key order, so sorting the record's fields would show.
    // props is a Map, and its z and a do change places.
    Record r = {{"refName", "p7"}, {"displayName", "Pump"}, {"props", Map{{"z", 1}, {"a", List{}}}}, {"hidden", false}};
    auto compact = Json.Marshal(r);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"refName":"p7","displayName":"Pump","props":{"a":[],"z":1},"hidden":false})");
    // The visible prefix and the tab show where each goes: the opening brace has no >, while the
    // later lines, the closing brace included, start with it, followed by one tab per level.
    auto indented = Json.MarshalIndent(r, ">", "\t");
    ASSERT_TRUE(indented);
    EXPECT_EQ(*indented,
              "{\n>\t\"refName\": \"p7\",\n>\t\"displayName\": \"Pump\",\n>\t\"props\": {\n>\t\t\"a\": [],\n"
              ">\t\t\"z\": 1\n>\t},\n>\t\"hidden\": false\n>}");
    // An empty record stays {} in the indented form too, without a line break inside.
    auto empty = Json.MarshalIndent(Record{}, "", "  ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{}");
}

TEST(EncodersJson, NumberTexts) {
    struct Case {
        double In;
        const char* Text;
    };
    const double min = std::numeric_limits<double>::denorm_min(), max = std::numeric_limits<double>::max();
    // The form switches at 1e-6 and 1e21: 1e-6 is still plain and 9.99e-7 has an exponent, while
    // the double just below 1e21 is plain and 1e21 is not. The digits are the fewest that read
    // back to the same double, which for 0.1 + 0.2 takes 17.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {100, "100"},
        {-100, "-100"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {1e-10, "1e-10"},
        {1e20, "100000000000000000000"},
        {std::nextafter(1e21, 0.0), "999999999999999900000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {9007199254740992.0, "9007199254740992"},
        {min, "5e-324"},
        {max, "1.7976931348623157e+308"},
        {-max, "-1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        auto t = NumberText(c.In);
        ASSERT_TRUE(t) << c.Text;
        // Compared as text, since -0.0 == 0.0 holds for doubles and would hide a lost sign.
        EXPECT_EQ(*t, c.Text);
    }
}

TEST(EncodersJson, NaNAndInfinitiesFailWherever) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* Name;
        Doc In;
        const char* Message;
    };
    // The bad value stands at the top level, in a list and in a nested map, so the error has to
    // travel up through each kind of container. In the last two an ordinary value is written
    // before it, and the call must still fail as a whole.
    const Case cases[] = {
        {"NaN", {{"x", nan}}, "json: unsupported value: NaN"},
        {"+Inf in a list", {{"x", List{1, inf}}}, "json: unsupported value: +Inf"},
        {"-Inf in a map", {{"a", 1}, {"m", Map{{"y", -inf}}}}, "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        auto a = Json.Marshal(c.In);
        auto b = Json.MarshalIndent(c.In, "", "  ");
        ASSERT_FALSE(a) << c.Name;
        ASSERT_FALSE(b) << c.Name;
        EXPECT_EQ(a.error().Message(), c.Message);
        EXPECT_EQ(b.error().Message(), c.Message);
    }
}

// Node's String(x) writes the shortest digits that read back, plain for 1e-6 <= |x| < 1e21
// and with a signed exponent otherwise: the same form. (It writes -0 as 0, so that value
// is left out here and checked above.)
TEST(EncodersJsonPeer, NumberTextsEqualNodes) {
    std::mt19937_64 rng(0x5eed);
    std::vector<double> values;
    // Lets through what can be compared. NaN and infinities have no JSON number, and d == 0 is
    // true for both zeros, so signbit picks out -0.
    auto add = [&](double d) {
        if (std::isfinite(d) && !(d == 0 && std::signbit(d))) values.push_back(d);
    };
    for (int i = 0; i < 1500; ++i) add(std::bit_cast<double>(rng()));  // any bit pattern
    // Shifting right by 0 to 63 bits gives integers of widely different sizes, and the sign is
    // kept.
    for (int i = 0; i < 500; ++i) add(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)));
    // At most eight digits with the decimal point moved by 0 to 29 places, so that values fall on
    // both sides of 1e-6.
    for (int i = 0; i < 800; ++i) add(static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 30)));
    // rng() >> 11 leaves 53 bits, as many as a double's significand holds, so the conversion is
    // exact. The scale runs from 2^-130 to 2^69.
    for (int i = 0; i < 500; ++i) add(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 130));
    // Each edge goes in with its two neighbours and its negative. A step towards 1e308 leads down
    // from the largest double, so that neighbour stays finite as well.
    for (double edge : {1e-6, 1e21, 1e-7, 1e20, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308})
        for (double d : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e308), -edge}) add(d);

    std::ostringstream bits;
    // The values travel as bit patterns, so that no decimal conversion on the way can alter them:
    // 1.0 is sent as 3ff0000000000000. Node writes the 64 bits to a buffer and reads them back as
    // a double.
    for (double d : values) bits << std::hex << std::bit_cast<uint64_t>(d) << '\n';
    velmora::testing::TempFile input(bits.str());
    auto out = velmora::testing::RunCapture(
        "node -e 'const b = Buffer.alloc(8); const lines = require(\"fs\").readFileSync(process.argv[1], \"utf8\")"
        ".trim().split(\"\\n\"); console.log(lines.map(h => { b.writeBigUInt64BE(BigInt(\"0x\" + h)); "
        "return String(b.readDoubleBE(0)); }).join(\"\\n\"))' " +
        input.Path());
    ASSERT_TRUE(out) << out.error();
    std::istringstream lines(*out);
    std::string want;
    size_t i = 0, mismatches = 0;
    for (; i < values.size() && std::getline(lines, want); ++i) {
        auto got = NumberText(values[i]);
        ASSERT_TRUE(got);
        // Prints the first ten differences and goes on counting the others, so that one wrong rule
        // does not flood the output.
        if (*got != want && ++mismatches <= 10)
            ADD_FAILURE() << "bits " << std::hex << std::bit_cast<uint64_t>(values[i]) << ": ours " << *got << ", node " << want;
    }
    // The loop also ends when Node's lines run out, so without this check a short answer could
    // pass for full agreement.
    EXPECT_EQ(i, values.size()) << "node answered fewer lines";
    EXPECT_EQ(mismatches, 0u);
}

struct ReadCase {
    const char* Name;
    const char* Text;
    Doc Want;
};

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992; 18446744073709551617 is 2^64 + 1 and becomes 2^64. A repeated member takes the
// later value whatever its type, also inside a nested map, where c ends as a text.
const ReadCase kReadCases[] = {
    {"null is the empty document", "null", {}},
    {"null with white space", " \n null \t", {}},
    {"the last of repeated members wins", R"({"a":1,"b":{"c":1,"c":"two"},"a":[true]})",
     {{"a", List{true}}, {"b", Map{{"c", "two"}}}}},
    {"integer above 2^53 becomes the nearest double", R"({"n":9007199254740993,"m":-9007199254740993})",
     {{"n", 9007199254740992.0}, {"m", -9007199254740992.0}}},
    {"integers beyond 64 bits", R"({"u":18446744073709551617,"i":-9223372036854775809,"e":1e308})",
     {{"u", 18446744073709551616.0}, {"i", -9223372036854775808.0}, {"e", 1e308}}},
    {"number forms", R"({"a":100,"b":1e-7,"c":0.0000001,"d":-1.5E+2,"e":12345678901234567890})",
     {{"a", 100}, {"b", 1e-7}, {"c", 1e-7}, {"d", -150}, {"e", 12345678901234567890.0}}},
    {"escapes", R"({"\u003c":"\u0026\u2028\ud83d\ude00\n","s":"-0"})",
     {{"<", "&\xe2\x80\xa8\xf0\x9f\x98\x80\n"}, {"s", "-0"}}},
    {"null members and elements", R"({"n":null,"l":[null]})", {{"n", nullptr}, {"l", List{nullptr}}}},
};

TEST(EncodersJson, ReadsDocuments) {
    for (const auto& c : kReadCases) {
        // Starts with a member that no case expects, so merging into the old contents instead of
        // replacing them would fail, for null as well.
        Doc got = {{"stale", 1}};
        auto err = Json.Unmarshal(c.Text, got);
        ASSERT_FALSE(err) << c.Name << ": " << err.Message();
        EXPECT_EQ(got, c.Want) << c.Name;
    }
}

TEST(EncodersJson, NumbersReadAreWrittenInTheirShortestForm) {
    Doc got;
    // The value is kept, not its spelling: 100, 1E2 and 100.0 come out alike as 100.
    ASSERT_FALSE(Json.Unmarshal(R"({"a":100,"b":0.0000001,"c":1.50,"d":1E2,"e":100.0,"f":0.1e1})", got));
    auto text = Json.Marshal(got);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"a":100,"b":1e-7,"c":1.5,"d":100,"e":100,"f":1})");
}

// The parser reads integers as 64-bit integers; the sign of -0 must survive all the same.
TEST(EncodersJson, NegativeZeroReadsBack) {
    Doc got;
    // -0 stands before a comma, a bracket and a brace, and also inside a string behind an escaped
    // quote, where it must stay as it is.
    ASSERT_FALSE(Json.Unmarshal(R"({"a":-0,"s":"-0 \"-0","b":[0,-0,-0.0,-0e1,10,-0],"c":-0})", got));
    // -0 equals 0 in a comparison, so signbit has to tell them apart; Number() is tested first
    // because the value may be of another kind.
    auto neg = [](const Value& v) { return v.Number() && *v.Number() == 0 && std::signbit(*v.Number()); };
    EXPECT_TRUE(neg(got["a"]));
    EXPECT_TRUE(neg(got["c"]));
    const List& b = *got["b"].Items();
    ASSERT_EQ(b.size(), 6u);
    // A plain 0 must not gain a sign, just as the 10 between two negative zeros must stay 10.
    EXPECT_FALSE(neg(b[0]));
    for (size_t i : {1, 2, 3, 5}) EXPECT_TRUE(neg(b[i])) << i;
    EXPECT_EQ(*b[4].Number(), 10);
    auto text = Json.Marshal(got);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"a":-0,"b":[0,-0,-0,-0,10,-0],"c":-0,"s":"-0 \"-0"})");
}

TEST(EncodersJson, RefusesWhatIsNoDocument) {
    // Other top-level kinds, cut or trailing text, a number beyond the range of double, and
    // invalid UTF-8, which reading refuses although writing replaces it.
    const char* cases[] = {"[]", "[1,2]", "\"text\"", "1", "true", "", "{", R"({"a":})", R"({"a":1} x)", "nul",
                           R"({"a":1e400})", "{'a':1}", "{\"a\":\"\xff\"}"};
    for (const char* text : cases) {
        // A failed read must leave its target as it was, so got starts with a member that is
        // looked for afterwards.
        Doc got = {{"kept", true}};
        auto err = Json.Unmarshal(text, got);
        EXPECT_TRUE(err) << text;
        EXPECT_EQ(got, (Doc{{"kept", true}})) << text;
    }
    Doc got;
    EXPECT_EQ(Json.Unmarshal("[1]", got).Message(), "json: cannot read an array as a document");
}

// Nesting is bounded both ways, so neither a file nor a value can exhaust the stack.
TEST(EncodersJson, NestingIsBounded) {
    // The object counts as a level too: MaxDepth - 1 arrays inside it reach exactly MaxDepth and
    // pass, and one more is refused.
    auto nested = [](int levels) {  // `levels` arrays inside the document's object
        return R"({"a":)" + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + "}";
    };
    Doc doc;
    ASSERT_FALSE(Json.Unmarshal(nested(MaxDepth - 1), doc));
    auto text = Json.Marshal(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, nested(MaxDepth - 1));
    EXPECT_TRUE(Json.Unmarshal(nested(MaxDepth), doc));
    EXPECT_TRUE(Json.Unmarshal(nested(100000), doc));

    Value deep = List{};
    // One inner list and MaxDepth wrappers make MaxDepth + 1 levels, one more than may be written.
    for (int i = 0; i < MaxDepth; ++i) {
        List outer;  // not List{deep}: an initializer list would copy the whole chain
        outer.push_back(std::move(deep));
        deep = Value(std::move(outer));
    }
    // Both entry points hold the limit: the Doc adds a level of its own, while MarshalValue gets
    // the value directly.
    EXPECT_FALSE(Json.Marshal(Doc{{"a", deep}}));
    EXPECT_FALSE(MarshalValue(deep));
}

}  // namespace
}  // namespace velmora::pdb::encoders
