#pragma once
// The first stages of a server's root chain: they bring the application object into the
// run, initialise and open its history database and start its subscription manager, so
// that no endpoint listens before all of that has succeeded. They undo nothing when a
// later stage fails: stopping the server closes the application, which closes them.
//
//     ErrorLogger -> Application -> HistoryDatabaseInit -> HistoryDatabaseOpen
//                 -> SubscriptionsRun -> Async(endpoint branches...)
#include <memory>

#include "address_space/ui/application.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// Runs its next stage with the application object it holds in place of the application
// argument. The stage is itself an application: every operation goes to the held object.
class Application final : public SingleServiceProvider, public ui::Application {
public:
    explicit Application(std::shared_ptr<ui::Application> app) : App(std::move(app)) {}

    std::shared_ptr<ui::Application> App;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

    std::shared_ptr<ui::AddressSpace> AddressSpace() const override { return App->AddressSpace(); }
    void AppendEndpoints(std::vector<std::shared_ptr<ui::Endpoint>> endpoints) override {
        App->AppendEndpoints(std::move(endpoints));
    }
    ua::LocalizedText ApplicationName() const override { return App->ApplicationName(); }
    application_type::ApplicationType ApplicationType() const override { return App->ApplicationType(); }
    std::string ApplicationUri() const override { return App->ApplicationUri(); }
    [[nodiscard]] velmora::Error Close() override { return App->Close(); }
    opc::DateTime CurrentTime() override { return App->CurrentTime(); }
    std::string DiscoveryProfileUri() const override { return App->DiscoveryProfileUri(); }
    std::vector<std::shared_ptr<ui::Endpoint>> Endpoints() const override { return App->Endpoints(); }
    std::shared_ptr<ui::EventManager> EventManager() const override { return App->EventManager(); }
    std::string GatewayServerUri() const override { return App->GatewayServerUri(); }
    std::shared_ptr<ui::HistoryDatabase> GetHistoryDatabase() const override { return App->GetHistoryDatabase(); }
    std::shared_ptr<ui::Scheduler> GetScheduler() const override { return App->GetScheduler(); }
    std::vector<tns::RolePermissionType> RolePermissions() const override { return App->RolePermissions(); }
    ui::ServerCapabilities ServerCapabilities() const override { return App->ServerCapabilities(); }
    ui::OperationLimits OperationLimits() const override { return App->OperationLimits(); }
    bool ServerDiagnosticsEnabledFlag() const override { return App->ServerDiagnosticsEnabledFlag(); }
    tns::ServerDiagnosticsSummaryDataType ServerDiagnosticsSummary() const override {
        return App->ServerDiagnosticsSummary();
    }
    tns::ServerStatusDataType ServerStatusDataType() const override { return App->ServerStatusDataType(); }
    std::shared_ptr<ui::Sessions> Sessions() const override { return App->Sessions(); }
    void SetEventManager(std::shared_ptr<ui::EventManager> manager) override { App->SetEventManager(std::move(manager)); }
    void SetHistoryDatabase(std::shared_ptr<ui::HistoryDatabase> database) override {
        App->SetHistoryDatabase(std::move(database));
    }
    void SetSubscriptions(std::shared_ptr<ui::Subscriptions> subscriptions) override {
        App->SetSubscriptions(std::move(subscriptions));
    }
    std::shared_ptr<ui::Subscriptions> Subscriptions() const override { return App->Subscriptions(); }
};

// Init of the application's history database with the run's context and the
// application; fails without an application or a history database.
class HistoryDatabaseInit final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Open of the application's history database with the run's context; fails without an
// application or a history database.
class HistoryDatabaseOpen final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Run of the application's subscription manager, when it has one; fails without an
// application.
class SubscriptionsRun final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
