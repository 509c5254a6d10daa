/*
 * Converts a variant's type byte to and from text, JSON and its one-byte binary form. One name
 * table serves both directions: writing looks a name up by its index, reading searches for the
 * name and takes its index. MarshalJSON and String build on MarshalText and fall back to the
 * decimal byte when the type bits have no name, and UnmarshalJSON accepts that number back.
 */
#include "types/uatype/uatype.h"

#include <array>

#include "types/opc/text.h"

namespace velmora::uatype {

namespace {
// The index is the type identifier, so the order must match the enum in the header: "Double" sits
// at index 11.
constexpr std::array<const char*, MaxTypeId + 1> kNames = {
    "Null",           "Boolean",       "SByte",         "Byte",            "Int16",     "UInt16",  "Int32",
    "UInt32",         "Int64",         "UInt64",        "Float",           "Double",    "String",  "DateTime",
    "Guid",           "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
    "QualifiedName",  "LocalizedText", "ExtensionObject", "DataValue",     "Variant",   "DiagnosticInfo",
};
constexpr std::string_view kArray = "Array";
constexpr std::string_view kDimensions = "Dimensions";
constexpr const char* kWords = "u a type: ";
}  // namespace

const char* TypeName(uint8_t typeId) { return typeId <= MaxTypeId ? kNames[typeId] : nullptr; }

TextResult UAType::TypeString() const {
    if (const char* n = TypeName(TypeId())) return {n, {}};
    return {"", Error::Text(std::string("invalid type ").append(std::to_string(TypeId())))};
}

Error UAType::TypeParse(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            // Or-ing keeps the flag bits that UnmarshalText has already set; the index is at most
            // 25, so it cannot reach them.
            Bits |= static_cast<uint8_t>(i);
            return {};
        }
    }
    return Error::Text(std::string("invalid token ").append(name));
}

TextResult UAType::MarshalText() const {
    std::string s;
    if (IsArray()) {
        s += kArray;
        // 0x40 without 0x80 is left out of the text: 0x4B gives plain "Double".
        if (HasDimensions()) s += kDimensions;
    }
    auto t = TypeString();
    if (t.Err) return {std::move(s), t.Err};
    s += t.Text;
    return {std::move(s), {}};
}

Error UAType::UnmarshalText(std::string_view text) {
    Bits = 0;
    if (text.starts_with(kArray)) {
        Bits |= ArrayBit;
        text.remove_prefix(kArray.size());
        if (text.starts_with(kDimensions)) {
            Bits |= DimensionsBit;
            text.remove_prefix(kDimensions.size());
        }
    }
    // "ArrayDimensionsDouble" ends as 0x80 | 0x40 | 11 = 0xCB. "Array" alone fails, because the
    // empty rest matches no name.
    return TypeParse(text);
}

std::string UAType::MarshalJSON() const {
    auto t = MarshalText();
    if (t.Err) return std::to_string(Bits);
    std::string s = "\"";
    s += t.Text;
    s += '"';
    return s;
}

Error UAType::UnmarshalJSON(std::string_view json) {
    while (!json.empty() && json.front() == '"') json.remove_prefix(1);
    while (!json.empty() && json.back() == '"') json.remove_suffix(1);
    if (!UnmarshalText(json)) return {};
    // A type byte may also be written as its number, quoted or not.
    auto n = opc::ParseUint(json, 8);
    // Overwrites the flag bits that a failed UnmarshalText may have left.
    Bits = static_cast<uint8_t>(n.Value);
    return n.Err;
}

std::string UAType::String() const {
    auto t = MarshalText();
    if (t.Err) return std::to_string(Bits);
    return t.Text;
}

opc::Result UAType::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Codec<uint8_t>::Encode(buf, off, Bits);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

opc::Result UAType::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    auto r = opc::Codec<uint8_t>::Decode(buf, off, Bits);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

}  // namespace velmora::uatype
