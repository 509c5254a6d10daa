#pragma once
// The history services: HistoryRead hands the decoded read details with all nodes of the
// request to one read of the history database; HistoryUpdate answers each details entry
// with its own result.
//
// HistoryRead keeps the session's continuation points: a back end never sees them. A
// node whose point the session holds for it is read with the back end's resume bytes in
// its place (the point is used up); a point not held for the node answers that node
// BadContinuationPointInvalid, and the other nodes are read. Resume bytes in a result go
// behind a fresh point of the session, or, when the session's store has no room this
// request may free, the result keeps its values with BadNoContinuationPoints. A release
// frees the points named and answers each node Good with no values, asking no back end.
#include "services/service/handler.h"

namespace velmora::service {

std::shared_ptr<ui::Message> HistoryRead(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> HistoryUpdate(const Request& r, const std::shared_ptr<ui::Session>& session);

}  // namespace velmora::service
