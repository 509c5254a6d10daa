#include "services/service/view_services.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/application.h"
#include "address_space/ui/type_queries.h"
#include "services/service/session_check.h"
#include "types/eni/eni.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

namespace sc = status_code;
namespace get = node_attribute_provider::get;
using node_class::NodeClass;

constexpr const char* kNullNodeId = "i=0";
constexpr uint32_t kWholePath = 0xFFFFFFFF;

}  // namespace

bool IsFilteredByReferenceTypeId(const ui::AddressSpace& as, const ua::NodeId& referenceType,
                                 const tns::BrowseDescription& d) {
    if (eni::IsNull(d.ReferenceTypeId.Text)) return false;
    if (eni::Equal(d.ReferenceTypeId.Text, referenceType.Text)) return false;
    if (d.IncludeSubtypes && ui::IsSubtype0(as, referenceType, d.ReferenceTypeId)) return false;
    return true;
}

namespace {

namespace bit = browse_result_mask;

constexpr uint32_t Bit(bit::BrowseResultMask b) { return static_cast<uint32_t>(b); }
constexpr uint32_t kNameBits = Bit(bit::BrowseResultMask::BrowseName) | Bit(bit::BrowseResultMask::DisplayName);
constexpr uint32_t kTargetBits =
    kNameBits | Bit(bit::BrowseResultMask::NodeClass) | Bit(bit::BrowseResultMask::TypeDefinition);

// What a description takes from its target node, read in one lookup: its class and, when
// the mask asks for either, both of its names.
struct TargetAttributes {
    int32_t NodeClass = 0;
    ui::SharedDataValue Names[2];
};

// Reads into a fresh record, whose empty names the store may overwrite in place.
void ReadTarget(const ui::Namespace& ns, const ua::NodeId& target, uint32_t resultMask, TargetAttributes& t) {
    static constexpr ui::AttributeId kNames[] = {ui::AttributeId::BrowseName, ui::AttributeId::DisplayName};
    const size_t n = (resultMask & kNameBits) != 0 ? 2 : 0;
    t.NodeClass = ns.ReadNodeAttributes(target, std::span(kNames, n), std::span(t.Names, n));
}

// The stored value's first element copied into `out`, which is left empty otherwise.
template <class T>
void CopyFirst(const ui::SharedDataValue& dv, T& out) {
    if (!dv.Value) return;
    if (const T* v = dv.Value->First<T>()) out = *v;
}

// Fills a fresh description in place: a browse builds each one straight in its result
// list. `read` holds what ReadTarget gave for the mask.
void FillReferenceDescription(tns::ReferenceDescription& d, const ui::Namespace& ns, const ua::NodeId& target,
                              const tns::ReferenceNode& ref, uint32_t resultMask, const TargetAttributes& read) {
    auto has = [resultMask](bit::BrowseResultMask b) { return (resultMask & Bit(b)) != 0; };
    d.NodeId = ref.TargetId;
    if (has(bit::BrowseResultMask::ReferenceTypeId)) {
        d.ReferenceTypeId = ref.ReferenceTypeId;
    } else {
        d.ReferenceTypeId.Text = kNullNodeId;
    }
    if (has(bit::BrowseResultMask::IsForward)) d.IsForward = !ref.IsInverse;
    if (has(bit::BrowseResultMask::BrowseName)) CopyFirst(read.Names[0], d.BrowseName);
    if (has(bit::BrowseResultMask::DisplayName)) CopyFirst(read.Names[1], d.DisplayName);
    const auto nodeClass = static_cast<NodeClass>(static_cast<uint32_t>(read.NodeClass));
    if (has(bit::BrowseResultMask::NodeClass)) d.NodeClass = nodeClass;
    const bool typed = has(bit::BrowseResultMask::TypeDefinition) &&
                       (nodeClass == NodeClass::Object || nodeClass == NodeClass::Variable);
    if (!typed || !ns.TypeDefinition(target, d.TypeDefinition)) d.TypeDefinition.Text = kNullNodeId;
}

// The reference-type filter's answers within one browse: a node's references use few
// types, most of them many times over (a folder's Organizes), and each answer may need a
// subtype walk. Keyed by the type's text, which the browsed list's snapshot keeps alive.
// The same answers as IsFilteredByReferenceTypeId, with its null test made once.
class TypeFilter {
public:
    TypeFilter(const ui::AddressSpace& as, const tns::BrowseDescription& d)
        : as_(as), d_(d), any_(IsNullType(d.ReferenceTypeId.Text)) {}

