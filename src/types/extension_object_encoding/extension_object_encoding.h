#pragma once
// ExtensionObjectEncoding: how an extension object's body is encoded. Values other than
// the three known ones are kept as read; they carry no body.
#include <cstdint>
#include <string>

#include "types/opc/codec.h"

namespace velmora::extension_object_encoding {

enum : uint8_t {
    Empty = 0,
    ByteString = 1,
    XmlElement = 2,
};

struct ExtensionObjectEncoding {
    uint8_t Value = Empty;

    constexpr ExtensionObjectEncoding() = default;
    constexpr ExtensionObjectEncoding(uint8_t v) : Value(v) {}  // implicit on purpose: written as numbers
    constexpr operator uint8_t() const { return Value; }

    // "Empty", "ByteString", "XmlElement", or "Invalid(<n>)".
    std::string String() const;

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    static constexpr size_t SizeDefaultBinary() { return 1; }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
};

}  // namespace velmora::extension_object_encoding
