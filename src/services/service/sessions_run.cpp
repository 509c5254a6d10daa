#include "services/service/sessions_run.h"

#include "address_space/ui/application.h"

namespace velmora::service {

ui::RunResult SessionsRun::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (!app) return {0, velmora::Error::Text("sessions run: app is nil")};
    if (auto sessions = app->Sessions())
        if (velmora::Error e = sessions->Run()) return {0, e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
