#pragma once
// One value written down once for both sides: our value and the JSON form in which the
// outside peer holds the same value (oracle.js), so that a message table says each field
// once and the two descriptions cannot drift apart.
//
//     P<tns::ReadValueId> v = Build<tns::ReadValueId>()
//         .F("nodeId", &tns::ReadValueId::NodeId, Id(2, 1001))
//         .F("attributeId", &tns::ReadValueId::AttributeId, Enum<attribute_id::AttributeId>(13))
//         ...
//         .Done();
//
// F pairs the peer's field name with our member. Done checks that every field of our
// record was given; the peer's "build" request (complete: true) checks the same on its
// side, so neither description leans on a default the other side does not share.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "peer_fixture.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"
#include "types/ua/variant.h"

namespace velmora::peer::pairs {

using nlohmann::json;

template <class T>
struct P {
    T Ours;
    json Peer;
};

// ---- built-in values -------------------------------------------------------------------

inline P<bool> Bool(bool v) { return {v, v}; }
inline P<uint8_t> U8(uint8_t v) { return {v, v}; }
inline P<uint32_t> U32(uint32_t v) { return {v, v}; }
inline P<int32_t> I32(int32_t v) { return {v, v}; }

inline std::string DoubleBits(double v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
    return buf;
}
inline P<double> Dbl(double v) { return {v, DoubleBits(v)}; }

inline P<opc::String> S(std::string v) { return {opc::String(v), v}; }
inline P<opc::String> NullS() { return {std::nullopt, nullptr}; }

inline P<opc::ByteString> B(const char* hex) { return {opc::ByteString(FromHex(hex)), hex}; }
inline P<opc::ByteString> NullB() { return {std::nullopt, nullptr}; }

// A time as its 100-ns tick count since 1601.
inline P<opc::DateTime> T(int64_t ticks) { return {opc::DateTime::FromTicks(ticks), std::to_string(ticks)}; }

inline P<status_code::StatusCode> SC(uint32_t code) { return {status_code::StatusCode(code), code}; }

template <class E>
P<E> Enum(uint32_t v) {
    return {static_cast<E>(v), v};
}

inline std::string NsPart(uint16_t ns) { return ns == 0 ? "" : "ns=" + std::to_string(ns) + ";"; }

inline P<ua::NodeId> Id(uint16_t ns, uint32_t i) {
    return {ua::NodeId(NsPart(ns) + "i=" + std::to_string(i)), {{"ns", ns}, {"i", i}}};
}
inline P<ua::NodeId> SId(uint16_t ns, const std::string& s) {
    return {ua::NodeId(NsPart(ns) + "s=" + s), {{"ns", ns}, {"s", s}}};
}
inline P<ua::NodeId> GId(uint16_t ns, const std::string& g) {
    return {ua::NodeId(NsPart(ns) + "g=" + g), {{"ns", ns}, {"g", g}}};
}
// A byte-string identifier: our text holds it in base64, the peer's JSON in hex.
inline P<ua::NodeId> BId(uint16_t ns, const std::string& base64, const std::string& hex) {
    return {ua::NodeId(NsPart(ns) + "b=" + base64), {{"ns", ns}, {"b", hex}}};
}

inline P<ua::ExpandedNodeId> XId(uint16_t ns, uint32_t i) {
    return {ua::ExpandedNodeId(NsPart(ns) + "i=" + std::to_string(i)),
            {{"ns", ns}, {"i", i}, {"nsu", nullptr}, {"svr", 0}}};
}
// With a server index or a namespace URI the peer writes numeric identifiers in their
// longest form (see the node id checks), so these carry string identifiers, which have
// one form on both sides.
inline P<ua::ExpandedNodeId> XSId(uint32_t svr, std::optional<std::string> nsu, uint16_t ns, const std::string& s) {
    std::string text = svr ? "svr=" + std::to_string(svr) + ";" : "";
    if (nsu) text += "nsu=" + *nsu + ";";
    text += NsPart(ns) + "s=" + s;
    json j = {{"ns", ns}, {"s", s}, {"svr", svr}};
    j["nsu"] = nsu ? json(*nsu) : json(nullptr);
    return {ua::ExpandedNodeId(text), j};
}

inline json Maybe(const char* s) { return s ? json(s) : json(nullptr); }
inline opc::String MaybeS(const char* s) { return s ? opc::String(s) : std::nullopt; }

inline P<ua::LocalizedText> LT(const char* locale, const char* text) {
    return {ua::LocalizedText{MaybeS(locale), MaybeS(text)}, {{"locale", Maybe(locale)}, {"text", Maybe(text)}}};
}
inline P<ua::QualifiedName> QN(uint16_t ns, const char* name) {
    ua::QualifiedName q;
    q.NamespaceIndex = ns;
    q.Name = MaybeS(name);
    return {q, {{"ns", ns}, {"name", Maybe(name)}}};
}

// ---- variants, data values, diagnostics ------------------------------------------------

inline json VJ(uint8_t type, json value) { return {{"type", type}, {"array", "Scalar"}, {"value", std::move(value)}}; }
inline P<ua::Variant> VDouble(double v) { return {ua::Variant::Scalar(v), VJ(11, DoubleBits(v))}; }
inline P<ua::Variant> VInt32(int32_t v) { return {ua::Variant::Scalar(v), VJ(6, v)}; }
inline P<ua::Variant> VString(const std::string& v) { return {ua::Variant::Scalar(opc::String(v)), VJ(12, v)}; }

// A data value with the parts given; the peer keeps no mask and derives it from them.
struct DVParts {
    std::optional<P<ua::Variant>> Value{};
    uint32_t Status = 0;
    std::optional<int64_t> Source{};  // ticks
    uint16_t SourcePicoseconds = 0;
    std::optional<int64_t> Server{};  // ticks
    uint16_t ServerPicoseconds = 0;
};

inline P<ua::DataValue> DV(const DVParts& p) {
    ua::DataValue d;
    uint8_t mask = 0;
    json j = {{"value", nullptr},       {"status", p.Status},         {"sourceTimestamp", nullptr},
              {"sourcePicoseconds", 0}, {"serverTimestamp", nullptr}, {"serverPicoseconds", 0}};
    if (p.Value) {
        mask |= 0x01;
        d.Value = p.Value->Ours;
        j["value"] = p.Value->Peer;
    }
    if (p.Status) {
        mask |= 0x02;
        d.Status = status_code::StatusCode(p.Status);
    }
    if (p.Source) {
        mask |= 0x04;
        d.SourceTimestamp = opc::DateTime::FromTicks(*p.Source);
        j["sourceTimestamp"] = std::to_string(*p.Source);
        if (p.SourcePicoseconds) {
            mask |= 0x10;
            d.SourcePicoseconds = p.SourcePicoseconds;
            j["sourcePicoseconds"] = p.SourcePicoseconds;
        }
    }
    if (p.Server) {
        mask |= 0x08;
        d.ServerTimestamp = opc::DateTime::FromTicks(*p.Server);
        j["serverTimestamp"] = std::to_string(*p.Server);
        if (p.ServerPicoseconds) {
            mask |= 0x20;
            d.ServerPicoseconds = p.ServerPicoseconds;
            j["serverPicoseconds"] = p.ServerPicoseconds;
        }
    }
    d.EncodingMask = data_value_encoding_mask::EncodingMask(mask);
    return {d, j};
}

// The empty diagnostic info (mask 0): the peer's -1, null and 0 are its absent fields.
inline json DIJ() {
    return {{"symbolicId", -1},          {"namespaceUri", -1},   {"locale", -1},    {"localizedText", -1},
            {"additionalInfo", nullptr}, {"innerStatusCode", 0}, {"inner", nullptr}};
}
inline P<ua::DiagnosticInfo> NoDI() { return {ua::DiagnosticInfo{}, DIJ()}; }

// A diagnostic info with a symbolic id and, when given, an additional text, an inner
// status and an inner info carrying a localized-text index. The peer keeps no mask, so an
// empty text or a Good inner status under its bit would not survive its writer (the
// diagnostic info checks pin that); these are left out instead.
inline P<ua::DiagnosticInfo> DI(int32_t symbolicId, const std::string& additional, uint32_t innerStatus,
                                std::optional<int32_t> innerText = std::nullopt) {
    ua::DiagnosticInfo d;
    json j = DIJ();
    d.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit;
    d.SymbolicId = symbolicId;
    j["symbolicId"] = symbolicId;
    if (!additional.empty()) {
        d.EncodingMask |= ua::DiagnosticInfo::AdditionalInfoBit;
        d.AdditionalInfo = opc::Bytes(additional.begin(), additional.end());
        j["additionalInfo"] = additional;
    }
    if (innerStatus) {
        d.EncodingMask |= ua::DiagnosticInfo::InnerStatusCodeBit;
        d.InnerStatusCode = static_cast<int32_t>(innerStatus);
        j["innerStatusCode"] = innerStatus;
    }
    if (innerText) {
        ua::DiagnosticInfo inner;
        inner.EncodingMask = ua::DiagnosticInfo::LocalizedTextBit;
        inner.LocalizedText = *innerText;
        d.EncodingMask |= ua::DiagnosticInfo::InnerDiagnosticInfoBit;
        d.InnerDiagnosticInfo = inner;
        json ij = DIJ();
        ij["localizedText"] = *innerText;
        j["inner"] = ij;
    }
    return {d, j};
}

// ---- extension objects -----------------------------------------------------------------

// No body: type id i=0, encoding 0 (the peer holds it as null).
inline P<ua::ExtensionObject> NoEO() {
    return {ua::NewExtensionObjectEmpty(), {{"typeId", {{"ns", 0}, {"i", 0}}}, {"encoding", 0}}};
}

// A body the peer does not know (a namespace-2 type id): both sides keep its bytes.
inline P<ua::ExtensionObject> OpaqueEO(uint32_t id, const char* hex) {
    ua::ExtensionObject eo{ua::ExpandedNodeId("ns=2;i=" + std::to_string(id)), extension_object_encoding::ByteString,
                           opc::ByteString(FromHex(hex))};
    return {eo, {{"typeId", {{"ns", 2}, {"i", id}}}, {"encoding", 1}, {"body", hex}}};
}

// A standard structure as the body, under its binary encoding id: we write the record's
// bytes, the peer builds the structure itself from its fields and writes it.
template <class R>
P<ua::ExtensionObject> StructEO(uint32_t id, const P<R>& body) {
    return {ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=" + std::to_string(id)),
                                                extension_object_encoding::ByteString, body.Ours),
            {{"typeId", {{"ns", 0}, {"i", id}}},
             {"encoding", 1},
             {"structure", std::string(R::TypeName)},
             {"value", body.Peer}}};
}

// ---- lists -----------------------------------------------------------------------------

template <class T>
P<opc::List<T>> L(std::vector<P<T>> items) {
    P<opc::List<T>> r{std::vector<T>{}, json::array()};
    for (auto& i : items) {
        r.Ours->push_back(std::move(i.Ours));
        r.Peer.push_back(std::move(i.Peer));
    }
    return r;
}
template <class T>
P<opc::List<T>> NullL() {
    return {std::nullopt, nullptr};
}

// ---- records ---------------------------------------------------------------------------

template <class R>
class Build {
public:
    template <class T, class U>
    Build& F(const char* peerName, T R::*member, P<U> v) {
        ours_.*member = std::move(v.Ours);
        peer_[peerName] = std::move(v.Peer);
        ++given_;
        return *this;
    }

    P<R> Done() {
        constexpr size_t fields = std::tuple_size_v<decltype(R::Fields())>;
        EXPECT_EQ(given_, fields) << R::TypeName << ": " << given_ << " fields given of " << fields;
        return {std::move(ours_), std::move(peer_)};
    }

private:
    R ours_{};
    json peer_ = json::object();
    size_t given_ = 0;
};

}  // namespace velmora::peer::pairs
