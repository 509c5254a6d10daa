#include "types/ua/localized_text.h"

#include "types/opc/text.h"

namespace velmora::ua {

namespace {
constexpr uint8_t kLocale = 0x01;
constexpr uint8_t kText = 0x02;
}  // namespace

size_t LocalizedText::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    const uint8_t mask = (Locale ? kLocale : 0) | (Text ? kText : 0);
    off = opc::EncodeFast(buf, off, mask);
    if (Locale && off != opc::NoOffset) off = opc::EncodeFast(buf, off, Locale);
    if (Text && off != opc::NoOffset) off = opc::EncodeFast(buf, off, Text);
    return off;
}

opc::Result LocalizedText::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    const size_t next = MarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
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

size_t LocalizedText::UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) {
    uint8_t mask = 0;
    off = opc::DecodeFast(buf, off, mask);
    if (off == opc::NoOffset) return off;
    // A failed decode leaves the receiver as it was: with both fields present the text is
    // checked before the locale is taken; a single field fails untouched by itself.
    const bool locale = mask & kLocale, text = mask & kText;
    if (locale && text && opc::SkipByteSequenceFast(buf, opc::SkipByteSequenceFast(buf, off)) == opc::NoOffset) return opc::NoOffset;
    if (locale && (off = opc::DecodeFast(buf, off, Locale)) == opc::NoOffset) return off;
    if (text && (off = opc::DecodeFast(buf, off, Text)) == opc::NoOffset) return off;
    if (!locale) Locale.reset();
    if (!text) Text.reset();
    return off;
}

opc::Result LocalizedText::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    const size_t next = UnmarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
    // The fast form declines only where a field fails: this finds that field's error,
    // leaving the receiver as it was. Bits other than the two field bits are ignored.
    uint8_t mask = 0;
    opc::String field;
    auto r = opc::Decode(buf, off, mask);
    if (r && (mask & kLocale)) r = opc::Decode(buf, *r, field);
    if (r && (mask & kText)) r = opc::Decode(buf, *r, field);
    return r;
}

std::string LocalizedText::String() const { return opc::Text(Locale) + ":" + opc::Text(Text); }

}  // namespace velmora::ua
