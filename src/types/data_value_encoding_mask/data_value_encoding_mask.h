#pragma once
// EncodingMask: the presence mask at the front of a data value. Only the fields whose
// bits are set travel on the wire; bits 0x40 and 0x80 mean nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::data_value_encoding_mask {

enum : uint8_t {
    Value = 0x01,
    Status = 0x02,
    SourceTimestamp = 0x04,
    ServerTimestamp = 0x08,
    SourcePicoseconds = 0x10,
    ServerPicoseconds = 0x20,
};

struct EncodingMask {
    uint8_t Bits = 0;

    constexpr EncodingMask() = default;
    constexpr EncodingMask(uint8_t b) : Bits(b) {}  // implicit on purpose: masks are written as numbers
    constexpr operator uint8_t() const { return Bits; }

    constexpr bool Has(uint8_t bit) const { return (Bits & bit) != 0; }

    // "null" for 0; otherwise "Value", "Status", "So" with "Ti"/"Pi", "Se" with
    // "Ti"/"Pi", each part only when its bits are set (0x3F: ValueStatusSoTiPiSeTiPi).
    std::string String() const;
    // The reverse of String, reading parts off the front in String's order; whatever is
    // left over is ignored, so it never fails.
    Error Parse(std::string_view text);
    // A JSON string goes through Parse, a JSON number gives its low 8 bits; any other
    // JSON value fails with "invalid json".
    Error UnmarshalJSON(std::string_view json);

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    static constexpr size_t SizeDefaultBinary() { return 1; }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
};

}  // namespace velmora::data_value_encoding_mask
