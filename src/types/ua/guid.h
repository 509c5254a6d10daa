#pragma once
// Guid: the 16-byte OPC UA GUID, its binary codec, its 8-4-4-4-12 text and the random
// GUIDs behind session identifiers and authentication tokens.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::ua {

struct Guid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};  // fourth group (bytes 0-1) and fifth group (bytes 2-7)

    // Binary form: Data1, Data2, Data3 little-endian, then Data4 in order.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const { return 16; }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);

    // Lower-case 8-4-4-4-12 form, 36 characters.
    std::string String() const;
    // The same 36 characters written to `out`, without making a string.
    void PutText(char* out) const;
    static constexpr size_t TextSize = 36;
    // Drops the first four '-' wherever they stand, reads the rest as hexadecimal (either
    // case) and takes the first 16 bytes, the number groups big-endian as they are
    // printed. On failure the receiver is left as it was.
    Error Parse(std::string_view text);
    // A JSON string holding the text form.
    Error UnmarshalJSON(std::string_view json);

    bool operator==(const Guid&) const = default;
};

// Parse without an error result: a text that does not parse gives the all-zero Guid.
Guid GuidMustParse(std::string_view text);

// 16 bytes from the cryptographic random source, laid out field by field; no version or
// variant bits are forced. Safe to call from any thread.
Guid NewRandomGuid();

}  // namespace velmora::ua
