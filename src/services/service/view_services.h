#pragma once
// The view services: Browse lists the references of nodes, BrowseNext continues or
// releases the lists that Browse cut short, TranslateBrowsePathsToNodeIds follows paths of
// browse names to nodes. Every browse covers the whole address space: a view restricts
// nothing.
#include <expected>
#include <vector>

#include "address_space/ui/address_space.h"
#include "messages/tns/browse.h"
#include "messages/tns/translate.h"
#include "platform/error.h"
#include "services/service/handler.h"

namespace velmora::ui {
class Application;
}

namespace velmora::service {

std::shared_ptr<ui::Message> Browse(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> BrowseNext(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> TranslateBrowsePathsToNodeIds(const Request& r, const std::shared_ptr<ui::Session>& session);

// The references of one node that pass the description's direction, reference type and
// node class filters, in stored order, without continuation point. A target in a
// namespace the server does not know is left out and marks the result
// BadTargetNodeIdInvalid; the other references are still listed.
tns::BrowseResult BrowseResult(const ui::AddressSpace& as, const tns::BrowseDescription& d);

// Whether a reference of `referenceType` is left out by the description's ReferenceTypeId
// and IncludeSubtypes.
bool IsFilteredByReferenceTypeId(const ui::AddressSpace& as, const ua::NodeId& referenceType,
                                 const tns::BrowseDescription& d);

// The nodes a relative path reaches from `start`, each with RemainingPathIndex
// 0xFFFFFFFF. Only the first node found for each element but the last is followed, one
// element after another (a loop, so a path of any length costs no stack). No elements:
// BadNothingToDo; an element that finds nothing: no targets and no error.
std::expected<std::vector<tns::BrowsePathTarget>, velmora::Error> Follow(
    const ui::Application& app, const ua::NodeId& start, const std::vector<tns::RelativePathElement>& elements);

// The targets of the node's references that match one path element (direction, type,
// browse name), in reference order, repeats included. A matching target in a namespace
// the server does not know stops the search with BadNodeIdUnknown.
std::expected<std::vector<ua::NodeId>, velmora::Error> Target(const ui::AddressSpace& as, const ua::NodeId& node,
                                                              const tns::RelativePathElement& element);

}  // namespace velmora::service
