#include "types/ua/node_id.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/eni/eni.h"
#include "types/opc/json.h"
#include "types/opc/text.h"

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
// "ns=<digits>;", then "i=<digits>", "s=<value>" or a bare value (a string identifier).
// They are read here without allocating; every other text, and every text of these
// shapes that the general path would reject, goes the general path.
struct Common {
    uint8_t Byte = 0;
    uint16_t Ns = 0;
    uint32_t Numeric = 0;
    std::string_view Value;
};

// Plain decimal digits up to `max`, as the general number parser reads them.
bool Digits(std::string_view s, uint64_t max, uint64_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoded length of padded standard base64 that the general decoder takes without
// an error; false for any other text.
bool Base64Length(std::string_view s, size_t& n) {
    if (s.size() % 4) return false;
    size_t i = 0;
    for (; i + 4 < s.size(); ++i)
        if (Base64Value(s[i]) < 0) return false;
    size_t pad = 0;
    for (; i < s.size(); ++i) {
        const bool tail = i + 2 >= s.size();
        if (tail && s[i] == '=') {
            ++pad;
        } else if (pad || Base64Value(s[i]) < 0) {
            return false;
        }
    }
    if (pad == 1 && s.back() != '=') return false;
    n = s.size() / 4 * 3 - pad;
    return true;
}

// Decodes text that Base64Length accepted.
void Base64Into(std::string_view s, uint8_t* out) {
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = s[i + k];
            v <<= 6;
            if (c == '=') {
                ++pad;
            } else {
                v |= static_cast<uint32_t>(Base64Value(c));
            }
        }
        *out++ = static_cast<uint8_t>(v >> 16);
        if (pad < 2) *out++ = static_cast<uint8_t>(v >> 8);
        if (pad < 1) *out++ = static_cast<uint8_t>(v);
    }
}

// Padded standard base64 of n bytes into (n + 2) / 3 * 4 characters at out.
void Base64Text(const uint8_t* in, size_t n, char* out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

bool SplitCommon(std::string_view text, Common& c) {
    std::string_view rest = text;
    if (rest.starts_with("svr=") || rest.starts_with("nsu=")) return false;
    if (rest.starts_with("ns=")) {
        size_t semi = rest.find(';');
        if (rest.size() < 5 || semi == std::string_view::npos) return false;
        uint64_t ns = 0;
        if (!Digits(rest.substr(3, semi - 3), 0xFFFF, ns)) return false;
        c.Ns = static_cast<uint16_t>(ns);
        rest.remove_prefix(semi + 1);
    }
    if (rest.size() >= 2 && rest[1] == '=') {
        switch (rest[0]) {
            case 'i': {
                uint64_t id = 0;
                if (!Digits(rest.substr(2), 0xFFFFFFFF, id)) return false;
                c.Numeric = static_cast<uint32_t>(id);
                if (c.Ns == 0 && id <= 0xFF) {
                    c.Byte = eni::TwoByte;
                } else if (c.Ns <= 0xFF && id <= 0xFFFF) {
                    c.Byte = eni::FourByte;
                } else {
                    c.Byte = eni::Numeric;
                }
                return true;
            }
            case 's':
                rest.remove_prefix(2);
                break;
            case 'b': {
                size_t n = 0;
                c.Value = rest.substr(2);
                if (!Base64Length(c.Value, n) || n > opc::MaxByteStringLength) return false;
                c.Byte = eni::ByteString;
                c.Numeric = static_cast<uint32_t>(n);  // the decoded length
                return true;
            }
            case 'g':
                return false;
            default:
                break;
        }
    }
    if (rest.size() > opc::MaxByteStringLength) return false;
    c.Byte = eni::String;
    c.Value = rest;
    return true;
}

size_t SizeCommon(const Common& c) {
    switch (c.Byte) {
        case eni::TwoByte: return 2;
        case eni::FourByte: return 4;
        case eni::Numeric: return 7;
        case eni::ByteString: return 7 + c.Numeric;
        default: return 7 + c.Value.size();
    }
}

void PutLE(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

[[nodiscard]] opc::Result MarshalGeneral(std::string_view text, opc::WriteBuf buf, size_t off) {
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

// Appends the decimal digits of v.
char* PutDecimal(char* p, uint32_t v) { return std::to_chars(p, p + 10, v).ptr; }

// Writes "[ns=N;]k=" (at most 15 bytes) and returns its length.
size_t PutIdPrefix(char* out, uint32_t ns, char kind) {
    char* q = out;
    if (ns != 0) {
        q = std::copy_n("ns=", 3, q);
        q = PutDecimal(q, ns);
        *q++ = ';';
    }
    *q++ = kind;
    *q++ = '=';
    return static_cast<size_t>(q - out);
}

[[nodiscard]] opc::Result UnmarshalGeneral(opc::ReadBuf buf, size_t off, std::string& text) {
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
}  // namespace

[[nodiscard]] opc::Result MarshalNodeIdText(std::string_view text, opc::WriteBuf buf, size_t off) {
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
                    PutLE(p + 2, c.Numeric, 2);
                    break;
                case eni::Numeric:
                    PutLE(p + 1, c.Ns, 2);
                    PutLE(p + 3, c.Numeric, 4);
                    break;
                case eni::ByteString:
                    PutLE(p + 1, c.Ns, 2);
                    PutLE(p + 3, c.Numeric, 4);
                    Base64Into(c.Value, p + 7);
                    break;
                default:
                    PutLE(p + 1, c.Ns, 2);
                    PutLE(p + 3, static_cast<uint32_t>(c.Value.size()), 4);
                    if (!c.Value.empty()) std::memcpy(p + 7, c.Value.data(), c.Value.size());
                    break;
            }
            return off + n;
        }
    }
    return MarshalGeneral(text, buf, off);
}

