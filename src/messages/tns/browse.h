#pragma once
// Browse, BrowseNext and AddNodes, the records that travel inside them, and
// ReferenceNode, the form in which the address space keeps a node's references.
#include <string>

#include "messages/enums/browse_direction.h"
#include "messages/enums/browse_result_mask.h"
#include "messages/enums/node_class.h"
#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

struct ViewDescription : Record<ViewDescription> {
    static constexpr std::string_view TypeName = "ViewDescription";
    ua::NodeId ViewId;
    opc::DateTime Timestamp;
    uint32_t ViewVersion = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&ViewDescription::ViewId), F(&ViewDescription::Timestamp), F(&ViewDescription::ViewVersion)};
    }
    std::string String() const override;
};

struct BrowseDescription : Record<BrowseDescription> {
    static constexpr std::string_view TypeName = "BrowseDescription";
    ua::NodeId NodeId;
    browse_direction::BrowseDirection BrowseDirection = browse_direction::BrowseDirection::Forward;
    ua::NodeId ReferenceTypeId;
    bool IncludeSubtypes = false;
    // A set of node class bits; any combination travels unchanged through the node
    // class codec.
    node_class::NodeClass NodeClassMask = node_class::NodeClass::Unspecified;
    // A set of result bits. Its codec adds no words of its own, so on the wire and in
    // its errors it is a plain UInt32.
    browse_result_mask::BrowseResultMask ResultMask = browse_result_mask::BrowseResultMask::None;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseDescription::NodeId),          F(&BrowseDescription::BrowseDirection),
                          F(&BrowseDescription::ReferenceTypeId), F(&BrowseDescription::IncludeSubtypes),
                          F(&BrowseDescription::NodeClassMask),   F(&BrowseDescription::ResultMask)};
    }
    std::string String() const override;
};

struct ReferenceDescription : Record<ReferenceDescription> {
    static constexpr std::string_view TypeName = "ReferenceDescription";
    ua::NodeId ReferenceTypeId;
    bool IsForward = false;
    ua::ExpandedNodeId NodeId;  // the target node
    ua::QualifiedName BrowseName;
    ua::LocalizedText DisplayName;
    node_class::NodeClass NodeClass = node_class::NodeClass::Unspecified;
    ua::ExpandedNodeId TypeDefinition;

    static constexpr auto Fields() {
        return std::tuple{F(&ReferenceDescription::ReferenceTypeId), F(&ReferenceDescription::IsForward),
                          F(&ReferenceDescription::NodeId),          F(&ReferenceDescription::BrowseName),
                          F(&ReferenceDescription::DisplayName),     F(&ReferenceDescription::NodeClass),
                          F(&ReferenceDescription::TypeDefinition)};
    }
    std::string String() const override;
};

struct BrowseResult : Record<BrowseResult> {
    static constexpr std::string_view TypeName = "BrowseResult";
    status_code::StatusCode StatusCode;
    opc::ByteString ContinuationPoint;
    opc::List<ReferenceDescription> References;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseResult::StatusCode), F(&BrowseResult::ContinuationPoint), F(&BrowseResult::References)};
    }
    // The status prints as its coloured name.
    std::string String() const override;
};

struct BrowseRequest : Record<BrowseRequest> {
    static constexpr std::string_view TypeName = "BrowseRequest";
    tns::RequestHeader RequestHeader;
    ViewDescription View;
    uint32_t RequestedMaxReferencesPerNode = 0;
    opc::List<BrowseDescription> NodesToBrowse;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseRequest::RequestHeader), F(&BrowseRequest::View),
                          F(&BrowseRequest::RequestedMaxReferencesPerNode), F(&BrowseRequest::NodesToBrowse)};
    }
    std::string String() const override;
};

struct BrowseResponse : Record<BrowseResponse> {
    static constexpr std::string_view TypeName = "BrowseResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<BrowseResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseResponse::ResponseHeader), F(&BrowseResponse::Results),
                          F(&BrowseResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct BrowseNextRequest : Record<BrowseNextRequest> {
    static constexpr std::string_view TypeName = "BrowseNextRequest";
    tns::RequestHeader RequestHeader;
    bool ReleaseContinuationPoints = false;
    opc::List<opc::ByteString> ContinuationPoints;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseNextRequest::RequestHeader), F(&BrowseNextRequest::ReleaseContinuationPoints),
                          F(&BrowseNextRequest::ContinuationPoints)};
    }
    std::string String() const override;
};

