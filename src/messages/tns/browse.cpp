/*
 * Builds the debug texts of the browse and add-nodes records and holds the instantiations of their
 * codecs. A message text opens with a short tag such as "BroReq", followed by the header's text
 * and then the message's own fields, while a nested record wraps its fields in tagged braces.
 * Lists go to ListText, and single values to helpers such as their own String, opc::Text or
 * std::to_string.
 */
#include "messages/tns/browse.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

std::string ViewDescription::String() const {
    return "VD{" + ViewId.String() + " " + Timestamp.RFC3339() + " " + std::to_string(ViewVersion) + "}";
}

// The enum helpers are called by namespace because a bare String here would find this member,
// which takes no arguments.
std::string BrowseDescription::String() const {
    return "BD{" + NodeId.String() + " " + browse_direction::String(BrowseDirection) + " " + ReferenceTypeId.String() +
           " " + opc::Text(IncludeSubtypes) + " " + node_class::String(NodeClassMask) + " " +
           browse_result_mask::String(ResultMask) + "}";
}

std::string ReferenceDescription::String() const {
    return "RD{" + ReferenceTypeId.String() + " " + opc::Text(IsForward) + " " + NodeId.String() + " " +
           BrowseName.String() + " " + DisplayName.String() + " " + node_class::String(NodeClass) + " " +
           TypeDefinition.String() + "}";
}

std::string BrowseResult::String() const {
    return "BR{" + StatusCode.String() + " " + opc::Text(ContinuationPoint) + " " + ListText(References) + "}";
}

// A count left at its default still prints, as in "BroReq {...} VD{...} 0 ...", so the texts after
// it keep their position.
std::string BrowseRequest::String() const {
    return "BroReq " + RequestHeader.String() + " " + View.String() + " " + std::to_string(RequestedMaxReferencesPerNode) +
           " " + ListText(NodesToBrowse);
}

std::string BrowseResponse::String() const {
    return "BroRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string BrowseNextRequest::String() const {
    return "BroNexReq " + RequestHeader.String() + " " + opc::Text(ReleaseContinuationPoints) + " " +
           ListText(ContinuationPoints);
}

std::string BrowseNextResponse::String() const {
    return "BroNexRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string AddNodesItem::String() const {
    return "ANI{" + ParentNodeId.String() + ReferenceTypeId.String() + RequestedNewNodeId.String() + BrowseName.String() +
           node_class::String(NodeClass) + NodeAttributes.String() + TypeDefinition.String() + "}";
}

std::string AddNodesRequest::String() const { return "AddNodReq " + RequestHeader.String() + " " + ListText(NodesToAdd); }

std::string AddNodesResult::String() const { return "ANR{" + StatusCode.String() + " " + AddedNodeId.String() + "}"; }

std::string AddNodesResponse::String() const {
    return "AddNodRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string ReferenceNode::String() const {
    // The parentheses matter, since + binds tighter than ?:. The word brings its own trailing
    // space, so the two forms read "RN{type inverse target}" and "RN{type target}" with single
    // spaces.
    return "RN{" + ReferenceTypeId.String() + " " + (IsInverse ? "inverse " : "") + TargetId.String() + "}";
}

// These pair with the extern declarations in the header, which stop other sources from
// instantiating the records implicitly. A record declared there but not listed here leaves
// undefined symbols at link time.
template class Record<ViewDescription>;
template class Record<BrowseDescription>;
template class Record<ReferenceDescription>;
template class Record<BrowseResult>;
template class Record<BrowseRequest>;
template class Record<BrowseResponse>;
template class Record<BrowseNextRequest>;
template class Record<BrowseNextResponse>;
template class Record<AddNodesItem>;
template class Record<AddNodesRequest>;
template class Record<AddNodesResult>;
template class Record<AddNodesResponse>;
template class Record<ReferenceNode>;

}  // namespace velmora::tns
