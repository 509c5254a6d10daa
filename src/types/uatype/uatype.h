#pragma once
// UAType: the type byte of a variant.
//
// Bits 0-5 hold the built-in type identifier (1 Boolean ... 25 DiagnosticInfo, 0 for
// no type); bit 0x80 marks an array; bit 0x40 says that array dimensions follow, which
// means something only together with 0x80.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::uatype {

// Built-in type identifiers and the two flag bits.
enum : uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,

    MaxTypeId = 25,
    TypeMask = 0x3F,
    DimensionsBit = 0x40,
    ArrayBit = 0x80,
};

// A text together with an error: the text writers give what they could next to the
// error (MarshalText keeps its prefixes when the type bits are invalid).
struct TextResult {
    std::string Text;
    Error Err;
};

struct UAType {
    uint8_t Bits = 0;

    constexpr UAType() = default;
    constexpr UAType(uint8_t b) : Bits(b) {}  // implicit on purpose: type bytes are written as numbers
    constexpr operator uint8_t() const { return Bits; }

    constexpr uint8_t TypeId() const { return Bits & TypeMask; }
    constexpr bool IsArray() const { return (Bits & ArrayBit) != 0; }
    constexpr bool HasDimensions() const { return (Bits & DimensionsBit) != 0; }
    constexpr bool ValidType() const { return TypeId() <= MaxTypeId; }

    // The name of the type bits ("Int32"); "invalid type <n>" for 26 to 63.
    TextResult TypeString() const;
    // Ors the bits of the named type (exact, case-sensitive) into the receiver; "Null"
    // sets nothing; any other text fails with "invalid token <text>".
    Error TypeParse(std::string_view name);

    // "Array", then "Dimensions" when 0x40 is also set, then the type name
    // (ArrayDimensionsDouble). With invalid type bits: the prefixes and the error.
    TextResult MarshalText() const;
    // Replaces the receiver: "Array" and then "Dimensions" are taken off the front, the
    // rest goes through TypeParse.
    Error UnmarshalText(std::string_view text);
    // MarshalText between double quotes; the bare decimal byte when that fails.
    std::string MarshalJSON() const;
    // Quotes stripped from both ends, then UnmarshalText; failing that, the text as a
    // decimal byte (what the number parser delivers is stored, its error returned).
    Error UnmarshalJSON(std::string_view json);

    // The MarshalText text, or the decimal byte when that fails.
    std::string String() const;

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    static constexpr size_t SizeDefaultBinary() { return 1; }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
};

// The name of a built-in type identifier, or nullptr for one above MaxTypeId.
const char* TypeName(uint8_t typeId);

}  // namespace velmora::uatype
