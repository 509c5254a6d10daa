#pragma once
// The codec interface of every encodable OPC UA value.
//
// Calling convention: SizeDefaultBinary gives the exact byte count; the caller sizes one
// buffer for the whole message; MarshalDefaultBinary writes at an offset and returns the
// offset after the written bytes; UnmarshalDefaultBinary reads at an offset into the
// receiver and returns the offset after the bytes read. Encoders never write past the
// buffer's end; decoders never trust a count from the wire.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"

namespace velmora::opc {

using Result = std::expected<size_t, Error>;
using WriteBuf = std::span<uint8_t>;
using ReadBuf = std::span<const uint8_t>;

// The write half alone: what a message body or a variant element is written through.
class DefaultBinaryMarshaler {
public:
    virtual ~DefaultBinaryMarshaler() = default;
    [[nodiscard]] virtual Result MarshalDefaultBinary(WriteBuf buf, size_t off) const = 0;
};

// The size alone: what a variant sizes its elements through.
class DefaultBinarySizer {
public:
    virtual ~DefaultBinarySizer() = default;
    virtual size_t SizeDefaultBinary() const = 0;
};

// The three binary operations: what extension-object bodies need.
class DefaultBinary : public DefaultBinaryMarshaler, public DefaultBinarySizer {
public:
    [[nodiscard]] Result MarshalDefaultBinary(WriteBuf buf, size_t off) const override = 0;
    size_t SizeDefaultBinary() const override = 0;
    [[nodiscard]] virtual Result UnmarshalDefaultBinary(ReadBuf buf, size_t off) = 0;
};

// Any value of a built-in, enumeration or structure type held behind one interface:
// variant elements, message bodies, values made from an encoding identifier.
class UA : public DefaultBinary {
public:
    // The JSON and XML encodings are not spoken by this server; the operations exist so
    // that every value offers the whole interface, and they report that plainly.
    [[nodiscard]] virtual Result MarshalDefaultJSON(WriteBuf buf, size_t off) const;
    virtual size_t SizeDefaultJSON() const { return 0; }
    [[nodiscard]] virtual Result UnmarshalDefaultJSON(ReadBuf buf, size_t off);
    [[nodiscard]] virtual Result MarshalDefaultXML(WriteBuf buf, size_t off) const;
    virtual size_t SizeDefaultXML() const { return 0; }
    [[nodiscard]] virtual Result UnmarshalDefaultXML(ReadBuf buf, size_t off);

    // One-line debug text, as printed into the message log.
    virtual std::string String() const = 0;
};

}  // namespace velmora::opc
