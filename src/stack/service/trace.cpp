/*
 * Logs the message in hand and passes all arguments on unchanged to the next stage.
 */
#include "stack/service/trace.h"

#include "stack/ualog/ualog.h"

namespace velmora::service {

ui::RunResult PrintlnMessage::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                  const std::shared_ptr<ui::SecureChannel>& ch,
                                  const std::shared_ptr<ui::Endpoint>& ep,
                                  const std::shared_ptr<ui::Application>& app) {
    // Logger and m may both be null here: the callee then writes nothing.
    ualog::PrintlnMessage(Logger.get(), m.get(), LoggerLimit);
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
