#pragma once
// The records of a NodeSet XML document as read from the file: the document with its
// tables and its nodes, one list per node class. Reading (Unmarshal) follows the mapping
// rules of the XML reader (opcuatypesxsd/xml_schema.h); Default then fills the schema
// defaults and ReplaceAliases puts node identifiers in place of alias names. Nothing
// writes these records back to XML.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/opcuatypesxsd/opcuatypesxsd.h"
#include "platform/error.h"
#include "types/opc/datetime.h"
#include "types/opc/indirect.h"

namespace velmora::uanodesetxsd {

// Turns an alias name into the text it stands for.
class Replacer {
public:
    virtual ~Replacer() = default;
    virtual std::string Replace(std::string_view name) const = 0;
};

struct LocalizedText {
    std::string Text;    // the element's text
    std::string Locale;  // attribute "Locale"

    // "<locale>:<text>"
    std::string String() const;
};

struct Reference {
    std::string NodeId;  // the element's text: the target node
    std::string ReferenceType;
    std::optional<bool> IsForward;  // true when absent (Default)

    void ReplaceAliases(const Replacer& r);
    // "<type>_forward_<target>" or "<type>_inverse_<target>"
    std::string String() const;
};

struct ListOfReferences {
    std::vector<uanodesetxsd::Reference> Reference;
};

struct RolePermission {
    std::string NodeId;  // the element's text: the role
    uint32_t Permissions = 0;
};

struct ListOfRolePermissions {
    std::vector<uanodesetxsd::RolePermission> RolePermission;
};

struct NodeIdAlias {
    std::string NodeId;  // the element's text: what the alias stands for
    std::string Alias;
};

struct AliasTable final : Replacer {
    std::vector<NodeIdAlias> Alias;  // in document order

    // The NodeId of the first alias of exactly this name (case counts), or the name
    // itself; the result is not looked up again.
    std::string Replace(std::string_view name) const override;
};

struct UriTable {
    std::vector<std::string> Uri;
};

struct ModelTableEntry {
    ListOfRolePermissions RolePermissions;
    std::vector<ModelTableEntry> RequiredModel;
    std::string ModelUri;
    std::string XmlSchemaUri;
    std::string Version;
    std::string PublicationDate;
    uint16_t AccessRestrictions = 0;
};

struct ModelTable {
    std::vector<ModelTableEntry> Model;
};

struct Extension {
    std::string InnerXML;  // the raw markup between the element's tags
};

struct ListOfExtensions {
    std::vector<uanodesetxsd::Extension> Extension;
};

struct UAMethodArgument {
    std::string Name;
    std::vector<LocalizedText> Description;
};

struct StructureTranslationType {
    std::vector<LocalizedText> Text;
    std::string Name;
};

struct TranslationType {
    std::vector<LocalizedText> Text;
    std::vector<StructureTranslationType> Field;
};

struct DataTypeField {
    std::vector<LocalizedText> DisplayName;
    std::vector<LocalizedText> Description;
    std::string Name;
    std::string SymbolicName;
    std::optional<std::string> DataType;
    std::optional<int32_t> ValueRank;
    std::string ArrayDimensions;
    uint32_t MaxStringLength = 0;
    std::optional<int32_t> Value;
    bool IsOptional = false;
    bool AllowSubTypes = false;
};

struct DataTypeDefinition {
    std::vector<DataTypeField> Field;
    std::string Name;
    std::string SymbolicName;
    std::string BaseType;
    bool IsUnion = false;
    bool IsOptionSet = false;

    bool IsNull() const;
    // "Null", or "[<field names>]" followed by the set names and flags.
    std::string String() const;
};

// The fields every node element has.
struct UANode {
    std::string NodeId;
    std::string BrowseName;
    uint32_t WriteMask = 0;
    uint32_t UserWriteMask = 0;
    uint16_t AccessRestrictions = 0;
    bool HasNoPermissions = false;
    std::string SymbolicName;
    std::optional<std::string> ReleaseStatus;  // "Released" when absent (Default)
    std::vector<LocalizedText> DisplayName;    // the first one counts
    std::vector<LocalizedText> Description;    // the first one counts
    std::string Category;
    std::string Documentation;
    ListOfReferences References;
    ListOfRolePermissions RolePermissions;
    ListOfExtensions Extensions;

