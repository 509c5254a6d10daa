#pragma once
// The server assembly: plain records that describe a whole OPC UA server (identity,
// components chosen by type name, the settings of every processing stage, endpoints) and
// the one call that turns them into the application object, its endpoint objects and the
// tree of stages whose single run starts the server.
//
// The assembly runs on the caller's thread, opens no socket and starts no thread. It
// reads the records and writes back only two things: the ReverseHello record of each
// reverse endpoint's service record, and the capacity of an in-memory history database
// left at 0 (512 then).
//
//     builder::Builder b = def::NewServer({{.LocalAddr = {"tcp", "127.0.0.1:4840"}, .LocalPath = "/velmora"}}, {});
//     b.ApplicationService.Endpoints[0].CertPath = dir + "/cert.pem";
//     auto server = b.ServerService();   // application and top stage
//     ui::Context run;
//     (void)server->Top->Run(run, {}, nullptr, nullptr, nullptr, nullptr);
//     ...
//     (void)server->App->Close();        // unblocks the endpoint and connection threads
//     run.RequestStop(); run.Join();
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_space/ui/application.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/namespace.h"
#include "address_space/ui/net_addr.h"
#include "messages/enums/message_security_mode.h"
#include "messages/enums/user_token_type.h"
#include "messages/tns/discovery.h"
#include "messages/tns/identity.h"
#include "messages/tns/server_status.h"
#include "messages/tns/session.h"
#include "platform/error.h"
#include "platform/line_logger.h"
#include "services/role/role.h"
#include "services/ui/authenticator.h"
#include "services/ui/scheduler.h"
#include "services/ui/subscriptions.h"
#include "stack/service/accept.h"
#include "stack/service/error_stage.h"
#include "stack/service/flow.h"
#include "stack/ui/connection.h"
#include "stack/ui/service.h"

namespace velmora::service {
class ReceiveServiceSet;
}

namespace velmora::builder {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// One endpoint: where it listens (or, for a reverse endpoint, where it dials). The
// addresses carry their own network; Network is kept for the record only.
struct Endpoint {
    std::string Network = "tcp";
    ui::NetAddr LocalAddr;
    std::optional<ui::NetAddr> RemoteAddr;
    std::string LocalPath;
    std::string RemotePath;

    struct LocalParts {
        std::string Host;  // empty: every interface; an IPv6 host without brackets
        std::string Port;
        std::string Path;
    };
    // The local address split into host and port, with the local path; fails on an
    // address without a port.
    [[nodiscard]] std::expected<LocalParts, velmora::Error> Local() const;
};

// Component records: each chooses its component by a type name compared without regard
// to letter case.
struct Sessions {
    std::string Type;  // "session_manager"
};

struct EventManager {
    std::string Type;  // "event_manager"
};

struct NamespaceEmpty {
    std::string Type;  // "node_provider_static"
    size_t NamespaceCapacity = 0;

    // An empty static namespace with maps of NamespaceCapacity, or none for another type.
    [[nodiscard]] std::expected<std::shared_ptr<ui::Namespace>, velmora::Error> NewNamespace() const;
};

struct Namespace : NamespaceEmpty {
    std::string NodeSetPath;  // empty: nothing is loaded

    // The empty namespace with the NodeSet file loaded into it; the file's error ends it.
    [[nodiscard]] std::expected<std::shared_ptr<ui::Namespace>, velmora::Error> NewNamespace() const;
};

struct AddressSpace {
    std::string Type;  // "", "default" or "address_space"
    std::vector<std::string> NamespaceArray;
    builder::Namespace Namespace;

    // The address space over the namespace with NamespaceArray set, or none.
    [[nodiscard]] std::expected<std::shared_ptr<ui::AddressSpace>, velmora::Error> NewAddressSpace() const;
};

struct Subscriptions {
    std::string Type;  // "subscriptions"
    std::string MinPublishingInterval;
    std::string MaxPublishingInterval;
    std::string MinLifetime;
    std::string MaxLifetime;
    uint32_t MaxKeepAliveCount = 0;

    // The subscription manager with these limits, or none.
    [[nodiscard]] std::expected<std::shared_ptr<ui::Subscriptions>, velmora::Error> NewSubscriptions() const;
};

struct HistoryDatabase {
    std::string Type;
    std::string DriverName;
    std::string DataSourceName;
    std::string TableName;
    // Node id text -> the record of its back end (a switcher's per-node back ends).
    std::map<std::string, HistoryDatabase> Map;
    // The switcher's default back end; none: nodes without a map entry have none either.
    std::shared_ptr<HistoryDatabase> Default;
    size_t Capacity = 0;  // initial room of the in-memory back end's node map; 0: 512

