#pragma once
// The reply packet of the browser client's WebSocket.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.h"
#include "store/pdb/value.h"

namespace velmora::web_client_api::web_api_types {

// One reply; its JSON members always appear, in the order cmd, id, p, code, desc.
struct OutPacketT {
    std::string Command;  // "cmd": the request's
    std::string Id;       // "id": the request's
    // "p": null while no handler has set it; a handler that sets an empty map sends {}.
    pdb::Value Param;
    int64_t Code = 0;          // "code": 0 on success
    std::string Description;   // "desc": empty on success

    // The compact JSON text, written by the store's writer (its escapes and number forms).
    // Fails only when "p" holds what JSON cannot (NaN, an infinity, nesting too deep).
    [[nodiscard]] std::expected<std::string, Error> Json() const;
};

}  // namespace velmora::web_client_api::web_api_types
