#include "services/service/sessions_run.h"

#include "address_space/ui/application.h"
#include "address_space/ui/sessions.h"
#include "services/subscriptions/manager.h"

namespace velmora::service {

ui::RunResult SessionsRun::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (!app) return {velmora::Error::Text("sessions run: app is nil")};
    if (auto sessions = app->Sessions()) {
        // A session that expires takes its subscriptions with it: no one else can reach
        // them, and their publishing threads would otherwise run until their lifetime ends.
        std::weak_ptr<ui::Subscriptions> manager = app->Subscriptions();
        sessions->SetExpiryHook([manager](const std::shared_ptr<ui::Session>& s) {
            if (auto m = manager.lock(); m && s) subscriptions::CloseSessionSubscriptions(*m, s->SessionId());
        });
        if (velmora::Error e = sessions->Run()) return {e};
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
