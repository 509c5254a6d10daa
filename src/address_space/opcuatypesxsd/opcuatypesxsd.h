/*
 * Passive records into which the XML reader writes a value; they check nothing themselves.
 * SchemaOf links each record to a table that tells the reader which child element goes into which
 * field, so a child without an entry is skipped and a field without a child keeps the default
 * given here. Variant gathers the other records as its alternatives and can contain itself through
 * ListOfVariant. A new kind of value needs three things in step: the field, a SchemaOf declaration
 * for its record and the matching tables in schemas.cpp.
 */
#pragma once
// The XML forms of the OPC UA values that a nodeset's "Value" element carries, as read
// from the file: texts and numbers as written, nothing decoded or looked up yet. Each
// field takes the child element named like it (the reader's mapping rules are in
// xml_schema.h); the conversion into variants lives in uanodeset_to_variants.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address_space/opcuatypesxsd/xml_schema.h"
#include "types/opc/datetime.h"
#include "types/opc/indirect.h"

namespace velmora::opcuatypesxsd {

// Serves ExpandedNodeId in Variant as well. Reading accepts any text here, such as i=38, without
// looking at its form.
struct NodeId {
    std::string Identifier;
};

struct Guid {
    std::string String;
};

struct StatusCode {
    // Read as a decimal number: the integer reader refuses a hexadecimal spelling such as 0x80.
    uint32_t Code = 0;
};

struct LocalizedText {
    std::string Locale;
    std::string Text;
};

struct QualifiedName {
    // The integer reader holds this to 65535; the text 65536 is an out of range error.
    uint16_t NamespaceIndex = 0;
    std::string Name;
};

// The four integers are indexes into a string table, as OPC UA defines them, not texts.
// LocalizedText is therefore a number here and hides the record of that name inside the struct. An
// absent element leaves 0, just as a written 0 does.
struct DiagnosticInfo {
    int32_t SymbolicId = 0;
    int32_t NamespaceUri = 0;
    int32_t Locale = 0;
    int32_t LocalizedText = 0;
    std::string AdditionalInfo;
    StatusCode InnerStatusCode;
    // The struct is still incomplete at this point and cannot hold itself by value; the
    // indirection breaks the cycle. The reader's depth limit bounds how long such a chain can get.
    opc::Indirect<DiagnosticInfo> InnerDiagnosticInfo;
};

// The list records: one field named after the item element, every such child in order.
struct ListOfBoolean { std::vector<bool> Boolean; };
// Items are read as numbers even though int8_t is a character type: the text 65 gives 65, not the
// letter A.
struct ListOfSByte { std::vector<int8_t> SByte; };
struct ListOfByte { std::vector<uint8_t> Byte; };
struct ListOfInt16 { std::vector<int16_t> Int16; };
struct ListOfUInt16 { std::vector<uint16_t> UInt16; };
struct ListOfInt32 { std::vector<int32_t> Int32; };
struct ListOfUInt32 { std::vector<uint32_t> UInt32; };
struct ListOfInt64 { std::vector<int64_t> Int64; };
struct ListOfUInt64 { std::vector<uint64_t> UInt64; };
struct ListOfFloat { std::vector<float> Float; };
struct ListOfDouble { std::vector<double> Double; };
struct ListOfString { std::vector<std::string> String; };
struct ListOfDateTime { std::vector<opc::DateTime> DateTime; };
// The type is qualified because the member has the same name: unqualified, Guid would change its
// meaning within the struct. The records below do the same.
struct ListOfGuid { std::vector<opcuatypesxsd::Guid> Guid; };
struct ListOfByteString { std::vector<std::string> ByteString; };
struct ListOfXmlElement { std::vector<std::string> XmlElement; };
struct ListOfLocalizedText { std::vector<opcuatypesxsd::LocalizedText> LocalizedText; };
struct ListOfQualifiedName { std::vector<opcuatypesxsd::QualifiedName> QualifiedName; };

struct Argument {
    std::string Name;
    NodeId DataType;
    // Signed because OPC UA uses negative ranks, -1 being a scalar. An absent element leaves 0,
    // not -1.
    int32_t ValueRank = 0;
    ListOfUInt32 ArrayDimensions;
    LocalizedText Description;
};

struct EUInformation {
    std::string NamespaceUri;
    int32_t UnitId = 0;
    LocalizedText DisplayName;
    LocalizedText Description;
};

struct EnumValueType {
    int64_t Value = 0;
    LocalizedText DisplayName;
    LocalizedText Description;
};

struct Range {
    double Low = 0;
    double High = 0;
};

// The name of the element inside the body selects the field. A body holding some other type is
// skipped by the reader, and all four fields stay empty.
struct ExtensionObjectBody {
    std::optional<opcuatypesxsd::Argument> Argument;
    std::optional<opcuatypesxsd::EUInformation> EUInformation;
    std::optional<opcuatypesxsd::EnumValueType> EnumValueType;
    std::optional<opcuatypesxsd::Range> Range;
};

// TypeId and Body are read independently of each other; nothing here compares the type id with the
// field that was filled.
struct ExtensionObject {
    NodeId TypeId;
    ExtensionObjectBody Body;
};

struct ListOfExtensionObject { std::vector<opcuatypesxsd::ExtensionObject> ExtensionObject; };

struct Variant;
// Variant is only declared so far. std::vector accepts an incomplete item type, but the
// std::optional in Variant needs ListOfVariant complete, so this struct has to stand between the
// declaration and the definition of Variant.
struct ListOfVariant { std::vector<opcuatypesxsd::Variant> Variant; };

// One optional field per value element, in the order in which the conversion examines
// them: the first present one is the value.
struct Variant {
    // The optional tells a value that is false or 0 from one that is absent: with a plain field,
    // an Int32 element of 0 would look like no value at all.
    std::optional<bool> Boolean;
    std::optional<int8_t> SByte;
    std::optional<int16_t> Int16;
    std::optional<int32_t> Int32;
    std::optional<int64_t> Int64;
    std::optional<uint8_t> Byte;
    std::optional<uint16_t> UInt16;
    std::optional<uint32_t> UInt32;
    std::optional<uint64_t> UInt64;
    std::optional<float> Float;
    std::optional<double> Double;
    std::optional<std::string> String;
    std::optional<std::string> ByteString;  // base64 text as written
    std::optional<std::string> XmlElement;  // character data only
    // Parsed while reading, unlike the ids and the base64 texts, so a malformed time already fails
    // the read.
    std::optional<opc::DateTime> DateTime;
    std::optional<opcuatypesxsd::Guid> Guid;
    std::optional<opcuatypesxsd::NodeId> NodeId;
    std::optional<opcuatypesxsd::NodeId> ExpandedNodeId;
    std::optional<opcuatypesxsd::StatusCode> StatusCode;
    std::optional<opcuatypesxsd::DiagnosticInfo> DiagnosticInfo;
    std::optional<opcuatypesxsd::QualifiedName> QualifiedName;
    std::optional<opcuatypesxsd::LocalizedText> LocalizedText;
    std::optional<opcuatypesxsd::ExtensionObject> ExtensionObject;
    std::optional<opcuatypesxsd::ListOfBoolean> ListOfBoolean;
    std::optional<opcuatypesxsd::ListOfByte> ListOfByte;
    std::optional<opcuatypesxsd::ListOfUInt16> ListOfUInt16;
    std::optional<opcuatypesxsd::ListOfUInt32> ListOfUInt32;
    std::optional<opcuatypesxsd::ListOfUInt64> ListOfUInt64;
    std::optional<opcuatypesxsd::ListOfSByte> ListOfSByte;
    std::optional<opcuatypesxsd::ListOfInt16> ListOfInt16;
    std::optional<opcuatypesxsd::ListOfInt32> ListOfInt32;
    std::optional<opcuatypesxsd::ListOfInt64> ListOfInt64;
    std::optional<opcuatypesxsd::ListOfFloat> ListOfFloat;
    std::optional<opcuatypesxsd::ListOfDouble> ListOfDouble;
    std::optional<opcuatypesxsd::ListOfString> ListOfString;
    std::optional<opcuatypesxsd::ListOfByteString> ListOfByteString;
    std::optional<opcuatypesxsd::ListOfXmlElement> ListOfXMLElement;  // element "ListOfXmlElement"
    std::optional<opcuatypesxsd::ListOfDateTime> ListOfDateTime;
    std::optional<opcuatypesxsd::ListOfGuid> ListOfGUID;  // element "ListOfGuid"
    std::optional<opcuatypesxsd::ListOfLocalizedText> ListOfLocalizedText;
    std::optional<opcuatypesxsd::ListOfQualifiedName> ListOfQualifiedName;
    std::optional<opcuatypesxsd::ListOfExtensionObject> ListOfExtensionObject;
    std::optional<opcuatypesxsd::ListOfVariant> ListOfVariant;
};

}  // namespace velmora::opcuatypesxsd

