#pragma once
// The converter between a value and the 8 value bytes of a time-series row.
//
// Integers travel as 64-bit two's complement (signed types sign-extended, unsigned ones
// zero-extended), switches as 0 or 1, both float widths as the bits of an IEEE 754
// double; a text or byte string is copied as far as it fits. Every series of the system
// uses big-endian order; the order is a field so the little-endian form can be had too.
#include <cstdint>
#include <span>

#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::convert_types {

enum class ByteOrder : uint8_t { BigEndian, LittleEndian };

struct ConvertT {
    ByteOrder Order = ByteOrder::BigEndian;

    // Writes `v` into `bArray` in Order. A text or byte string overwrites only as many
    // leading bytes as it has; any other kind of value, or none, writes nothing and gives
    // "unknown convert".
    [[nodiscard]] Error ValToBinaryAs(const ua::PlainValue& v, std::span<uint8_t, 8> bArray) const;

    // The 8 bytes read as an unsigned 64-bit integer in Order, then narrowed or
    // reinterpreted as named.
    bool ByteSliceToBool(std::span<const uint8_t, 8> b) const;
    int8_t ByteSliceToInt8(std::span<const uint8_t, 8> b) const;
    uint8_t ByteSliceToUInt8(std::span<const uint8_t, 8> b) const;
    int16_t ByteSliceToInt16(std::span<const uint8_t, 8> b) const;
    uint16_t ByteSliceToUInt16(std::span<const uint8_t, 8> b) const;
    int32_t ByteSliceToInt32(std::span<const uint8_t, 8> b) const;
    uint32_t ByteSliceToUInt32(std::span<const uint8_t, 8> b) const;
    int64_t ByteSliceToInt64(std::span<const uint8_t, 8> b) const;
    uint64_t ByteSliceToUInt64(std::span<const uint8_t, 8> b) const;
    double ByteSliceToFloat64(std::span<const uint8_t, 8> b) const;
    // The double the bytes hold, rounded to a float.
    float ByteSliceToFloat32(std::span<const uint8_t, 8> b) const;

private:
    uint64_t Load(std::span<const uint8_t, 8> b) const;
    void Store(uint64_t v, std::span<uint8_t, 8> b) const;
};

inline ConvertT NewConvert(ByteOrder order) { return ConvertT{order}; }

}  // namespace velmora::convert_types
