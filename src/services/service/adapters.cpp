/*
 * Checks that a message and a channel are present, serves the request with its row and the shared
 * state, and forwards the reply down the chain.
 */
#include "services/service/adapters.h"

namespace velmora::service {

// Built at the first call; later calls, from whichever thread, get the same object.
std::shared_ptr<login_throttle::Throttle> SharedLoginThrottle() {
    static const auto shared = std::make_shared<login_throttle::Throttle>();
    return shared;
}

ui::RunResult RequestAdapter::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                  const std::shared_ptr<ui::SecureChannel>& ch,
                                  const std::shared_ptr<ui::Endpoint>& ep,
                                  const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("secure channel is nil")};
    std::shared_ptr<ui::Message> reply = Serve(Request{ctx, buf, m, ch, ep, app, row_, *state_});
    return RunNext(ctx, buf, reply, ch, ep, app);
}

}  // namespace velmora::service
