#pragma once
// A WebSocket session's writer for tests that look at the replies themselves: it takes
// every message and writes nothing.
#include "app/web_client_api/ws.h"

namespace velmora::testing {

class NoWriter final : public web_client_api::MessageWriterT {
public:
    Error WriteMessage(const web_client_api::pck&, std::chrono::steady_clock::time_point) override { return {}; }
    void Close() override {}
};

}  // namespace velmora::testing
