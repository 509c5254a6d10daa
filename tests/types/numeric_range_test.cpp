/*
 * Checks index range texts in two stages: turning a text into low and high pairs, then cutting the
 * selected part out of a Variant. The first test gives each text both to the parser and to the
 * function that only counts dimensions, so the two have to accept and refuse the same texts. The
 * second test requires its range to parse before applying it, so a refusal there comes from the
 * value and not from the grammar. Its expected status separates a range whose shape does not suit
 * the value from one that finds no data.
 */
#include "types/ua/numeric_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/status_code/status_codes.h"
#include "types/ua/variant.h"

namespace {
using namespace velmora;
using ua::NumericRange;
using ua::RangeDimension;
using ua::Variant;
namespace sc = status_code;

// Both bounds are inclusive and a single number n becomes {n, n}. A written pair needs a high
// above its low, so "0:0" is refused although "0" is accepted. Bounds stop at 2147483647, and
// leading zeros do not matter: "007" is 7.
TEST(NumericRange, ParsesTheGrammarAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        // An empty list can stand for refusal because an accepted text has at least one dimension.
        std::vector<RangeDimension> want;  // empty: refused
    } cases[] = {
        {"0", {{0, 0}}},
        {"7", {{7, 7}}},
        {"0:1", {{0, 1}}},
        {"2:5,0:1", {{2, 5}, {0, 1}}},
        {"1,2,3", {{1, 1}, {2, 2}, {3, 3}}},
        {"2147483647", {{2147483647, 2147483647}}},
        {"007", {{7, 7}}},
        {"", {}},
        {"a", {}},
        {"1:0", {}},
        {"0:0", {}},
        {"-1", {}},
        {"-0", {}},
        {"+1", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1:", {}},
        {":1", {}},
        {"1:2:3", {}},
        {"1,", {}},
        {",1", {}},
        {"1,,2", {}},
        {"2147483648", {}},
        {"0:2147483648", {}},
        {"1x", {}},
    };
    for (const auto& c : cases) {
        auto r = NumericRange::Parse(c.text);
        auto n = ua::RangeDimensionCount(c.text);
        if (c.want.empty()) {
            // ASSERT leaves the test here on an unexpected success, since the next line reads the
            // error that only a failed result holds.
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(sc::FromError(r.error()), sc::BadIndexRangeInvalid) << c.text;
            EXPECT_FALSE(n.has_value()) << c.text;
        } else {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->Dimensions, c.want) << c.text;
            ASSERT_TRUE(n.has_value()) << c.text;
            EXPECT_EQ(*n, c.want.size()) << c.text;
        }
    }
}

Variant Strings(std::vector<opc::String> v) { return Variant::Array(std::move(v)); }

