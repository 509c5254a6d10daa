// Where each field of the value records is read from.
#include "address_space/opcuatypesxsd/opcuatypesxsd.h"

namespace velmora::opcuatypesxsd::xml {

namespace {
// Builds the schema of a record whose single field M of R collects the children called `item`. The
// name is a run-time parameter, so the table cannot be constexpr like the others in this file.
// Callers pass a string literal, whose characters live as long as the static table does.
template <class R, auto M>
const ElementSchema& OneList(std::string_view item) {
    // One schema per list record; the item name is fixed per record, so the static of
    // each instantiation is filled by its first caller.
    static const ElementField elems[] = {E<R, M>(item)};
    // No attributes are listed and no End is given, so the reader ignores attributes on the list
    // element and drops text, such as indentation, standing directly between the items.
    static const ElementSchema s{{}, elems};
    return s;
}
}  // namespace

// The pattern of the definitions below: a static table of fields and a static schema over it, so
// the returned reference stays valid for the whole program and the table lives as long as the
// schema. C++ makes the first initialization of such a static safe across threads.
template <>
const ElementSchema& SchemaOf<NodeId>() {
    static constexpr ElementField elems[] = {E<NodeId, &NodeId::Identifier>("Identifier")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<Guid>() {
    // The text is one level down: a Guid element holds a String child, and only that child's text
    // reaches the record.
    static constexpr ElementField elems[] = {E<Guid, &Guid::String>("String")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<StatusCode>() {
    static constexpr ElementField elems[] = {E<StatusCode, &StatusCode::Code>("Code")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<LocalizedText>() {
    using R = LocalizedText;
    // Elements are looked up by name, so Locale and Text may come in either order, and a missing
    // one leaves its string empty.
    static constexpr ElementField elems[] = {E<R, &R::Locale>("Locale"), E<R, &R::Text>("Text")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<QualifiedName>() {
    using R = QualifiedName;
    // With the children NamespaceIndex 1 and Name Pump the record becomes {1, "Pump"}.
    static constexpr ElementField elems[] = {E<R, &R::NamespaceIndex>("NamespaceIndex"), E<R, &R::Name>("Name")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<DiagnosticInfo>() {
    using R = DiagnosticInfo;
    // InnerDiagnosticInfo leads back to this very schema. That works because the table is
    // constexpr: building it cannot call SchemaOf, and the child's schema is obtained only when
    // the reader opens the element.
    static constexpr ElementField elems[] = {
        E<R, &R::SymbolicId>("SymbolicId"),         E<R, &R::NamespaceUri>("NamespaceUri"),
        E<R, &R::Locale>("Locale"),                 E<R, &R::LocalizedText>("LocalizedText"),
        E<R, &R::AdditionalInfo>("AdditionalInfo"), E<R, &R::InnerStatusCode>("InnerStatusCode"),
        E<R, &R::InnerDiagnosticInfo>("InnerDiagnosticInfo"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

// Defines SchemaOf for one list record. The item serves both as the member and, through #Item, as
// the element name, so the two must be spelled alike: (ListOfByte, Byte) becomes
// OneList<ListOfByte, &ListOfByte::Byte>("Byte").
#define VELMORA_LIST_SCHEMA(List, Item)                                        \
    template <>                                                                \
    const ElementSchema& SchemaOf<List>() {                                    \
        return OneList<List, &List::Item>(#Item);                              \
    }
// ExtensionObject and Variant, the items of the last two lists, get their own schemas further
// down; the declarations in the header make the order of these definitions irrelevant.
VELMORA_LIST_SCHEMA(ListOfBoolean, Boolean)
VELMORA_LIST_SCHEMA(ListOfSByte, SByte)
VELMORA_LIST_SCHEMA(ListOfByte, Byte)
VELMORA_LIST_SCHEMA(ListOfInt16, Int16)
VELMORA_LIST_SCHEMA(ListOfUInt16, UInt16)
VELMORA_LIST_SCHEMA(ListOfInt32, Int32)
VELMORA_LIST_SCHEMA(ListOfUInt32, UInt32)
VELMORA_LIST_SCHEMA(ListOfInt64, Int64)
VELMORA_LIST_SCHEMA(ListOfUInt64, UInt64)
VELMORA_LIST_SCHEMA(ListOfFloat, Float)
VELMORA_LIST_SCHEMA(ListOfDouble, Double)
VELMORA_LIST_SCHEMA(ListOfString, String)
VELMORA_LIST_SCHEMA(ListOfDateTime, DateTime)
VELMORA_LIST_SCHEMA(ListOfGuid, Guid)
VELMORA_LIST_SCHEMA(ListOfByteString, ByteString)
VELMORA_LIST_SCHEMA(ListOfXmlElement, XmlElement)
VELMORA_LIST_SCHEMA(ListOfLocalizedText, LocalizedText)
VELMORA_LIST_SCHEMA(ListOfQualifiedName, QualifiedName)
VELMORA_LIST_SCHEMA(ListOfExtensionObject, ExtensionObject)
VELMORA_LIST_SCHEMA(ListOfVariant, Variant)
#undef VELMORA_LIST_SCHEMA

template <>
const ElementSchema& SchemaOf<Argument>() {
    using R = Argument;
    // DataType and ArrayDimensions are records themselves, so their content lies one level deeper:
    // two UInt32 children 2 and 3 inside ArrayDimensions give ArrayDimensions.UInt32 = {2, 3}.
    static constexpr ElementField elems[] = {
        E<R, &R::Name>("Name"),
        E<R, &R::DataType>("DataType"),
        E<R, &R::ValueRank>("ValueRank"),
        E<R, &R::ArrayDimensions>("ArrayDimensions"),
        E<R, &R::Description>("Description"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<EUInformation>() {
    using R = EUInformation;
    // NamespaceUri is text here but an index in DiagnosticInfo; the member pointer decides how the
    // content is read, not the element's name.
    static constexpr ElementField elems[] = {
        E<R, &R::NamespaceUri>("NamespaceUri"),
        E<R, &R::UnitId>("UnitId"),
        E<R, &R::DisplayName>("DisplayName"),
        E<R, &R::Description>("Description"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<EnumValueType>() {
    using R = EnumValueType;
    // DisplayName and Description continue with the LocalizedText schema and its Locale and Text
    // children.
    static constexpr ElementField elems[] = {
        E<R, &R::Value>("Value"),
        E<R, &R::DisplayName>("DisplayName"),
        E<R, &R::Description>("Description"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<Range>() {
    static constexpr ElementField elems[] = {E<Range, &Range::Low>("Low"), E<Range, &Range::High>("High")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<ExtensionObjectBody>() {
    using R = ExtensionObjectBody;
    // A further body type needs its optional field in the record and an entry here; without the
    // entry the reader passes over the element and its whole content.
    static constexpr ElementField elems[] = {
        E<R, &R::Argument>("Argument"),
        E<R, &R::EUInformation>("EUInformation"),
        E<R, &R::EnumValueType>("EnumValueType"),
        E<R, &R::Range>("Range"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<ExtensionObject>() {
    using R = ExtensionObject;
    // TypeId uses the NodeId schema, so its text comes from an Identifier child.
    static constexpr ElementField elems[] = {E<R, &R::TypeId>("TypeId"), E<R, &R::Body>("Body")};
    static const ElementSchema s{{}, elems};
    return s;
}

template <>
const ElementSchema& SchemaOf<Variant>() {
    using R = Variant;
    // The reader compares local names exactly, including letter case, so an element uax:Int32
    // finds "Int32". Two members are spelled differently from their elements, ListOfXMLElement and
    // ListOfGUID; the strings must keep the document's spelling. The order of the entries does not
    // decide which value counts when several are present: each is stored in its own field.
    static constexpr ElementField elems[] = {
        E<R, &R::Boolean>("Boolean"),
        E<R, &R::SByte>("SByte"),
        E<R, &R::Int16>("Int16"),
        E<R, &R::Int32>("Int32"),
        E<R, &R::Int64>("Int64"),
        E<R, &R::Byte>("Byte"),
        E<R, &R::UInt16>("UInt16"),
        E<R, &R::UInt32>("UInt32"),
        E<R, &R::UInt64>("UInt64"),
        E<R, &R::Float>("Float"),
        E<R, &R::Double>("Double"),
        E<R, &R::String>("String"),
        E<R, &R::ByteString>("ByteString"),
        E<R, &R::XmlElement>("XmlElement"),
        E<R, &R::DateTime>("DateTime"),
        E<R, &R::Guid>("Guid"),
        E<R, &R::NodeId>("NodeId"),
        E<R, &R::ExpandedNodeId>("ExpandedNodeId"),
        E<R, &R::StatusCode>("StatusCode"),
        E<R, &R::DiagnosticInfo>("DiagnosticInfo"),
        E<R, &R::QualifiedName>("QualifiedName"),
        E<R, &R::LocalizedText>("LocalizedText"),
        E<R, &R::ExtensionObject>("ExtensionObject"),
        E<R, &R::ListOfBoolean>("ListOfBoolean"),
        E<R, &R::ListOfByte>("ListOfByte"),
        E<R, &R::ListOfUInt16>("ListOfUInt16"),
        E<R, &R::ListOfUInt32>("ListOfUInt32"),
        E<R, &R::ListOfUInt64>("ListOfUInt64"),
        E<R, &R::ListOfSByte>("ListOfSByte"),
        E<R, &R::ListOfInt16>("ListOfInt16"),
        E<R, &R::ListOfInt32>("ListOfInt32"),
        E<R, &R::ListOfInt64>("ListOfInt64"),
        E<R, &R::ListOfFloat>("ListOfFloat"),
        E<R, &R::ListOfDouble>("ListOfDouble"),
        E<R, &R::ListOfString>("ListOfString"),
        E<R, &R::ListOfByteString>("ListOfByteString"),
        E<R, &R::ListOfXMLElement>("ListOfXmlElement"),
        E<R, &R::ListOfDateTime>("ListOfDateTime"),
        E<R, &R::ListOfGUID>("ListOfGuid"),
        E<R, &R::ListOfLocalizedText>("ListOfLocalizedText"),
        E<R, &R::ListOfQualifiedName>("ListOfQualifiedName"),
        E<R, &R::ListOfExtensionObject>("ListOfExtensionObject"),
        E<R, &R::ListOfVariant>("ListOfVariant"),
    };
    static const ElementSchema s{{}, elems};
    return s;
}

}  // namespace velmora::opcuatypesxsd::xml
