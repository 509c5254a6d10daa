#include "types/ua/localized_text.h"

#include "types/opc/text.h"

namespace velmora::ua {

namespace {
constexpr uint8_t kLocale = 0x01;
constexpr uint8_t kText = 0x02;
}  // namespace

opc::Result LocalizedText::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    uint8_t mask = (Locale ? kLocale : 0) | (Text ? kText : 0);
    auto r = opc::Encode(buf, off, mask);
    if (!r) return r;
    if (Locale) {
        r = opc::Encode(buf, *r, Locale);
        if (!r) return r;
    }
    if (Text) r = opc::Encode(buf, *r, Text);
    return r;
}

size_t LocalizedText::SizeDefaultBinary() const {
    return 1 + (Locale ? opc::Size(Locale) : 0) + (Text ? opc::Size(Text) : 0);
}

opc::Result LocalizedText::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    uint8_t mask = 0;
    LocalizedText t;
    auto r = opc::Decode(buf, off, mask);
    if (!r) return r;
    // Bits other than the two field bits carry nothing and are ignored.
    if (mask & kLocale) {
        r = opc::Decode(buf, *r, t.Locale);
        if (!r) return r;
    }
    if (mask & kText) {
        r = opc::Decode(buf, *r, t.Text);
        if (!r) return r;
    }
    *this = std::move(t);
    return r;
}

std::string LocalizedText::String() const { return opc::Text(Locale) + ":" + opc::Text(Text); }

}  // namespace velmora::ua