// A high bound past the end is cut back, while a low bound past the end is an error: on eight
// elements "6:100" gives g and h, but "8:9" gives BadIndexRangeNoData.
TEST(NumericRange, SelectsPartsOfArraysTextsAndMatrices) {
    const Variant eight = Strings({"a", "b", "c", "d", "e", "f", "g", "h"});
    const Variant ints = Variant::Array(std::vector<int32_t>{10, 11, 12, 13});
    // std::vector<bool> packs its elements and hands out proxies instead of references, so
    // Booleans get a row of their own.
    const Variant bools = Variant::Array(std::vector<bool>{true, false, true});
    // 2 x 3, the last dimension fastest: row 0 is 0 1 2, row 1 is 3 4 5.
    const Variant matrix = Variant::Matrix(std::vector<double>{0, 1, 2, 3, 4, 5}, {2, 3});
    // A text counts as one dimension of bytes, so "1:3" on hello takes bytes 1 to 3, "ell".
    const Variant text = Variant::Scalar(opc::String("hello"));
    const Variant bytes = Variant::Scalar(opc::ByteString(opc::Bytes{1, 2, 3, 4}));
    // With one dimension more than the array has, the last one cuts inside each element. "0:2,1:2"
    // turns alpha into "lp" and be into "e", and the null element stays null.
    const Variant words = Strings({"alpha", "be", opc::String{}, "delta"});
    struct Case {
        const char* name;
        // Some rows bind this reference to a temporary such as Variant::Scalar(2.5). Brace
        // initialization of an aggregate extends that temporary's life to the life of the array; a
        // constructor on Case would end this and leave the reference dangling.
        const Variant& value;
        const char* range;
        std::optional<Variant> want;  // none: refused with `status`
        sc::StatusCode status = sc::Good;
    } cases[] = {
        {"first two of eight", eight, "0:1", Strings({"a", "b"})},
        {"one element", eight, "3", Strings({"d"})},
        {"a high past the end stops there", eight, "6:100", Strings({"g", "h"})},
        {"the last one", eight, "7", Strings({"h"})},
        {"past the end", eight, "20", std::nullopt, sc::BadIndexRangeNoData},
        {"just past the end", eight, "8:9", std::nullopt, sc::BadIndexRangeNoData},
        {"numbers", ints, "1:2", Variant::Array(std::vector<int32_t>{11, 12})},
        {"Booleans", bools, "1:2", Variant::Array(std::vector<bool>{false, true})},
        {"two dimensions on a one-dimensional array", ints, "0,0", std::nullopt, sc::BadIndexRangeInvalid},
        {"a substring", text, "1:3", Variant::Scalar(opc::String("ell"))},
        {"one byte of a text", text, "4", Variant::Scalar(opc::String("o"))},
        {"a substring past the end", text, "5", std::nullopt, sc::BadIndexRangeNoData},
        {"bytes", bytes, "2:9", Variant::Scalar(opc::ByteString(opc::Bytes{3, 4}))},
        {"two dimensions on a text", text, "0,0", std::nullopt, sc::BadIndexRangeInvalid},
        {"a scalar number", Variant::Scalar(2.5), "0", std::nullopt, sc::BadIndexRangeInvalid},
        {"a null value", Variant(), "0", std::nullopt, sc::BadIndexRangeNoData},
        {"an empty array", Variant::Array(std::vector<double>{}), "0", std::nullopt, sc::BadIndexRangeNoData},
        {"a null array", Variant::NullArray(uatype::Double), "0", std::nullopt, sc::BadIndexRangeNoData},
        {"a null text", Variant::Scalar(opc::String{}), "0", std::nullopt, sc::BadIndexRangeNoData},
        {"elements and their bytes", words, "0:2,1:2", Strings({"lp", "e", opc::String{}})},
        {"bytes past every element", words, "0:1,9", std::nullopt, sc::BadIndexRangeNoData},
        {"a row of a matrix", matrix, "1,0:2", Variant::Matrix(std::vector<double>{3, 4, 5}, {1, 3})},
        {"a column of a matrix", matrix, "0:1,2", Variant::Matrix(std::vector<double>{2, 5}, {2, 1})},
        {"a block of a matrix", matrix, "0:1,1:2", Variant::Matrix(std::vector<double>{1, 2, 4, 5}, {2, 2})},
        {"one dimension of a matrix", matrix, "0", std::nullopt, sc::BadIndexRangeInvalid},
        {"past a matrix's rows", matrix, "2,0", std::nullopt, sc::BadIndexRangeNoData},
        {"dimensions that do not cover the values", Variant::Matrix(std::vector<double>{1, 2, 3}, {2, 2}), "0,0",
         std::nullopt, sc::BadIndexRangeNoData},
    };
    for (const auto& c : cases) {
        auto range = NumericRange::Parse(c.range);
        ASSERT_TRUE(range.has_value()) << c.name;
        auto got = ua::ApplyRange(c.value, *range);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
            EXPECT_TRUE(ua::VariantEqual(*got, *c.want)) << c.name << ": " << got->String() << " want " << c.want->String();
        } else {
            ASSERT_FALSE(got.has_value()) << c.name << ": " << got->String();
            EXPECT_EQ(sc::FromError(got.error()), c.status) << c.name;
        }
    }
}

}  // namespace
