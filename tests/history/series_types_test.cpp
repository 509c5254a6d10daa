// The series types' one table, tested as one table: for each type what its value bytes
// read as (by type name, by data type, and built in place for a history value and for a
// current value: every path alike) and what a write of a value stores.
#include "history/hd/korvid/series_types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "types/status_code/status_codes.h"

namespace velmora {
namespace {

namespace hk = hd::korvid;

std::vector<uint8_t> BigEndian(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return b;
}

enum class Dir : uint8_t { Read, Write };

struct Case {
    const char* name;
    const char* type;
    Dir dir;
    // Read: the value bytes and the variant they read as (std::nullopt: refused with
    // `error`). Write: the written variant and the row value it stores (std::nullopt:
    // refused with BadTypeMismatch).
    std::vector<uint8_t> bytes;
    ua::Variant in;
    std::optional<ua::Variant> want;
    const char* error = nullptr;
};

const uint64_t kMinus5 = static_cast<uint64_t>(int64_t{-5});
const uint64_t kAllOnes = ~uint64_t{0};
const uint64_t kMixed = 0x8123456789ABCDEFull;

ua::Variant V() { return {}; }
template <class T>
std::optional<ua::Variant> S(T v) {
    return ua::Variant::Scalar(v);
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // ---- value bytes to values
        {"Boolean 0", "Boolean", Dir::Read, BigEndian(0), V(), S(false)},
        {"Boolean 2^32", "Boolean", Dir::Read, BigEndian(0x100000000ull), V(), S(true)},
        {"Boolean 256", "Boolean", Dir::Read, BigEndian(256), V(), S(true)},
        {"Boolean 2", "Boolean", Dir::Read, BigEndian(2), V(), S(true)},
        {"Byte low bits", "Byte", Dir::Read, BigEndian(kMixed), V(), S(uint8_t{0xEF})},
        {"Byte 0x1C8", "Byte", Dir::Read, BigEndian(0x1C8), V(), S(uint8_t{0xC8})},
        {"Int16 low bits", "Int16", Dir::Read, BigEndian(kMixed), V(), S(static_cast<int16_t>(0xCDEF))},
        {"Int16 -5", "Int16", Dir::Read, BigEndian(kMinus5), V(), S(int16_t{-5})},
        {"UInt16 low bits", "UInt16", Dir::Read, BigEndian(kMixed), V(), S(uint16_t{0xCDEF})},
        {"UInt16 of -5", "UInt16", Dir::Read, BigEndian(kMinus5), V(), S(uint16_t{65531})},
        {"Int32 low bits", "Int32", Dir::Read, BigEndian(kMixed), V(), S(static_cast<int32_t>(0x89ABCDEF))},
        {"Int32 -5", "Int32", Dir::Read, BigEndian(kMinus5), V(), S(int32_t{-5})},
        {"UInt32 low bits", "UInt32", Dir::Read, BigEndian(kMixed), V(), S(uint32_t{0x89ABCDEF})},
        {"UInt32 of -5", "UInt32", Dir::Read, BigEndian(kMinus5), V(), S(uint32_t{4294967291u})},
        {"Int64 all ones", "Int64", Dir::Read, BigEndian(kAllOnes), V(), S(int64_t{-1})},
        {"Int64 -5", "Int64", Dir::Read, BigEndian(kMinus5), V(), S(int64_t{-5})},
        {"UInt64 all ones", "UInt64", Dir::Read, BigEndian(kAllOnes), V(), S(kAllOnes)},
        {"UInt64 of -5", "UInt64", Dir::Read, BigEndian(kMinus5), V(), S(kMinus5)},
        {"Float 0.1", "Float", Dir::Read, BigEndian(std::bit_cast<uint64_t>(0.1)), V(), S(0.1f)},
        {"Double 0.1", "Double", Dir::Read, BigEndian(std::bit_cast<uint64_t>(0.1)), V(), S(0.1)},
        {"Double -2.5", "Double", Dir::Read, BigEndian(std::bit_cast<uint64_t>(-2.5)), V(), S(-2.5)},
        // A text series reads its bytes as they are, a zero byte among them.
        {"String with a zero", "String", Dir::Read, {'h', 'i', 0, 'x'}, V(), S(opc::String(std::string("hi\0x", 4)))},
        {"String ab", "String", Dir::Read, {'a', 'b'}, V(), S(opc::String("ab"))},
        // A text series serves no history: its rows are asked for as numbers there.
        {"String of 8 bytes", "String", Dir::Read, BigEndian(1), V(), S(opc::String(std::string("\0\0\0\0\0\0\0\1", 8)))},
        // A number series takes exactly 8 value bytes.
        {"Int64 of 3 bytes", "Int64", Dir::Read, std::vector<uint8_t>(3), V(), std::nullopt,
         "time-series history: a value of other than 8 bytes"},
        // No series is of another type: no type code of a project gives SByte.
        {"SByte", "SByte", Dir::Read, BigEndian(kMixed), V(), std::nullopt, "type SByte not implement"},
        {"Text", "Text", Dir::Read, BigEndian(1), V(), std::nullopt, "type Text not implement"},
        {"no name", "", Dir::Read, BigEndian(1), V(), std::nullopt, "type  not implement"},
        // ---- written values to row values
        {"Float takes a Float, widened", "Float", Dir::Write, {}, ua::Variant::Scalar(1.5f), S(1.5)},
        {"Float takes 0.1f as its double", "Float", Dir::Write, {}, ua::Variant::Scalar(0.1f),
         S(static_cast<double>(0.1f))},
        {"Double takes a Double", "Double", Dir::Write, {}, ua::Variant::Scalar(1.5), S(1.5)},
        {"Double refuses an Int32", "Double", Dir::Write, {}, ua::Variant::Scalar(int32_t{3}), std::nullopt},
        {"Float refuses a Boolean", "Float", Dir::Write, {}, ua::Variant::Scalar(true), std::nullopt},
        {"Int32 refuses a Double", "Int32", Dir::Write, {}, ua::Variant::Scalar(1.0), std::nullopt},
        {"Int32 takes an SByte", "Int32", Dir::Write, {}, ua::Variant::Scalar(int8_t{-1}), S(int8_t{-1})},
        {"Byte takes a Byte", "Byte", Dir::Write, {}, ua::Variant::Scalar(uint8_t{200}), S(uint8_t{200})},
        {"Boolean takes a Boolean", "Boolean", Dir::Write, {}, ua::Variant::Scalar(true), S(true)},
        {"UInt64 takes a UInt64", "UInt64", Dir::Write, {}, ua::Variant::Scalar(uint64_t{7}), S(uint64_t{7})},
        {"String refuses a String", "String", Dir::Write, {}, ua::Variant::Scalar(opc::String(std::string("x"))),
         std::nullopt},
        {"String refuses an Int32", "String", Dir::Write, {}, ua::Variant::Scalar(int32_t{1}), std::nullopt},
        {"Int16 refuses a String", "Int16", Dir::Write, {}, ua::Variant::Scalar(opc::String(std::string("x"))),
         std::nullopt},
        {"Int16 refuses an empty array", "Int16", Dir::Write, {}, ua::Variant::Array(std::vector<int16_t>{}),
         std::nullopt},
        {"Int16 refuses the null variant", "Int16", Dir::Write, {}, ua::Variant{}, std::nullopt},
        {"SByte is no series to write", "SByte", Dir::Write, {}, ua::Variant::Scalar(int8_t{1}), std::nullopt},
    };
    return cases;
}

TEST(SeriesTypes, EveryPathReadsAndWritesEachTypeByTheOneTable) {
    const convert_types::ConvertT be;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const hk::SeriesType* t = hk::SeriesTypeOf(c.type);
        if (c.dir == Dir::Write) {
            auto r = hk::RowValueOf(c.type, c.in);
            ASSERT_EQ(r.has_value(), c.want.has_value());
            if (!r) {
                EXPECT_EQ(r.error().AsStatus().value_or(0), status_code::BadTypeMismatch.Code);
                continue;
            }
            EXPECT_EQ(*r, ua::ScalarValue(&*c.want));
            continue;
        }
        // By type name: the history read's conversion, for the types that serve history.
        const bool history = t != nullptr && t->History;
        const std::optional<ua::Variant> wantHistory = history ? c.want : std::nullopt;
        auto byName = hk::NewVariantByEndpointType(be, c.type, c.bytes);
        ASSERT_EQ(byName.has_value(), wantHistory.has_value());
        if (!byName) {
            EXPECT_EQ(byName.error().Message(), c.error ? std::string(c.error) : "type " + std::string(c.type) + " not implement");
        } else {
            EXPECT_EQ(*byName, *wantHistory);
            // A scalar: the type byte carries no array bits.
            EXPECT_EQ(byName->SizeDefaultBinary(), wantHistory->SizeDefaultBinary());
        }
        // A type outside the table has no data type, and the build makes no node of it.
        EXPECT_EQ(t != nullptr, hk::DataTypeOf(c.type) != 0);
        if (t == nullptr) continue;
        EXPECT_EQ(t->TypeId, hk::DataTypeOf(c.type));
        // By data type: the current value's conversion.
        auto byType = hk::NewVariantByDataType(be, t->TypeId, c.bytes);
        ASSERT_EQ(byType.has_value(), c.want.has_value());
        if (byType) {
            EXPECT_EQ(*byType, *c.want);
        }
        auto shared = hk::SharedRowValue(be, *t, c.bytes);
        ASSERT_EQ(shared.has_value(), c.want.has_value());
        if (shared) {
            EXPECT_EQ(**shared, *c.want);
        }
        if (!history) continue;
        // Built in place as a history value, over whatever the slot held before.
        ua::DataValue dv;
        dv.Value = ua::Variant::Array(std::vector<double>{1, 2, 3});
        korvid_connector::RowT row;
        row.T = 1'700'000'000'000'000'123;
        row.Value.assign(std::span<const uint8_t>(c.bytes));
        row.Q = {0x80, 0x34, 0x00, 0x01};
        const opc::DateTime server = opc::DateTime::FromUnix(1'800'000'000);
        Error e = hk::FillHistoryValue(dv, be, *t, row, server);
        ASSERT_EQ(e.Ok(), c.want.has_value());
        if (!e) {
            EXPECT_EQ(static_cast<uint8_t>(dv.EncodingMask), 15);
            EXPECT_EQ(*dv.Value, *c.want);
            EXPECT_EQ(dv.Status.Code, 0x80340001u);
            EXPECT_EQ(dv.SourceTimestamp, opc::DateTime::FromUnix(0, row.T));
            EXPECT_EQ(dv.ServerTimestamp, server);
        }
    }
    // A data type outside the table (SByte among them) reads nothing.
    EXPECT_FALSE(hk::NewVariantByDataType(be, 2, BigEndian(1)).has_value());
    EXPECT_FALSE(hk::NewVariantByDataType(be, 13, BigEndian(1)).has_value());
    const uint8_t q[4] = {0x80, 0x34, 0x00, 0x01};
    EXPECT_EQ(hk::StatusCodeDAToUA(q).Code, 0x80340001u);
}

TEST(SeriesTypes, OnlyTheTextSeriesReadsTextsAndServesNoHistory) {
    for (const char* name : {"Boolean", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float",
                             "Double"}) {
        ASSERT_NE(hk::SeriesTypeOf(name), nullptr) << name;
        EXPECT_EQ(hk::SeriesTypeOf(name)->RowClass, 0) << name;
        EXPECT_TRUE(hk::SeriesTypeOf(name)->History) << name;
    }
    ASSERT_NE(hk::SeriesTypeOf("String"), nullptr);
    EXPECT_EQ(hk::SeriesTypeOf("String")->RowClass, 1);
    EXPECT_EQ(hk::SeriesTypeOf("String")->TypeId, 12);
    EXPECT_FALSE(hk::SeriesTypeOf("String")->History);
}

TEST(SeriesTypes, TheZeroDateMeansNow) {
    const auto now = opc::DateTime::FromUnix(1'700'000'000, 5);
    EXPECT_EQ(hk::RowTimeOf(opc::ZeroDate, now), 1'700'000'000'000'000'005);
    EXPECT_EQ(hk::RowTimeOf(opc::DateTime{}, now), 1'700'000'000'000'000'005);  // year 1, before the zero date
    EXPECT_EQ(hk::RowTimeOf(opc::DateTime::FromUnix(12, 34), now), 12'000'000'034);
}

}  // namespace
}  // namespace velmora
