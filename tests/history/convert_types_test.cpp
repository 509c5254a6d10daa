/*
 * Checks the converter that NewConvert makes for a byte order: values written into an 8-byte
 * buffer, and the readers that take them out again. One table pins the exact bytes for each kind
 * of value, a second test feeds hand-written bytes to the readers, and the last writes and reads
 * with the same converter. That round trip alone would miss a mistake made alike in both
 * directions, which is why the first two work on literal bytes. The tests share no buffers, so
 * their order does not matter.
 */
#include "history/convert_types/convert_types.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "hex.h"
#include "history/korvid_connector/conv_val.h"

namespace velmora::convert_types {
namespace {

using history_test::Hex;
using history_test::ToHex;

constexpr auto BE = ByteOrder::BigEndian;
constexpr auto LE = ByteOrder::LittleEndian;

// Numbers take up all 8 bytes: integers are widened by their own signedness, floats to a double.
// Texts are copied from the front in either byte order, and the bytes they do not reach stay as
// they were.
TEST(ConvertT, ValueBytesInBothOrders) {
    struct Case {
        const char* name;
        ua::PlainValue v;
        ByteOrder order;
        const char* want;  // the 8 bytes after the write, over a buffer of 11s
        // Left out by the cases that should succeed, so the empty text stands for no error.
        const char* err = "";
    } cases[] = {
        {"int8 -1 sign-extended", int8_t{-1}, BE, "ffffffffffffffff"},
        {"uint8 255 zero-extended", uint8_t{255}, BE, "00000000000000ff"},
        {"float 1.5 widened to a double", 1.5f, BE, "3ff8000000000000"},
        {"true", true, BE, "0000000000000001"},
        {"false", false, LE, "0000000000000000"},
        {"int16 1 little-endian", int16_t{1}, LE, "0100000000000000"},
        {"int16 -2 little-endian", int16_t{-2}, LE, "feffffffffffffff"},
        {"int32 -2", int32_t{-2}, BE, "fffffffffffffffe"},
        {"uint32 max zero-extended", uint32_t{0xffffffff}, BE, "00000000ffffffff"},
        {"uint16 0x1234 little-endian", uint16_t{0x1234}, LE, "3412000000000000"},
        {"int64 min", INT64_MIN, BE, "8000000000000000"},
        {"uint64 max", UINT64_MAX, LE, "ffffffffffffffff"},
        {"double 2.5", 2.5, BE, "4004000000000000"},
        {"double 2.5 little-endian", 2.5, LE, "0000000000000440"},
        {"float -0.1 widened exactly", -0.1f, BE, "bfb99999a0000000"},
        {"short text leaves the rest", opc::String("abc"), BE, "6162631111111111"},
        {"long text is cut at 8", opc::String("0123456789"), LE, "3031323334353637"},
        {"byte string", opc::ByteString(opc::Bytes{0xde, 0xad}), BE, "dead111111111111"},
        {"null text writes nothing", opc::String(), BE, "1111111111111111"},
        {"date", opc::DateTime{}, BE, "1111111111111111", "unknown convert"},
        {"no value", std::monostate{}, BE, "1111111111111111", "unknown convert"},
        {"status code", status_code::StatusCode{}, BE, "1111111111111111", "unknown convert"},
        {"localized text", ua::LocalizedText{}, BE, "1111111111111111", "unknown convert"},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 8> b;
        // The filler shows which bytes a write touched: "abc" gives 61 62 63 and then five 11s.
        b.fill(0x11);
        Error e = NewConvert(c.order).ValToBinaryAs(c.v, b);
        EXPECT_EQ(e.Message(), c.err) << c.name;
        EXPECT_EQ(e.Ok(), std::string(c.err).empty()) << c.name;
        // The unsupported values also want eight 11s here: a refused write must leave the buffer
        // as it was.
        EXPECT_EQ(ToHex(b), ToHex(Hex(c.want))) << c.name;
    }
}

TEST(ConvertT, ByteSliceReaders) {
    // The copy checks no bound, so `h` may hold at most 8 bytes; a shorter one would end in zeros.
    auto bytes = [](const char* h) {
        std::array<uint8_t, 8> a{};
        auto v = Hex(h);
        std::copy(v.begin(), v.end(), a.begin());
        return a;
    };
    ConvertT be = NewConvert(BE), le = NewConvert(LE);
    // The last byte has its top bit set, so signedness shows: f8 is 248 unsigned and 248 - 256 =
    // -8 signed.
    auto lowBits = bytes("00000000 12 34 56 f8");
    EXPECT_EQ(be.ByteSliceToInt8(lowBits), int8_t(-8));
    EXPECT_EQ(be.ByteSliceToUInt8(lowBits), 0xf8);
    EXPECT_EQ(be.ByteSliceToInt16(lowBits), int16_t(0x56f8));
    EXPECT_EQ(be.ByteSliceToUInt16(lowBits), 0x56f8);
    EXPECT_EQ(be.ByteSliceToInt32(lowBits), 0x123456f8);
    EXPECT_EQ(be.ByteSliceToUInt32(lowBits), 0x123456f8u);
    EXPECT_EQ(le.ByteSliceToUInt32(lowBits), 0u) << "little-endian takes the low bits from the front";
    // The first byte is the lowest here, so the four zeros form the low half and f8, the last
    // byte, ends up on top.
    EXPECT_EQ(le.ByteSliceToUInt64(lowBits), 0xf856341200000000u);

    auto minusOne = bytes("ffffffffffffffff");
    EXPECT_EQ(be.ByteSliceToInt64(minusOne), -1);
    EXPECT_EQ(be.ByteSliceToUInt64(minusOne), UINT64_MAX);
    EXPECT_EQ(be.ByteSliceToInt32(minusOne), -1);

    EXPECT_FALSE(be.ByteSliceToBool(bytes("0000000000000000")));
    EXPECT_TRUE(be.ByteSliceToBool(bytes("0100000000000000"))) << "any bit set is true, not only the low byte";

    EXPECT_EQ(be.ByteSliceToFloat64(bytes("4004000000000000")), 2.5);
    EXPECT_EQ(le.ByteSliceToFloat64(bytes("0000000000000440")), 2.5);
    // 0.1 as a double is no float; the reader rounds it to the nearest one.
    EXPECT_EQ(be.ByteSliceToFloat32(bytes("3fb999999999999a")), 0.1f);
    // NaN is unequal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(be.ByteSliceToFloat32(bytes("7ff8000000000000"))));
}

TEST(ConvertT, ValuesComeBackThroughTheReaders) {
    for (ConvertT c : {korvid_connector::convVal, NewConvert(LE)}) {
        // Reused without clearing, which works because a number or a bool overwrites all 8 bytes.
        std::array<uint8_t, 8> b{};
        ASSERT_TRUE(c.ValToBinaryAs(int16_t{-300}, b).Ok());
        EXPECT_EQ(c.ByteSliceToInt16(b), -300);
        ASSERT_TRUE(c.ValToBinaryAs(uint32_t{4000000000u}, b).Ok());
        EXPECT_EQ(c.ByteSliceToUInt32(b), 4000000000u);
        ASSERT_TRUE(c.ValToBinaryAs(1.25f, b).Ok());
        EXPECT_EQ(c.ByteSliceToFloat32(b), 1.25f);
        ASSERT_TRUE(c.ValToBinaryAs(-7.5, b).Ok());
        EXPECT_EQ(c.ByteSliceToFloat64(b), -7.5);
        ASSERT_TRUE(c.ValToBinaryAs(true, b).Ok());
        EXPECT_TRUE(c.ByteSliceToBool(b));
    }
}

}  // namespace
}  // namespace velmora::convert_types
