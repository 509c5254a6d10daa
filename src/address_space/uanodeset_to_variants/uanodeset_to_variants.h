#pragma once
// Turns the records of one nodeset node element (after Default and ReplaceAliases) into
// the node record of its class, and the XML form of a "Value" into a Variant. Nothing
// here keeps state or touches the namespace: the loader stores what comes back.
//
// Failures: a BrowseName whose namespace part is no UInt16 and an ArrayDimensions piece
// that is no UInt32 fail with the decimal parser's error as it is. A value that cannot
// be made (a GUID text that does not parse, a ByteString that is not base64, an
// Argument whose DataType cannot be encoded) fails the node with an error that names it:
// "node <NodeId>: <what failed>".
//
// Two of those failures concern their node alone (IsNodeLocal): a ByteString that is not
// base64, and a Variable or VariableType without a Value whose ArrayDimensions ask for
// more than MaxZeroValues zero values (which would otherwise all be allocated). The
// loader leaves such a node out and loads the rest.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "address_space/opcuatypesxsd/opcuatypesxsd.h"
#include "address_space/uanodesetxsd/uanodesetxsd.h"
#include "messages/tns/nodes.h"
#include "platform/error.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/variant.h"

namespace velmora::uanodeset_to_variants {

// The most zero values a Variable or VariableType without a Value is given.
inline constexpr size_t MaxZeroValues = 65536;

// Whether the conversion error is one of its node alone (see above).
bool IsNodeLocal(const Error& e);

// The part common to every class, with the given class number.
std::expected<tns::Node, Error> NewNode(uint32_t nodeClass, const uanodesetxsd::UANode& node);

std::expected<tns::ObjectNode, Error> NewObjectNode(const uanodesetxsd::UAObject& node);
std::expected<tns::VariableNode, Error> NewVariableNode(const uanodesetxsd::UAVariable& node);
std::expected<tns::MethodNode, Error> NewMethodNode(const uanodesetxsd::UAMethod& node);
std::expected<tns::ViewNode, Error> NewViewNode(const uanodesetxsd::UAView& node);
std::expected<tns::ObjectTypeNode, Error> NewObjectTypeNode(const uanodesetxsd::UAObjectType& node);
std::expected<tns::VariableTypeNode, Error> NewVariableTypeNode(const uanodesetxsd::UAVariableType& node);
// Each DataType's "Default Binary" encoding node, by the DataType's id.
using BinaryEncodings = std::unordered_map<std::string, std::string>;
// The "Definition" element becomes the DataTypeDefinition: an EnumDefinition when its
// fields carry values (an enumeration, an option set), else a StructureDefinition whose
// base is the node's supertype and whose DefaultEncodingId is its entry in `encodings`
// (none without). No Definition, no value.
std::expected<tns::DataTypeNode, Error> NewDataTypeNodeWith(const uanodesetxsd::UADataType& node,
                                                            const BinaryEncodings* encodings);
std::expected<tns::DataTypeNode, Error> NewDataTypeNode(const uanodesetxsd::UADataType& node);
std::expected<tns::ReferenceTypeNode, Error> NewReferenceTypeNode(const uanodesetxsd::UAReferenceType& node);

// "" gives an empty list; otherwise one UInt32 per comma-separated piece, no white space.
std::expected<std::vector<uint32_t>, Error> ParseArrayDimensions(std::string_view text);

// The first value element present, in the record's field order, as a scalar or an
// array of its built-in type; none present gives the empty Variant.
std::expected<ua::Variant, Error> NewVariant(const opcuatypesxsd::Variant& value);

// The first body record present (Argument, Range, EnumValueType, EUInformation), encoded
// in OPC UA binary under the binary encoding id of its structure (the file names the XML
// encoding id); no body record gives the type id as written, encoding Empty and no body.
std::expected<ua::ExtensionObject, Error> NewExtensionObject(std::string_view typeId,
                                                             const opcuatypesxsd::ExtensionObjectBody& body);

// Every field marked present (mask 0x3F), the inner info too (0x40) when there is one.
ua::DiagnosticInfo NewDiagnosticInfo(const opcuatypesxsd::DiagnosticInfo& info);

}  // namespace velmora::uanodeset_to_variants
