#include "types/ua/node_id.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/eni/eni.h"
#include "types/opc/json.h"
#include "types/opc/text.h"
#include "types/ua/node_id_general.h"

namespace velmora::ua {

namespace detail {

namespace {
constexpr const char* kWords = "node id: ";

template <class T>
[[nodiscard]] opc::Result Put(opc::WriteBuf buf, size_t off, T v) {
    auto r = opc::Encode(buf, off, v);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

template <class T>
[[nodiscard]] opc::Result Get(opc::ReadBuf buf, size_t off, T& v) {
    auto r = opc::Decode(buf, off, v);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}


// A "b=" value that is not valid base64 fails the encode: writing whatever the decoder
// delivered before it stopped would send another identifier than the text names.
[[nodiscard]] std::expected<opc::Bytes, Error> ByteStringValue(std::string_view value) {
    auto b = opc::Base64Decode(value);
    if (b.Err) return std::unexpected(Error::Wrap(kWords, b.Err));
    return std::move(b.Data);
}

// The shapes of text that servers make and keep nearly always: an optional
// "ns=<digits>;", then "i=<digits>", "b=<base64>", "s=<value>" or a bare value (a string
// identifier). They are read here in one pass without allocating; every other text, and
// every text of these shapes that the general path would reject, goes the general path.
struct Common {
    uint8_t Byte = 0;
    uint16_t Ns = 0;
    uint32_t Numeric = 0;  // the identifier, or the decoded length of a byte string
    const char* Value = nullptr;
    size_t ValueSize = 0;
};

// The decoded length of padded standard base64 that the general decoder takes without
// an error; false for any other text. Only the last group may end in "=" or "==".
inline bool Base64Length(const char* s, size_t n, size_t& out) {
    if (n % 4) return false;
    if (n == 0) {
        out = 0;
        return true;
    }
    uint8_t bad = 0;
    // Four independent lookups a step; the last group's first two digits are read here too.
    size_t i = 0;
    for (; i + 4 < n; i += 4) bad |= opc::Base64Digit(s[i]) | opc::Base64Digit(s[i + 1]) | opc::Base64Digit(s[i + 2]) | opc::Base64Digit(s[i + 3]);
    bad |= opc::Base64Digit(s[i]) | opc::Base64Digit(s[i + 1]);
    size_t pad = 0;
    if (s[n - 1] == '=') {
        pad = s[n - 2] == '=' ? 2 : 1;
        if (pad == 1) bad |= opc::Base64Digit(s[n - 2]);
    } else {
        bad |= opc::Base64Digit(s[n - 2]) | opc::Base64Digit(s[n - 1]);
    }
    if (bad & 0x80) return false;
    out = n / 4 * 3 - pad;
    return true;
}

// Decodes text that Base64Length accepted.
inline void Base64Into(const char* s, size_t n, uint8_t* out) {
    if (n == 0) return;
    const size_t full = s[n - 1] == '=' ? n - 4 : n;
    for (size_t i = 0; i < full; i += 4) {
        const uint32_t v = (uint32_t(opc::Base64Digit(s[i])) << 18) | (uint32_t(opc::Base64Digit(s[i + 1])) << 12) |
                           (uint32_t(opc::Base64Digit(s[i + 2])) << 6) | opc::Base64Digit(s[i + 3]);
        out[0] = static_cast<uint8_t>(v >> 16);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
        out += 3;
    }
    if (full == n) return;
    const uint32_t v = (uint32_t(opc::Base64Digit(s[full])) << 18) | (uint32_t(opc::Base64Digit(s[full + 1])) << 12) |
                       (s[full + 2] == '=' ? 0 : uint32_t(opc::Base64Digit(s[full + 2])) << 6);
    out[0] = static_cast<uint8_t>(v >> 16);
    if (s[full + 2] != '=') out[1] = static_cast<uint8_t>(v >> 8);
}

// Reads plain decimal digits from p up to `end` or the first byte that is no digit, with
// any number of leading zeros, as the general number parser does. False when there is no
// digit or the value passes `max`; p is left at the first byte not read.
inline bool ReadDigits(const char*& p, const char* end, uint32_t max, uint32_t& out) {
    const char* q = p;
    uint64_t v = 0;
    for (; q != end; ++q) {
        const unsigned d = static_cast<unsigned char>(*q) - unsigned('0');
        if (d > 9) break;
        v = v * 10 + d;
        if (v > max) return false;
    }
    if (q == p) return false;
    p = q;
    out = static_cast<uint32_t>(v);
    return true;
}

// Forced inline into the writer and the sizer of node-id texts: without it a Browse
// response encodes 17% slower and a Read request of many nodes 6% (bench/value_bench).
[[gnu::always_inline]] inline bool SplitCommon(std::string_view text, Common& c) {
    const char* p = text.data();
    const char* const end = p + text.size();
    uint32_t ns = 0;
    if (text.size() >= 4 && p[0] == 'n' && p[1] == 's') {
        if (p[2] == '=') {
            p += 3;
            if (!ReadDigits(p, end, 0xFFFF, ns) || p == end || *p != ';') return false;
            ++p;
        } else if (p[2] == 'u' && p[3] == '=') {
            return false;  // nsu=
        }
    } else if (text.size() >= 4 && p[0] == 's' && p[1] == 'v' && p[2] == 'r' && p[3] == '=') {
        return false;
    }
    c.Ns = static_cast<uint16_t>(ns);
    if (end - p >= 2 && p[1] == '=') {
        switch (p[0]) {
            case 'i': {
                // The digits run to the end: at most ten of them need no check per digit.
                p += 2;
                const size_t k = static_cast<size_t>(end - p);
                if (k == 0 || k > 10) return false;
                uint64_t v = 0;
                bool bad = false;
                for (size_t i = 0; i < k; ++i) {
                    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned('0');
                    bad |= d > 9;
                    v = v * 10 + d;
                }
                if (bad || v > 0xFFFFFFFF) return false;
                const auto id = static_cast<uint32_t>(v);
                c.Numeric = id;
                if (ns == 0 && id <= 0xFF) {
                    c.Byte = eni::TwoByte;
                } else if (ns <= 0xFF && id <= 0xFFFF) {
                    c.Byte = eni::FourByte;
                } else {
                    c.Byte = eni::Numeric;
                }
                return true;
            }
            case 's':
                p += 2;
                break;
            case 'b': {
                p += 2;
                size_t n = 0;
                if (!Base64Length(p, static_cast<size_t>(end - p), n) || n > opc::MaxByteStringLength) return false;
                c.Byte = eni::ByteString;
                c.Numeric = static_cast<uint32_t>(n);
                c.Value = p;
                c.ValueSize = static_cast<size_t>(end - p);
                return true;
            }
            case 'g':
                return false;
            default:
                break;
        }
    }
    c.ValueSize = static_cast<size_t>(end - p);
    if (c.ValueSize > opc::MaxByteStringLength) return false;
    c.Byte = eni::String;
    c.Value = p;
    return true;
}

inline size_t SizeCommon(const Common& c) {
    switch (c.Byte) {
        case eni::TwoByte: return 2;
        case eni::FourByte: return 4;
        case eni::Numeric: return 7;
        case eni::ByteString: return 7 + c.Numeric;
        default: return 7 + c.ValueSize;
    }
}

// Copies n bytes; short runs, the usual node id value, take two overlapping fixed-size
// moves instead of a library call.
inline void CopyBytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (n >= 16 && n <= 32) {
        std::memcpy(d, s, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 32) {
        std::memcpy(d, s, n);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// The number of decimal digits of v.
inline size_t DecimalLength(uint32_t v) {
    size_t n = 1;
    for (;;) {
        if (v < 10) return n;
        if (v < 100) return n + 1;
        if (v < 1000) return n + 2;
        if (v < 10000) return n + 3;
        v /= 10000;
        n += 4;
    }
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n = DecimalLength(v) digits of v at p and returns p + n.
inline char* PutDecimal(char* p, uint32_t v, size_t n) {
    char* q = p + n;
    while (v >= 100) {
        const uint32_t r = v % 100;
        v /= 100;
        q -= 2;
        q[0] = kDigitPairs[2 * r];
        q[1] = kDigitPairs[2 * r + 1];
    }
    if (v >= 10) {
        q[-2] = kDigitPairs[2 * v];
        q[-1] = kDigitPairs[2 * v + 1];
    } else {
        q[-1] = static_cast<char>('0' + v);
    }
    return p + n;
}

// The length of "[ns=N;]k=".
inline size_t IdPrefixLength(uint32_t ns) { return ns == 0 ? 2 : 6 + DecimalLength(ns); }

// Writes "[ns=N;]k=" (IdPrefixLength(ns) bytes) and returns the end.
inline char* PutIdPrefix(char* out, uint32_t ns, char kind) {
    if (ns != 0) {
        out[0] = 'n';
        out[1] = 's';
        out[2] = '=';
        out = PutDecimal(out + 3, ns, DecimalLength(ns));
        *out++ = ';';
    }
    out[0] = kind;
    out[1] = '=';
    return out + 2;
}

// The lower-case hex digits of every byte value.
constexpr auto kHexPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 0xF]};
    return t;
}();

// The 8-4-4-4-12 text of the GUID whose 16 wire bytes start at `w`: Data1, Data2 and
// Data3 are little-endian numbers, written most significant digit first; Data4 is bytes
// in order.
inline void PutGuidText(char* out, const uint8_t* w) {
    static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char* q = out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *q++ = '-';
        std::memcpy(q, kHexPairs[w[kOrder[i]]].data(), 2);
        q += 2;
    }
}

}  // namespace

[[nodiscard]] opc::Result MarshalNodeIdTextGeneral(std::string_view text, opc::WriteBuf buf, size_t off) {
    eni::Parts p = eni::Split(eni::SplitRaw(text));
    if (p.Err) return opc::Fail(p.Err);
    const uint8_t form = p.Byte & eni::Type;
    Guid guid;
    opc::Bytes bytes;
    if (form == eni::Guid) {
        if (Error e = guid.Parse(p.Value)) return opc::Fail(e);
    } else if (form == eni::ByteString) {
        auto b = ByteStringValue(p.Value);
        if (!b) return opc::Fail(b.error());
        bytes = std::move(*b);
    }
    auto r = Put(buf, off, p.Byte);
    if (!r) return r;
    switch (form) {
        case eni::TwoByte:
            r = Put(buf, *r, static_cast<uint8_t>(p.Numeric));
            break;
        case eni::FourByte:
            r = Put(buf, *r, static_cast<uint8_t>(p.NamespaceIndex));
            if (r) r = Put(buf, *r, static_cast<uint16_t>(p.Numeric));
            break;
        case eni::Numeric:
            r = Put(buf, *r, p.NamespaceIndex);
            if (r) r = Put(buf, *r, p.Numeric);
            break;
        case eni::String:
            r = Put(buf, *r, p.NamespaceIndex);
            if (r) r = opc::Encode(buf, *r, opc::String(std::string(p.Value)));
            break;
        case eni::Guid:
            r = Put(buf, *r, p.NamespaceIndex);
            if (r) r = Put(buf, *r, guid);
            break;
        default:  // eni::ByteString; Split makes no other form
            r = Put(buf, *r, p.NamespaceIndex);
            if (r) r = opc::EncodeByteSequence(buf, *r, bytes.data(), bytes.size(), false);
            break;
    }
    if (!r) return r;
    if (p.Byte & eni::NamespaceUri) {
        r = opc::Encode(buf, *r, opc::String(std::string(p.NamespaceUri)));
        if (!r) return r;
    }
    if (p.Byte & eni::ServerIndex) r = opc::Encode(buf, *r, p.ServerIndex);
    return r;
}

[[nodiscard]] opc::Result UnmarshalNodeIdTextGeneral(opc::ReadBuf buf, size_t off, std::string& text) {
    uint8_t byte = 0;
    auto r = Get(buf, off, byte);
    if (!r) return r;
    uint16_t ns = 0;
    uint32_t numeric = 0;
    std::string kindAndValue;
    switch (byte & eni::Type) {
        case eni::TwoByte: {
            uint8_t id = 0;
            r = Get(buf, *r, id);
            numeric = id;
            break;
        }
        case eni::FourByte: {
            uint8_t ns8 = 0;
            uint16_t id = 0;
            r = Get(buf, *r, ns8);
            if (r) r = Get(buf, *r, id);
            ns = ns8;
            numeric = id;
            break;
        }
        case eni::Numeric:
            r = Get(buf, *r, ns);
            if (r) r = Get(buf, *r, numeric);
            break;
        case eni::String: {
            opc::String s;
            r = Get(buf, *r, ns);
            if (r) r = opc::Decode(buf, *r, s);
            if (r) kindAndValue = "s=" + opc::Text(s);  // a null identifier reads as empty
            break;
        }
        case eni::Guid: {
            Guid g;
            r = Get(buf, *r, ns);
            if (r) r = Get(buf, *r, g);
            if (r) kindAndValue = "g=" + g.String();
            break;
        }
        case eni::ByteString: {
            opc::ByteString b;
            r = Get(buf, *r, ns);
            if (r) r = opc::Decode(buf, *r, b);
            if (r) kindAndValue = "b=" + opc::Text(b);
            break;
        }
        default: {
            char msg[64];
            std::snprintf(msg, sizeof msg, "node id: invalid encoding byte 0x%02x", byte);
            return opc::Fail(Error::Text(msg));
        }
    }
    if (!r) return r;
    if ((byte & eni::Type) <= eni::Numeric) kindAndValue = "i=" + std::to_string(numeric);

    opc::String uri;
    if (byte & eni::NamespaceUri) {
        r = opc::Decode(buf, *r, uri);
        if (!r) return r;
        // The text form ends the URI at the first ';'. Letting one through would make the
        // key split into parts other than those on the wire, so a peer could plant a
        // namespace index or server index of its choosing.
        if (uri && uri->find(';') != std::string::npos) return opc::Fail(Error::Text("node id: namespace uri contains ';'"));
    }
    uint32_t svr = 0;
    if (byte & eni::ServerIndex) {
        r = opc::Decode(buf, *r, svr);
        if (!r) return r;
    }

    std::string out;
    out.reserve(kindAndValue.size() + (uri ? uri->size() + 5 : 0) + 24);
    if (svr != 0) out += "svr=" + std::to_string(svr) + ";";
    if (uri) out += "nsu=" + *uri + ";";  // an empty, non-null URI still gives "nsu=;"
    if (ns != 0) out += "ns=" + std::to_string(ns) + ";";
    out += kindAndValue;
    text = std::move(out);
    return r;
}
size_t SizeNodeIdTextGeneral(std::string_view text) {
    eni::Parts p = eni::Split(eni::SplitRaw(text));
    if (p.Err) return 0;
    size_t n = 0;
    switch (p.Byte & eni::Type) {
        case eni::TwoByte: n = 2; break;
        case eni::FourByte: n = 4; break;
        case eni::Numeric: n = 7; break;
        case eni::String: n = 3 + opc::SizeByteSequence(p.Value.size()); break;
        case eni::Guid: n = 19; break;
        default: {
            auto b = ByteStringValue(p.Value);
            if (!b) return 0;
            n = 3 + opc::SizeByteSequence(b->size());
            break;
        }
    }
    if (p.Byte & eni::NamespaceUri) n += opc::SizeByteSequence(p.NamespaceUri.size());
    if (p.Byte & eni::ServerIndex) n += 4;
    return n;
}

[[nodiscard]] opc::Result MarshalNodeIdText(std::string_view text, opc::WriteBuf buf, size_t off) {
    // Namespace 0 numbers of up to five digits, every encoding id and most standard nodes
    // (a reply's type, a null extension object's "i=0"), straight from their digits.
    if (text.size() >= 3 && text.size() <= 7 && text[0] == 'i' && text[1] == '=') {
        uint32_t v = 0;
        bool digits = true;
        for (size_t i = 2; i < text.size(); ++i) {
            const unsigned d = static_cast<unsigned char>(text[i]) - unsigned('0');
            digits &= d <= 9;
            v = v * 10 + d;
        }
        const size_t n = v <= 0xFF ? 2 : v <= 0xFFFF ? 4 : 7;
        if (digits && off <= buf.size() && buf.size() - off >= n) {
            uint8_t* p = buf.data() + off;
            if (n == 2) {
                p[0] = eni::TwoByte;
                p[1] = static_cast<uint8_t>(v);
            } else if (n == 4) {
                p[0] = eni::FourByte;
                p[1] = 0;
                opc::StoreLE(p + 2, static_cast<uint16_t>(v));
            } else {
                p[0] = eni::Numeric;
                opc::StoreLE(p + 1, uint16_t{0});
                opc::StoreLE(p + 3, v);
            }
            return off + n;
        }
    }
    Common c;
    if (SplitCommon(text, c)) {
        const size_t n = SizeCommon(c);
        // A short buffer takes the general path, which names the field that no longer fits.
        if (off <= buf.size() && buf.size() - off >= n) {
            uint8_t* p = buf.data() + off;
            p[0] = c.Byte;
            switch (c.Byte) {
                case eni::TwoByte:
                    p[1] = static_cast<uint8_t>(c.Numeric);
                    break;
                case eni::FourByte:
                    p[1] = static_cast<uint8_t>(c.Ns);
                    opc::StoreLE(p + 2, static_cast<uint16_t>(c.Numeric));
                    break;
                case eni::Numeric:
                    opc::StoreLE(p + 1, c.Ns);
                    opc::StoreLE(p + 3, c.Numeric);
                    break;
                case eni::ByteString:
                    opc::StoreLE(p + 1, c.Ns);
                    opc::StoreLE(p + 3, c.Numeric);
                    Base64Into(c.Value, c.ValueSize, p + 7);
                    break;
                default:
                    opc::StoreLE(p + 1, c.Ns);
                    opc::StoreLE(p + 3, static_cast<uint32_t>(c.ValueSize));
                    CopyBytes(p + 7, c.Value, c.ValueSize);
                    break;
            }
            return off + n;
        }
    }
    return MarshalNodeIdTextGeneral(text, buf, off);
}

size_t SizeNodeIdText(std::string_view text) {
    Common c;
    if (SplitCommon(text, c)) return SizeCommon(c);
    return SizeNodeIdTextGeneral(text);
}

[[nodiscard]] opc::Result UnmarshalNodeIdText(opc::ReadBuf buf, size_t off, std::string& text) {
    if (const size_t next = UnmarshalNodeIdTextFast(buf, off, text); next != opc::NoOffset) return next;
    return UnmarshalNodeIdTextGeneral(buf, off, text);
}

size_t UnmarshalNodeIdTextFast(opc::ReadBuf buf, size_t off, std::string& text) {
    // The numeric, string and byte-string forms without URI or server index are formatted
    // straight into the text; anything else, and every fault, takes the general path.
    if (off < buf.size()) {
        const uint8_t* p = buf.data() + off;
        const size_t left = buf.size() - off;
        const uint8_t byte = p[0];
        uint32_t ns = 0, id = 0;
        size_t used = 0;
        switch (byte) {
            case eni::TwoByte:
                if (left >= 2) id = p[1], used = 2;
                break;
            case eni::FourByte:
                if (left >= 4) {
                    uint16_t id16 = 0;
                    opc::LoadLE(p + 2, id16);
                    ns = p[1], id = id16, used = 4;
                }
                break;
            case eni::Numeric:
                if (left >= 7) {
                    uint16_t ns16 = 0;
                    opc::LoadLE(opc::LoadLE(p + 1, ns16), id);
                    ns = ns16;
                    used = 7;
                }
                break;
            case eni::String:
            case eni::ByteString:
                if (left >= 7) {
                    uint16_t ns16 = 0;
                    int32_t len = 0;
                    opc::LoadLE(opc::LoadLE(p + 1, ns16), len);
                    ns = ns16;
                    const size_t n = len < 0 ? 0 : static_cast<size_t>(len);
                    const bool isString = byte == eni::String;
                    const opc::DecodeLimits& limits = opc::CurrentDecodeLimits();
                    if (n > left - 7 || n > (isString ? limits.MaxStringLength : limits.MaxByteStringLength)) break;
                    const size_t pn = IdPrefixLength(ns);
                    const size_t tn = isString ? n : (n + 2) / 3 * 4;
                    // Nothing of the old text is kept, so none of it is copied on growth.
                    text.clear();
                    text.resize_and_overwrite(pn + tn, [&](char* d, size_t) {
                        char* q = PutIdPrefix(d, ns, isString ? 's' : 'b');
                        if (isString) {
                            CopyBytes(q, p + 7, n);
                        } else {
                            opc::Base64EncodeTo(p + 7, n, q);
                        }
                        return pn + tn;
                    });
                    return off + 7 + n;
                }
                break;
            case eni::Guid:
                // Session tokens are GUIDs: every request carries one, so its text is
                // written straight from the wire bytes, two digits a byte.
                if (left >= 19) {
                    uint16_t ns16 = 0;
                    opc::LoadLE(p + 1, ns16);
                    const size_t pn = IdPrefixLength(ns16);
                    text.clear();
                    text.resize_and_overwrite(pn + Guid::TextSize, [&](char* d, size_t) {
                        PutGuidText(PutIdPrefix(d, ns16, 'g'), p + 3);
                        return pn + Guid::TextSize;
                    });
                    return off + 19;
                }
                break;
            default:
                break;
        }
        if (used) {
            const size_t dn = DecimalLength(id);
            const size_t tn = IdPrefixLength(ns) + dn;
            text.clear();
            text.resize_and_overwrite(tn, [&](char* d, size_t) {
                PutDecimal(PutIdPrefix(d, ns, 'i'), id, dn);
                return tn;
            });
            return off + used;
        }
    }
    return opc::NoOffset;
}

}  // namespace detail

ExpandedNodeId NodeId::Expand(uint32_t serverIndex, const opc::String& uri) const {
    return ExpandedNodeId(eni::Expand(Text, std::to_string(serverIndex), uri ? std::string_view(*uri) : std::string_view()));
}

namespace {
std::string NamespacePart(uint16_t ns) { return ns == 0 ? std::string() : "ns=" + std::to_string(ns) + ";"; }

constexpr const char* kJsonWords = "node id unmarshal json: ";

Error JsonError(const std::string& what) { return Error::Text(kJsonWords + what); }

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads an integer member into [lo, hi]; JSON null leaves `out` as it is.
Error ReadInteger(const nlohmann::json& v, const char* name, int64_t lo, uint64_t hi, int64_t& out) {
    if (v.is_null()) return {};
    bool fits = false;
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        fits = u <= hi;
        if (fits) out = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        fits = i >= lo && (i < 0 || static_cast<uint64_t>(i) <= hi);
        if (fits) out = i;
    } else {
        return JsonError(std::string(name) + " is a json " + v.type_name() + ", not an integer");
    }
    if (!fits) return JsonError(std::string(name) + " " + v.dump() + " out of range");
    return {};
}
}  // namespace

