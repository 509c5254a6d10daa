#pragma once
// The application object: the server's identity, status and capabilities, and the
// references to its components, with the order in which they are closed.
//
// The identity fields, role permissions, capabilities, diagnostics summary and flag and
// the scheduler are written only while the object is built, before it is shared, and
// are read without the lock. The component references and the endpoint list may change
// after the object is shared (SetHistoryDatabase, AppendEndpoints) and are read under
// the shared lock, written under the exclusive one; so is the status record, except for
// its CurrentTime: the read hooks stamp that on every read of the Server's CurrentTime,
// on many threads at once, so it has a small lock of its own.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "address_space/ui/application.h"
#include "address_space/ui/rw_mutex.h"

namespace velmora::application {

class Application final : public ui::Application {
public:
    std::shared_ptr<ui::AddressSpace> AddressSpace() const override;
    void AppendEndpoints(std::vector<std::shared_ptr<ui::Endpoint>> endpoints) override;
    ua::LocalizedText ApplicationName() const override { return applicationName_; }
    application_type::ApplicationType ApplicationType() const override { return applicationType_; }
    std::string ApplicationUri() const override { return applicationUri_; }
    [[nodiscard]] velmora::Error Close() override;
    opc::DateTime CurrentTime() override;
    std::string DiscoveryProfileUri() const override { return discoveryProfileUri_; }
    std::vector<std::shared_ptr<ui::Endpoint>> Endpoints() const override;
    std::shared_ptr<ui::EventManager> EventManager() const override;
    std::string GatewayServerUri() const override { return gatewayServerUri_; }
    std::shared_ptr<ui::HistoryDatabase> GetHistoryDatabase() const override;
    std::shared_ptr<ui::Scheduler> GetScheduler() const override { return scheduler_; }
    std::vector<tns::RolePermissionType> RolePermissions() const override { return rolePermissions_; }
    ui::ServerCapabilities ServerCapabilities() const override { return serverCapabilities_; }
    ui::OperationLimits OperationLimits() const override { return serverCapabilities_.OperationLimits; }
    uint32_t MaxReturnDataValues() const override { return serverCapabilities_.MaxReturnDataValues; }
    bool ServerDiagnosticsEnabledFlag() const override { return serverDiagnosticsEnabledFlag_; }
    tns::ServerDiagnosticsSummaryDataType ServerDiagnosticsSummary() const override {
        return serverDiagnosticsSummary_;
    }
    tns::ServerStatusDataType ServerStatusDataType() const override;
    std::shared_ptr<ui::Sessions> Sessions() const override;
    void SetEventManager(std::shared_ptr<ui::EventManager> manager) override;
    void SetHistoryDatabase(std::shared_ptr<ui::HistoryDatabase> database) override;
    void SetSubscriptions(std::shared_ptr<ui::Subscriptions> subscriptions) override;
    std::shared_ptr<ui::Subscriptions> Subscriptions() const override;

    // Outside the interface; nothing calls them.
    uint32_t MaxSessions() const { return serverCapabilities_.MaxSessions; }
    uint32_t MaxSubscriptions() const { return serverCapabilities_.MaxSubscriptions; }

    // Set while the object is built, in this order by the server assembly.
    void SetApplicationType(application_type::ApplicationType t) { applicationType_ = t; }
    void SetApplicationUri(std::string uri) { applicationUri_ = std::move(uri); }
    void SetApplicationName(ua::LocalizedText name) { applicationName_ = std::move(name); }
    void SetServerStatusDataType(tns::ServerStatusDataType status);
    void SetRolePermissions(std::vector<tns::RolePermissionType> perms) { rolePermissions_ = std::move(perms); }
    void SetServerCapabilities(ui::ServerCapabilities caps) { serverCapabilities_ = std::move(caps); }
    void SetGatewayServerUri(std::string uri) { gatewayServerUri_ = std::move(uri); }
    void SetDiscoveryProfileUri(std::string uri) { discoveryProfileUri_ = std::move(uri); }
    void SetServerDiagnosticsSummary(const tns::ServerDiagnosticsSummaryDataType& s) { serverDiagnosticsSummary_ = s; }
    void SetServerDiagnosticsEnabledFlag(bool on) { serverDiagnosticsEnabledFlag_ = on; }
    void SetSessions(std::shared_ptr<ui::Sessions> sessions);
    void SetAddressSpace(std::shared_ptr<ui::AddressSpace> as);
    void SetScheduler(std::shared_ptr<ui::Scheduler> scheduler) { scheduler_ = std::move(scheduler); }

private:
    // Lock order: a leaf lock; no component is called while it is held (Close copies the
    // references out first).
    mutable ui::RwMutex mu_;
    std::string applicationUri_;
    ua::LocalizedText applicationName_;
    application_type::ApplicationType applicationType_ = application_type::ApplicationType::Server;
    std::string gatewayServerUri_;
    std::string discoveryProfileUri_;
    tns::ServerStatusDataType serverStatusDataType_;  // under mu_, but for its CurrentTime
    // Lock order: after mu_; a leaf lock held only to copy one time. A reader-writer lock
    // for its cheap uncontended exclusive path: the CurrentTime hook stamps on every read.
    mutable ui::RwMutex timeMu_;
    opc::DateTime currentTime_;  // under timeMu_: the status record's CurrentTime
    std::vector<tns::RolePermissionType> rolePermissions_;
    ui::ServerCapabilities serverCapabilities_;
    tns::ServerDiagnosticsSummaryDataType serverDiagnosticsSummary_;
    bool serverDiagnosticsEnabledFlag_ = false;
    std::shared_ptr<ui::Sessions> sessionManager_;             // under mu_
    std::vector<std::shared_ptr<ui::Endpoint>> endpoints_;     // under mu_
    std::shared_ptr<ui::Subscriptions> subscriptions_;         // under mu_
    std::shared_ptr<ui::HistoryDatabase> historyDatabase_;     // under mu_
    std::shared_ptr<ui::EventManager> eventManager_;           // under mu_
    std::shared_ptr<ui::AddressSpace> addressSpace_;           // under mu_
    std::shared_ptr<ui::Scheduler> scheduler_;
};

// A new, empty application object.
std::shared_ptr<Application> New();

}  // namespace velmora::application
