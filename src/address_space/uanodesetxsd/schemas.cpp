// Where each field of the NodeSet records is read from, and the reading itself.
#include "address_space/opcuatypesxsd/xml_schema.h"
#include "address_space/uanodesetxsd/uanodesetxsd.h"

namespace velmora::opcuatypesxsd::xml {

namespace u = uanodesetxsd;

// Declared up front: the schemas refer to one another in any order.
template <> const ElementSchema& SchemaOf<u::LocalizedText>();
// A new record type needs its line here as well as its definition below. A use of SchemaOf for
// that type ahead of its specialization would instantiate the primary template, and specializing
// it afterwards is ill-formed.
template <> const ElementSchema& SchemaOf<u::Reference>();
template <> const ElementSchema& SchemaOf<u::ListOfReferences>();
template <> const ElementSchema& SchemaOf<u::RolePermission>();
template <> const ElementSchema& SchemaOf<u::ListOfRolePermissions>();
template <> const ElementSchema& SchemaOf<u::NodeIdAlias>();
template <> const ElementSchema& SchemaOf<u::AliasTable>();
template <> const ElementSchema& SchemaOf<u::UriTable>();
template <> const ElementSchema& SchemaOf<u::ModelTableEntry>();
template <> const ElementSchema& SchemaOf<u::ModelTable>();
template <> const ElementSchema& SchemaOf<u::Extension>();
template <> const ElementSchema& SchemaOf<u::ListOfExtensions>();
template <> const ElementSchema& SchemaOf<u::UAMethodArgument>();
template <> const ElementSchema& SchemaOf<u::StructureTranslationType>();
template <> const ElementSchema& SchemaOf<u::TranslationType>();
template <> const ElementSchema& SchemaOf<u::DataTypeField>();
template <> const ElementSchema& SchemaOf<u::DataTypeDefinition>();
template <> const ElementSchema& SchemaOf<u::UANode>();
template <> const ElementSchema& SchemaOf<u::UAInstance>();
template <> const ElementSchema& SchemaOf<u::UAObject>();
template <> const ElementSchema& SchemaOf<u::UAVariable>();
template <> const ElementSchema& SchemaOf<u::UAMethod>();
template <> const ElementSchema& SchemaOf<u::UAView>();
template <> const ElementSchema& SchemaOf<u::UAType>();
template <> const ElementSchema& SchemaOf<u::UAObjectType>();
template <> const ElementSchema& SchemaOf<u::UAVariableType>();
template <> const ElementSchema& SchemaOf<u::UADataType>();
template <> const ElementSchema& SchemaOf<u::UAReferenceType>();
template <> const ElementSchema& SchemaOf<u::UANodeSet>();

// The pattern for each record below: constant tables tie XML names to members, and a
// function-local static joins them into one schema. It is built on the first call, which C++ makes
// thread-safe, and later calls return the same object, so its address stays valid and can be
// stored by a derived record's schema.
template <>
const ElementSchema& SchemaOf<u::LocalizedText>() {
    using R = u::LocalizedText;
    static constexpr AttributeField attrs[] = {A<R, &R::Locale>("Locale")};
    // The slots go by position: attributes, child elements, the reader of the element's own
    // content, then the base schema and the conversion to the base record. Here the content goes
    // to Text and there are no child elements.
    static const ElementSchema s{attrs, {}, Text<R, &R::Text>};
    return s;
}

// The target id is the element's text, not an attribute. `<Reference ReferenceType="HasSubtype"
// IsForward="false">i=58</Reference>` has "HasSubtype" for ReferenceType, false for IsForward and
// "i=58" for NodeId.
template <>
const ElementSchema& SchemaOf<u::Reference>() {
    using R = u::Reference;
    // A gets only the member and the XML name, so how the attribute text is converted can depend
    // only on the member's type. Changing the type of a field in the record therefore changes how
    // it is read, with no edit here.
    static constexpr AttributeField attrs[] = {A<R, &R::ReferenceType>("ReferenceType"),
                                               A<R, &R::IsForward>("IsForward")};
    static const ElementSchema s{attrs, {}, Text<R, &R::NodeId>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::ListOfReferences>() {
    using R = u::ListOfReferences;
    // The entry says nothing about repetition. Whether one or many `<Reference>` children are
    // taken follows from the type of the member handed to E.
    static constexpr ElementField elems[] = {E<R, &R::Reference>("Reference")};
    // The slots left out at the end stand for no text reader and no base; the leading {} is still
    // needed to keep elems in the second position.
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::RolePermission>() {
    using R = u::RolePermission;
    static constexpr AttributeField attrs[] = {A<R, &R::Permissions>("Permissions")};
    // As with a reference, the node id is the element's text, while the permissions sit beside it
    // in an attribute.
    static const ElementSchema s{attrs, {}, Text<R, &R::NodeId>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::ListOfRolePermissions>() {
    using R = u::ListOfRolePermissions;
    static constexpr ElementField elems[] = {E<R, &R::RolePermission>("RolePermission")};
    static const ElementSchema s{{}, elems};
    return s;
}

// The alias name is the attribute and the id it stands for is the text: `<Alias
// Alias="Boolean">i=1</Alias>` pairs "Boolean" with "i=1".
template <>
const ElementSchema& SchemaOf<u::NodeIdAlias>() {
    using R = u::NodeIdAlias;
    static constexpr AttributeField attrs[] = {A<R, &R::Alias>("Alias")};
    static const ElementSchema s{attrs, {}, Text<R, &R::NodeId>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::AliasTable>() {
    using R = u::AliasTable;
    // "Alias" is used at two levels: here it names the child element, while in NodeIdAlias it
    // names an attribute of that element.
    static constexpr ElementField elems[] = {E<R, &R::Alias>("Alias")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UriTable>() {
    using R = u::UriTable;
    static constexpr ElementField elems[] = {E<R, &R::Uri>("Uri")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::ModelTableEntry>() {
    using R = u::ModelTableEntry;
    // The compiler checks the member in each entry but not the string next to it. The string has
    // to match the XML name exactly, including case, since XML names are case-sensitive.
    static constexpr AttributeField attrs[] = {
        A<R, &R::ModelUri>("ModelUri"),
        A<R, &R::XmlSchemaUri>("XmlSchemaUri"),
        A<R, &R::Version>("Version"),
        A<R, &R::PublicationDate>("PublicationDate"),
        A<R, &R::AccessRestrictions>("AccessRestrictions"),
    };
    static constexpr ElementField elems[] = {E<R, &R::RolePermissions>("RolePermissions"),
                                             E<R, &R::RequiredModel>("RequiredModel")};
    static const ElementSchema s{attrs, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::ModelTable>() {
    using R = u::ModelTable;
    static constexpr ElementField elems[] = {E<R, &R::Model>("Model")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::Extension>() {
    using R = u::Extension;
    // The content slot takes InnerXml where other records use Text, and no attributes or child
    // elements are listed, so whatever an extension holds is kept in the one InnerXML member
    // instead of being split into fields.
    static const ElementSchema s{{}, {}, InnerXml<R, &R::InnerXML>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::ListOfExtensions>() {
    using R = u::ListOfExtensions;
    static constexpr ElementField elems[] = {E<R, &R::Extension>("Extension")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAMethodArgument>() {
    using R = u::UAMethodArgument;
    // Name is a child element here, `<Name>x</Name>`, unlike in the translation and data type
    // field records, where it is an attribute. Moving it to an attribute table would no longer
    // match such a document.
    static constexpr ElementField elems[] = {E<R, &R::Name>("Name"), E<R, &R::Description>("Description")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::StructureTranslationType>() {
    using R = u::StructureTranslationType;
    static constexpr AttributeField attrs[] = {A<R, &R::Name>("Name")};
    static constexpr ElementField elems[] = {E<R, &R::Text>("Text")};
    static const ElementSchema s{attrs, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::TranslationType>() {
    using R = u::TranslationType;
    static constexpr ElementField elems[] = {E<R, &R::Text>("Text"), E<R, &R::Field>("Field")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::DataTypeField>() {
    using R = u::DataTypeField;
    // Value matters beyond this record: NewDataTypeNodeWith makes an EnumDefinition when the
    // fields carry values and a StructureDefinition otherwise, so how this attribute is read
    // decides the kind of definition a data type gets.
    static constexpr AttributeField attrs[] = {
        A<R, &R::Name>("Name"),
        A<R, &R::SymbolicName>("SymbolicName"),
        A<R, &R::DataType>("DataType"),
        A<R, &R::ValueRank>("ValueRank"),
        A<R, &R::ArrayDimensions>("ArrayDimensions"),
        A<R, &R::MaxStringLength>("MaxStringLength"),
        A<R, &R::Value>("Value"),
        A<R, &R::IsOptional>("IsOptional"),
        A<R, &R::AllowSubTypes>("AllowSubTypes"),
    };
    static constexpr ElementField elems[] = {E<R, &R::DisplayName>("DisplayName"),
                                             E<R, &R::Description>("Description")};
    static const ElementSchema s{attrs, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::DataTypeDefinition>() {
    using R = u::DataTypeDefinition;
    static constexpr AttributeField attrs[] = {
        A<R, &R::Name>("Name"),           A<R, &R::SymbolicName>("SymbolicName"), A<R, &R::BaseType>("BaseType"),
        A<R, &R::IsUnion>("IsUnion"),     A<R, &R::IsOptionSet>("IsOptionSet"),
    };
    static constexpr ElementField elems[] = {E<R, &R::Field>("Field")};
    static const ElementSchema s{attrs, elems};
    return s;
}

// The root of both inheritance chains: UAInstance and UAType name this schema as their base, so an
// entry added here applies to every node class, and a derived schema lists only what it adds.
template <>
const ElementSchema& SchemaOf<u::UANode>() {
    using R = u::UANode;
    static constexpr AttributeField attrs[] = {
        A<R, &R::NodeId>("NodeId"),
        A<R, &R::BrowseName>("BrowseName"),
        A<R, &R::WriteMask>("WriteMask"),
        A<R, &R::UserWriteMask>("UserWriteMask"),
        A<R, &R::AccessRestrictions>("AccessRestrictions"),
        A<R, &R::HasNoPermissions>("HasNoPermissions"),
        A<R, &R::SymbolicName>("SymbolicName"),
        A<R, &R::ReleaseStatus>("ReleaseStatus"),
    };
    static constexpr ElementField elems[] = {
        E<R, &R::DisplayName>("DisplayName"),
        E<R, &R::Description>("Description"),
        E<R, &R::Category>("Category"),
        E<R, &R::Documentation>("Documentation"),
        E<R, &R::References>("References"),
        E<R, &R::RolePermissions>("RolePermissions"),
        E<R, &R::Extensions>("Extensions"),
    };
    static const ElementSchema s{attrs, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAInstance>() {
    using R = u::UAInstance;
    static constexpr AttributeField attrs[] = {A<R, &R::ParentNodeId>("ParentNodeId")};
    // The nullptr fills the content slot so that the base can follow. The entries of the base
    // schema address members of UANode, so ToBase must convert to the same type whose schema is
    // named beside it; change the two together.
    static const ElementSchema s{attrs, {}, nullptr, &SchemaOf<u::UANode>(), ToBase<R, u::UANode>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAObject>() {
    using R = u::UAObject;
    static constexpr AttributeField attrs[] = {A<R, &R::EventNotifier>("EventNotifier")};
    // Building this schema first builds its base: UAObject calls for UAInstance, which calls for
    // UANode. The chain must never loop back, because re-entering the initialization of a
    // function-local static is undefined behavior.
    static const ElementSchema s{attrs, {}, nullptr, &SchemaOf<u::UAInstance>(), ToBase<R, u::UAInstance>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAVariable>() {
    using R = u::UAVariable;
    // DataType, ValueRank and ArrayDimensions appear again in UAVariableType, because the nearest
    // base the two records share is UANode, which other node classes use too. A change to how one
    // reads them usually belongs in both.
    static constexpr AttributeField attrs[] = {
        A<R, &R::DataType>("DataType"),
        A<R, &R::ValueRank>("ValueRank"),
        A<R, &R::ArrayDimensions>("ArrayDimensions"),
        A<R, &R::AccessLevel>("AccessLevel"),
        A<R, &R::UserAccessLevel>("UserAccessLevel"),
        A<R, &R::MinimumSamplingInterval>("MinimumSamplingInterval"),
        A<R, &R::Historizing>("Historizing"),
    };
    // Value is the XML form that NewVariant later turns into a Variant, taking the first value
    // element present in the record's field order.
    static constexpr ElementField elems[] = {E<R, &R::Value>("Value"), E<R, &R::Translation>("Translation")};
    static const ElementSchema s{attrs, elems, nullptr, &SchemaOf<u::UAInstance>(), ToBase<R, u::UAInstance>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAMethod>() {
    using R = u::UAMethod;
    static constexpr AttributeField attrs[] = {
        A<R, &R::Executable>("Executable"),
        A<R, &R::UserExecutable>("UserExecutable"),
        A<R, &R::MethodDeclarationId>("MethodDeclarationId"),
    };
    static constexpr ElementField elems[] = {E<R, &R::ArgumentDescription>("ArgumentDescription")};
    static const ElementSchema s{attrs, elems, nullptr, &SchemaOf<u::UAInstance>(), ToBase<R, u::UAInstance>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAView>() {
    using R = u::UAView;
    static constexpr AttributeField attrs[] = {A<R, &R::ContainsNoLoops>("ContainsNoLoops"),
                                               A<R, &R::EventNotifier>("EventNotifier")};
    // Views extend UAInstance, so they take ParentNodeId as objects, variables and methods do.
    // EventNotifier is listed here and in UAObject separately, as it is not part of that base.
    static const ElementSchema s{attrs, {}, nullptr, &SchemaOf<u::UAInstance>(), ToBase<R, u::UAInstance>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAType>() {
    using R = u::UAType;
    static constexpr AttributeField attrs[] = {A<R, &R::IsAbstract>("IsAbstract")};
    // The counterpart of UAInstance for the four type classes: it adds IsAbstract to the UANode
    // fields and has no ParentNodeId.
    static const ElementSchema s{attrs, {}, nullptr, &SchemaOf<u::UANode>(), ToBase<R, u::UANode>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAObjectType>() {
    using R = u::UAObjectType;
    // Object types add no fields, yet still need their own schema, since ToBase has to start from
    // this record type. All they read comes from UAType and, through it, UANode.
    static const ElementSchema s{{}, {}, nullptr, &SchemaOf<u::UAType>(), ToBase<R, u::UAType>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAVariableType>() {
    using R = u::UAVariableType;
    // ArrayDimensions is a comma-separated list that ParseArrayDimensions splits later: "3,4"
    // gives 3 and 4, "" gives an empty list, and "3, 4" fails because of the space.
    static constexpr AttributeField attrs[] = {
        A<R, &R::DataType>("DataType"),
        A<R, &R::ValueRank>("ValueRank"),
        A<R, &R::ArrayDimensions>("ArrayDimensions"),
    };
    static constexpr ElementField elems[] = {E<R, &R::Value>("Value")};
    static const ElementSchema s{attrs, elems, nullptr, &SchemaOf<u::UAType>(), ToBase<R, u::UAType>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UADataType>() {
    using R = u::UADataType;
    static constexpr AttributeField attrs[] = {A<R, &R::Purpose>("Purpose")};
    // The Definition is optional for the later conversion: without one, the data type node gets no
    // DataTypeDefinition value.
    static constexpr ElementField elems[] = {E<R, &R::Definition>("Definition")};
    static const ElementSchema s{attrs, elems, nullptr, &SchemaOf<u::UAType>(), ToBase<R, u::UAType>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UAReferenceType>() {
    using R = u::UAReferenceType;
    static constexpr AttributeField attrs[] = {A<R, &R::Symmetric>("Symmetric")};
    static constexpr ElementField elems[] = {E<R, &R::InverseName>("InverseName")};
    static const ElementSchema s{attrs, elems, nullptr, &SchemaOf<u::UAType>(), ToBase<R, u::UAType>};
    return s;
}

template <>
const ElementSchema& SchemaOf<u::UANodeSet>() {
    using R = u::UANodeSet;
    // Names are written without a namespace prefix: a declaration such as `xmlns:xsi` has the
    // local name "xsi".
    static constexpr AttributeField attrs[] = {
        A<R, &R::XSI>("xsi"),
        A<R, &R::XSD>("xsd"),
        A<R, &R::XMLNS>("xmlns"),
        A<R, &R::TNS>("tns"),
        A<R, &R::LastModified>("LastModified"),
    };
    // Each node class has its own member, so these fields do not record how, say, objects and
    // variables were interleaved in the document. A new node class needs an entry here as well as
    // its own schema.
    static constexpr ElementField elems[] = {
        E<R, &R::NamespaceUris>("NamespaceUris"),
        E<R, &R::ServerUris>("ServerUris"),
        E<R, &R::Models>("Models"),
        E<R, &R::Aliases>("Aliases"),
        E<R, &R::Extensions>("Extensions"),
        E<R, &R::UAObject>("UAObject"),
        E<R, &R::UAVariable>("UAVariable"),
        E<R, &R::UAMethod>("UAMethod"),
        E<R, &R::UAView>("UAView"),
        E<R, &R::UAObjectType>("UAObjectType"),
        E<R, &R::UAVariableType>("UAVariableType"),
        E<R, &R::UADataType>("UADataType"),
        E<R, &R::UAReferenceType>("UAReferenceType"),
    };
    static const ElementSchema s{attrs, elems};
    return s;
}

}  // namespace velmora::opcuatypesxsd::xml

namespace velmora::uanodesetxsd {

// Only reads the document into records. Default and ReplaceAliases are not called here, yet the
// conversion to node records expects both to have been applied.
std::expected<UANodeSet, Error> Unmarshal(std::string_view document) {
    UANodeSet set;
    // An Error that tests true means failure. Decode fills the set in place, so on failure the
    // local set, whatever it holds by then, is dropped and the caller gets only the error.
    if (Error e = opcuatypesxsd::xml::Decode(document, set)) return std::unexpected(e);
    return set;
}

}  // namespace velmora::uanodesetxsd