namespace velmora::opcuatypesxsd::xml {
// Where each field of the records above is read from (schemas.cpp).
template <>
const ElementSchema& SchemaOf<NodeId>();
// A specialization must be declared before any use that would instantiate the general template, so
// each record with a schema of its own is listed here for all files that include this header.
template <>
const ElementSchema& SchemaOf<Guid>();
template <>
const ElementSchema& SchemaOf<StatusCode>();
template <>
const ElementSchema& SchemaOf<LocalizedText>();
template <>
const ElementSchema& SchemaOf<QualifiedName>();
template <>
const ElementSchema& SchemaOf<DiagnosticInfo>();
template <>
const ElementSchema& SchemaOf<ListOfBoolean>();
template <>
const ElementSchema& SchemaOf<ListOfSByte>();
template <>
const ElementSchema& SchemaOf<ListOfByte>();
template <>
const ElementSchema& SchemaOf<ListOfInt16>();
template <>
const ElementSchema& SchemaOf<ListOfUInt16>();
template <>
const ElementSchema& SchemaOf<ListOfInt32>();
template <>
const ElementSchema& SchemaOf<ListOfUInt32>();
template <>
const ElementSchema& SchemaOf<ListOfInt64>();
template <>
const ElementSchema& SchemaOf<ListOfUInt64>();
template <>
const ElementSchema& SchemaOf<ListOfFloat>();
template <>
const ElementSchema& SchemaOf<ListOfDouble>();
template <>
const ElementSchema& SchemaOf<ListOfString>();
template <>
const ElementSchema& SchemaOf<ListOfDateTime>();
template <>
const ElementSchema& SchemaOf<ListOfGuid>();
template <>
const ElementSchema& SchemaOf<ListOfByteString>();
template <>
const ElementSchema& SchemaOf<ListOfXmlElement>();
template <>
const ElementSchema& SchemaOf<ListOfLocalizedText>();
template <>
const ElementSchema& SchemaOf<ListOfQualifiedName>();
template <>
const ElementSchema& SchemaOf<Argument>();
template <>
const ElementSchema& SchemaOf<EUInformation>();
template <>
const ElementSchema& SchemaOf<EnumValueType>();
template <>
const ElementSchema& SchemaOf<Range>();
template <>
const ElementSchema& SchemaOf<ExtensionObjectBody>();
template <>
const ElementSchema& SchemaOf<ExtensionObject>();
template <>
const ElementSchema& SchemaOf<ListOfExtensionObject>();
template <>
const ElementSchema& SchemaOf<ListOfVariant>();
// Variant and ListOfVariant lead to each other, which is why both are declared before either is
// defined.
template <>
const ElementSchema& SchemaOf<Variant>();
}  // namespace velmora::opcuatypesxsd::xml
