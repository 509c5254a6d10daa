#include "types/ua/node_id.h"

#include <cctype>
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
opc::Result Put(opc::WriteBuf buf, size_t off, T v) {
    auto r = opc::Encode(buf, off, v);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

template <class T>
opc::Result Get(opc::ReadBuf buf, size_t off, T& v) {
    auto r = opc::Decode(buf, off, v);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}


// The bytes of a "b=" value: whatever the base64 decoder delivers before it stops, so
// that size and encoder agree even on a value that is not valid base64.
opc::Bytes ByteStringValue(std::string_view value) { return opc::Base64Decode(value).Data; }
}  // namespace

opc::Result MarshalNodeIdText(std::string_view text, opc::WriteBuf buf, size_t off) {
    eni::Parts p = eni::Split(eni::SplitRaw(text));
    if (p.Err) return opc::Fail(p.Err);
    const uint8_t form = p.Byte & eni::Type;
    Guid guid;
    if (form == eni::Guid) {
        if (Error e = guid.Parse(p.Value)) return opc::Fail(e);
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
            if (r) r = opc::Encode(buf, *r, opc::ByteString(ByteStringValue(p.Value)));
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

size_t SizeNodeIdText(std::string_view text) {
    eni::Parts p = eni::Split(eni::SplitRaw(text));
    if (p.Err) return 0;
    size_t n = 0;
    switch (p.Byte & eni::Type) {
        case eni::TwoByte: n = 2; break;
        case eni::FourByte: n = 4; break;
        case eni::Numeric: n = 7; break;
        case eni::String: n = 3 + opc::SizeByteSequence(p.Value.size()); break;
        case eni::Guid: n = 19; break;
        default: n = 3 + opc::SizeByteSequence(ByteStringValue(p.Value).size()); break;
    }
    if (p.Byte & eni::NamespaceUri) n += opc::SizeByteSequence(p.NamespaceUri.size());
    if (p.Byte & eni::ServerIndex) n += 4;
    return n;
}

opc::Result UnmarshalNodeIdText(opc::ReadBuf buf, size_t off, std::string& text) {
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
