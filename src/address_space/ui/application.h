#pragma once
// The running server as every processing stage and service sees it: its identity, its
// status record and capabilities, and its components (address space, session table,
// subscription manager, endpoints, history database, event manager, sampling
// scheduler).
//
// Component getters hand out the one shared component itself, and a component may be
// absent (nullptr). Close, the users of GetHistoryDatabase and the closing of a secure
// channel test for that; the other users rely on the address space, the event manager,
// the session table and the subscription manager being present, which the server's
// default configuration provides.
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "address_space/ui/address_space.h"
#include "address_space/ui/event_manager.h"
#include "messages/enums/application_type.h"
#include "messages/tns/identity.h"
#include "messages/tns/server_status.h"
#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"

namespace velmora::ui {

// The components are only held here; whoever calls into one includes its interface
// (address_space/ui/{endpoint,history_database,sessions,subscriptions}.h,
// services/ui/scheduler.h), so this header, which nearly every stage and service reads,
// stays free of the areas below the address space.
class Endpoint;
class HistoryDatabase;
class Scheduler;
class Sessions;
class Subscriptions;

// The per-operation limits the services enforce; 0 means no limit.
struct OperationLimits {
    uint32_t MaxNodesPerRead = 0;
    uint32_t MaxNodesPerHistoryReadData = 0;
    uint32_t MaxNodesPerHistoryReadEvents = 0;
    uint32_t MaxNodesPerWrite = 0;
    uint32_t MaxNodesPerHistoryUpdateData = 0;
    uint32_t MaxNodesPerHistoryUpdateEvents = 0;
    uint32_t MaxNodesPerMethodCall = 0;
    uint32_t MaxNodesPerBrowse = 0;
    uint32_t MaxNodesPerRegisterNodes = 0;
    uint32_t MaxNodesPerTranslateBrowsePathsToNodeIds = 0;
    uint32_t MaxNodesPerNodeManagement = 0;
    uint32_t MaxMonitoredItemsPerCall = 0;
};

// One role: its node and who and what it admits.
struct RoleType {
    ua::NodeId NodeId;
    opc::List<tns::IdentityMappingRuleType> Identities;
    bool ApplicationsExclude = false;
    opc::List<opc::String> Applications;
    bool EndpointsExclude = false;
    opc::List<tns::EndpointType> Endpoints;
    bool CustomConfiguration = false;
};

// The standard roles.
struct RoleSetType {
    RoleType Anonymous;
    RoleType AuthenticatedUser;
    RoleType Observer;
    RoleType Operator;
    RoleType Engineer;
    RoleType Supervisor;
    RoleType ConfigureAdmin;
    RoleType SecurityAdmin;
};

// The server's limits and capabilities: the services enforce them and the Server object
// publishes most of them.
struct ServerCapabilities {
    opc::List<opc::String> ServerProfileArray;
    opc::List<opc::String> LocaleIdArray;
    double MinSupportedSampleRate = 0;
    uint16_t MaxBrowseContinuationPoints = 0;
    uint16_t MaxQueryContinuationPoints = 0;
    uint16_t MaxHistoryContinuationPoints = 0;
    // The most values a raw history read answers per node; a read that asks for more, or
    // for all, stops there with a continuation point. 0: no limit.
    uint32_t MaxReturnDataValues = 0;
    std::any SoftwareCertificates;  // carried, never read
    uint32_t MaxArrayLength = 0;
    uint32_t MaxStringLength = 0;
    uint32_t MaxByteStringLength = 0;
    ui::OperationLimits OperationLimits;
    std::any ModellingRules;      // carried, never read
    std::any AggregateFunctions;  // carried, never read
    RoleSetType RoleSet;          // set at assembly, read by nothing
    uint32_t MaxSessions = 0;
    uint32_t MaxSubscriptions = 0;
    uint32_t MaxMonitoredItems = 0;
    uint32_t MaxSubscriptionsPerSession = 0;
    uint32_t MaxMonitoredItemsPerSubscription = 0;
    uint32_t MaxSelectClauseParameters = 0;
    uint32_t MaxWhereClauseParameters = 0;
};

// The lengths a request is decoded under, from the three the Server object publishes:
// one setting for both. A length of 0 publishes no limit, and the decoders then keep
// their own bound (opc::DecodeLimits' default).
inline opc::DecodeLimits DecodeLimitsOf(const ServerCapabilities& c) {
    opc::DecodeLimits l;
    if (c.MaxArrayLength != 0) l.MaxArrayLength = c.MaxArrayLength;
    if (c.MaxStringLength != 0) l.MaxStringLength = c.MaxStringLength;
    if (c.MaxByteStringLength != 0) l.MaxByteStringLength = c.MaxByteStringLength;
    return l;
}

class Application {
public:
    virtual ~Application() = default;

    virtual std::shared_ptr<ui::AddressSpace> AddressSpace() const = 0;
    // Appends after the endpoints already held, keeping the given order.
    virtual void AppendEndpoints(std::vector<std::shared_ptr<Endpoint>> endpoints) = 0;
    virtual ua::LocalizedText ApplicationName() const = 0;
    virtual application_type::ApplicationType ApplicationType() const = 0;
    virtual std::string ApplicationUri() const = 0;
    // Closes the history database, the subscription manager, the session table and then
    // every endpoint in order; every step runs even after a failure. The failures come
    // back joined (one text per line, in that order) and wrapped as
    // "application close: %w". The components stay in place, so the application can run
    // and be closed again.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // Takes the current time, stores it as the status record's CurrentTime and returns it.
    virtual opc::DateTime CurrentTime() = 0;
    virtual std::string DiscoveryProfileUri() const = 0;
    // The endpoints in the order appended.
    virtual std::vector<std::shared_ptr<Endpoint>> Endpoints() const = 0;
    virtual std::shared_ptr<ui::EventManager> EventManager() const = 0;
    virtual std::string GatewayServerUri() const = 0;
    virtual std::shared_ptr<HistoryDatabase> GetHistoryDatabase() const = 0;
    virtual std::shared_ptr<Scheduler> GetScheduler() const = 0;
    virtual std::vector<tns::RolePermissionType> RolePermissions() const = 0;
    // Copies.
    virtual ui::ServerCapabilities ServerCapabilities() const = 0;
    // The operation limits alone: a few numbers, cheap enough to copy on every request,
    // where the whole record carries lists.
    virtual ui::OperationLimits OperationLimits() const { return ServerCapabilities().OperationLimits; }
    // The history reads' cap alone, which every raw read looks up.
    virtual uint32_t MaxReturnDataValues() const { return ServerCapabilities().MaxReturnDataValues; }
    virtual bool ServerDiagnosticsEnabledFlag() const = 0;
    virtual tns::ServerDiagnosticsSummaryDataType ServerDiagnosticsSummary() const = 0;
    virtual tns::ServerStatusDataType ServerStatusDataType() const = 0;
    virtual std::shared_ptr<ui::Sessions> Sessions() const = 0;
    virtual void SetEventManager(std::shared_ptr<ui::EventManager> manager) = 0;
    // Replaces the history database; the earlier one is neither closed nor told.
    virtual void SetHistoryDatabase(std::shared_ptr<HistoryDatabase> database) = 0;
    virtual void SetSubscriptions(std::shared_ptr<ui::Subscriptions> subscriptions) = 0;
    virtual std::shared_ptr<ui::Subscriptions> Subscriptions() const = 0;
};

}  // namespace velmora::ui
