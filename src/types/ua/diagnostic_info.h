#pragma once
// DiagnosticInfo: optional detail about a failed operation, under a presence mask.
//
// The string-table indexes point into the string table of the response that carries
// the info. Only fields whose mask bits are set travel; the wire order differs from the
// bit order (Locale before LocalizedText, InnerStatusCode before the inner info).
#include <cstdint>
#include <string>

#include "types/opc/codec.h"
#include "types/opc/indirect.h"

namespace velmora::ua {

struct DiagnosticInfo {
    enum : uint8_t {
        SymbolicIdBit = 0x01,
        NamespaceUriBit = 0x02,
        LocalizedTextBit = 0x04,
        LocaleBit = 0x08,
        AdditionalInfoBit = 0x10,
        InnerStatusCodeBit = 0x20,
        InnerDiagnosticInfoBit = 0x40,
    };

    uint8_t EncodingMask = 0;
    int32_t SymbolicId = 0;
    int32_t NamespaceUri = 0;
    int32_t Locale = 0;
    int32_t LocalizedText = 0;
    opc::ByteString AdditionalInfo;
    opc::Indirect<DiagnosticInfo> InnerDiagnosticInfo;
    int32_t InnerStatusCode = 0;

    // An inner info that is absent while its bit is set is written as the empty info,
    // the single byte 0.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const;
    // Fields whose bits are clear keep the receiver's values.
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);

    // "Empty" for 0, else the names of the set bits in wire order, without separators.
    std::string EncodingMaskString() const;
    // "DI" for the mask 0, else every field whatever the mask says:
    // DI{<mask names> <symbolic> <namespace> <locale> <text> <base64> <inner|<nil>> <status>}
    std::string String() const;

    bool operator==(const DiagnosticInfo&) const = default;
};

}  // namespace velmora::ua
