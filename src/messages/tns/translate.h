#pragma once
// TranslateBrowsePathsToNodeIds: the paths a client asks the server to follow, and the
// nodes each path reached.
#include <string>

#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

// One step of a path: follow references of this type to the nodes of this browse name.
struct RelativePathElement : Record<RelativePathElement> {
    static constexpr std::string_view TypeName = "RelativePathElement";
    ua::NodeId ReferenceTypeId;
    bool IsInverse = false;
    bool IncludeSubtypes = false;
    ua::QualifiedName TargetName;

    static constexpr auto Fields() {
        return std::tuple{F(&RelativePathElement::ReferenceTypeId), F(&RelativePathElement::IsInverse),
                          F(&RelativePathElement::IncludeSubtypes), F(&RelativePathElement::TargetName)};
    }
    std::string String() const override;
};

// The steps of a path. A record of its own around its one list, so its errors carry
// their own words inside those of the path.
struct RelativePath : Record<RelativePath> {
    static constexpr std::string_view TypeName = "RelativePath";
    opc::List<RelativePathElement> Elements;

    static constexpr auto Fields() { return std::tuple{F(&RelativePath::Elements)}; }
    std::string String() const override;
};

struct BrowsePath : Record<BrowsePath> {
    static constexpr std::string_view TypeName = "BrowsePath";
    ua::NodeId StartingNode;
    tns::RelativePath RelativePath;

    static constexpr auto Fields() { return std::tuple{F(&BrowsePath::StartingNode), F(&BrowsePath::RelativePath)}; }
    std::string String() const override;
};

// One node a path reached. RemainingPathIndex 0xFFFFFFFF marks a target reached at the
// end of the path.
struct BrowsePathTarget : Record<BrowsePathTarget> {
    static constexpr std::string_view TypeName = "BrowsePathTarget";
    ua::ExpandedNodeId TargetId;
    uint32_t RemainingPathIndex = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowsePathTarget::TargetId), F(&BrowsePathTarget::RemainingPathIndex)};
    }
    std::string String() const override;
};

struct BrowsePathResult : Record<BrowsePathResult> {
    static constexpr std::string_view TypeName = "BrowsePathResult";
    status_code::StatusCode StatusCode;
    opc::List<BrowsePathTarget> Targets;

    static constexpr auto Fields() { return std::tuple{F(&BrowsePathResult::StatusCode), F(&BrowsePathResult::Targets)}; }
    // The status prints as its reason text, not as its coloured name.
    std::string String() const override;
};

struct TranslateBrowsePathsToNodeIdsRequest : Record<TranslateBrowsePathsToNodeIdsRequest> {
    static constexpr std::string_view TypeName = "TranslateBrowsePathsToNodeIdsRequest";
    tns::RequestHeader RequestHeader;
    opc::List<BrowsePath> BrowsePaths;

    static constexpr auto Fields() {
        return std::tuple{F(&TranslateBrowsePathsToNodeIdsRequest::RequestHeader),
                          F(&TranslateBrowsePathsToNodeIdsRequest::BrowsePaths)};
    }
    std::string String() const override;
};

struct TranslateBrowsePathsToNodeIdsResponse : Record<TranslateBrowsePathsToNodeIdsResponse> {
    static constexpr std::string_view TypeName = "TranslateBrowsePathsToNodeIdsResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<BrowsePathResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&TranslateBrowsePathsToNodeIdsResponse::ResponseHeader),
                          F(&TranslateBrowsePathsToNodeIdsResponse::Results),
                          F(&TranslateBrowsePathsToNodeIdsResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<RelativePathElement>;
extern template class Record<RelativePath>;
extern template class Record<BrowsePath>;
extern template class Record<BrowsePathTarget>;
extern template class Record<BrowsePathResult>;
extern template class Record<TranslateBrowsePathsToNodeIdsRequest>;
extern template class Record<TranslateBrowsePathsToNodeIdsResponse>;

}  // namespace velmora::tns