Error NodeId::UnmarshalJSON(std::string_view json) {
    auto parsed = opc::ParseJSON(json);
    if (!parsed) return parsed.error();
    const nlohmann::json& j = *parsed;
    if (j.is_string()) {
        Text = j.get_ref<const std::string&>();
        return {};
    }
    if (!j.is_object()) return JsonError(std::string("cannot read a node id from a json ") + j.type_name());

    int64_t idType = 0, ns = 0, serverUri = 0;
    const nlohmann::json* id = nullptr;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // Names match in any letter case.
    for (const auto& [key, v] : j.items()) {
        std::string k = Lower(key);
        Error e;
        if (k == "idtype") {
            e = ReadInteger(v, "IdType", kMin, kMax, idType);
        } else if (k == "id") {
            id = &v;
        } else if (k == "namespace") {
            e = ReadInteger(v, "Namespace", 0, 0xFFFF, ns);
        } else if (k == "serveruri") {
            e = ReadInteger(v, "ServerUri", kMin, std::numeric_limits<uint64_t>::max(), serverUri);  // read, not used
        }
        if (e) return e;
    }
    const auto ns16 = static_cast<uint16_t>(ns);
    auto missing = [&] { return JsonError("missing Id"); };

    switch (idType) {
        case 0: {
            int64_t n = 0;
            Error e = !id ? missing() : ReadInteger(*id, "Id", 0, 0xFFFFFFFF, n);
            if (e) n = 0;
            *this = NewNodeIdMinimize(ns16, static_cast<uint32_t>(n));
            return e;
        }
        case 1: {
            opc::String s;
            Error e = !id ? missing() : opc::FromJSON(*id, s);
            *this = NewNodeIdString(ns16, e ? std::string_view() : std::string_view(*s));
            return e;
        }
        case 2: {
            Guid g;
            opc::String s;
            Error e = !id ? missing() : opc::FromJSON(*id, s);
            if (!e) e = g.Parse(*s);
            *this = NewNodeIdGuid(ns16, g);  // Parse leaves g all zero on failure
            return e;
        }
        case 3: {
            opc::ByteString b;
            Error e = !id ? missing() : opc::FromJSON(*id, b);
            *this = NewNodeIdByteString(ns16, e || !b ? opc::Bytes() : *b);
            return e;
        }
        default:
            return Error::Text("invalid idType " + std::to_string(idType));
    }
}