    // The back end of Type; never none: a type it does not know gives the back end that
    // answers every operation BadHistoryOperationUnsupported. An in-memory type with
    // Capacity 0 gets 512, written back here.
    std::shared_ptr<ui::HistoryDatabase> New();
    // A switcher over New of the Default record and of a copy of every Map record.
    std::shared_ptr<ui::HistoryDatabase> NewSwitcher() const;
};

struct Application {
    application_type::ApplicationType ApplicationType = application_type::ApplicationType::Server;
    std::string ApplicationUri;
    ua::LocalizedText ApplicationName;
    std::string GatewayServerUri;
    std::string DiscoveryProfileUri;
    tns::ServerStatusDataType ServerStatusDataType;
    std::vector<tns::RolePermissionType> RolePermissions;
    ui::ServerCapabilities ServerCapabilities;
    tns::ServerDiagnosticsSummaryDataType ServerDiagnosticsSummary;
    bool ServerDiagnosticsEnabledFlag = false;
    builder::Sessions Sessions;
    builder::AddressSpace AddressSpace;
    builder::Subscriptions Subscriptions;
    std::shared_ptr<ui::Scheduler> Scheduler;  // shared by every monitored item
    builder::EventManager EventManager;
    builder::HistoryDatabase HistoryDatabase;

    // The components and the application object holding them (no endpoints yet).
    [[nodiscard]] std::expected<std::shared_ptr<ui::Application>, velmora::Error> NewApplication();
};

// The settings of one endpoint's stages; the common settings use the same record.
struct Service {
    std::shared_ptr<const line_logger::Logger> Logger;
    // Where what an operator must see of refused peers goes, summed per peer and second:
    // connections refused for the connection limits, Hellos naming no endpoint of the
    // server, refused user-name logins (name and address, never the password). None: the
    // Logger above.
    std::shared_ptr<const line_logger::Logger> WarningLogger;
    uint64_t LoggerLimit = 0;
    uint32_t MaxSecurityTokenLifetime = 0;  // milliseconds
    Duration SleepBefore{0};
    Duration SleepAfter{0};
    std::vector<role::IdentityMappingRule> IdentityMappingRules;
    std::shared_ptr<const ui::Authenticator> Authenticator;
    // Appended after the CloseSecureChannel stage: its error ends the request loop.
    std::shared_ptr<service::Error> ReceiveCloseSecureChannelError;
    // Filled by the assembly for reverse endpoints.
    std::shared_ptr<ui::ReverseHello> ReverseHello;
    ui::Acknowledge Acknowledge;
    std::string Hosts;  // comma-separated names of a self-signed certificate
    std::string CertPath;
    std::string KeyPath;
    std::string CertPEM;
    std::string KeyPEM;
    TimePoint NotBefore;
    TimePoint NotAfter;
    bool IsCA = false;
    int RSABits = 2048;
    // Client certificates: the trust list's folder (trusted/, issuers/, rejected/ below
    // it), and whether every valid certificate is accepted without it.
    std::string TrustListPath;
    bool AcceptAllClientCertificates = false;
    // Connections the endpoint serves at once (0: no limit), and one remote address may
    // hold at once (0: a quarter of that cap).
    size_t MaxConnections = service::DefaultMaxConnections;
    size_t MaxConnectionsPerAddress = 0;
    std::vector<tns::EndpointDescription> EndpointDescriptions;
    bool SendResponse = false;
    Duration CycledDialSecureChannelDelay{0};  // copied by the fall-through only

    // A failed pass of a reverse endpoint waits this long before the next when both of
    // its sleeps are 0, so a peer that cannot be reached is not dialled in a busy loop.
    static constexpr Duration FailedDialPause = std::chrono::seconds(1);

