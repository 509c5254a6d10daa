#pragma once
// QualifiedName: a name qualified by a namespace index (browse names).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::ua {

struct QualifiedName {
    uint16_t NamespaceIndex = 0;
    opc::String Name;

    // UInt16 namespace index, then the name as String; the scalar codecs' errors pass
    // through unchanged.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const { return 2 + opc::SizeByteSequence(Name ? Name->size() : 0); }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
    // The fast forms (see opc::EncodeFast).
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off);

    // "<namespace index>:<name>"
    std::string String() const;
    // "<ns>:<name>" or a bare name (namespace 0). The name after the first ':' is always
    // taken; when the number before it does not parse, NamespaceIndex gets what the
    // number parser delivered and its error is returned.
    Error Parse(std::string_view text);

    bool operator==(const QualifiedName&) const = default;
};

}  // namespace velmora::ua