NodeId NewNodeIdTwoByte(uint8_t id) { return NodeId("i=" + std::to_string(id)); }
NodeId NewNodeIdFourByte(uint8_t ns, uint16_t id) { return NodeId(NamespacePart(ns) + "i=" + std::to_string(id)); }
NodeId NewNodeIdNumeric(uint16_t ns, uint32_t id) { return NodeId(NamespacePart(ns) + "i=" + std::to_string(id)); }

NodeId NewNodeIdMinimize(uint16_t ns, uint32_t id) {
    if (ns == 0 && id <= 0xFF) return NewNodeIdTwoByte(static_cast<uint8_t>(id));
    if (ns <= 0xFF && id <= 0xFFFF) return NewNodeIdFourByte(static_cast<uint8_t>(ns), static_cast<uint16_t>(id));
    return NewNodeIdNumeric(ns, id);
}

NodeId NewNodeIdString(uint16_t ns, std::string_view id) { return NodeId(NamespacePart(ns) + "s=" + std::string(id)); }
NodeId NewNodeIdGuid(uint16_t ns, const Guid& id) { return NodeId(NamespacePart(ns) + "g=" + id.String()); }
NodeId NewNodeIdByteString(uint16_t ns, std::span<const uint8_t> id) {
    return NodeId(NamespacePart(ns) + "b=" + opc::Base64Encode(id));
}

}  // namespace velmora::ua
