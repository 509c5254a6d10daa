#include "types/ua/diagnostic_info.h"

#include "types/opc/depth.h"
#include "types/opc/text.h"

namespace velmora::ua {

namespace {
constexpr uint8_t kEmptyInfo = 0;
}  // namespace

opc::Result DiagnosticInfo::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Codec<uint8_t>::Encode(buf, off, EncodingMask);
    if (!r) return r;
    off = *r;
    auto i32 = [&](uint8_t bit, int32_t v) -> bool {
        if (!(EncodingMask & bit)) return true;
        r = opc::Codec<int32_t>::Encode(buf, off, v);
        if (r) off = *r;
        return r.has_value();
    };
    if (!i32(SymbolicIdBit, SymbolicId) || !i32(NamespaceUriBit, NamespaceUri) || !i32(LocaleBit, Locale) ||
        !i32(LocalizedTextBit, LocalizedText))
        return r;
    if (EncodingMask & AdditionalInfoBit) {
        r = opc::Codec<opc::ByteString>::Encode(buf, off, AdditionalInfo);
        if (!r) return r;
        off = *r;
    }
    if (!i32(InnerStatusCodeBit, InnerStatusCode)) return r;
    if (EncodingMask & InnerDiagnosticInfoBit) {
        r = InnerDiagnosticInfo ? InnerDiagnosticInfo->MarshalDefaultBinary(buf, off)
                                : opc::Codec<uint8_t>::Encode(buf, off, kEmptyInfo);
        if (!r) return r;
        off = *r;
    }
    return off;
}

size_t DiagnosticInfo::SizeDefaultBinary() const {
    size_t s = 1;
    for (uint8_t bit : {SymbolicIdBit, NamespaceUriBit, LocaleBit, LocalizedTextBit, InnerStatusCodeBit})
        if (EncodingMask & bit) s += 4;
    if (EncodingMask & AdditionalInfoBit) s += opc::Codec<opc::ByteString>::Size(AdditionalInfo);
    if (EncodingMask & InnerDiagnosticInfoBit) s += InnerDiagnosticInfo ? InnerDiagnosticInfo->SizeDefaultBinary() : 1;
    return s;
}

opc::Result DiagnosticInfo::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::Fail(opc::NestingTooDeep());
    auto r = opc::Codec<uint8_t>::Decode(buf, off, EncodingMask);
    if (!r) return r;
    off = *r;
    auto i32 = [&](uint8_t bit, int32_t& v) -> bool {
        if (!(EncodingMask & bit)) return true;
        r = opc::Codec<int32_t>::Decode(buf, off, v);
        if (r) off = *r;
        return r.has_value();
    };
    if (!i32(SymbolicIdBit, SymbolicId) || !i32(NamespaceUriBit, NamespaceUri) || !i32(LocaleBit, Locale) ||
        !i32(LocalizedTextBit, LocalizedText))
        return r;
    if (EncodingMask & AdditionalInfoBit) {
        r = opc::Codec<opc::ByteString>::Decode(buf, off, AdditionalInfo);
        if (!r) return r;
        off = *r;
    }
    if (!i32(InnerStatusCodeBit, InnerStatusCode)) return r;
    if (EncodingMask & InnerDiagnosticInfoBit) {
        r = InnerDiagnosticInfo.emplace().UnmarshalDefaultBinary(buf, off);
        if (!r) return r;
        off = *r;
    }
    return off;
}

std::string DiagnosticInfo::EncodingMaskString() const {
    if (EncodingMask == 0) return "Empty";
    static constexpr struct {
        uint8_t Bit;
        const char* Name;
    } kParts[] = {
        {SymbolicIdBit, "SymbolicId"},         {NamespaceUriBit, "NamespaceURI"},
        {LocaleBit, "Locale"},                 {LocalizedTextBit, "LocalizedText"},
        {AdditionalInfoBit, "AdditionalInfo"}, {InnerStatusCodeBit, "InnerStatusCode"},
        {InnerDiagnosticInfoBit, "InnerDiagnosticInfo"},
    };
    std::string s;
    for (const auto& p : kParts)
        if (EncodingMask & p.Bit) s += p.Name;
    return s;
}

std::string DiagnosticInfo::String() const {
    if (EncodingMask == 0) return "DI";
    std::string s = "DI{";
    s += EncodingMaskString();
    for (int32_t v : {SymbolicId, NamespaceUri, Locale, LocalizedText}) {
        s += ' ';
        s += std::to_string(v);
    }
    s += ' ';
    s += opc::Text(AdditionalInfo);
    s += ' ';
    s += InnerDiagnosticInfo ? InnerDiagnosticInfo->String() : "<nil>";
    s += ' ';
    s += std::to_string(InnerStatusCode);
    s += '}';
    return s;
}

}  // namespace velmora::ua
