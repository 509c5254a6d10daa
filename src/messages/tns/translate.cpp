/*
 * Builds the one-line debug texts of the path translation records, each nesting the texts of its
 * parts inside a short tag, and holds the single compiled copy of their Record base classes.
 */
#include "messages/tns/translate.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

std::string RelativePathElement::String() const {
    return "RPE{" + ReferenceTypeId.String() + " " + opc::Text(IsInverse) + " " + opc::Text(IncludeSubtypes) + " " +
           TargetName.String() + "}";
}

// With Elements absent or empty this prints "RP{[]}", so the two cases look alike.
std::string RelativePath::String() const { return "RP{" + ListText(Elements) + "}"; }

std::string BrowsePath::String() const { return "BP{" + StartingNode.String() + " " + RelativePath.String() + "}"; }

std::string BrowsePathTarget::String() const {
    return "BPT{" + TargetId.String() + " " + std::to_string(RemainingPathIndex) + "}";
}

std::string BrowsePathResult::String() const { return "BPR{" + StatusCode.Reason() + " " + ListText(Targets) + "}"; }

std::string TranslateBrowsePathsToNodeIdsRequest::String() const {
    return "TraBroReq " + RequestHeader.String() + " " + ListText(BrowsePaths);
}

std::string TranslateBrowsePathsToNodeIdsResponse::String() const {
    return "TraBroRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

// These pair one for one with the extern template lines of the header; dropping one leaves that
// base undefined at link time.
template class Record<RelativePathElement>;
template class Record<RelativePath>;
template class Record<BrowsePath>;
template class Record<BrowsePathTarget>;
template class Record<BrowsePathResult>;
template class Record<TranslateBrowsePathsToNodeIdsRequest>;
template class Record<TranslateBrowsePathsToNodeIdsResponse>;

}  // namespace velmora::tns