struct BrowseNextResponse : Record<BrowseNextResponse> {
    static constexpr std::string_view TypeName = "BrowseNextResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<BrowseResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&BrowseNextResponse::ResponseHeader), F(&BrowseNextResponse::Results),
                          F(&BrowseNextResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct AddNodesItem : Record<AddNodesItem> {
    static constexpr std::string_view TypeName = "AddNodesItem";
    ua::ExpandedNodeId ParentNodeId;
    ua::NodeId ReferenceTypeId;
    ua::ExpandedNodeId RequestedNewNodeId;
    ua::QualifiedName BrowseName;
    node_class::NodeClass NodeClass = node_class::NodeClass::Unspecified;
    // Kept raw: the server refuses AddNodes and never looks into the attributes.
    ua::ExtensionObject NodeAttributes;
    ua::ExpandedNodeId TypeDefinition;

    static constexpr auto Fields() {
        return std::tuple{F(&AddNodesItem::ParentNodeId),   F(&AddNodesItem::ReferenceTypeId),
                          F(&AddNodesItem::RequestedNewNodeId), F(&AddNodesItem::BrowseName),
                          F(&AddNodesItem::NodeClass),      F(&AddNodesItem::NodeAttributes),
                          F(&AddNodesItem::TypeDefinition)};
    }
    // Every field's text, in field order, with nothing between them.
    std::string String() const override;
};

struct AddNodesRequest : Record<AddNodesRequest> {
    static constexpr std::string_view TypeName = "AddNodesRequest";
    tns::RequestHeader RequestHeader;
    opc::List<AddNodesItem> NodesToAdd;

    static constexpr auto Fields() { return std::tuple{F(&AddNodesRequest::RequestHeader), F(&AddNodesRequest::NodesToAdd)}; }
    std::string String() const override;
};

struct AddNodesResult : Record<AddNodesResult> {
    static constexpr std::string_view TypeName = "AddNodesResult";
    status_code::StatusCode StatusCode;
    ua::NodeId AddedNodeId;

    static constexpr auto Fields() { return std::tuple{F(&AddNodesResult::StatusCode), F(&AddNodesResult::AddedNodeId)}; }
    // The status prints as its coloured name.
    std::string String() const override;
};

struct AddNodesResponse : Record<AddNodesResponse> {
    static constexpr std::string_view TypeName = "AddNodesResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<AddNodesResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&AddNodesResponse::ResponseHeader), F(&AddNodesResponse::Results),
                          F(&AddNodesResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// One reference of a node in the address space. It travels in no message; it has the
// binary codec all the same, like every structure of the package.
struct ReferenceNode : Record<ReferenceNode> {
    static constexpr std::string_view TypeName = "ReferenceNode";
    ua::NodeId ReferenceTypeId;
    bool IsInverse = false;  // true for an inverse reference, false for a forward one
    ua::ExpandedNodeId TargetId;

    static constexpr auto Fields() {
        return std::tuple{F(&ReferenceNode::ReferenceTypeId), F(&ReferenceNode::IsInverse), F(&ReferenceNode::TargetId)};
    }
    // A forward reference carries no word of its own; an inverse one says "inverse".
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<ViewDescription>;
extern template class Record<BrowseDescription>;
extern template class Record<ReferenceDescription>;
extern template class Record<BrowseResult>;
extern template class Record<BrowseRequest>;
extern template class Record<BrowseResponse>;
extern template class Record<BrowseNextRequest>;
extern template class Record<BrowseNextResponse>;
extern template class Record<AddNodesItem>;
extern template class Record<AddNodesRequest>;
extern template class Record<AddNodesResult>;
extern template class Record<AddNodesResponse>;
extern template class Record<ReferenceNode>;

}  // namespace velmora::tns
