// Text forms: the number text of floating-point values, base64, hex, MD5, the decimal
// reader, and the debug texts of the scalars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "types/opc/text.h"

namespace velmora::opc {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

TEST(OpcFormatDouble, ShortestDigitsAndTheExponentRule) {
    struct Case {
        double Value;
        const char* Text;
    };
    // Plain notation holds from 0.0001 up to just below a million, so 999999.9 stays plain while
    // 1e6 becomes 1e+06. The magnitude decides, not the digit count: 12345.678 has eight digits
    // and no exponent. An exponent carries its sign and at least two digits. Negative zero keeps
    // its sign, but a NaN drops it.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {1.5, "1.5"},
        {-123.456, "-123.456"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {100, "100"},
        {123456, "123456"},
        {999999, "999999"},
        {999999.9, "999999.9"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {-1e6, "-1e+06"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-5, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {-2.5e-5, "-2.5e-05"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345.678, "12345.678"},
        {kInf, "+Inf"},
        {-kInf, "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // Comparing texts rather than values lets the NaN rows match, since a NaN equals nothing,
    // itself included.
    for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.Value), c.Text) << "expected " << c.Text;
}

TEST(OpcFormatFloat, ShortestSinglePrecisionDigits) {
    struct Case {
        float Value;
        const char* Text;
    };
    // The digits must be the shortest for a float. Widening to double first would give
    // 0.3333333432674408 for a third instead of 0.33333334. The smallest denormal, about 1.4e-45,
    // needs only one digit to read back, hence 1e-45.
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.0f / 3.0f, "0.33333334"},
        {-0.0f, "-0"},
        {1e6f, "1e+06"},
        {123456.0f, "123456"},
        {16777216.0f, "1.6777216e+07"},
        {2.5e-5f, "2.5e-05"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {kInfF, "+Inf"},
        {-kInfF, "-Inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.Value), c.Text) << "expected " << c.Text;
}

TEST(OpcFormatDouble, EveryTextReadsBackToTheSameBits) {
    // The fixed seed gives the same draws on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double v;
        // Random bits, not random values, spread the draws over signs and the whole exponent
        // range.
        std::memcpy(&v, &bits, 8);
        // A NaN's text keeps neither sign nor payload, so it could not match bit for bit. The skip
        // drops the float half of this draw too.
        if (!std::isfinite(v)) continue;
        std::string s = FormatDouble(v);
        double back = std::strtod(s.c_str(), nullptr);
        // A bytewise comparison tells -0 from 0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &v, 8), 0) << s;
        float f;
        // The float reuses the low 32 bits of the draw, which hold none of the double's sign or
        // exponent.
        uint32_t fb = static_cast<uint32_t>(bits);
        std::memcpy(&f, &fb, 4);
        if (!std::isfinite(f)) continue;
        s = FormatFloat(f);
        // Reading with strtof rounds once; strtod followed by a cast would round twice and could
        // land on a neighbouring float.
        float fback = std::strtof(s.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&fback, &f, 4), 0) << s;
    }
}

TEST(OpcBase64, StandardAlphabetWithPadding) {
    struct Case {
        std::string Bytes;
        const char* Text;
    };
    // One byte fills two digits and two pads: "f" is 0x66, its top six bits give 25 (Z), the other
    // two padded with zeros give 32 (g). The rows with 0xFF and 0xFB reach digits 63 and 62, the
    // slash and the plus, where the URL alphabet differs.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x01\x02\x03", 3), "AQID"},
        {std::string("\xFF\xFE", 2), "//4="},
        {std::string("\xFB\xEF\xBE", 3), "++++"},
    };
    for (const auto& c : cases) {
        Bytes b(c.Bytes.begin(), c.Bytes.end());
        EXPECT_EQ(Base64Encode(b), c.Text) << c.Text;
        auto r = Base64Decode(c.Text);
        EXPECT_FALSE(r.Err) << c.Text << ": " << r.Err.Message();
        EXPECT_EQ(r.Data, b) << c.Text;
    }
}

TEST(OpcBase64, MalformedInputFailsWithThePosition) {
    struct Case {
        const char* Text;
        const char* Error;
        Bytes Kept;  // the complete groups before the fault
    };
    // The position is the first byte that cannot continue the text, or the length when the text
    // ends too early: "Zg=" reports 3. "Z===" fails at 1 because a pad needs two digits before it.
    // In "Zg==Zg==" the first padded group counts as complete, so 'f' is kept, and anything after
    // the padding is a fault.
    const Case cases[] = {
        {"Zg=", "illegal base64 data at input byte 3", {}},
        {"Zm9vZg", "illegal base64 data at input byte 6", {'f', 'o', 'o'}},
        {"Zm9v!A==", "illegal base64 data at input byte 4", {'f', 'o', 'o'}},
        {"Z===", "illegal base64 data at input byte 1", {}},
        {"=AAA", "illegal base64 data at input byte 0", {}},
        {"Zg=a", "illegal base64 data at input byte 3", {}},
        {"Zg==Zg==", "illegal base64 data at input byte 4", {'f'}},
        {"Zm9v-_==", "illegal base64 data at input byte 4", {'f', 'o', 'o'}},  // URL alphabet
        {"Zm9 v", "illegal base64 data at input byte 3", {}},
    };
    for (const auto& c : cases) {
        auto r = Base64Decode(c.Text);
        ASSERT_TRUE(r.Err) << c.Text;
        EXPECT_EQ(r.Err.Message(), c.Error) << c.Text;
        // Data is filled even when Err is set, so a caller has to test Err and cannot take
        // non-empty data for success.
        EXPECT_EQ(r.Data, c.Kept) << c.Text;
    }
}

TEST(OpcHex, LowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(HexLower(Bytes{0x00, 0x0A, 0xFF, 0x7E}), "000aff7e");
    EXPECT_EQ(HexLower(Bytes{}), "");
    struct Case {
        const char* Text;
        bool Ok;
        Bytes Want;
    };
    // An odd number of digits, a 0x prefix and a leading space are all refused; nothing is trimmed
    // or skipped.
    const Case cases[] = {
        {"", true, {}},
        {"000aFF7e", true, {0x00, 0x0A, 0xFF, 0x7E}},
        {"abc", false, {}},
        {"zz", false, {}},
        {"0x12", false, {}},
        {" 12", false, {}},
    };
    for (const auto& c : cases) {
        auto r = HexDecode(c.Text);
        EXPECT_EQ(bool(r), c.Ok) << c.Text;
        // The result may be dereferenced only on success, so Want goes unused in the failing rows.
        if (r) {
            EXPECT_EQ(*r, c.Want) << c.Text;
        }
    }
}

TEST(OpcMD5, KnownDigests) {
    const std::string abc = "abc";
    EXPECT_EQ(MD5Hex(Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5Hex(Bytes(abc.begin(), abc.end())), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(OpcParseUint, DigitsOnlyWithinTheBitSize) {
    struct Case {
        const char* Text;
        int Bits;
        uint64_t Value;
        const char* Error;  // empty for success
    };
    // A number too large yields the maximum of its width together with the error: 256 in 8 bits
    // gives 255. Bad syntax yields 0 and takes precedence over range, as 99999999999x shows: its
    // digits alone already exceed 32 bits. Leading zeros do not mean octal.
    const Case cases[] = {
        {"0", 32, 0, ""},
        {"007", 32, 7, ""},
        {"255", 8, 255, ""},
        {"256", 8, 255, "decimal number \"256\" out of range"},
        {"65535", 16, 65535, ""},
        {"4294967295", 32, 4294967295u, ""},
        {"4294967296", 32, 4294967295u, "decimal number \"4294967296\" out of range"},
        {"18446744073709551615", 64, UINT64_MAX, ""},
        {"18446744073709551616", 64, UINT64_MAX, "decimal number \"18446744073709551616\" out of range"},
        {"99999999999999999999999", 64, UINT64_MAX, "decimal number \"99999999999999999999999\" out of range"},
        {"", 32, 0, "invalid decimal number \"\""},
        {"-1", 32, 0, "invalid decimal number \"-1\""},
        {"+1", 32, 0, "invalid decimal number \"+1\""},
        {" 1", 32, 0, "invalid decimal number \" 1\""},
        {"1 ", 32, 0, "invalid decimal number \"1 \""},
        {"0x10", 32, 0, "invalid decimal number \"0x10\""},
        {"99999999999x", 32, 0, "invalid decimal number \"99999999999x\""},
    };
    for (const auto& c : cases) {
        auto r = ParseUint(c.Text, c.Bits);
        EXPECT_EQ(r.Value, c.Value) << c.Text;
        // A result without an error has an empty message, so one comparison covers both outcomes.
        EXPECT_EQ(r.Err.Message(), c.Error) << c.Text;
    }
}

TEST(OpcText, ScalarDebugTexts) {
    struct Case {
        std::string Got;
        const char* Want;
    };
    // The tags take 3 and 4 bytes, so 93 and 94 letters make 100 and 101 bytes, either side of the
    // length at which the XML text changes form.
    const std::string x100 = "<r>" + std::string(93, 'a') + "</r>";
    const std::string x101 = "<r>" + std::string(94, 'a') + "</r>";
    ASSERT_EQ(x100.size(), 100u);
    ASSERT_EQ(x101.size(), 101u);
    // The table stores only a pointer, so this string needs a name to outlive the initializer;
    // c_str() of a temporary would dangle.
    const std::string want100 = "100XE" + x100;
    // The exact argument types pick the overload under test. XML prints as its byte count, "XE"
    // and its content; above 100 bytes, 32 hex digits replace the content. Empty XML has no count.
    // The row of 101 zero bytes shows that the length does not stop at a terminator. Strings come
    // out without quotes or escapes.
    const Case cases[] = {
        {Text(true), "true"},
        {Text(false), "false"},
        {Text(int8_t{-128}), "-128"},
        {Text(uint8_t{255}), "255"},
        {Text(int16_t{-32768}), "-32768"},
        {Text(uint16_t{65535}), "65535"},
        {Text(int32_t{-1}), "-1"},
        {Text(uint32_t{4294967295u}), "4294967295"},
        {Text(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Text(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Text(1e6), "1e+06"},
        {Text(0.1f), "0.1"},
        {Text(String{}), ""},
        {Text(String{"a \"b\"\n"}), "a \"b\"\n"},
        {Text(ByteString{}), ""},
        {Text(ByteString{Bytes{}}), ""},
        {Text(ByteString{Bytes{1, 2, 3}}), "AQID"},
        {Text(XmlElement{}), "XE"},
        {Text(XmlElement{""}), "XE"},
        {Text(XmlElement{"<a/>"}), "4XE<a/>"},
        {Text(XmlElement{x100}), want100.c_str()},
        {Text(XmlElement{x101}), "101XEaac85a0fd50f09ad465acc88162c745f"},
        {Text(XmlElement{std::string(101, '\0')}), "101XE22577911e88af39f79409e6de8eed4d9"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].Got, cases[i].Want) << "case " << i;
}

}  // namespace
}  // namespace velmora::opc
