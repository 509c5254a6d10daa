#pragma once
// LocalizedText: a text with an optional locale (display names, descriptions).
#include <string>

#include "types/opc/codec.h"

namespace velmora::ua {

struct LocalizedText {
    opc::String Locale;
    opc::String Text;

    // Mask byte (0x01 locale present, 0x02 text present), then each present field as
    // String. Null and empty differ: an empty locale is written, a null one is not.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const {
        return 1 + (Locale ? opc::SizeByteSequence(Locale->size()) : 0) + (Text ? opc::SizeByteSequence(Text->size()) : 0);
    }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
    // The fast forms (see opc::EncodeFast).
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off);

    // "<locale>:<text>", the ':' always written.
    std::string String() const;

    bool operator==(const LocalizedText&) const = default;
};

}  // namespace velmora::ua
