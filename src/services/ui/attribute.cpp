#include "services/ui/attribute.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/application.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/type_queries.h"
#include "history/hd/results.h"
#include "messages/tns/identity.h"
#include "types/status_code/status_codes.h"
#include "types/ua/numeric_range.h"

namespace velmora::ui {
namespace {

namespace sc = status_code;
namespace get = node_attribute_provider::get;
using node_class::NodeClass;

// A set of attribute ids 1 to 27, one bit per id.
constexpr uint32_t Attrs(std::initializer_list<uint32_t> ids) {
    uint32_t m = 0;
    for (uint32_t id : ids) m |= uint32_t{1} << id;
    return m;
}
constexpr uint32_t AttrRange(uint32_t from, uint32_t to) {
    uint32_t m = 0;
    for (uint32_t id = from; id <= to; ++id) m |= uint32_t{1} << id;
    return m;
}

constexpr uint32_t kCommonAttributes = AttrRange(1, 7) | AttrRange(24, 26);

// The attributes each node class has; 0 for a class outside the eight.
constexpr uint32_t ReadableAttributes(NodeClass c) {
    switch (c) {
    case NodeClass::Object: return kCommonAttributes | Attrs({12});
    case NodeClass::Variable: return kCommonAttributes | AttrRange(13, 20) | Attrs({27});
    case NodeClass::Method: return kCommonAttributes | Attrs({21, 22});
    case NodeClass::ObjectType: return kCommonAttributes | Attrs({8});
    case NodeClass::VariableType: return kCommonAttributes | Attrs({8}) | AttrRange(13, 16);
    case NodeClass::ReferenceType: return kCommonAttributes | AttrRange(8, 10);
    case NodeClass::DataType: return kCommonAttributes | Attrs({8, 23});
    case NodeClass::View: return kCommonAttributes | Attrs({11, 12});
    default: return 0;
    }
}

constexpr uint32_t ClassBits(std::initializer_list<NodeClass> cs) {
    uint32_t m = 0;
    for (NodeClass c : cs) m |= static_cast<uint32_t>(c);
    return m;
}

// The node classes whose nodes accept a write of the attribute, as node class bits; ~0
// for every class. Index: the attribute id.
constexpr uint32_t kAnyClass = ~uint32_t{0};
constexpr uint32_t kWritableBy[28] = {
    0,
    kAnyClass, kAnyClass, kAnyClass, kAnyClass, kAnyClass, kAnyClass, kAnyClass,  // 1-7
    ClassBits({NodeClass::ObjectType, NodeClass::VariableType, NodeClass::ReferenceType, NodeClass::DataType}),  // 8
    ClassBits({NodeClass::ReferenceType}),                                     // 9 Symmetric
    ClassBits({NodeClass::ReferenceType}),                                     // 10 InverseName
    ClassBits({NodeClass::View}),                                              // 11 ContainsNoLoops
    ClassBits({NodeClass::Object, NodeClass::View}),                           // 12 EventNotifier
    ClassBits({NodeClass::Variable, NodeClass::VariableType}),                 // 13 Value
    ClassBits({NodeClass::Variable, NodeClass::VariableType}),                 // 14 DataType
    ClassBits({NodeClass::Variable, NodeClass::VariableType}),                 // 15 ValueRank
    ClassBits({NodeClass::Variable, NodeClass::VariableType}),                 // 16 ArrayDimensions
    ClassBits({NodeClass::Variable}),                                          // 17 AccessLevel
    ClassBits({NodeClass::Variable}),                                          // 18 UserAccessLevel
    ClassBits({NodeClass::Variable}),                                          // 19 MinimumSamplingInterval
    ClassBits({NodeClass::Variable}),                                          // 20 Historizing
    ClassBits({NodeClass::Method}),                                            // 21 Executable
    ClassBits({NodeClass::Method}),                                            // 22 UserExecutable
    ClassBits({NodeClass::DataType}),                                          // 23 DataTypeDefinition
    kAnyClass, kAnyClass, kAnyClass,                                           // 24-26
    ClassBits({NodeClass::Variable}),                                          // 27 AccessLevelEx
};

// The WriteMask bit of each attribute (the standard's AttributeWriteMask); 0 where the
// mask has none, so that attribute is never writable. Index: the attribute id. The Value
// is checked against the AccessLevel instead.
constexpr uint32_t kWriteMaskBit[28] = {
    0,
    1u << 14,  // 1 NodeId
    1u << 13,  // 2 NodeClass
    1u << 2,   // 3 BrowseName
    1u << 6,   // 4 DisplayName
    1u << 5,   // 5 Description
    1u << 20,  // 6 WriteMask
    1u << 18,  // 7 UserWriteMask
    1u << 11,  // 8 IsAbstract
    1u << 15,  // 9 Symmetric
    1u << 10,  // 10 InverseName
    1u << 3,   // 11 ContainsNoLoops
    1u << 7,   // 12 EventNotifier
    0,         // 13 Value
    1u << 4,   // 14 DataType
    1u << 19,  // 15 ValueRank
    1u << 1,   // 16 ArrayDimensions
    1u << 0,   // 17 AccessLevel
    1u << 16,  // 18 UserAccessLevel
    1u << 12,  // 19 MinimumSamplingInterval
    1u << 9,   // 20 Historizing
    1u << 8,   // 21 Executable
    1u << 17,  // 22 UserExecutable
    1u << 22,  // 23 DataTypeDefinition
    1u << 23,  // 24 RolePermissions
    0,         // 25 UserRolePermissions
    1u << 24,  // 26 AccessRestrictions
    1u << 25,  // 27 AccessLevelEx
};

constexpr uint8_t kCurrentRead = 0x01;
constexpr uint8_t kCurrentWrite = 0x02;
// What a session may do is asked of writes only: reading a value or its history, and
// knowing that its meaning may change, are the node's for every session.
constexpr uint8_t kReadBits = 0x01 | 0x04 | 0x10;  // CurrentRead, HistoryRead, SemanticChange

// The permission bits of the standard's PermissionType that the access levels and the
// write mask stand for.
constexpr uint32_t kPermitWriteAttribute = 0x4, kPermitWriteRolePermissions = 0x8, kPermitWriteHistorizing = 0x10,
                   kPermitWrite = 0x40, kPermitHistoryWrite = 0x100 | 0x200 | 0x400;  // insert, modify, delete

// The permissions `roles` hold on the node by its RolePermissions, or nothing when the
// node has none (then its UserAccessLevel and UserWriteMask say what any session may do).
std::optional<uint32_t> PermissionsOf(const Namespace& ns, const ua::NodeId& id, const std::vector<ua::NodeId>& roles) {
    SharedDataValue dv = ns.Attribute(id, AttributeId::RolePermissions);
    const auto* list = dv.Variant() ? dv.Variant()->ValuesOf<ua::ExtensionObject>() : nullptr;
    if (!list || list->empty()) return std::nullopt;
    uint32_t granted = 0;
    for (const ua::ExtensionObject& eo : *list) {
        tns::RolePermissionType rp;
        if (!eo.Body || !rp.UnmarshalDefaultBinary(*eo.Body, 0)) continue;
        if (std::ranges::any_of(roles, [&](const ua::NodeId& r) { return r.Text == rp.RoleId.Text; }))
            granted |= rp.Permissions;
    }
    return granted;
}

uint32_t UInt32Of(const Namespace& ns, const ua::NodeId& id, AttributeId attr) {
    SharedDataValue dv = ns.Attribute(id, attr);
    const uint32_t* v = dv.Variant() ? dv.Variant()->First<uint32_t>() : nullptr;
    return v ? *v : 0;
}

uint8_t ByteOf(const Namespace& ns, const ua::NodeId& id, AttributeId attr) {
    SharedDataValue dv = ns.Attribute(id, attr);
    const uint8_t* v = dv.Variant() ? dv.Variant()->First<uint8_t>() : nullptr;
    return v ? *v : 0;
}

uint32_t WriteMaskOf(const Namespace& ns, const ua::NodeId& id) {
    SharedDataValue dv = ns.Attribute(id, AttributeId::WriteMask);
    const auto* v = dv.Variant() ? dv.Variant()->ValuesOf<uint32_t>() : nullptr;
    return v && !v->empty() ? v->front() : 0;
}

// The DataType node of a built-in type identifier: "i=" and the number.
ua::NodeId BuiltinDataType(uint8_t typeId) { return ua::NodeId("i=" + std::to_string(typeId)); }

// Whether values of built-in type `typeId` may stand in a variable of `dataType`: the
// type's own DataType, one its DataType derives from (an abstract Number, BaseDataType),
// or a DataType encoded as that built-in type (Duration as Double, an enumeration as
// Int32, a structure as ExtensionObject).
bool TypeFits(const AddressSpace& as, const ua::NodeId& dataType, uint8_t typeId) {
    if (DataTypeToUAType(dataType).TypeId() == typeId) return true;
    const VariantTypeResult encoded = FindVariantType(as, dataType, 1024);
    if (encoded.Found && encoded.Type.TypeId() == typeId) return true;
    return IsSubtype(as, BuiltinDataType(typeId), dataType);
}

// The number of dimensions a value has: 0 for a scalar, the count of its dimensions for
// a matrix, 1 for any other array.
size_t DimensionsOf(const ua::Variant& v) {
    if (!v.IsArray()) return 0;
    return v.ArrayDimensions && !v.ArrayDimensions->empty() ? v.ArrayDimensions->size() : 1;
}

// The length of dimension `i` of an array value.
uint64_t LengthOf(const ua::Variant& v, size_t i) {
    if (v.ArrayDimensions && i < v.ArrayDimensions->size()) return (*v.ArrayDimensions)[i];
    return v.ArrayLength < 0 ? 0 : static_cast<uint64_t>(v.ArrayLength);
}

// Whether `dims` dimensions are allowed by a ValueRank: -3 scalar or one dimension, -2
// anything, -1 scalar, 0 one or more dimensions, n exactly n.
bool RankFits(int32_t valueRank, size_t dims) {
    switch (valueRank) {
    case -3: return dims <= 1;
    case -2: return true;
    case -1: return dims == 0;
    case 0: return dims >= 1;
    default: return valueRank > 0 && dims == static_cast<size_t>(valueRank);
    }
}

// A written Value must be one the variable can hold: its built-in type fits the
// variable's DataType, its shape the ValueRank, and each length the ArrayDimensions (0
// there meaning unbounded). A null value fits only a variable of any type. A variable
// that names no DataType, or no ValueRank, is not checked on that count. A ByteString
// stands for a one-dimensional Byte array.
sc::StatusCode CheckValueType(const AddressSpace& as, const Namespace& ns, const ua::NodeId& id,
                              const ua::DataValue& dv) {
    static const ua::NodeId baseDataType("i=24");
    const ua::NodeId dataType = get::DataType(ns, id);
    const ua::Variant* v = dv.Value && dv.Value->TypeId() != 0 ? &*dv.Value : nullptr;
    if (!v) return dataType.String().empty() || dataType.String() == baseDataType.String() ? sc::Good
                                                                                            : sc::BadTypeMismatch;
    size_t dims = DimensionsOf(*v);
    if (!dataType.String().empty() && !TypeFits(as, dataType, v->TypeId())) {
        const bool bytesAsArray = v->TypeId() == uatype::ByteString && !v->IsArray() &&
                                  TypeFits(as, dataType, uatype::Byte);
        if (!bytesAsArray) return sc::BadTypeMismatch;
        dims = 1;
    }
    SharedDataValue rank = ns.Attribute(id, AttributeId::ValueRank);
    const int32_t* valueRank = rank.Variant() ? rank.Variant()->First<int32_t>() : nullptr;
    if (valueRank && !RankFits(*valueRank, dims)) return sc::BadTypeMismatch;
    if (dims == 0 || !v->IsArray()) return sc::Good;
    SharedDataValue bounds = ns.Attribute(id, AttributeId::ArrayDimensions);
    const auto* limits = bounds.Variant() ? bounds.Variant()->ValuesOf<uint32_t>() : nullptr;
    if (!limits) return sc::Good;
    for (size_t i = 0; i < limits->size() && i < dims; ++i) {
        if ((*limits)[i] != 0 && LengthOf(*v, i) > (*limits)[i]) return sc::BadTypeMismatch;
    }
    return sc::Good;
}

// What a failed write hook answers: its own status when it carries a failing one.
sc::StatusCode HookStatus(const velmora::Error& e) {
    std::optional<uint32_t> code = e.AsStatus();
    if (code && (*code >> 30) != 0) return *code;
    return sc::BadInternalError;
}

// CheckNode once the node's AccessLevel is known (only a Variable's Value needs it).
sc::StatusCode CheckAttribute(NodeClass nodeClass, uint32_t attributeId, uint8_t accessLevel) {
    // Class 0 is what the store reads for a node it does not have.
    if (static_cast<uint32_t>(nodeClass) == 0) return sc::BadNodeIdUnknown;
    const uint32_t attrs = ReadableAttributes(nodeClass);
    if (attrs == 0) return sc::BadNodeClassInvalid;
    if (attributeId > 27 || (attrs & (uint32_t{1} << attributeId)) == 0) return sc::BadAttributeIdInvalid;
    if (nodeClass == NodeClass::Variable && attributeId == static_cast<uint32_t>(AttributeId::Value) &&
        (accessLevel & kCurrentRead) == 0)
        return sc::BadNotReadable;
    return sc::Good;
}

}  // namespace

uint8_t UserAccessLevel(const Namespace& ns, const ua::NodeId& id, const std::vector<ua::NodeId>* roles) {
    const uint8_t level = get::AccessLevel(ns, id);
    uint8_t allowed = ByteOf(ns, id, AttributeId::UserAccessLevel);
    if (!roles) return level & allowed;
    if (const std::optional<uint32_t> p = PermissionsOf(ns, id, *roles)) {
        allowed = 0;
        if ((*p & kPermitWrite) != 0) allowed |= kCurrentWrite | 0x20 | 0x40;  // StatusWrite, TimestampWrite
        if ((*p & kPermitHistoryWrite) != 0) allowed |= 0x08;                  // HistoryWrite
    }
    return level & (allowed | kReadBits);
}

uint32_t UserWriteMask(const Namespace& ns, const ua::NodeId& id, const std::vector<ua::NodeId>* roles) {
    const uint32_t mask = WriteMaskOf(ns, id);
    uint32_t allowed = UInt32Of(ns, id, AttributeId::UserWriteMask);
    if (roles) {
        if (const std::optional<uint32_t> p = PermissionsOf(ns, id, *roles)) {
            constexpr uint32_t rolePermissionsBit = 1u << 23, historizingBit = 1u << 9;
            allowed = 0;
            if ((*p & kPermitWriteAttribute) != 0) allowed |= ~(rolePermissionsBit | historizingBit);
            if ((*p & kPermitWriteRolePermissions) != 0) allowed |= rolePermissionsBit;
            if ((*p & kPermitWriteHistorizing) != 0) allowed |= historizingBit;
        }
    }
    return mask & allowed;
}

void SetUserRights(const Namespace& ns, const tns::ReadValueId& id, const std::vector<ua::NodeId>& roles,
                   SharedDataValue& dv) {
    if (!dv.EncodingMask.Has(data_value_encoding_mask::Value)) return;  // refused: only its status
    if (id.AttributeId == AttributeId::UserAccessLevel)
        dv.Value = std::make_shared<const ua::Variant>(ua::Variant::Scalar(UserAccessLevel(ns, id.NodeId, &roles)));
    else if (id.AttributeId == AttributeId::UserWriteMask)
        dv.Value = std::make_shared<const ua::Variant>(ua::Variant::Scalar(UserWriteMask(ns, id.NodeId, &roles)));
}

sc::StatusCode CheckNode(const Namespace& ns, const ua::NodeId& id, uint32_t attributeId, NodeClass nodeClass) {
    const bool needsAccess =
        nodeClass == NodeClass::Variable && attributeId == static_cast<uint32_t>(AttributeId::Value);
    return CheckAttribute(nodeClass, attributeId, needsAccess ? get::AccessLevel(ns, id) : 0);
}

namespace {

// The status of reading the node's attribute, as `node` (what the store gave) shows it.
sc::StatusCode ReadStatus(const tns::ReadValueId& id, const NodeAttribute& node) {
    const sc::StatusCode s =
        CheckAttribute(static_cast<NodeClass>(node.NodeClass), static_cast<uint32_t>(id.AttributeId), node.AccessLevel);
    // A DataType that defines no structure or enumeration (an abstract or a built-in one)
    // has no DataTypeDefinition, rather than a null one.
    if (id.AttributeId == AttributeId::DataTypeDefinition && s == sc::Good) [[unlikely]] {
        const ua::Variant* v = node.Value.Variant();
        if (!v || v->TypeId() == 0) return sc::BadAttributeIdInvalid;
    }
    return s;
}

// Whether a read names a part of the value or an encoding: the one test a plain read pays
// for, with no call and nothing made.
bool NarrowsValue(const tns::ReadValueId& id) {
    return (id.IndexRange && !id.IndexRange->empty()) || id.DataEncoding.NamespaceIndex != 0 ||
           (id.DataEncoding.Name && !id.DataEncoding.Name->empty());
}

// What the encoding a read names gives: values go out in the binary encoding only, so
// the other encodings the standard defines are known but not served, and any other name
// is none at all.
sc::StatusCode EncodingStatus(const ua::QualifiedName& encoding) {
    const std::string_view name = encoding.Name ? std::string_view(*encoding.Name) : std::string_view{};
    if (encoding.NamespaceIndex == 0) {
        if (name.empty() || name == "Default Binary") return sc::Good;
        if (name == "Default XML" || name == "Default JSON") return sc::BadDataEncodingUnsupported;
    }
    return sc::BadDataEncodingInvalid;
}

// The encoding and the index range of a read, applied to a readable value: Good, with
// `part` set when a range cut the value, or the status that refuses the read.
sc::StatusCode Narrow(const tns::ReadValueId& id, const SharedDataValue& dv, std::optional<ua::Variant>& part) {
    if (const sc::StatusCode s = EncodingStatus(id.DataEncoding); s != sc::Good) return s;
    if (!id.IndexRange || id.IndexRange->empty()) return sc::Good;
    auto range = ua::NumericRange::Parse(*id.IndexRange);
    if (!range) return sc::BadIndexRangeInvalid;
    const ua::Variant* v = dv.EncodingMask.Has(data_value_encoding_mask::Value) ? dv.Variant() : nullptr;
    if (!v) return sc::BadIndexRangeNoData;
    auto cut = ua::ApplyRange(*v, *range);
    if (!cut) return sc::FromError(cut.error()).value_or(sc::BadIndexRangeInvalid);
    part = std::move(*cut);
    return sc::Good;
}

// Applies Narrow to a readable value in place; its status is the read's.
sc::StatusCode NarrowInPlace(const tns::ReadValueId& id, SharedDataValue& dv) {
    std::optional<ua::Variant> part;
    const sc::StatusCode status = Narrow(id, dv, part);
    if (status == sc::Good && part) dv.Value = std::make_shared<const ua::Variant>(std::move(*part));
    return status;
}

// The server time-stamp of a value read at `readTime`: the node's own when it holds one
// (a hook stamped it), else the time of the read; a stored null time counts as none.
template <class DV>
uint8_t StampServerTime(uint8_t bits, DV& dv, const opc::DateTime& readTime) {
    namespace mask = data_value_encoding_mask;
    if ((bits & mask::ServerTimestamp) != 0 && dv.ServerTimestamp.Ticks() != 0) return bits;
    dv.ServerTimestamp = readTime;
    dv.ServerPicoseconds = 0;
    return static_cast<uint8_t>((bits | mask::ServerTimestamp) & ~mask::ServerPicoseconds);
}

// Adds the time-stamp bits that `timestampsToReturn` asks for to a readable value.
template <class DV>
void AddTimestamps(uint32_t timestampsToReturn, DV& dv, const opc::DateTime& readTime) {
    namespace mask = data_value_encoding_mask;
    uint8_t bits = dv.EncodingMask.Bits;
    switch (timestampsToReturn) {
    case 0: bits |= mask::SourceTimestamp; break;
    case 1: bits = StampServerTime(bits, dv, readTime); break;
    case 2: bits = StampServerTime(static_cast<uint8_t>(bits | mask::SourceTimestamp), dv, readTime); break;
    case 3: break;
    default:
        bits |= mask::Status;
        dv.Status = sc::BadTimestampsToReturnInvalid;
        break;
    }
    dv.EncodingMask = bits;
}

}  // namespace

ua::DataValue ReadNode(const Namespace& ns, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                       const opc::DateTime& readTime) {
    // One visit to the node gives everything the checks and the value need.
    return ReadNode(ns.ReadNodeAttribute(id.NodeId, id.AttributeId), timestampsToReturn, id, readTime);
}

ua::DataValue ReadNode(NodeAttribute node, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                       const opc::DateTime& readTime) {
    sc::StatusCode status = ReadStatus(id, node);
    if (status == sc::Good && NarrowsValue(id)) [[unlikely]]
        status = NarrowInPlace(id, node.Value);
    ua::DataValue dv;
    if (status != sc::Good) {
        dv.EncodingMask = data_value_encoding_mask::Status;
        dv.Status = status;
        return dv;
    }
    dv = node.Value.ToDataValue();
    AddTimestamps(timestampsToReturn, dv, readTime);
    return dv;
}

SharedDataValue ReadNodeShared(const Namespace& ns, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                               const opc::DateTime& readTime) {
    // The store's value is made in place and handed on as it is: no second value to
    // fill and move it into.
    NodeAttribute node = ns.ReadNodeAttribute(id.NodeId, id.AttributeId);
    sc::StatusCode status = ReadStatus(id, node);
    if (status == sc::Good && NarrowsValue(id)) [[unlikely]]
        status = NarrowInPlace(id, node.Value);
    if (status != sc::Good) {
        SharedDataValue dv;
        dv.EncodingMask = data_value_encoding_mask::Status;
        dv.Status = status;
        return dv;
    }
    AddTimestamps(timestampsToReturn, node.Value, readTime);
    return std::move(node.Value);
}

opc::Result SharedReadResponse::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = ResponseHeader.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    // As the list codec writes them: the count (clamped as there), then the values.
    const size_t n = std::min(Results.size(), opc::MaxByteStringLength);
    if (!(r = opc::Codec<int32_t>::Encode(buf, *r, static_cast<int32_t>(n)))) return r;
    size_t at = *r;
    for (size_t i = 0; i < n; ++i) {
        // Nearly every value goes the short way; the general one gives the error.
        const ua::DataValueParts parts = Results[i].Parts();
        size_t next = parts.MarshalDefaultBinaryFast(buf, at);
        if (next == opc::NoOffset) {
            if (!(r = parts.MarshalDefaultBinary(buf, at))) return r;
            next = *r;
        }
        at = next;
    }
    return opc::Codec<opc::List<ua::DiagnosticInfo>>::Encode(buf, at, DiagnosticInfos);
}

