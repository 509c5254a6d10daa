#pragma once
// Errors into the browser client's replies.
#include <cstdint>

#include "app/web_client_api/web_api_types.h"
#include "platform/error.h"

namespace velmora::web_client_api::util {

// Writes `err` into `reply`: nothing for success; one of the program's own errors
// (cust_error.h) gives its code and "#code message"; any other error (the store's, a
// decoding error, a time-series database error) gives `defaultCode` and the error's text.
void FillError(web_api_types::OutPacketT& reply, const Error& err, int64_t defaultCode);

}  // namespace velmora::web_client_api::util
