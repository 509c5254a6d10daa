#include "types/ua/variant_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "checks.h"
#include "types/ua/data_value.h"
#include "types/ua/variant.h"

namespace {
using namespace velmora;
using ua::InlineList;
using ua::Variant;

// Values 1, 2, 3, ... of an element type.
template <class T>
T ListNth(size_t i) {
    if constexpr (std::is_same_v<T, bool>) {
        return i % 3 != 1;
    } else if constexpr (std::is_same_v<T, ua::Guid>) {
        return ua::Guid{static_cast<uint32_t>(i + 1), 2, 3, {}};
    } else {
        return static_cast<T>(i + 1);
    }
}

template <class T>
std::vector<T> ListFirsts(size_t n) {
    std::vector<T> v;
    for (size_t i = 0; i < n; ++i) v.push_back(ListNth<T>(i));
    return v;
}

// Grows a list one value at a time past its inline room and back down, copying and moving
// it at every size: each copy and each moved-to list holds the same values, a copy of a
// few values is inline again, a move hands the heap block over as it stands. ASan sees
// every copy and release of both forms.
template <class T>
void GrowCopyMoveShrink() {
    constexpr size_t kRoom = InlineList<T>::kInline;
    SCOPED_TRACE(::testing::Message() << "inline room " << kRoom);
    InlineList<T> list;
    for (size_t n = 0; n <= kRoom + 3; ++n) {
        ASSERT_EQ(list.size(), n);
        EXPECT_EQ(list, ListFirsts<T>(n));
        EXPECT_EQ(list.OnHeap(), n > kRoom) << n << " values";

        InlineList<T> copy(list);
        EXPECT_EQ(copy, list) << n;
        EXPECT_EQ(copy.OnHeap(), n > kRoom) << n;
        InlineList<T> assigned(ListFirsts<T>(kRoom + 2));  // a heap list, replaced
        assigned = list;
        EXPECT_EQ(assigned, list) << n;

        const T* block = copy.data();
        InlineList<T> moved(std::move(copy));
        EXPECT_EQ(moved, list) << n;
        EXPECT_TRUE(copy.empty()) << n;  // NOLINT: a moved-from list is empty and usable
        if (n > kRoom) {
            EXPECT_EQ(moved.data(), block) << n << ": the heap block moves";
        }
        copy.push_back(ListNth<T>(7));
        EXPECT_EQ(copy.size(), 1u);
        moved = std::move(assigned);
        EXPECT_EQ(moved, list) << n;

        list.push_back(ListNth<T>(n));
    }
    for (size_t n = list.size(); n > 0; --n) {
        EXPECT_EQ(list.back(), ListNth<T>(n - 1));
        list.pop_back();
    }
    EXPECT_TRUE(list.empty());
    list.resize(kRoom + 1, ListNth<T>(4));
    EXPECT_EQ(list, std::vector<T>(kRoom + 1, ListNth<T>(4)));
    list.clear();
    EXPECT_TRUE(list.empty());
}

TEST(InlineList, GrowsPastItsRoomAndCopiesAndMovesBothForms) {
    GrowCopyMoveShrink<bool>();
    GrowCopyMoveShrink<int8_t>();
    GrowCopyMoveShrink<double>();
    GrowCopyMoveShrink<opc::DateTime>();
    GrowCopyMoveShrink<ua::Guid>();
}

TEST(InlineList, AVectorIsMovedInAndAValueInsideCanBeAppended) {
    std::vector<double> big = ListFirsts<double>(1000);
    const double* block = big.data();
    InlineList<double> list(std::move(big));
    EXPECT_EQ(list.data(), block) << "a big array is moved in, not copied";
    EXPECT_EQ(list, ListFirsts<double>(1000));

    InlineList<double> small(ListFirsts<double>(2));
    EXPECT_FALSE(small.OnHeap()) << "a vector that fits is held inline";
    small.push_back(small[0]);  // a reference to an inline value that moves to the heap
    EXPECT_EQ(small, (std::vector<double>{1, 2, 1}));

    const std::vector<bool> bits = ListFirsts<bool>(40);  // packed bits become plain bools
    InlineList<bool> bools(bits);
    EXPECT_TRUE(bools.OnHeap());
    EXPECT_EQ(bools, bits);
    EXPECT_EQ(InlineList<bool>(std::vector<bool>(bits)), bits);
}

// A reserve the heap form refuses leaves the inline values as they were, and (under
// LeakSanitizer) no block behind.
TEST(InlineList, AFailedSpillLeavesTheListUnchanged) {
    InlineList<double> list(ListFirsts<double>(2));
    EXPECT_THROW(list.reserve(std::vector<double>().max_size() + 1), std::length_error);
    EXPECT_FALSE(list.OnHeap());
    EXPECT_EQ(list, ListFirsts<double>(2));
}

// Variants: a scalar of each inline type holds no heap block, however it is made; a big
// array keeps its block from the vector it was made of through the variant's moves; a
// scalar grown into an array and shrunk back encodes as each form.
TEST(InlineList, VariantScalarsAreInlineAndArraysMoveTheirBlock) {
    Variant made = Variant::Scalar(2.5);
    Variant decoded;
    auto r = decoded.UnmarshalDefaultBinary(checks::Bytes{11, 0, 0, 0, 0, 0, 0, 0x04, 0x40}, 0);
    ASSERT_TRUE(r) << r.error().Message();
    Variant time = Variant::Scalar(opc::DateTime::Date(2024, 1, 2));
    Variant status = Variant::Scalar(status_code::StatusCode(0x80340000));
    EXPECT_FALSE(made.ValuesOf<double>()->OnHeap());
    EXPECT_FALSE(decoded.ValuesOf<double>()->OnHeap());
    EXPECT_EQ(*decoded.First<double>(), 2.5);
    ua::DataValue number;
    number.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
    number.Value = Variant::Scalar(int16_t{-4});
    number.SourceTimestamp = opc::DateTime::Date(2024, 1, 2);
    number.ServerTimestamp = opc::ZeroDate;  // what the decoder leaves in a time-stamp left out
    checks::Bytes dv(number.SizeDefaultBinary() + 40);  // room for the decoder's one-step path
    ASSERT_TRUE(number.MarshalDefaultBinary(dv, 0));
    ua::DataValue back_dv;
    ASSERT_TRUE(back_dv.UnmarshalDefaultBinary(dv, 0));
    EXPECT_EQ(back_dv, number);
    EXPECT_FALSE(back_dv.Value->ValuesOf<int16_t>()->OnHeap());
    EXPECT_FALSE(Variant::Scalar(true).ValuesOf<bool>()->OnHeap());
    EXPECT_FALSE(time.ValuesOf<opc::DateTime>()->OnHeap());
    EXPECT_FALSE(status.ValuesOf<status_code::StatusCode>()->OnHeap());

    std::vector<int32_t> values(500, 7);
    const int32_t* block = values.data();
    Variant array = Variant::Array(std::move(values));
    Variant moved = std::move(array);
    std::optional<Variant> held;
    held.emplace(std::move(moved));
    EXPECT_EQ(held->ValuesOf<int32_t>()->data(), block);

    Variant grown = Variant::Scalar(1.0);
    auto* list = grown.ValuesOf<double>();
    for (double d : {2.0, 3.0, 4.0}) list->push_back(d);
    grown.EncodingMask = static_cast<uint8_t>(11 | uatype::ArrayBit);
    grown.ArrayLength = 4;
    checks::Bytes wire(grown.SizeDefaultBinary());
    ASSERT_TRUE(grown.MarshalDefaultBinary(wire, 0));
    Variant back;
    ASSERT_TRUE(back.UnmarshalDefaultBinary(wire, 0));
    EXPECT_EQ(back, Variant::Array(std::vector<double>{1, 2, 3, 4}));

    list->resize(1);
    grown.EncodingMask = 11;
    grown.ArrayLength = 0;
    EXPECT_EQ(grown, Variant::Scalar(1.0));
    EXPECT_EQ(grown.SizeDefaultBinary(), 9u);
}

}  // namespace