    bool IsFiltered(const ua::NodeId& referenceType) {
        if (any_) return false;
        const std::string_view key = referenceType.String();
        for (size_t i = 0; i < kept_; ++i)
            if (SameText(known_[i].first, key)) return known_[i].second;
        const bool filtered = !SameType(d_.ReferenceTypeId.Text, referenceType.Text) &&
                              !(d_.IncludeSubtypes && ui::IsSubtype0(as_, referenceType, d_.ReferenceTypeId));
        if (kept_ < known_.size()) known_[kept_++] = {key, filtered};
        return filtered;
    }

private:
    // An id written "i=<n>" has no prefix parts that could make it null: only "i=0" is.
    static bool IsNullType(std::string_view text) {
        if (text.size() >= 2 && text[0] == 'i' && text[1] == '=') return text == kNullNodeId;
        return eni::IsNull(text);
    }

    // eni::Equal, without its call for two ids that start with their kind ("i=35"): those
    // name one node only as the same text.
    static bool SameType(std::string_view a, std::string_view b) {
        auto kind = [](std::string_view s) {
            return s.size() >= 2 && s[1] == '=' && (s[0] == 'i' || s[0] == 's' || s[0] == 'g' || s[0] == 'b');
        };
        if (kind(a) && kind(b)) return SameText(a, b);
        return eni::Equal(a, b);
    }
    // Type ids are a few bytes long: compared here without a library call for each.
    static bool SameText(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    const ui::AddressSpace& as_;
    const tns::BrowseDescription& d_;
    const bool any_;  // no type asked for: nothing is filtered
    // More types than this on one node are asked anew.
    std::array<std::pair<std::string_view, bool>, 16> known_;
    size_t kept_ = 0;
};

// Whether a browse's ReferenceTypeId asks for something: none (the null id) or a node of
// class ReferenceType.
bool IsReferenceTypeFilter(const ui::AddressSpace& as, const ui::Namespace& ns, const ua::NodeId& type) {
    // "i=0" is how clients send no type; only another spelling needs the full null test.
    if (type.Text == kNullNodeId || eni::IsNull(type.Text)) return true;
    const NodeClass c = get::NodeClass(ns, type);
    if (c == NodeClass::ReferenceType) return true;
    if (static_cast<uint32_t>(c) != 0) return false;
    // The store keys nodes by their canonical text; a type written another way that the
    // filter's comparisons take for the same ("ns=0;i=35") is looked up as that one.
    const ui::UnexpandedResult local = ui::Unexpanded(as, ua::ExpandedNodeId(type.Text));
    return local.Found && local.NodeId.Text != type.Text && get::NodeClass(ns, local.NodeId) == NodeClass::ReferenceType;
}

}  // namespace

tns::BrowseResult BrowseResult(const ui::AddressSpace& as, const tns::BrowseDescription& d) {
    tns::BrowseResult result;
    result.References = std::vector<tns::ReferenceDescription>{};
    const auto direction = static_cast<uint32_t>(d.BrowseDirection);
    if (direction > 2) {
        result.StatusCode = sc::BadBrowseDirectionInvalid;
        return result;
    }
    std::shared_ptr<ui::Namespace> ns = as.Namespace();
    if (!ns) {
        result.StatusCode = sc::BadInternalError;
        return result;
    }
    // The class alone, without a copy of its stored value.
    if (ns->ReadNodeAttributes(d.NodeId, {}, {}) == 0) {
        result.StatusCode = sc::BadNodeIdUnknown;
        return result;
    }
    // A filter by a type that is none would answer "no references" for a question that
    // was never asked.
    if (!IsReferenceTypeFilter(as, *ns, d.ReferenceTypeId)) {
        result.StatusCode = sc::BadReferenceTypeIdInvalid;
        return result;
    }
    const auto nodeClassMask = static_cast<uint32_t>(d.NodeClassMask);
    const auto resultMask = static_cast<uint32_t>(d.ResultMask);
    // The class mask and the description read the same lookup of the target.
    const bool readsTarget = nodeClassMask != 0 || (resultMask & kTargetBits) != 0;
    const ui::ReferenceList stored = ns->References(d.NodeId);
    TypeFilter types(as, d);
    auto passes = [&](const tns::ReferenceNode& ref) {
        if ((direction == 0 && ref.IsInverse) || (direction == 1 && !ref.IsInverse)) return false;
        return !types.IsFiltered(ref.ReferenceTypeId);
    };
    // Room for what the direction and type filters keep: descriptions are large, and a
    // block sized for the whole list would often be one the allocator serves slowly. A
    // usual list is filtered first and its answers kept as bits; a longer one is filtered
    // as it is walked, with room capped, as a list many times longer (a type's inverse
    // HasTypeDefinition from every instance) may be thinned out by the class mask.
    const bool counted = stored.size() <= 64;
    uint64_t kept = 0;  // bit i: reference i passes (counted lists)
    size_t room = std::min<size_t>(stored.size(), 256);
    if (counted) {
        room = 0;
        for (size_t i = 0; i < stored.size(); ++i) {
            if (!passes(stored[i])) continue;
            kept |= uint64_t{1} << i;
            ++room;
        }
    }
    std::vector<tns::ReferenceDescription> refs;
    refs.reserve(room);
    ua::NodeId target;  // one room for every target's local id
    for (size_t i = 0; i < stored.size(); ++i) {
        const tns::ReferenceNode& ref = stored[i];
        if (counted ? (kept >> i & 1) == 0 : !passes(ref)) continue;
        if (!ui::UnexpandInto(as, ref.TargetId, target)) {
            result.StatusCode = sc::BadTargetNodeIdInvalid;
            continue;
        }
        TargetAttributes read;
        if (readsTarget) ReadTarget(*ns, target, resultMask, read);
        // A target that does not exist has class 0 and so fails every mask but 0.
        if (nodeClassMask != 0 && (nodeClassMask & static_cast<uint32_t>(read.NodeClass)) == 0) continue;
        FillReferenceDescription(refs.emplace_back(), *ns, target, ref, resultMask, read);
    }
    result.References = std::move(refs);
    return result;
}

namespace {

// One page of a browse: the descriptions of the references of `stored`, from index `from`
// on, that pass the filters of `d`, at most `max` of them. Returns the index of the first
// reference that passes after them (where the next page starts), or the list's size when
// none is left. A target that cannot be made local is skipped and sets `badTarget`.
size_t WalkPage(const ui::AddressSpace& as, const ui::Namespace& ns, const tns::BrowseDescription& d,
                const ui::ReferenceList& stored, size_t from, uint32_t max,
                std::vector<tns::ReferenceDescription>& out, bool& badTarget) {
    const auto direction = static_cast<uint32_t>(d.BrowseDirection);
    const auto nodeClassMask = static_cast<uint32_t>(d.NodeClassMask);
    const auto resultMask = static_cast<uint32_t>(d.ResultMask);
    const bool readsTarget = nodeClassMask != 0 || (resultMask & kTargetBits) != 0;
    TypeFilter types(as, d);
    out.reserve(std::min<size_t>({stored.size() - std::min(from, stored.size()), max, 256}));
    ua::NodeId target;
    for (size_t i = from; i < stored.size(); ++i) {
        const tns::ReferenceNode& ref = stored[i];
        if ((direction == 0 && ref.IsInverse) || (direction == 1 && !ref.IsInverse)) continue;
        if (types.IsFiltered(ref.ReferenceTypeId)) continue;
        if (!ui::UnexpandInto(as, ref.TargetId, target)) {
            badTarget = true;
            continue;
        }
        TargetAttributes read;
        if (readsTarget) ReadTarget(ns, target, resultMask, read);
        if (nodeClassMask != 0 && (nodeClassMask & static_cast<uint32_t>(read.NodeClass)) == 0) continue;
        if (out.size() == max) return i;
        FillReferenceDescription(out.emplace_back(), ns, target, ref, resultMask, read);
    }
    return stored.size();
}

// Whether a reference of `stored` from `from` on that the direction and type filters keep
// has a target that cannot be made local: the first page reports it for the whole list.
bool AnyBadTarget(const ui::AddressSpace& as, const tns::BrowseDescription& d, const ui::ReferenceList& stored,
                  size_t from) {
    const auto direction = static_cast<uint32_t>(d.BrowseDirection);
    TypeFilter types(as, d);
    ua::NodeId target;
    for (size_t i = from; i < stored.size(); ++i) {
        const tns::ReferenceNode& ref = stored[i];
        if ((direction == 0 && ref.IsInverse) || (direction == 1 && !ref.IsInverse)) continue;
        if (types.IsFiltered(ref.ReferenceTypeId)) continue;
        if (!ui::UnexpandInto(as, ref.TargetId, target)) return true;
    }
    return false;
}

// The continuation-point limit of the application: 0 stands for 65535.
// Looked up only when a list is cut: the capabilities are a large record.
uint32_t ContinuationPointLimit(const ui::Application& app) {
    const uint16_t limit = app.ServerCapabilities().MaxBrowseContinuationPoints;
    return limit == 0 ? 65535 : limit;
}

// Leaves the rest of a cut list behind a new continuation point, or, when the session's
// store has no room this request may free, drops it with BadNoContinuationPoints.
void KeepRest(tns::BrowseResult& result, ui::BrowseContinuationPoints::Point rest,
              ui::BrowseContinuationPoints& points, uint64_t request, const ui::Application& app) {
    if (auto cp = points.Add(std::move(rest), ContinuationPointLimit(app), request)) {
        result.ContinuationPoint = std::move(*cp);
    } else {
        result.StatusCode = sc::BadNoContinuationPoints;
    }
}

// A browse of one node whose list is cut after `max` references (max is not 0). The
// statuses are those of BrowseResult; the references are only described up to the cut.
tns::BrowseResult BrowsePage(const ui::AddressSpace& as, const tns::BrowseDescription& d, uint32_t max,
                             ui::BrowseContinuationPoints& points, uint64_t request, const ui::Application& app) {
    tns::BrowseResult result;
    std::shared_ptr<ui::Namespace> ns = as.Namespace();
    if (static_cast<uint32_t>(d.BrowseDirection) > 2 || !ns || ns->ReadNodeAttributes(d.NodeId, {}, {}) == 0 ||
        !IsReferenceTypeFilter(as, *ns, d.ReferenceTypeId))
        return BrowseResult(as, d);
    ui::BrowseContinuationPoints::Point rest;
    rest.References = ns->References(d.NodeId);
    std::vector<tns::ReferenceDescription> refs;
    bool badTarget = false;
    rest.Next = WalkPage(as, *ns, d, rest.References, 0, max, refs, badTarget);
    const bool more = rest.Next < rest.References.size();
    if (more && !badTarget) badTarget = AnyBadTarget(as, d, rest.References, rest.Next + 1);
    result.StatusCode = badTarget ? sc::BadTargetNodeIdInvalid : sc::Good;
    result.References = std::move(refs);
    if (more) {
        rest.Description = d;
        rest.RequestedMaxReferencesPerNode = max;
        KeepRest(result, std::move(rest), points, request, app);
    }
    return result;
}

}  // namespace

std::shared_ptr<ui::Message> Browse(const Request& r, const std::shared_ptr<ui::Session>& session) {
    const auto* req = Body<tns::BrowseRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    // An application built with another node provider than the static one has an address
    // space without a namespace: nothing can be browsed, as nothing can be read.
    std::shared_ptr<ui::Namespace> ns = as ? as->Namespace() : nullptr;
    if (!ns || !req) return Fault(r, h, sc::BadInternalError);
    const ua::NodeId& view = req->View.ViewId;
    // "i=0" is how clients send no view; only another spelling needs the full test.
    if (view.Text != kNullNodeId && !eni::IsNull(view.Text) && get::NodeClass(*ns, view) != NodeClass::View)
        return Fault(r, h, sc::BadViewIdUnknown);
    if (!req->NodesToBrowse || req->NodesToBrowse->empty()) return Fault(r, h, sc::BadNothingToDo);
    if (req->NodesToBrowse->size() > r.App->OperationLimits().MaxNodesPerBrowse)
        return Fault(r, h, sc::BadTooManyOperations);

    ui::BrowseContinuationPoints& points = session->BrowseContinuationPoints();
    const uint32_t max = req->RequestedMaxReferencesPerNode;
    const uint64_t request = max != 0 ? points.BeginRequest() : 0;
    std::vector<tns::BrowseResult> results;
    results.reserve(req->NodesToBrowse->size());
    for (const auto& d : *req->NodesToBrowse)
        results.push_back(max == 0 ? BrowseResult(*as, d) : BrowsePage(*as, d, max, points, request, *r.App));
    auto res = std::make_shared<tns::BrowseResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    res->Results = std::move(results);
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> BrowseNext(const Request& r, const std::shared_ptr<ui::Session>& session) {
    const auto* req = Body<tns::BrowseNextRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    if (!req) return Fault(r, h, sc::BadInternalError);

    ui::BrowseContinuationPoints& points = session->BrowseContinuationPoints();
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    std::shared_ptr<ui::Namespace> ns = as ? as->Namespace() : nullptr;
    const uint64_t request = points.BeginRequest();
    std::vector<tns::BrowseResult> results;
    if (req->ContinuationPoints) {
        results.reserve(req->ContinuationPoints->size());
        for (const auto& cp : *req->ContinuationPoints) {
            static const opc::Bytes kNone;
            std::optional<ui::BrowseContinuationPoints::Point> p = points.Get(cp ? *cp : kNone);
            tns::BrowseResult result;
            result.StatusCode = sc::Good;
            result.References = std::vector<tns::ReferenceDescription>{};
            // A point that is gone (used, released, or given up for a newer one) is told
            // apart from a list that ended: a client takes Good with nothing for the end
            // of a folder it has not seen whole. Releasing frees what is held, and a point
            // that is gone needs no freeing.
            if (!req->ReleaseContinuationPoints && !p) result.StatusCode = sc::BadContinuationPointInvalid;
            if (!req->ReleaseContinuationPoints && p && ns) {
                std::vector<tns::ReferenceDescription> refs;
                bool badTarget = false;  // a later page reports no status of its own
                p->Next = WalkPage(*as, *ns, p->Description, p->References, p->Next, p->RequestedMaxReferencesPerNode,
                                   refs, badTarget);
                result.References = std::move(refs);
                if (p->Next < p->References.size()) KeepRest(result, std::move(*p), points, request, *r.App);
            }
            results.push_back(std::move(result));
        }
    }
    auto res = std::make_shared<tns::BrowseNextResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    res->Results = std::move(results);
    return Reply(r, std::move(res));
}

std::expected<std::vector<ua::NodeId>, velmora::Error> Target(const ui::AddressSpace& as, const ua::NodeId& node,
                                                              const tns::RelativePathElement& element) {
    std::shared_ptr<ui::Namespace> ns = as.Namespace();
    if (!ns) return std::unexpected(sc::BadInternalError.ToError());
    const bool anyType = eni::IsNull(element.ReferenceTypeId.Text);
    std::vector<ua::NodeId> found;
    for (const auto& ref : ns->References(node)) {
        if (ref.IsInverse != element.IsInverse) continue;
        const bool typeMatches =
            anyType || ref.ReferenceTypeId.Text == element.ReferenceTypeId.Text ||
            (element.IncludeSubtypes && ui::IsSubtype(as, ref.ReferenceTypeId, element.ReferenceTypeId));
        if (!typeMatches) continue;
        ui::UnexpandedResult target = ui::Unexpanded(as, ref.TargetId);
        if (!target.Found) return std::unexpected(sc::BadNodeIdUnknown.ToError());
        const ua::QualifiedName name = get::BrowseName(*ns, target.NodeId);
        if (name.NamespaceIndex == element.TargetName.NamespaceIndex &&
            name.Name.value_or("") == element.TargetName.Name.value_or(""))
            found.push_back(std::move(target.NodeId));
    }
    return found;
}

std::expected<std::vector<tns::BrowsePathTarget>, velmora::Error> Follow(
    const ui::Application& app, const ua::NodeId& start, const std::vector<tns::RelativePathElement>& elements) {
    if (elements.empty()) return std::unexpected(sc::BadNothingToDo.ToError());
    std::shared_ptr<ui::AddressSpace> as = app.AddressSpace();
    if (!as || !as->Namespace()) return std::unexpected(sc::BadInternalError.ToError());
    ua::NodeId node = start;
    for (size_t i = 0;; ++i) {
        auto nodes = Target(*as, node, elements[i]);
        if (!nodes) return std::unexpected(nodes.error());
        if (i + 1 == elements.size()) {
            std::vector<tns::BrowsePathTarget> targets;
            targets.reserve(nodes->size());
            for (auto& n : *nodes) {
                tns::BrowsePathTarget t;
                t.TargetId = ua::ExpandedNodeId(std::move(n.Text));
                t.RemainingPathIndex = kWholePath;
                targets.push_back(std::move(t));
            }
            return targets;
        }
        if (nodes->empty()) return std::vector<tns::BrowsePathTarget>{};
        node = std::move(nodes->front());
    }
}

std::shared_ptr<ui::Message> TranslateBrowsePathsToNodeIds(const Request& r, const std::shared_ptr<ui::Session>&) {
    const auto* req = Body<tns::TranslateBrowsePathsToNodeIdsRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    if (!req || !as || !as->Namespace()) return Fault(r, h, sc::BadInternalError);

    static const std::vector<tns::RelativePathElement> kNoElements;
    std::vector<tns::BrowsePathResult> results;
    if (req->BrowsePaths) {
        results.reserve(req->BrowsePaths->size());
        for (const auto& path : *req->BrowsePaths) {
            const auto& elements = path.RelativePath.Elements ? *path.RelativePath.Elements : kNoElements;
            auto targets = Follow(*r.App, path.StartingNode, elements);
            tns::BrowsePathResult result;
            if (!targets) {
                std::optional<uint32_t> code = targets.error().AsStatus();
                result.StatusCode = code ? sc::StatusCode(*code) : sc::BadInternalError;
                result.Targets = std::vector<tns::BrowsePathTarget>{};
            } else {
                result.StatusCode = targets->empty() ? sc::BadNoMatch : sc::Good;
                result.Targets = std::move(*targets);
            }
            results.push_back(std::move(result));
        }
    }
    auto res = std::make_shared<tns::TranslateBrowsePathsToNodeIdsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    res->Results = std::move(results);
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