    // The dispatcher with its ActivateSession and CloseSecureChannel settings, every
    // request stage wrapped, and the close error appended after CloseSecureChannel.
    std::shared_ptr<ui::Service> NewReceiveServiceSet() const;
    // Replaces every request stage of the dispatcher by PrintlnMessage, the stage,
    // WriteMessage, PrintlnMessage, as each row says: a row whose request holds a secret
    // has the ActivateSession trace in front, one whose stage writes its reply itself no
    // WriteMessage.
    void Wrap(service::ReceiveServiceSet& dispatcher) const;
    // The Hello branch: Acknowledge, write, log, then the request loop into `dispatcher`.
    std::shared_ptr<ui::Service> ReceiveHello(std::shared_ptr<ui::Service> dispatcher) const;
    // The branch for a peer that opens with a ReverseHello.
    std::shared_ptr<ui::Service> ReceiveReverseHello() const;
    // ErrorLogger, EndpointSetAcknowledge, EndpointLoadCertificate and
    // EndpointSetEndpointDescriptions: what an endpoint's thread does first.
    ui::Services EndpointSetup() const;
    // The reverse-connect loop of a reverse endpoint, after the endpoint's set-up.
    std::shared_ptr<ui::Service> SendReverseHello(std::shared_ptr<ui::Service> dispatcher) const;
    // A listening endpoint's tree.
    std::shared_ptr<ui::Service> ReceiveService(std::shared_ptr<ui::Service> dispatcher) const;
};

// Which common settings reach every endpoint's own record.
struct ServiceFallThrough {
    bool Hosts = false;
    bool Logger = false;
    bool LoggerLimit = false;
    bool CycledDialSecureChannelDelay = false;

    void FallThrough(struct ApplicationService& s) const;
};

struct ApplicationService {
    builder::Service Service;  // the common settings
    builder::ServiceFallThrough ServiceFallThrough;
    std::vector<builder::Service> Endpoints;         // one per listening endpoint, same order
    std::vector<builder::Service> ReverseEndpoints;  // one per reverse endpoint, same order

    // One stage tree per endpoint object, listening endpoints first; fills the
    // ReverseHello record of each reverse endpoint's service record.
    ui::Services ServerServices(const std::string& applicationUri,
                                const std::vector<std::shared_ptr<ui::Endpoint>>& endpoints);
    // ErrorLogger, Application, HistoryDatabaseInit, HistoryDatabaseOpen,
    // SubscriptionsRun, Async over the endpoint trees.
    std::shared_ptr<ui::Service> ServerService(const std::shared_ptr<ui::Application>& app);
};

// An endpoint-description template: every combination of profile, mode and policy.
struct EndpointDescription {
    opc::String EndpointUrl;
    tns::ApplicationDescription Server;
    opc::ByteString ServerCertificate;
    std::vector<std::string> TransportProfiles;
    std::vector<message_security_mode::MessageSecurityMode> SecurityModes;
    std::vector<std::string> SecurityPolicies;
    std::vector<user_token_type::UserTokenType> UserTokenTypes;

    // Ordered by profile, then mode, then policy; each with every user token policy.
    std::vector<tns::EndpointDescription> Build() const;
};

// What the assembly makes.
struct Server {
    std::shared_ptr<ui::Application> App;
    std::shared_ptr<ui::Service> Top;
};

struct Builder {
    builder::Application Application;
    builder::ApplicationService ApplicationService;
    std::vector<Endpoint> Endpoints;         // listening, in order
    std::vector<Endpoint> ReverseEndpoints;  // dialling out, in order

    // Fall-through, application object, endpoint objects, stage trees and the binding of
    // the standard Server object.
    [[nodiscard]] std::expected<Server, velmora::Error> ServerService();
    // Fall-through, the application object and its endpoints.
    [[nodiscard]] std::expected<std::shared_ptr<ui::Application>, velmora::Error> NewApplication();
    // One endpoint object per record, listening ones first.
    std::vector<std::shared_ptr<ui::Endpoint>> NewEndpoints() const;
    // "urn:" + host + ":" + port of the first listening endpoint + its path with "/" as
    // ":"; without listening endpoints "urn:" + the machine's host name.
    std::string DefaultApplicationUri() const;
    // The host of every listening, then every reverse endpoint; the first split error
    // stops the walk (later entries stay empty) and comes back with the list.
    std::pair<std::vector<std::string>, velmora::Error> Hosts() const;
    // The application URI and the hosts joined by ",".
    std::string CertificateHosts(const std::vector<std::string>& hosts) const;
};

// Runs its next stage; when that fails, waits Pause (in steps that end early once the run
// is stopped) and gives the error. It keeps a reverse endpoint whose peer cannot be
// reached from dialling again at once.
class FailedPassPause final : public service::SingleServiceProvider {
public:
    Duration Pause{0};
    std::shared_ptr<const service::Clock> Clock = service::SteadyClock();

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Whether two type names are equal without regard to letter case.
bool TypeIs(std::string_view type, std::string_view name);

}  // namespace velmora::builder
