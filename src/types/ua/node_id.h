#pragma once
// NodeId and ExpandedNodeId: node identifiers held as their canonical text, which is the
// key of every map in the server. The binary codec works straight on the text; package
// eni splits, joins and compares texts.
//
// Text form: ["svr=<uint32>;"]["nsu=<uri>;"]["ns=<uint16>;"](i=|s=|g=|b=)<value>
// Canonical form (decoder and constructors): svr only when not 0, nsu only when a URI is
// present, ns only when not 0, the kind prefix always, numbers in plain decimal, GUIDs in
// lower-case 8-4-4-4-12 form, byte strings in padded standard base64.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/ua/guid.h"

namespace velmora::ua {

namespace detail {
// The one codec of both identifier types. A text whose numbers do not parse fails the
// encoding with the number parser's error and has size 0.
[[nodiscard]] opc::Result MarshalNodeIdText(std::string_view text, opc::WriteBuf buf, size_t off);
size_t SizeNodeIdText(std::string_view text);
// Builds the canonical text; on error `text` is left as it was.
[[nodiscard]] opc::Result UnmarshalNodeIdText(opc::ReadBuf buf, size_t off, std::string& text);
// Its fast form (see opc::DecodeFast): the numeric, string, byte-string and GUID forms
// without URI or server index; NoOffset for anything else and every fault, with `text`
// left as it was.
size_t UnmarshalNodeIdTextFast(opc::ReadBuf buf, size_t off, std::string& text);
}  // namespace detail

// An identifier that may carry a server index and a namespace URI.
struct ExpandedNodeId {
    std::string Text;

    ExpandedNodeId() = default;
    ExpandedNodeId(std::string t) : Text(std::move(t)) {}
    ExpandedNodeId(const char* t) : Text(t) {}

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const { return detail::MarshalNodeIdText(Text, buf, off); }
    size_t SizeDefaultBinary() const { return detail::SizeNodeIdText(Text); }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) { return detail::UnmarshalNodeIdText(buf, off, Text); }
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) { return detail::UnmarshalNodeIdTextFast(buf, off, Text); }

    const std::string& String() const { return Text; }

    auto operator<=>(const ExpandedNodeId&) const = default;
};

// An identifier of a node in this server: normally without server index and URI, but a
// decoded field keeps them if the bytes carry them, and they are written back.
struct NodeId {
    std::string Text;

    NodeId() = default;
    NodeId(std::string t) : Text(std::move(t)) {}
    NodeId(const char* t) : Text(t) {}

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const { return detail::MarshalNodeIdText(Text, buf, off); }
    size_t SizeDefaultBinary() const { return detail::SizeNodeIdText(Text); }
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) { return detail::UnmarshalNodeIdText(buf, off, Text); }
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) { return detail::UnmarshalNodeIdTextFast(buf, off, Text); }

    const std::string& String() const { return Text; }

    // Prefixes the server index (unless 0) and the URI (unless null or empty); the
    // identifier text itself is not looked into.
    ExpandedNodeId Expand(uint32_t serverIndex, const opc::String& uri) const;

    // A JSON string is taken as the text as it stands; an object {"IdType", "Id",
    // "Namespace", "ServerUri"} (names in any letter case) is built into canonical text.
    // IdType 0..3 store a text even when "Id" fails to read (with the zero identifier)
    // and return that failure; another IdType fails with "invalid idType <n>" and leaves
    // the receiver unchanged.
    Error UnmarshalJSON(std::string_view json);

    auto operator<=>(const NodeId&) const = default;
};

// Constructors: all give canonical text, "ns=<n>;" first only when n is not 0.
NodeId NewNodeIdTwoByte(uint8_t id);
NodeId NewNodeIdFourByte(uint8_t ns, uint16_t id);
NodeId NewNodeIdNumeric(uint16_t ns, uint32_t id);
// The same text as the other numeric constructors; the name says the smallest form.
NodeId NewNodeIdMinimize(uint16_t ns, uint32_t id);
NodeId NewNodeIdString(uint16_t ns, std::string_view id);
NodeId NewNodeIdGuid(uint16_t ns, const Guid& id);
NodeId NewNodeIdByteString(uint16_t ns, std::span<const uint8_t> id);

}  // namespace velmora::ua

template <>
struct std::hash<velmora::ua::NodeId> {
    size_t operator()(const velmora::ua::NodeId& n) const noexcept { return std::hash<std::string>{}(n.Text); }
};
template <>
struct std::hash<velmora::ua::ExpandedNodeId> {
    size_t operator()(const velmora::ua::ExpandedNodeId& n) const noexcept { return std::hash<std::string>{}(n.Text); }
};
