#include "types/ua/qualified_name.h"

#include "types/opc/text.h"

namespace velmora::ua {

opc::Result QualifiedName::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Encode(buf, off, NamespaceIndex);
    if (!r) return r;
    return opc::Encode(buf, *r, Name);
}

size_t QualifiedName::SizeDefaultBinary() const { return 2 + opc::Size(Name); }

opc::Result QualifiedName::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    QualifiedName q;
    auto r = opc::Decode(buf, off, q.NamespaceIndex);
    if (!r) return r;
    r = opc::Decode(buf, *r, q.Name);
    if (!r) return r;
    *this = std::move(q);
    return r;
}

std::string QualifiedName::String() const { return std::to_string(NamespaceIndex) + ":" + opc::Text(Name); }

Error QualifiedName::Parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        NamespaceIndex = 0;
        Name = std::string(text);
        return {};
    }
    auto ns = opc::ParseUint(text.substr(0, colon), 16);
    NamespaceIndex = static_cast<uint16_t>(ns.Value);
    Name = std::string(text.substr(colon + 1));
    return ns.Err;
}

}  // namespace velmora::ua
