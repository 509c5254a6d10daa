#pragma once
// The root-chain stage that starts the session table's expiry sweep for one run of the
// server, beside the subscription manager's Run; closing the application ends it.
#include <memory>

#include "stack/service/single_service_provider.h"

namespace velmora::service {

// Run of the application's session table, when it has one, with the expiry hook that
// closes an expired session's subscriptions; fails without an application.
class SessionsRun final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