size_t SharedReadResponse::SizeDefaultBinary() const {
    size_t s = ResponseHeader.SizeDefaultBinary() + 4 + opc::Codec<opc::List<ua::DiagnosticInfo>>::Size(DiagnosticInfos);
    const size_t n = std::min(Results.size(), opc::MaxByteStringLength);
    for (size_t i = 0; i < n; ++i) s += Results[i].Parts().SizeDefaultBinary();
    return s;
}

opc::Result SharedReadResponse::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    tns::ReadResponse decoded;
    auto r = decoded.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    ResponseHeader = std::move(decoded.ResponseHeader);
    DiagnosticInfos = std::move(decoded.DiagnosticInfos);
    Results.clear();
    if (decoded.Results) {
        Results.reserve(decoded.Results->size());
        for (ua::DataValue& dv : *decoded.Results) Results.push_back(SharedDataValue::FromDataValue(std::move(dv)));
    }
    return r;
}

std::string SharedReadResponse::String() const { return ToReadResponse().String(); }

tns::ReadResponse SharedReadResponse::ToReadResponse() const {
    tns::ReadResponse r;
    r.ResponseHeader = ResponseHeader;
    std::vector<ua::DataValue> results;
    results.reserve(Results.size());
    for (const SharedDataValue& dv : Results) results.push_back(dv.ToDataValue());
    r.Results = std::move(results);
    r.DiagnosticInfos = DiagnosticInfos;
    return r;
}

