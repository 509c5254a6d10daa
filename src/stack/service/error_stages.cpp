/*
 * Runs the next stage, then treats its error: one stage logs it and returns it, the other returns
 * an empty result.
 */
#include "stack/service/error_stages.h"

namespace velmora::service {

ui::RunResult ErrorLogger::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (!Service) return {};
    ui::RunResult r = Service->Run(ctx, buf, m, ch, ep, app);
    if (r.Err && Logger) {
        std::string label = Prefix.empty() ? "error logger" : Prefix;
        // The colour codes enclose only the label, and a logger that does not write to the console
        // gets no escape sequences.
        if (Logger->WritesToConsole()) label = "\x1b[31m" + label + "\x1b[0m";
        Logger->Println(velmora::Error::Wrap(label + ": ", r.Err).Message());
    }
    return r;
}

ui::RunResult ErrorIgnore::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    (void)RunNext(ctx, buf, m, ch, ep, app);
    // A fresh result drops the next stage's count along with its error.
    return {};
}

}  // namespace velmora::service