size_t SizeNodeIdText(std::string_view text) {
    Common c;
    if (SplitCommon(text, c)) return SizeCommon(c);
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

[[nodiscard]] opc::Result UnmarshalNodeIdText(opc::ReadBuf buf, size_t off, std::string& text) {
    // The numeric and string forms without URI or server index are formatted straight
    // into the text; anything else, and every fault, takes the general path.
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
                if (left >= 4) ns = p[1], id = p[2] | (uint32_t(p[3]) << 8), used = 4;
                break;
            case eni::Numeric:
                if (left >= 7) {
                    ns = p[1] | (uint32_t(p[2]) << 8);
                    std::memcpy(&id, p + 3, 4);
                    used = 7;
                }
                break;
            case eni::String:
                if (left >= 7) {
                    ns = p[1] | (uint32_t(p[2]) << 8);
                    int32_t len = 0;
                    std::memcpy(&len, p + 3, 4);
                    const size_t n = len < 0 ? 0 : static_cast<size_t>(len);
                    if (n > left - 7 || n > opc::CurrentDecodeLimits().MaxStringLength) break;
                    char prefix[16];
                    const size_t pn = PutIdPrefix(prefix, ns, 's');
                    text.resize_and_overwrite(pn + n, [&](char* d, size_t) {
                        std::memcpy(d, prefix, pn);
                        if (n) std::memcpy(d + pn, p + 7, n);
                        return pn + n;
                    });
                    return off + 7 + n;
                }
                break;
            case eni::ByteString:
                if (left >= 7) {
                    ns = p[1] | (uint32_t(p[2]) << 8);
                    int32_t len = 0;
                    std::memcpy(&len, p + 3, 4);
                    const size_t n = len < 0 ? 0 : static_cast<size_t>(len);
                    if (n > left - 7 || n > opc::CurrentDecodeLimits().MaxStringLength) break;
                    char prefix[16];
                    const size_t pn = PutIdPrefix(prefix, ns, 'b');
                    const size_t tn = (n + 2) / 3 * 4;
                    text.resize_and_overwrite(pn + tn, [&](char* d, size_t) {
                        std::memcpy(d, prefix, pn);
                        Base64Text(p + 7, n, d + pn);
                        return pn + tn;
                    });
                    return off + 7 + n;
                }
                break;
            default:
                break;
        }
        if (used) {
            char out[24];
            char* q = PutDecimal(out + PutIdPrefix(out, ns, 'i'), id);
            text.assign(out, static_cast<size_t>(q - out));
            return off + used;
        }
    }
    return UnmarshalGeneral(buf, off, text);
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
