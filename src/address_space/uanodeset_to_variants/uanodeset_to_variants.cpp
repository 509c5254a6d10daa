// Node records and variants from the nodeset records.
#include "address_space/uanodeset_to_variants/uanodeset_to_variants.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "messages/tns/data_type_definition.h"
#include "messages/tns/server_status.h"
#include "types/eni/eni.h"
#include "types/opc/depth.h"
#include "types/opc/text.h"
#include "types/status_code/status_code.h"
#include "types/ua/guid.h"
#include "types/ua/localized_text.h"
#include "types/ua/qualified_name.h"

namespace velmora::uanodeset_to_variants {

namespace x = opcuatypesxsd;
namespace u = uanodesetxsd;

namespace {

// Marks the failures of one node alone; the text is what failed.
constexpr uint32_t kNodeLocalStatus = status_code::BadDataEncodingInvalid.Code;
Error NodeLocal(std::string text) { return Error::Status(kNodeLocalStatus, std::move(text)); }

// Differs from PresentUnlessEmpty only on empty text: here "" goes in as a string, there it
// becomes a default-constructed opc::String. Choosing the wrong one changes what a client sees for
// an empty name.
opc::String Present(const std::string& s) { return s; }
opc::String PresentUnlessEmpty(const std::string& s) { return s.empty() ? opc::String() : opc::String(s); }

// Locale and text are judged separately, so a text without a locale keeps the text and gets a
// default-constructed locale.
ua::LocalizedText Text(const std::string& locale, const std::string& text) {
    return ua::LocalizedText{PresentUnlessEmpty(locale), PresentUnlessEmpty(text)};
}
ua::LocalizedText Text(const x::LocalizedText& t) { return Text(t.Locale, t.Text); }
// Takes the first translation in document order and drops the others; a node with no entry gets a
// default LocalizedText.
ua::LocalizedText First(const std::vector<u::LocalizedText>& list) {
    return list.empty() ? ua::LocalizedText{} : Text(list.front().Locale, list.front().Text);
}

// The namespace index is taken as the record gives it; nothing here maps it to another namespace
// table.
ua::QualifiedName Name(const x::QualifiedName& q) { return ua::QualifiedName{q.NamespaceIndex, Present(q.Name)}; }

// The file writes ByteStrings as base64 broken into lines.
std::expected<opc::ByteString, Error> DecodeByteString(const std::string& text) {
    // Only blanks, tabs and line ends are dropped, so "QUJD\n  REVG" reaches the decoder as
    // "QUJDREVG". Any other stray character is left for the decoder to judge.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    opc::Base64Result r = opc::Base64Decode(compact);
    // The decoder's message is put under the node-local status first and the prefix is wrapped
    // around that, so the failure is marked as one node's own.
    if (r.Err) return std::unexpected(Error::Wrap("byte string: ", NodeLocal(r.Err.Message())));
    return opc::ByteString(std::move(r.Data));
}

// Quotes the offending text in the error, because the parser's error alone need not show which
// value of the file was meant.
std::expected<ua::Guid, Error> ParseGuid(const std::string& text) {
    ua::Guid g;
    if (Error e = g.Parse(text)) return std::unexpected(Error::Wrap("guid \"" + text + "\": ", e));
    return g;
}

// The nodeset names the XML encodings of its structures, but the bodies made here are
// binary: clients pick the decoder by the binary encoding id.
std::string BinaryEncodingId(std::string_view typeId) {
    // The binary id is not always the XML id plus one (7616 goes to 8251), so the pairs are listed
    // instead of computed. A further structure encoded by NewExtensionObject needs its own row
    // here.
    static constexpr std::pair<std::string_view, std::string_view> kXmlToBinary[] = {
        {"297", "i=298"},    // Argument
        {"7616", "i=8251"},  // EnumValueType
        {"888", "i=889"},    // EUInformation
        {"885", "i=886"},    // Range
    };
    // Compares the split parts, not the whole text, so the spelling of the id does not matter. All
    // four conditions must hold: a numeric 297 in another namespace or on another server is a
    // different type and must not become "i=298".
    eni::RawParts p = eni::SplitRaw(typeId);
    if (p.ServerIndex == "0" && p.NamespaceUri.empty() && p.NamespaceIndex == "0" && p.Kind == "i=")
        for (const auto& [xmlId, binaryId] : kXmlToBinary)
            if (p.Value == xmlId) return std::string(binaryId);
    // Ids outside the table pass through unchanged, including one that already names a binary
    // encoding.
    return std::string(typeId);
}

// Turns a record into an ExtensionObject with a binary body. The buffer is sized once from the
// record and written from offset 0, so a record's SizeDefaultBinary and MarshalDefaultBinary must
// agree on the length.
template <class R>
std::expected<ua::ExtensionObject, Error> Encode(std::string_view typeId, const R& rec) {
    opc::Bytes body(rec.SizeDefaultBinary());
    if (auto r = rec.MarshalDefaultBinary(body, 0); !r) return std::unexpected(r.error());
    return ua::ExtensionObject{ua::ExpandedNodeId(BinaryEncodingId(typeId)),
                               extension_object_encoding::ByteString, opc::ByteString(std::move(body))};
}

// Nothing but the C++ type of the argument tells the variant what it holds, so callers convert to
// the exact built-in type before they call this.
template <class T>
ua::Variant Scalar(T v) {
    return ua::Variant::Scalar(std::move(v));
}

// Each item of a list converted the same way; the first failure ends it.
template <class In, class Fn>
auto ListOf(const std::vector<In>& items, Fn fn) -> std::expected<ua::Variant, Error> {
    using Out = typename std::remove_cvref_t<decltype(*fn(items.front()))>;
    // The item type comes from what `fn` returns. The call on items.front() in the signature
    // stands inside decltype and is not evaluated, so an empty list is fine and yields an empty
    // array.
    std::vector<Out> out;
    out.reserve(items.size());
    for (const In& item : items) {
        auto v = fn(item);
        // Items converted so far are dropped with the local vector; the caller gets the error and
        // no shortened array.
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return ua::Variant::Array(std::move(out));
}

// For lists whose items already have the variant's element type: they are copied as they are and
// no step can fail, unlike ListOf.
template <class T>
ua::Variant Plain(const std::vector<T>& items) {
    return ua::Variant::Array(std::vector<T>(items.begin(), items.end()));
}

// n zero values of built-in type I, an array or a scalar (which holds one value: the
// first is the only one that counts).
template <size_t I>
ua::Variant Zeros(size_t n, bool array) {
    using T = ua::ElementType<I>;
    // Value initialisation gives 0, false or an empty object. Type 22 is the exception and takes
    // the library's own empty extension object in place of a default-constructed one.
    T zero{};
    if constexpr (I == 22) zero = ua::NewExtensionObjectEmpty();
    if (!array) return ua::Variant::Scalar(std::move(zero));
    return ua::Variant::Array(std::vector<T>(n, zero));
}

// Builds one function per built-in type, which turns a type number known only at run time into a
// template argument. Slot 0 holds type 1, so a lookup must subtract 1: type 6 is in slot 5.
template <size_t... I>
constexpr auto ZeroTable(std::index_sequence<I...>) {
    return std::array<ua::Variant (*)(size_t, bool), sizeof...(I)>{&Zeros<I + 1>...};
}
constexpr auto kZeros = ZeroTable(std::make_index_sequence<25>{});

// The built-in type that a DataType text names: exactly "i=1" to "i=25"; every other
// text (subtypes, other namespaces, unreplaced aliases) is a structure.
size_t BuiltinOf(std::string_view dataType) {
    // Rejects by shape first: with three or four characters at most two digits follow "i=", so the
    // sum below cannot overflow. A leading zero is refused too, so "i=07" counts as 22 and not as
    // 7.
    if (dataType.size() < 3 || dataType.size() > 4 || dataType.substr(0, 2) != "i=" || dataType[2] == '0') return 22;
    size_t n = 0;
    for (char c : dataType.substr(2)) {
        if (c < '0' || c > '9') return 22;
        // For "i=12" n goes from 0 to 1 to 12. "i=26" also gets through the loop and is turned
        // into 22 by the range test after it.
        n = n * 10 + size_t(c - '0');
    }
    return n >= 1 && n <= 25 ? n : 22;
}

// The value group of a Variable or VariableType.
std::expected<ua::Variant, Error> ValueProps(const x::Variant* value, std::string_view dataType,
                                             int32_t valueRank, const std::vector<uint32_t>& dims) {
    // A value written in the file wins outright; it is not compared with the declared data type,
    // rank or dimensions.
    if (value) return NewVariant(*value);
    // No zeros have the shape of two or more dimensions (their lengths may be open): such
    // a variable holds no value until one is written, rather than one of another shape.
    if (valueRank > 1) return ua::Variant{};
    // Only the first dimension counts, as ranks above 1 have already returned. {3} asks for three
    // zeros, while {0} and an empty list both ask for one.
    size_t n = !dims.empty() && dims.front() != 0 ? dims.front() : 1;
    // Ranks 0 and 1 make an array, negative ranks a scalar.
    const bool array = valueRank == 0 || valueRank == 1;
    // A scalar keeps only its first value; an array of billions of zeros would exhaust
    // the memory of the whole load for one declared dimension.
    if (!array) n = 1;
    // Tested after the scalar case has set n to 1, so a huge dimension on a scalar does no harm.
    // Exactly MaxZeroValues still passes, and the test comes before anything is allocated.
    if (n > MaxZeroValues)
        return std::unexpected(NodeLocal("array dimension " + std::to_string(n) + ": more than " +
                                         std::to_string(MaxZeroValues) + " zero values"));
    // BuiltinOf returns 1 to 25 for every input, which keeps the index within the 25 slots of the
    // table.
    return kZeros[BuiltinOf(dataType) - 1](n, array);
}

Error NamingNode(const std::string& nodeId, const Error& e) { return Error::Wrap("node " + nodeId + ": ", e); }

// Builds a node of a derived type in two steps: NewNode fills the common part, then the caller
// sets the fields of its own type. On failure the caller gets the error and no half-filled node.
template <class Out>
std::expected<Out, Error> WithBase(uint32_t nodeClass, const u::UANode& n) {
    auto base = NewNode(nodeClass, n);
    if (!base) return std::unexpected(base.error());
    Out out;
    // The cast limits the assignment to the Node part; the derived fields keep their default
    // values until the caller sets them.
    static_cast<tns::Node&>(out) = std::move(*base);
    return out;
}

}  // namespace

// Builds its comparison value with the same helper that marks the failures, so the mark and the
// test for it cannot drift apart.
bool IsNodeLocal(const Error& e) { return e.Is(NodeLocal("")); }

// Fills what all node classes share. The class number comes from the caller and must fit the node
// type being built: 1 object, 2 variable, 4 method, 8 object type, 16 variable type, 32 reference
// type, 64 data type, 128 view. The browse name is the one step here that reports an error.
std::expected<tns::Node, Error> NewNode(uint32_t nodeClass, const u::UANode& n) {
    tns::Node out;
    out.NodeId = ua::NodeId(n.NodeId);
    out.NodeClass = static_cast<node_class::NodeClass>(nodeClass);
    if (Error e = out.BrowseName.Parse(n.BrowseName)) return std::unexpected(e);
    out.DisplayName = First(n.DisplayName);
    out.Description = First(n.Description);
    out.WriteMask = n.WriteMask;
    out.UserWriteMask = n.UserWriteMask;
    // Made present before the loop, so a node without role permissions carries an empty list and
    // not an absent one. The same holds for UserRolePermissions and References below.
    out.RolePermissions.emplace();
    out.RolePermissions->reserve(n.RolePermissions.RolePermission.size());
    for (const u::RolePermission& rp : n.RolePermissions.RolePermission) {
        tns::RolePermissionType& t = out.RolePermissions->emplace_back();
        t.RoleId = ua::NodeId(rp.NodeId);
        t.Permissions = rp.Permissions;
    }
    out.UserRolePermissions.emplace();
    out.AccessRestrictions = n.AccessRestrictions;
    out.References.emplace();
    out.References->reserve(n.References.Reference.size());
    for (const u::Reference& r : n.References.Reference) {
        tns::ReferenceNode& t = out.References->emplace_back();
        t.ReferenceTypeId = ua::NodeId(r.ReferenceType);
        // The record says "forward" and the node says "inverse", so the flag is turned round. A
        // reference that leaves IsForward out counts as forward and gets IsInverse false.
        t.IsInverse = !r.IsForward.value_or(true);
        t.TargetId = ua::ExpandedNodeId(r.NodeId);
    }
    return out;
}

std::expected<tns::ObjectNode, Error> NewObjectNode(const u::UAObject& n) {
    auto out = WithBase<tns::ObjectNode>(1, n);
    if (out) out->EventNotifier = n.EventNotifier.value_or(0);
    return out;
}

// The value, data type, value rank and dimensions that variables and variable types share.
template <class Out, class In>
Error SetValueFields(Out& out, const In& n) {
    // The dimensions are parsed first because ValueProps needs them to size the zeros of a
    // variable that has no value.
    auto dims = ParseArrayDimensions(n.ArrayDimensions);
    if (!dims) return dims.error();
    std::string dataType = n.DataType.value_or("");
    int32_t valueRank = n.ValueRank.value_or(0);
    // `dataType` and `*dims` are only lent to this call and are moved into the node further down.
    // Moving either one earlier would hand ValueProps an emptied value. A record without a value
    // passes nullptr, which selects the zeros.
    auto value = ValueProps(n.Value.get(), dataType, valueRank, *dims);
    if (!value) return NamingNode(n.NodeId, value.error());
    out.Value = std::move(*value);
    out.DataType = ua::NodeId(std::move(dataType));
    out.ValueRank = valueRank;
    out.ArrayDimensions = std::move(*dims);
    return {};
}

std::expected<tns::VariableNode, Error> NewVariableNode(const u::UAVariable& n) {
    auto out = WithBase<tns::VariableNode>(2, n);
    if (!out) return out;
    if (auto err = SetValueFields(*out, n)) return std::unexpected(std::move(err));
    // Keeps the low eight bits, as the node's field is one byte: 0x105 becomes 0x05. An absent
    // level becomes 0.
    out->AccessLevel = static_cast<uint8_t>(n.AccessLevel.value_or(0) & 0xFF);
    out->UserAccessLevel = static_cast<uint8_t>(n.UserAccessLevel.value_or(0) & 0xFF);
    out->MinimumSamplingInterval = n.MinimumSamplingInterval;
    out->Historizing = n.Historizing;
    out->AccessLevelEx = 0;
    return out;
}

std::expected<tns::MethodNode, Error> NewMethodNode(const u::UAMethod& n) {
    auto out = WithBase<tns::MethodNode>(4, n);
    if (!out) return out;
    out->Executable = n.Executable.value_or(false);
    // The server serves no Call: no session may execute a method, whatever the nodeset
    // says of what its method could do.
    out->UserExecutable = false;
    return out;
}

std::expected<tns::ViewNode, Error> NewViewNode(const u::UAView& n) {
    auto out = WithBase<tns::ViewNode>(128, n);
    if (!out) return out;
    out->ContainsNoLoops = n.ContainsNoLoops;
    out->EventNotifier = n.EventNotifier;
    return out;
}

std::expected<tns::ObjectTypeNode, Error> NewObjectTypeNode(const u::UAObjectType& n) {
    auto out = WithBase<tns::ObjectTypeNode>(8, n);
    if (out) out->IsAbstract = n.IsAbstract;
    return out;
}

std::expected<tns::VariableTypeNode, Error> NewVariableTypeNode(const u::UAVariableType& n) {
    auto out = WithBase<tns::VariableTypeNode>(16, n);
    if (!out) return out;
    if (auto err = SetValueFields(*out, n)) return std::unexpected(std::move(err));
    out->IsAbstract = n.IsAbstract;
    return out;
}

namespace {

// The first target of the node's references of `type` in the direction `forward`.
const std::string* TargetOf(const u::UANode& n, std::string_view type, bool forward) {
    // Compares the reference type as text, so "i=45" does not match another spelling of the same
    // id. The result points into `n` and lives no longer than that record; nullptr means no such
    // reference.
    for (const u::Reference& r : n.References.Reference)
        if (r.ReferenceType == type && r.IsForward.value_or(true) == forward) return &r.NodeId;
    return nullptr;
}

// An enumeration's fields carry their numbers; an option set names its bits the same way.
bool IsEnumeration(const u::DataTypeDefinition& d) {
    // An option set is accepted before its fields are looked at, so it needs no numbered field.
    // Otherwise one field with a number is enough, and a definition without fields is taken as a
    // structure.
    if (d.IsOptionSet) return true;
    return std::ranges::any_of(d.Field, [](const u::DataTypeField& f) { return f.Value.has_value(); });
}

std::expected<ua::ExtensionObject, Error> StructureDefinitionOf(const u::UADataType& n,
                                                                const BinaryEncodings* encodings) {
    const u::DataTypeDefinition& d = n.Definition;
    tns::StructureDefinition out;
    // Without a table, or for a type that the table lacks, DefaultEncodingId keeps its default
    // value; neither case is an error.
    if (encodings) {
        if (auto it = encodings->find(n.NodeId); it != encodings->end()) out.DefaultEncodingId = ua::NodeId(it->second);
    }
    // HasSubtype points from the base type to the subtype, so the base is the target of this
    // node's inverse reference.
    if (const std::string* base = TargetOf(n, "i=45", false)) out.BaseDataType = ua::NodeId(*base);
    const bool optional = std::ranges::any_of(d.Field, [](const u::DataTypeField& f) { return f.IsOptional; });
    // Union is tested first: a union that also has optional fields is still reported as a union.
    // For other structures one optional field decides the type of the whole.
    out.StructureType = d.IsUnion ? tns::StructureTypeUnion
                        : optional ? tns::StructureTypeStructureWithOptionalFields
                                   : tns::StructureTypeStructure;
    out.FieldList.emplace();
    for (const u::DataTypeField& f : d.Field) {
        tns::StructureField& field = out.FieldList->emplace_back();
        field.Name = f.Name;
        field.Description = First(f.Description);
        field.DataType = ua::NodeId(f.DataType.value_or("i=24"));
        // A field that states no rank gets -1, which is a scalar by the rule in ValueProps.
        field.ValueRank = f.ValueRank.value_or(-1);
        auto dims = ParseArrayDimensions(f.ArrayDimensions);
        // Names both the node and the field, as a type may have many fields and the parser's error
        // knows neither.
        if (!dims) return std::unexpected(NamingNode(n.NodeId, Error::Wrap("field " + f.Name + ": ", dims.error())));
        // An empty result is not assigned, so a field without dimensions keeps the member's
        // default state.
        if (!dims->empty()) field.ArrayDimensions = std::move(*dims);
        field.MaxStringLength = f.MaxStringLength;
        field.IsOptional = f.IsOptional;
    }
    return ua::NewExtensionObjectDefaultBinary(tns::StructureDefinitionEncodingId, extension_object_encoding::ByteString,
                                               out);
}

ua::ExtensionObject EnumDefinitionOf(const u::DataTypeDefinition& d) {
    tns::EnumDefinition out;
    out.FieldList.emplace();
    for (const u::DataTypeField& f : d.Field) {
        tns::EnumField& field = out.FieldList->emplace_back();
        // Reached without a number by an option set's fields, or by a field in an enumeration
        // where only some carry one; such a field gets 0.
        field.Value = f.Value.value_or(0);
        // A field without a display name shows its own name under an empty locale, so clients have
        // something to display.
        field.DisplayName = f.DisplayName.empty() ? ua::LocalizedText{"", f.Name} : First(f.DisplayName);
        field.Description = First(f.Description);
        field.Name = f.Name;
    }
    return ua::NewExtensionObjectDefaultBinary(tns::EnumDefinitionEncodingId, extension_object_encoding::ByteString, out);
}

}  // namespace

// Chooses between an enumeration and a structure definition by what the record's fields hold. The
// `encodings` table matters for structures only and may be nullptr.
std::expected<tns::DataTypeNode, Error> NewDataTypeNodeWith(const u::UADataType& n, const BinaryEncodings* encodings) {
    auto out = WithBase<tns::DataTypeNode>(64, n);
    if (!out) return out;
    out->IsAbstract = n.IsAbstract;
    // A data type without a definition is valid: the node is returned with DataTypeDefinition left
    // unset.
    if (n.Definition.IsNull()) return out;
    if (IsEnumeration(n.Definition)) {
        out->DataTypeDefinition = EnumDefinitionOf(n.Definition);
        return out;
    }
    auto definition = StructureDefinitionOf(n, encodings);
    // Keeps only the message and puts it under the node-local status, so a bad dimension in one
    // field is reported as a failure of this node alone.
    if (!definition) return std::unexpected(NodeLocal(definition.error().Message()));
    out->DataTypeDefinition = std::move(*definition);
    return out;
}

std::expected<tns::DataTypeNode, Error> NewDataTypeNode(const u::UADataType& n) { return NewDataTypeNodeWith(n, nullptr); }

std::expected<tns::ReferenceTypeNode, Error> NewReferenceTypeNode(const u::UAReferenceType& n) {
    auto out = WithBase<tns::ReferenceTypeNode>(32, n);
    if (!out) return out;
    out->IsAbstract = n.IsAbstract;
    out->Symmetric = n.Symmetric;
    out->InverseName = First(n.InverseName);
    return out;
}

// Reads a comma-separated list: "2,3" gives {2, 3}, and an empty text gives no dimensions. Blanks
// are not trimmed, and an empty piece, as after the comma in "2,", is handed to the number parser
// and not skipped.
std::expected<std::vector<uint32_t>, Error> ParseArrayDimensions(std::string_view text) {
    std::vector<uint32_t> dims;
    if (text.empty()) return dims;
    for (;;) {
        size_t comma = text.find(',');
        // Without a further comma `comma` is npos and substr takes the whole rest, so the last
        // piece needs no case of its own.
        std::string_view piece = text.substr(0, comma);
        // Parsed with a limit of 32 bits, so the cast below loses nothing.
        opc::ParsedUint p = opc::ParseUint(piece, 32);
        if (p.Err) return std::unexpected(p.Err);
        dims.push_back(static_cast<uint32_t>(p.Value));
        if (comma == std::string_view::npos) return dims;
        text.remove_prefix(comma + 1);
    }
}

std::expected<ua::Variant, Error> NewVariant(const x::Variant& v) {
    // Lists of variants nest; the reader bounds how deep, and so does this guard for
    // records built elsewhere.
    opc::DepthGuard guard;
    if (guard.TooDeep()) return std::unexpected(opc::NestingTooDeep());

    // The tests ask whether an alternative is present, not what it holds: a Boolean of false still
    // becomes a scalar false. The first one present in this order is returned, and any later one
    // in the same record is ignored.
    if (v.Boolean) return Scalar(*v.Boolean);
    if (v.SByte) return Scalar(*v.SByte);
    if (v.Int16) return Scalar(*v.Int16);
    if (v.Int32) return Scalar(*v.Int32);
    if (v.Int64) return Scalar(*v.Int64);
    if (v.Byte) return Scalar(*v.Byte);
    if (v.UInt16) return Scalar(*v.UInt16);
    if (v.UInt32) return Scalar(*v.UInt32);
    if (v.UInt64) return Scalar(*v.UInt64);
    if (v.Float) return Scalar(*v.Float);
    if (v.Double) return Scalar(*v.Double);
    if (v.String) return Scalar(Present(*v.String));
    if (v.ByteString) {
        auto b = DecodeByteString(*v.ByteString);
        if (!b) return std::unexpected(b.error());
        return Scalar(std::move(*b));
    }
    if (v.XmlElement) return Scalar(opc::XmlElement{*v.XmlElement});
    if (v.DateTime) return Scalar(*v.DateTime);
    if (v.Guid) {
        auto g = ParseGuid(v.Guid->String);
        if (!g) return std::unexpected(g.error());
        return Scalar(*g);
    }
    // Only the identifier text is carried over; the node id is built from it here.
    if (v.NodeId) return Scalar(ua::NodeId(v.NodeId->Identifier));
    if (v.ExpandedNodeId) return Scalar(ua::ExpandedNodeId(v.ExpandedNodeId->Identifier));
    if (v.StatusCode) return Scalar(status_code::StatusCode(v.StatusCode->Code));
    if (v.DiagnosticInfo) return Scalar(NewDiagnosticInfo(*v.DiagnosticInfo));
    if (v.QualifiedName) return Scalar(Name(*v.QualifiedName));
    if (v.LocalizedText) return Scalar(Text(*v.LocalizedText));
    // Type id and body are passed on separately, because the body decides which record is encoded
    // and the id only labels the result.
    if (v.ExtensionObject) {
        auto eo = NewExtensionObject(v.ExtensionObject->TypeId.Identifier, v.ExtensionObject->Body);
        if (!eo) return std::unexpected(eo.error());
        return Scalar(std::move(*eo));
    }
    // A list that is present but empty becomes an empty array, which is not the same as the empty
    // variant returned at the end.
    if (v.ListOfBoolean) return Plain(v.ListOfBoolean->Boolean);
    if (v.ListOfByte) return Plain(v.ListOfByte->Byte);
    if (v.ListOfUInt16) return Plain(v.ListOfUInt16->UInt16);
    if (v.ListOfUInt32) return Plain(v.ListOfUInt32->UInt32);
    if (v.ListOfUInt64) return Plain(v.ListOfUInt64->UInt64);
    if (v.ListOfSByte) return Plain(v.ListOfSByte->SByte);
    if (v.ListOfInt16) return Plain(v.ListOfInt16->Int16);
    if (v.ListOfInt32) return Plain(v.ListOfInt32->Int32);
    if (v.ListOfInt64) return Plain(v.ListOfInt64->Int64);
    if (v.ListOfFloat) return Plain(v.ListOfFloat->Float);
    if (v.ListOfDouble) return Plain(v.ListOfDouble->Double);
    if (v.ListOfString)
        return ListOf(v.ListOfString->String,
                      [](const std::string& s) -> std::expected<opc::String, Error> { return Present(s); });
    // One item that does not decode fails the whole variant, as ListOf stops at the first error.
    if (v.ListOfByteString) return ListOf(v.ListOfByteString->ByteString, DecodeByteString);
    if (v.ListOfXMLElement)
        return ListOf(v.ListOfXMLElement->XmlElement,
                      [](const std::string& s) -> std::expected<opc::XmlElement, Error> { return opc::XmlElement{s}; });
    if (v.ListOfDateTime) return Plain(v.ListOfDateTime->DateTime);
    if (v.ListOfGUID) return ListOf(v.ListOfGUID->Guid, [](const x::Guid& g) { return ParseGuid(g.String); });
    if (v.ListOfLocalizedText)
        return ListOf(v.ListOfLocalizedText->LocalizedText,
                      [](const x::LocalizedText& t) -> std::expected<ua::LocalizedText, Error> { return Text(t); });
    if (v.ListOfQualifiedName)
        return ListOf(v.ListOfQualifiedName->QualifiedName,
                      [](const x::QualifiedName& q) -> std::expected<ua::QualifiedName, Error> { return Name(q); });
    if (v.ListOfExtensionObject)
        return ListOf(v.ListOfExtensionObject->ExtensionObject,
                      [](const x::ExtensionObject& eo) { return NewExtensionObject(eo.TypeId.Identifier, eo.Body); });
    // Calls NewVariant again for each item, and each call takes its own DepthGuard, so the nesting
    // is counted level by level.
    if (v.ListOfVariant)
        return ListOf(v.ListOfVariant->Variant, [](const x::Variant& item) { return NewVariant(item); });
    // With no alternative set the result is a variant without a value, not an error.
    return ua::Variant{};
}

// Copies the record found in the body into its wire type and encodes it. The first record present,
// in the order Argument, Range, EnumValueType, EUInformation, decides the layout; `typeId` is not
// checked against it.
std::expected<ua::ExtensionObject, Error> NewExtensionObject(std::string_view typeId, const x::ExtensionObjectBody& body) {
    if (const auto& a = body.Argument) {
        tns::Argument rec;
        rec.Name = Present(a->Name);
        rec.DataType = ua::NodeId(a->DataType.Identifier);
        rec.ValueRank = a->ValueRank;
        rec.ArrayDimensions = a->ArrayDimensions.UInt32;
        rec.Description = Text(a->Description);
        return Encode(typeId, rec);
    }
    if (const auto& r = body.Range) {
        tns::Range rec;
        rec.Low = r->Low;
        rec.High = r->High;
        return Encode(typeId, rec);
    }
    if (const auto& e = body.EnumValueType) {
        tns::EnumValueType rec;
        rec.Value = e->Value;
        rec.DisplayName = Text(e->DisplayName);
        rec.Description = Text(e->Description);
        return Encode(typeId, rec);
    }
    if (const auto& e = body.EUInformation) {
        tns::EUInformation rec;
        rec.NamespaceUri = Present(e->NamespaceUri);
        rec.UnitId = e->UnitId;
        rec.DisplayName = Text(e->DisplayName);
        rec.Description = Text(e->Description);
        return Encode(typeId, rec);
    }
    // With none of the four records present, the object keeps its type id as written, without the
    // change to a binary id, since there is no binary body for that id to describe.
    return ua::ExtensionObject{ua::ExpandedNodeId(std::string(typeId)), extension_object_encoding::Empty,
                               opc::ByteString()};
}

ua::DiagnosticInfo NewDiagnosticInfo(const x::DiagnosticInfo& in) {
    ua::DiagnosticInfo out;
    // Six bits for the six fields set without a condition below: they are marked as present even
    // when they are empty or zero.
    out.EncodingMask = 0x3F;
    out.SymbolicId = in.SymbolicId;
    out.NamespaceUri = in.NamespaceUri;
    out.Locale = in.Locale;
    out.LocalizedText = in.LocalizedText;
    out.AdditionalInfo = opc::Bytes(in.AdditionalInfo.begin(), in.AdditionalInfo.end());
    out.InnerStatusCode = static_cast<int32_t>(in.InnerStatusCode.Code);
    if (in.InnerDiagnosticInfo) {
        out.InnerDiagnosticInfo = NewDiagnosticInfo(*in.InnerDiagnosticInfo);
        // Set only together with the inner record, so the mask and the member agree. An encoder
        // that goes by the mask would otherwise leave the inner record out.
        out.EncodingMask |= ua::DiagnosticInfo::InnerDiagnosticInfoBit;
    }
    return out;
}

}  // namespace velmora::uanodeset_to_variants
