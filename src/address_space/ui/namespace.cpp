#include "address_space/ui/namespace.h"

namespace velmora::ui {

ua::DataValue SharedDataValue::ToDataValue() const {
    ua::DataValue dv;
    dv.EncodingMask = EncodingMask;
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

tns::ReferenceNode NewReference(ua::NodeId referenceTypeId, bool isInverse, ua::ExpandedNodeId targetId) {
    tns::ReferenceNode r;
    r.ReferenceTypeId = std::move(referenceTypeId);
    r.IsInverse = isInverse;
    r.TargetId = std::move(targetId);
    return r;
}

}  // namespace velmora::ui
