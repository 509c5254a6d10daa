/*
 * Names an extension object's encoding byte and moves it through the byte codec, adding its own
 * words to a codec error.
 */
#include "types/extension_object_encoding/extension_object_encoding.h"

namespace velmora::extension_object_encoding {

namespace {
constexpr const char* kWords = "extension object encoding: ";
}  // namespace

std::string ExtensionObjectEncoding::String() const {
    switch (Value) {
        case Empty: return "Empty";
        case ByteString: return "ByteString";
        case XmlElement: return "XmlElement";
        // to_string takes the byte as an int, so 7 gives Invalid(7) and not a character.
        default: return std::string("Invalid(").append(std::to_string(Value)).append(")");
    }
}

opc::Result ExtensionObjectEncoding::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Codec<uint8_t>::Encode(buf, off, Value);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

opc::Result ExtensionObjectEncoding::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    // No range check is made: a byte of 7 is stored and decoding succeeds.
    auto r = opc::Codec<uint8_t>::Decode(buf, off, Value);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

}  // namespace velmora::extension_object_encoding
