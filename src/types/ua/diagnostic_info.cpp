/*
 * Encodes, sizes, decodes and prints a diagnostic record whose mask byte decides which fields
 * travel. The three binary methods share one field walk and supply only the action for each field;
 * the printed names come from a separate table that has to be kept in step with it. An inner
 * record is handled by the same method calling itself, one level down.
 */
#include "types/ua/diagnostic_info.h"

#include <type_traits>

#include "types/opc/depth.h"
#include "types/opc/text.h"

namespace velmora::ua {

namespace {
constexpr uint8_t kEmptyInfo = 0;

using Inner = opc::Indirect<DiagnosticInfo>;

// Calls `fn` on each field whose mask bit is set, in wire order, and stops at the first
// call that returns false. The encoder, the decoder and the size walk this one list, so
// they cannot disagree on which fields travel or in what order.
template <class Info, class Fn>
bool ForEachPresentField(Info& d, Fn&& fn) {
    // A clear bit counts as success, so the && chain moves on; only a false from fn ends it. Mask
    // 0x28 visits Locale (0x08), then InnerStatusCode (0x20).
    auto field = [&](uint8_t bit, auto& v) { return !(d.EncodingMask & bit) || fn(v); };
    return field(DiagnosticInfo::SymbolicIdBit, d.SymbolicId) &&
           field(DiagnosticInfo::NamespaceUriBit, d.NamespaceUri) &&
           field(DiagnosticInfo::LocaleBit, d.Locale) &&
           field(DiagnosticInfo::LocalizedTextBit, d.LocalizedText) &&
           field(DiagnosticInfo::AdditionalInfoBit, d.AdditionalInfo) &&
           field(DiagnosticInfo::InnerStatusCodeBit, d.InnerStatusCode) &&
           field(DiagnosticInfo::InnerDiagnosticInfoBit, d.InnerDiagnosticInfo);
}
}  // namespace

opc::Result DiagnosticInfo::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Codec<uint8_t>::Encode(buf, off, EncodingMask);
    if (!r) return r;
    // Each call starts at the offset in r and stores its own result there, so when a field fails
    // the walk stops with r already holding the error to return.
    ForEachPresentField(*this, [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Inner>) {
            r = v ? v->MarshalDefaultBinary(buf, *r) : opc::Codec<uint8_t>::Encode(buf, *r, kEmptyInfo);
        } else {
            r = opc::Codec<V>::Encode(buf, *r, v);
        }
        return r.has_value();
    });
    return r;
}

size_t DiagnosticInfo::SizeDefaultBinary() const {
    size_t s = 1;
    ForEachPresentField(*this, [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Inner>) {
            // The 1 is the mask byte that the encoder writes for an absent inner info.
            s += v ? v->SizeDefaultBinary() : 1;
        } else {
            s += opc::Codec<V>::Size(v);
        }
        return true;
    });
    return s;
}

opc::Result DiagnosticInfo::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    // Stays alive through the recursive call below, so nested infos count together. The input
    // length alone is a weak bound, as one byte buys a level: each 0x40 in a run of them opens
    // another inner info.
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::Fail(opc::NestingTooDeep());
    auto r = opc::Codec<uint8_t>::Decode(buf, off, EncodingMask);
    if (!r) return r;
    ForEachPresentField(*this, [&](auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Inner>) {
            r = v.emplace().UnmarshalDefaultBinary(buf, *r);
        } else {
            r = opc::Codec<V>::Decode(buf, *r, v);
        }
        return r.has_value();
    });
    return r;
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
    // Mask 0x0C gives "LocaleLocalizedText". Bit 0x80 has no entry, so 0x80 alone gives an empty
    // string, not "Empty".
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
