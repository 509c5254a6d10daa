/*
 * Encodes and decodes a namespace index followed by a name, and converts the pair to and from
 * text. The checked forms try the fast ones first and go through the fields again only on
 * NoOffset, to obtain the error a bare offset cannot carry.
 */
#include "types/ua/qualified_name.h"

#include "types/opc/text.h"

namespace velmora::ua {

size_t QualifiedName::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    off = opc::EncodeFast(buf, off, NamespaceIndex);
    return off == opc::NoOffset ? off : opc::EncodeFast(buf, off, Name);
}

opc::Result QualifiedName::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    const size_t next = MarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
    // Restarts at the original off, so an index the fast attempt already wrote is simply
    // overwritten.
    auto r = opc::Encode(buf, off, NamespaceIndex);
    if (!r) return r;
    return opc::Encode(buf, *r, Name);
}

size_t QualifiedName::UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) {
    uint16_t ns = 0;
    off = opc::DecodeFast(buf, off, ns);
    if (off == opc::NoOffset) return off;
    off = opc::DecodeFast(buf, off, Name);  // a failed name leaves the receiver as it was
    if (off != opc::NoOffset) NamespaceIndex = ns;
    return off;
}

opc::Result QualifiedName::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    const size_t next = UnmarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
    // The fast form declines only where a field fails: this finds that field's error,
    // leaving the receiver as it was.
    uint16_t ns = 0;
    auto r = opc::Decode(buf, off, ns);
    if (!r) return r;
    opc::String name;
    return opc::Decode(buf, *r, name);
}

std::string QualifiedName::String() const { return std::to_string(NamespaceIndex) + ":" + opc::Text(Name); }

Error QualifiedName::Parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        // Empty text also lands here and gives a present, empty name rather than a null one.
        NamespaceIndex = 0;
        Name = std::string(text);
        return {};
    }
    auto ns = opc::ParseUint(text.substr(0, colon), 16);
    // Unlike a failed decode, a failed parse still changes both fields.
    NamespaceIndex = static_cast<uint16_t>(ns.Value);
    // Later colons stay in the name: "2:a:b" gives index 2 and name "a:b".
    Name = std::string(text.substr(colon + 1));
    return ns.Err;
}

}  // namespace velmora::ua
