/*
 * Converts data values between the codec's form and the store's form with its shared Variant, and
 * supplies the provider's default reads and writes. Those defaults go only through the virtual
 * Attribute and SetAttribute, so a store that implements these two gets working versions.
 */
#include "address_space/ui/namespace.h"

namespace velmora::ui {

ua::DataValue SharedDataValue::ToDataValue() const {
    ua::DataValue dv;
    dv.EncodingMask = EncodingMask;
    // The mask is copied as it stands whether or not there is a Variant, so mask and value agree
    // here only if they agreed in the store.
    if (Value) dv.Value = *Value;
    dv.Status = Status;
    dv.SourceTimestamp = SourceTimestamp;
    dv.SourcePicoseconds = SourcePicoseconds;
    dv.ServerTimestamp = ServerTimestamp;
    dv.ServerPicoseconds = ServerPicoseconds;
    return dv;
}

SharedDataValue SharedDataValue::FromDataValue(ua::DataValue dv) {
    SharedDataValue r;
    r.EncodingMask = dv.EncodingMask;
    if (dv.Value) r.Value = std::make_shared<const ua::Variant>(std::move(*dv.Value));
    r.Status = dv.Status;
    r.SourceTimestamp = dv.SourceTimestamp;
    r.SourcePicoseconds = dv.SourcePicoseconds;
    r.ServerTimestamp = dv.ServerTimestamp;
    r.ServerPicoseconds = dv.ServerPicoseconds;
    return r;
}

// Three separate lookups with nothing holding them together, so a write in between can show in the
// later ones.
NodeAttribute AttributeProvider::ReadNodeAttribute(const ua::NodeId& id, AttributeId attr) const {
    NodeAttribute r;
    const SharedDataValue cls = Attribute(id, AttributeId::NodeClass);
    if (const int32_t* c = cls.Value ? cls.Value->First<int32_t>() : nullptr) r.NodeClass = *c;
    const SharedDataValue access = Attribute(id, AttributeId::AccessLevel);
    if (const uint8_t* a = access.Value ? access.Value->First<uint8_t>() : nullptr) r.AccessLevel = *a;
    r.Value = Attribute(id, attr);
    return r;
}

void AttributeProvider::SetAttributeValue(const ua::NodeId& id, AttributeId attr, std::shared_ptr<const ua::Variant> v) {
    SharedDataValue dv = Attribute(id, attr);
    dv.Value = std::move(v);
    // An absent attribute reads with mask 0, so without this bit its new value would be stored but
    // marked as not present.
    dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask | data_value_encoding_mask::Value);
    SetAttribute(id, attr, std::move(dv));
}

tns::ReferenceNode NewReference(ua::NodeId referenceTypeId, bool isInverse, ua::ExpandedNodeId targetId) {
    tns::ReferenceNode r;
    r.ReferenceTypeId = std::move(referenceTypeId);
    r.IsInverse = isInverse;
    r.TargetId = std::move(targetId);
    return r;
}

}  // namespace velmora::ui
