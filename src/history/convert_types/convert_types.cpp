/*
 * Turns a value into 8 bytes and back by way of one 64-bit pattern. ValToBinaryAs picks the
 * pattern by the value's type and hands it to Store, while each ByteSliceTo method calls Load and
 * narrows or reinterprets the result. Load and Store alone look at Order, so the two must stay
 * mirror images. Texts and byte strings bypass Store and are copied as they stand in either order.
 */
#include "history/convert_types/convert_types.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace velmora::convert_types {

uint64_t ConvertT::Load(std::span<const uint8_t, 8> b) const {
    uint64_t v = 0;
    if (Order == ByteOrder::BigEndian) {
        for (uint8_t x : b) v = (v << 8) | x;
    } else {
        // The last byte is the most significant here, so the walk runs from b[7] down to b[0].
        for (size_t i = 8; i-- > 0;) v = (v << 8) | b[i];
    }
    return v;
}

void ConvertT::Store(uint64_t v, std::span<uint8_t, 8> b) const {
    for (size_t i = 0; i < 8; ++i) {
        auto byte = static_cast<uint8_t>(v >> (8 * i));
        // With v = 258 (0x0102), the byte 0x02 comes first and lands in b[7] for big-endian, in
        // b[0] for little-endian.
        b[Order == ByteOrder::BigEndian ? 7 - i : i] = byte;
    }
}

Error ConvertT::ValToBinaryAs(const ua::PlainValue& v, std::span<uint8_t, 8> bArray) const {
    auto copyBytes = [&](const auto& bytes) {
        size_t n = std::min<size_t>(bytes.size(), bArray.size());
        std::copy_n(bytes.begin(), n, bArray.begin());
    };
    return std::visit(
        [&](const auto& x) -> Error {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                Store(x ? 1 : 0, bArray);
            } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                Store(static_cast<uint64_t>(static_cast<int64_t>(x)), bArray);
            } else if constexpr (std::is_integral_v<T>) {
                Store(static_cast<uint64_t>(x), bArray);
            } else if constexpr (std::is_floating_point_v<T>) {
                // Widening a float to a double loses nothing, so ByteSliceToFloat32 gets the same
                // number back.
                Store(std::bit_cast<uint64_t>(static_cast<double>(x)), bArray);
            } else if constexpr (std::is_same_v<T, opc::String> || std::is_same_v<T, opc::ByteString>) {
                // A null text or byte string has no bytes to copy.
                if (x) copyBytes(*x);
            } else {
                return Error::Text("unknown convert");
            }
            return {};
        },
        v);
}

bool ConvertT::ByteSliceToBool(std::span<const uint8_t, 8> b) const { return Load(b) != 0; }
int8_t ConvertT::ByteSliceToInt8(std::span<const uint8_t, 8> b) const { return static_cast<int8_t>(Load(b)); }
// Narrowing keeps the low bits without a range check: stored 300 reads back as 44 here.
uint8_t ConvertT::ByteSliceToUInt8(std::span<const uint8_t, 8> b) const { return static_cast<uint8_t>(Load(b)); }
int16_t ConvertT::ByteSliceToInt16(std::span<const uint8_t, 8> b) const { return static_cast<int16_t>(Load(b)); }
uint16_t ConvertT::ByteSliceToUInt16(std::span<const uint8_t, 8> b) const { return static_cast<uint16_t>(Load(b)); }
int32_t ConvertT::ByteSliceToInt32(std::span<const uint8_t, 8> b) const { return static_cast<int32_t>(Load(b)); }
uint32_t ConvertT::ByteSliceToUInt32(std::span<const uint8_t, 8> b) const { return static_cast<uint32_t>(Load(b)); }
int64_t ConvertT::ByteSliceToInt64(std::span<const uint8_t, 8> b) const { return static_cast<int64_t>(Load(b)); }
uint64_t ConvertT::ByteSliceToUInt64(std::span<const uint8_t, 8> b) const { return Load(b); }
double ConvertT::ByteSliceToFloat64(std::span<const uint8_t, 8> b) const { return std::bit_cast<double>(Load(b)); }
float ConvertT::ByteSliceToFloat32(std::span<const uint8_t, 8> b) const {
    return static_cast<float>(ByteSliceToFloat64(b));
}

}  // namespace velmora::convert_types
