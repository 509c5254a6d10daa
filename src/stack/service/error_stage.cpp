/*
 * Runs the next stage first and lets its own failure win; the configured error replaces only a
 * success, and the result is otherwise kept.
 */
#include "stack/service/error_stage.h"

namespace velmora::service {

ui::RunResult Error::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                         const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                         const std::shared_ptr<ui::Application>& app) {
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    if (!r.Err && Err) r.Err = Err;
    return r;
}

}  // namespace velmora::service