    // The node's own identifier and its references.
    void ReplaceAliases(const Replacer& r);
    // "<NodeId> <BrowseName> <first DisplayName> [<references>]"; a node without a
    // display name shows the empty one, ":".
    std::string String() const;
};

struct UAInstance : UANode {
    std::string ParentNodeId;

    void ReplaceAliases(const Replacer& r);
};

struct UAObject : UAInstance {
    std::optional<uint8_t> EventNotifier;  // 0 when absent (Default)
};

struct UAVariable : UAInstance {
    // Held on the heap: most variables have none, and the node lists stay small.
    opc::Indirect<opcuatypesxsd::Variant> Value;
    std::vector<TranslationType> Translation;
    std::optional<std::string> DataType;   // "i=24" when absent (Default)
    std::optional<int32_t> ValueRank;      // -1 when absent (Default)
    std::string ArrayDimensions;           // comma-separated, parsed by the conversion
    std::optional<uint32_t> AccessLevel;   // 1 when absent (Default); the node keeps the low byte
    std::optional<uint32_t> UserAccessLevel;
    double MinimumSamplingInterval = 0;
    bool Historizing = false;

    void Default();
    void ReplaceAliases(const Replacer& r);
};

struct UAMethod : UAInstance {
    std::vector<UAMethodArgument> ArgumentDescription;
    std::optional<bool> Executable;      // true when absent (Default)
    std::optional<bool> UserExecutable;  // true when absent (Default)
    std::string MethodDeclarationId;

    void ReplaceAliases(const Replacer& r);
};

struct UAView : UAInstance {
    bool ContainsNoLoops = false;
    uint8_t EventNotifier = 0;
};

struct UAType : UANode {
    bool IsAbstract = false;

    // "abstract " when abstract, then the text of the node.
    std::string String() const;
};

struct UAObjectType : UAType {};

struct UAVariableType : UAType {
    opc::Indirect<opcuatypesxsd::Variant> Value;
    std::optional<std::string> DataType;  // "i=24" when absent (Default)
    std::optional<int32_t> ValueRank;     // -1 when absent (Default)
    std::string ArrayDimensions;

    void ReplaceAliases(const Replacer& r);
};

struct UADataType : UAType {
    DataTypeDefinition Definition;
    std::optional<std::string> Purpose;  // "Normal" when absent (Default)

    // The node, its fields' data types too.
    void ReplaceAliases(const Replacer& r);
    // "<type text> <definition text> <purpose>"
    std::string String() const;
};

struct UAReferenceType : UAType {
    std::vector<LocalizedText> InverseName;  // the first one counts
    bool Symmetric = false;
};

// The document element; its own name is not compared.
struct UANodeSet {
    std::string XSI;
    std::string XSD;
    std::string XMLNS;
    std::string TNS;
    UriTable NamespaceUris;  // read, never applied: identifiers stay as written
    UriTable ServerUris;
    ModelTable Models;
    AliasTable Aliases;
    ListOfExtensions Extensions;
    std::vector<uanodesetxsd::UAObject> UAObject;
    std::vector<uanodesetxsd::UAVariable> UAVariable;
    std::vector<uanodesetxsd::UAMethod> UAMethod;
    std::vector<uanodesetxsd::UAView> UAView;
    std::vector<uanodesetxsd::UAObjectType> UAObjectType;
    std::vector<uanodesetxsd::UAVariableType> UAVariableType;
    std::vector<uanodesetxsd::UADataType> UADataType;
    std::vector<uanodesetxsd::UAReferenceType> UAReferenceType;
    opc::DateTime LastModified;

    // Fills the schema defaults of every node; a present attribute is never changed,
    // also when its text was empty.
    void Default();
    // Replaces alias names by their node identifiers in the node identifiers,
    // references, parents, data types and method declarations of every node, using
    // this document's alias table. Values, role identifiers and the model table are
    // left as written.
    void ReplaceAliases();
    // The number of nodes of all eight classes.
    size_t NodeLength() const;
};

// Reads a whole NodeSet XML document (strict, see xml_schema.h) into a UANodeSet. Only
// the document element is read. Defaults and aliases are left to the caller.
std::expected<UANodeSet, Error> Unmarshal(std::string_view document);

}  // namespace velmora::uanodesetxsd
