#pragma once
// The request adapter: the stage of one row of the service set, which serves the request
// as its row says and hands the reply (or no reply) to its next stage. One adapter object
// serves every connection of its endpoint at once; what the adapters of one set share is
// its state, where only the monitored-item counter changes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "services/service/handler.h"
#include "services/service/receive_service_set.h"
#include "services/service/session_services.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// The login throttle that every service set of the process starts with.
std::shared_ptr<login_throttle::Throttle> SharedLoginThrottle();

// What the services of one set share; the settings are set during assembly, before any
// Run, and read on every request, so a change during assembly counts.
struct ServiceSetState {
    // Where a mismatched endpoint URL host is reported.
    CreateSessionOptions CreateSession;
    // The role mapping, the user check (at first the one that refuses every user-name
    // login), the throttle and where refused user-name logins are reported. One throttle
    // for every endpoint of the process, so that a guesser gains nothing by spreading over
    // endpoints.
    ActivateSessionOptions ActivateSession{{}, ui::NewRefuseAllAuthenticator(), SharedLoginThrottle(), nullptr, nullptr};

    // Numbers the monitored items of the set's endpoint: 1, 2, ... across every
    // connection. Zero at start; never reset.
    std::atomic<uint32_t> MonitoredItemId{0};
    uint32_t NextMonitoredItemId() { return MonitoredItemId.fetch_add(1, std::memory_order_relaxed) + 1; }
};

class RequestAdapter final : public SingleServiceProvider {
public:
    RequestAdapter(const ServiceRow& row, std::shared_ptr<ServiceSetState> state)
        : row_(row), state_(std::move(state)) {}

    // Serves the request (Serve), then runs the next stage with the reply in place of the
    // request.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

    const ServiceRow& Row() const { return row_; }

private:
    const ServiceRow& row_;
    std::shared_ptr<ServiceSetState> state_;
};

}  // namespace velmora::service
