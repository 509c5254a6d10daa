#pragma once
// ExtensionObject: an encoded structure carried inside another structure or a variant.
//
// The body stays raw bytes: decoding never looks inside it. A caller that needs the
// structure makes an empty record from TypeId and decodes Body into it; a caller that
// sends one wraps it with NewExtensionObjectDefaultBinary.
#include <string>

#include "types/extension_object_encoding/extension_object_encoding.h"
#include "types/opc/codec.h"
#include "types/opc/ua.h"
#include "types/ua/node_id.h"

namespace velmora::ua {

using extension_object_encoding::ExtensionObjectEncoding;

struct ExtensionObject {
    ExpandedNodeId TypeId;             // the node id of the body's encoding
    ExtensionObjectEncoding Encoding;  // 1 ByteString, 2 XmlElement, anything else: no body
    opc::ByteString Body;              // without its length prefix; absent when there is none

    // TypeId, the encoding byte, then for encodings 1 and 2 the body with its Int32
    // length (-1 for an absent body). Other encodings write and read nothing more, and
    // their byte is kept as read.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const;
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
    // The fast forms (see opc::EncodeFast).
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off);

    // "EO" for encoding 0; else EO{<type id> <encoding> <body text>}, the body as base64
    // or as the XML element text, and empty for an unknown encoding.
    std::string String() const;

    bool operator==(const ExtensionObject&) const = default;
};

// TypeId "i=0", encoding 0, no body.
ExtensionObject NewExtensionObjectEmpty();

// The value encoded into a body of exactly its size, under the caller's type id and
// encoding. There is no error result: a body always has room for its value, so only a
// value that cannot encode itself at all (a malformed node id text inside it) fails,
// and then the body is left absent rather than carrying half a value.
ExtensionObject NewExtensionObjectDefaultBinary(ExpandedNodeId typeId, ExtensionObjectEncoding encoding,
                                                const opc::DefaultBinary& value);

template <opc::MemberBinary T>
ExtensionObject NewExtensionObjectDefaultBinary(ExpandedNodeId typeId, ExtensionObjectEncoding encoding, const T& value) {
    ExtensionObject eo{std::move(typeId), encoding, opc::Bytes(value.SizeDefaultBinary())};
    if (!value.MarshalDefaultBinary(*eo.Body, 0)) eo.Body.reset();
    return eo;
}

}  // namespace velmora::ua
