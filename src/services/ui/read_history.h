#pragma once
// The read half of the history services: the read details of a HistoryRead request made
// from their extension object and handed, with every node of the request, to the one
// read operation of the history database that serves them.
#include <expected>
#include <memory>

#include "address_space/ui/request_context.h"
#include "messages/tns/history_read.h"
#include "platform/error.h"

namespace velmora::ui {

class Application;

// The history database's response to the request, or the error that refuses it whole:
// BadHistoryOperationUnsupported without a history database, BadNodeIdUnknown for a
// details type id in a namespace the server does not know, the registry's or the
// decoder's own error for details that cannot be made (the body is read in the binary
// form from its first byte, whatever the encoding byte says), and
// BadHistoryOperationInvalid for a record that is no read details.
std::expected<tns::HistoryReadResponse, velmora::Error> ReadHistoryOfNodes(const RequestContext& ctx,
                                                                           const std::shared_ptr<Application>& app,
                                                                           const tns::HistoryReadRequest& req);

}  // namespace velmora::ui