tns::HistoryUpdateResult Historize(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                                   const tns::HistoryUpdateRequest& req, const tns::UpdateDataDetails& details) {
    std::shared_ptr<HistoryDatabase> db = app ? app->GetHistoryDatabase() : nullptr;
    if (!db) return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
    return db->UpdateData(ctx, app, req, details);
}

namespace {

// What the history makes of a written value: Good when it took it, or when there is no
// history to lose it from (no history database, or one that keeps none of the node);
// otherwise its reason.
sc::StatusCode HistorizedStatus(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                                const tns::UpdateDataDetails& details) {
    if (!app->GetHistoryDatabase()) return sc::Good;
    const tns::HistoryUpdateResult h = Historize(ctx, app, tns::HistoryUpdateRequest{}, details);
    auto bad = [](sc::StatusCode c) { return (c.Code & 0x80000000u) != 0; };
    if (h.StatusCode == sc::BadHistoryOperationUnsupported) return sc::Good;
    if (bad(h.StatusCode)) return h.StatusCode;
    if (!h.OperationResults || h.OperationResults->size() != 1) return sc::BadInternalError;
    return bad((*h.OperationResults)[0]) ? (*h.OperationResults)[0] : sc::Good;
}

}  // namespace

sc::StatusCode WriteValue(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                          const tns::WriteValue& value) {
    const uint32_t attr = value.AttributeId;
    if (attr < 1 || attr > 27) return sc::BadAttributeIdInvalid;
    std::shared_ptr<AddressSpace> as = app ? app->AddressSpace() : nullptr;
    std::shared_ptr<Namespace> ns = as ? as->Namespace() : nullptr;
    if (!ns) return sc::BadInternalError;

    const NodeClass nodeClass = get::NodeClass(*ns, value.NodeId);
    if (static_cast<uint32_t>(nodeClass) == 0) return sc::BadNodeIdUnknown;
    const uint32_t classes = kWritableBy[attr];
    if (classes != kAnyClass && (classes & static_cast<uint32_t>(nodeClass)) == 0) return sc::BadAttributeIdInvalid;

    const bool isValue = attr == static_cast<uint32_t>(AttributeId::Value);
    if (isValue) {
        if ((get::AccessLevel(*ns, value.NodeId) & kCurrentWrite) == 0) return sc::BadUserAccessDenied;
        if (ctx.Roles && (UserAccessLevel(*ns, value.NodeId, ctx.Roles) & kCurrentWrite) == 0)
            return sc::BadUserAccessDenied;
    } else if ((WriteMaskOf(*ns, value.NodeId) & kWriteMaskBit[attr]) == 0) {
        return sc::BadNotWritable;
    } else if (ctx.Roles && (UserWriteMask(*ns, value.NodeId, ctx.Roles) & kWriteMaskBit[attr]) == 0) {
        return sc::BadUserAccessDenied;
    }
    if (value.IndexRange && !value.IndexRange->empty()) return sc::BadWriteNotSupported;
    if (isValue) {
        if (sc::StatusCode s = CheckValueType(*as, *ns, value.NodeId, value.Value); s != sc::Good) return s;
    }

    if (isValue && get::Historizing(*ns, value.NodeId)) {
        std::shared_ptr<EventManager> events = app->EventManager();
        WriteEvent hook = events ? events->GetWriteEvent(value) : WriteEvent{};
        if (hook) {
            const ua::DataValue& dv = value.Value;
            if (!dv.EncodingMask.Has(data_value_encoding_mask::SourceTimestamp) || dv.SourceTimestamp.Ticks() == 0) {
                // A value sent without a source time is stamped here, once: the row the hook
                // writes and the value the node keeps (and its subscribers see) then carry
                // the same time.
                tns::WriteValue stamped = value;
                stamped.Value.EncodingMask =
                    static_cast<uint8_t>(dv.EncodingMask.Bits | data_value_encoding_mask::SourceTimestamp);
                stamped.Value.SourceTimestamp = opc::DateTime::NowUTC();
                if (velmora::Error e = hook(ctx, *app, stamped)) return HookStatus(e);
                ns->SetAttribute(value.NodeId, AttributeId::Value, SharedDataValue::FromDataValue(stamped.Value));
                return sc::Good;
            }
            if (velmora::Error e = hook(ctx, *app, value)) return HookStatus(e);
        } else {
            tns::UpdateDataDetails details;
            details.NodeId = value.NodeId;
            details.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
            details.UpdateValues = std::vector<ua::DataValue>{value.Value};
            // A value the history does not take is refused with its reason and the node
            // keeps its value: a Good would claim a history that lacks the value.
            if (sc::StatusCode s = HistorizedStatus(ctx, app, details); s != sc::Good) return s;
        }
    }
    ns->SetAttribute(value.NodeId, static_cast<AttributeId>(attr), SharedDataValue::FromDataValue(value.Value));
    return sc::Good;
}

tns::WriteResponse Write(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                         const tns::WriteRequest& req) {
    std::vector<sc::StatusCode> results;
    if (req.NodesToWrite) {
        results.reserve(req.NodesToWrite->size());
        for (const auto& v : *req.NodesToWrite) results.push_back(WriteValue(ctx, app, v));
    }
    tns::WriteResponse resp;
    resp.Results = std::move(results);
    return resp;
}

}  // namespace velmora::ui
