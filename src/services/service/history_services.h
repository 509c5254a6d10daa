#pragma once
// The history services: HistoryRead hands the decoded read details with all nodes of the
// request to one read of the history database; HistoryUpdate answers each details entry
// with its own result.
#include "services/service/handler.h"

namespace velmora::service {

std::shared_ptr<ui::Message> HistoryRead(const Request& r);
std::shared_ptr<ui::Message> HistoryUpdate(const Request& r);

}  // namespace velmora::service
