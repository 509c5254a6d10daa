/*
 * Converts a 16-byte identifier between its fields, its wire bytes and its hexadecimal text, and
 * makes random ones. The wire form and the text order the first three fields differently, so the
 * binary methods copy memory while the text methods shift bytes. Both the decoder and the random
 * generator fill the fields through one helper.
 */
#include "types/ua/guid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "types/opc/json.h"
#include "types/opc/text.h"

namespace velmora::ua {

namespace {
constexpr const char* kMarshal = "guid marshal default binary: ";
constexpr const char* kUnmarshal = "guid unmarshal default binary: ";

// Fills the fields from 16 bytes in wire order.
void FromWire(Guid& g, const uint8_t* p) {
    // Plain copies match the little-endian wire order only where the host stores integers that way
    // too. Wire bytes 04 03 02 01 then give Data1 = 0x01020304, which prints as "01020304".
    std::memcpy(&g.Data1, p, 4);
    std::memcpy(&g.Data2, p + 4, 2);
    std::memcpy(&g.Data3, p + 6, 2);
    std::memcpy(g.Data4.data(), p + 8, 8);
}
}  // namespace

opc::Result Guid::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    // The first test must come before the subtraction, which is unsigned: with size 16 and off 20
    // it would wrap to a huge number and pass as enough room.
    if (off > buf.size() || buf.size() - off < 16) return opc::Fail(kMarshal, ShortBuffer());
    uint8_t* p = buf.data() + off;
    std::memcpy(p, &Data1, 4);
    std::memcpy(p + 4, &Data2, 2);
    std::memcpy(p + 6, &Data3, 2);
    std::memcpy(p + 8, Data4.data(), 8);
    return off + 16;
}

opc::Result Guid::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    if (off > buf.size() || buf.size() - off < 16) return opc::Fail(kUnmarshal, ShortBuffer());
    FromWire(*this, buf.data() + off);
    return off + 16;
}

void Guid::PutText(char* out) const {
    const uint8_t bytes[16] = {
        uint8_t(Data1 >> 24), uint8_t(Data1 >> 16), uint8_t(Data1 >> 8), uint8_t(Data1),
        uint8_t(Data2 >> 8),  uint8_t(Data2),       uint8_t(Data3 >> 8), uint8_t(Data3),
        Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7],
    };
    static constexpr char kDigits[] = "0123456789abcdef";
    // Dashes after the 4th, 6th, 8th and 10th byte: 8-4-4-4-12 digits.
    char* q = out;
    // 32 digits and 4 dashes fill exactly TextSize characters, with no terminating zero, so the
    // caller must supply at least 36 bytes.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *q++ = '-';
        *q++ = kDigits[bytes[i] >> 4];
        *q++ = kDigits[bytes[i] & 0xF];
    }
}

std::string Guid::String() const {
    std::string out;
    // PutText writes every one of the 36 characters, so the string needs no zero fill first; the
    // returned count becomes its length.
    out.resize_and_overwrite(TextSize, [this](char* d, size_t) {
        PutText(d);
        return TextSize;
    });
    return out;
}

Error Guid::Parse(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    int dashes = 0;
    for (char c : text) {
        // Only four dashes are dropped; a fifth stays in digits for HexDecode to judge.
        if (c == '-' && dashes < 4) {
            ++dashes;
            continue;
        }
        digits += c;
    }
    auto bytes = opc::HexDecode(digits);
    if (!bytes) return bytes.error();
    if (bytes->size() < 16)
        return Error::Text("guid text too short: " + std::to_string(bytes->size()) + " bytes, need 16");
    const uint8_t* b = bytes->data();
    // The fields are assigned only after both checks have passed, which is what keeps the receiver
    // unchanged on failure.
    Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    Data2 = uint16_t(b[4] << 8 | b[5]);
    Data3 = uint16_t(b[6] << 8 | b[7]);
    std::memcpy(Data4.data(), b + 8, 8);
    return {};
}

Error Guid::UnmarshalJSON(std::string_view json) {
    opc::String s;
    if (Error e = opc::UnmarshalJSON(json, s)) return e;
    return Parse(*s);
}

Guid GuidMustParse(std::string_view text) {
    Guid g;
    (void)g.Parse(text);  // a rejected text leaves g all zero
    return g;
}

Guid NewRandomGuid() {
    uint8_t b[16];
    // These become session identifiers and authentication tokens: without a working
    // cryptographic source there is nothing safe to hand out, so stop here.
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    Guid g;
    // Uses the wire layout, so encoding g yields the bytes of b in their original order.
    FromWire(g, b);
    return g;
}

}  // namespace velmora::ua
