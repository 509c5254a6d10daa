#include "services/def/def.h"

#include <unistd.h>

#include "stack/uapolicy/name.h"
#include "types/status_code/status_code.h"

namespace velmora::def {

namespace {

constexpr std::string_view kDefUaNamespaceUri = "http://opcfoundation.org/UA/";
constexpr std::string_view kDefBinaryTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr const char* kDefAnonymousRole = "i=15644";
// Browse, Read, ReadHistory and ReceiveEvents.
constexpr uint32_t kDefAnonymousPermissions = 0x8A1;

}  // namespace

std::shared_ptr<const line_logger::Logger> StandardLogger() {
    static const auto logger = std::make_shared<const line_logger::FdLogger>(STDERR_FILENO);
    return logger;
}

std::vector<tns::EndpointDescription> NewEndpointDescription() {
    using message_security_mode::MessageSecurityMode;
    builder::EndpointDescription t;
    t.TransportProfiles = {std::string(kDefBinaryTransportProfile)};
    t.SecurityModes = {MessageSecurityMode::None, MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt};
    t.SecurityPolicies = {std::string(uapolicy::Basic128Rsa15URI), std::string(uapolicy::Basic256URI),
                          std::string(uapolicy::Aes128Sha256RsaOaepURI), std::string(uapolicy::Basic256Sha256URI),
                          std::string(uapolicy::Aes256Sha256RsaPssURI)};
    t.UserTokenTypes = {user_token_type::UserTokenType::Anonymous, user_token_type::UserTokenType::UserName};
    std::vector<tns::EndpointDescription> out = t.Build();
    for (auto& d : out) {
        const bool none = d.SecurityMode == MessageSecurityMode::None;
        // Clients are told to prefer the current policies: the deprecated ones stay for old
        // clients, below every current one.
        const bool deprecated = d.SecurityPolicyUri == uapolicy::Basic128Rsa15URI || d.SecurityPolicyUri == uapolicy::Basic256URI;
        if (!none) d.SecurityLevel = static_cast<uint8_t>(d.SecurityMode == MessageSecurityMode::Sign ? 1 : 2) + (deprecated ? 0 : 2);
        // One policy per token kind. A secured endpoint encrypts the password under its own
        // policy (an empty policy URI means the channel's); the None endpoint under
        // Basic256Sha256, so that a password never crosses the wire in clear and a client
        // without the deprecated policies can log in everywhere.
        tns::UserTokenPolicy anonymous;
        anonymous.PolicyId = std::string(AnonymousPolicyId);
        anonymous.TokenType = user_token_type::UserTokenType::Anonymous;
        tns::UserTokenPolicy user;
        user.TokenType = user_token_type::UserTokenType::UserName;
        if (none) {
            user.PolicyId = std::string(UserNameNonePolicyId);
            user.SecurityPolicyUri = std::string(uapolicy::Basic256Sha256URI);
        } else {
            user.PolicyId = std::string(UserNamePolicyId);
            user.SecurityPolicyUri = std::string();
        }
        d.UserIdentityTokens = std::vector<tns::UserTokenPolicy>{anonymous, user};
    }
    return out;
}

builder::Service NewService() {
    builder::Service s;
    s.Logger = StandardLogger();
    s.LoggerLimit = 200;
    s.MaxSecurityTokenLifetime = 3600000;
    role::IdentityMappingRule anonymous;
    anonymous.NodeId = kDefAnonymousRole;
    tns::IdentityMappingRuleType criterion;
    criterion.CriteriaType = identity_criteria_type::IdentityCriteriaType::Anonymous;
    criterion.Criteria = "";
    anonymous.Identities = std::vector<tns::IdentityMappingRuleType>{criterion};
    s.IdentityMappingRules = {anonymous};
    // The end of a connection's request loop after CloseSecureChannel: a Good status,
    // green where it is logged.
    s.ReceiveCloseSecureChannelError = std::make_shared<service::Error>();
    const status_code::StatusCode good = 0;
    s.ReceiveCloseSecureChannelError->Err = velmora::Error::Status(0, "\x1b[0;32m" + good.Reason() + "\x1b[0m");
    s.Acknowledge = ui::Acknowledge(0, 147456, 147456, 4194240, 65535);
    s.CertPath = "./cert.pem";
    s.KeyPath = "./key.pem";
    const auto now = std::chrono::system_clock::now();
    s.NotBefore = now - std::chrono::seconds(60);
    s.NotAfter = now + std::chrono::hours(24 * 365);
    s.IsCA = false;  // an application instance certificate signs no other certificate
    s.RSABits = 2048;
    s.EndpointDescriptions = NewEndpointDescription();
    return s;
}

ui::ServerCapabilities NewServerCapabilities() {
    ui::ServerCapabilities c;
    c.ServerProfileArray = std::vector<opc::String>{};
    c.LocaleIdArray = std::vector<opc::String>{"en"};
    c.MinSupportedSampleRate = 500.0;
    // A real bound per session; a full store frees the session's oldest point.
    c.MaxBrowseContinuationPoints = 1000;
    // The same for history reads that stopped at their values-per-node limit.
    c.MaxHistoryContinuationPoints = 1000;
    // A raw history read stops here per node and answer, whatever it asks for. 2,500
    // numeric values are an answer of 85 KB at most (34 bytes a value with its status and
    // both time-stamps with their picoseconds), a fiftieth of the 4 MiB messages the
    // endpoints announce, whatever a policy adds to each chunk; a month of one-second rows
    // pages in 1,037 answers. Measured over a month of rows, the server's CPU per row is
    // flat from 2,000 to 4,000 values an answer and four to ten times that from 5,000 to
    // 10,000 on, where each answer's values no longer fit the memory the allocator keeps
    // between answers and are faulted in afresh.
    c.MaxReturnDataValues = 2500;
    c.MaxArrayLength = c.MaxStringLength = c.MaxByteStringLength = 100000;
    ui::OperationLimits& l = c.OperationLimits;
    for (uint32_t* f : {&l.MaxNodesPerRead, &l.MaxNodesPerHistoryReadData, &l.MaxNodesPerHistoryReadEvents,
                        &l.MaxNodesPerWrite, &l.MaxNodesPerHistoryUpdateData, &l.MaxNodesPerHistoryUpdateEvents,
                        &l.MaxNodesPerMethodCall, &l.MaxNodesPerBrowse, &l.MaxNodesPerRegisterNodes,
                        &l.MaxNodesPerTranslateBrowsePathsToNodeIds, &l.MaxNodesPerNodeManagement,
                        &l.MaxMonitoredItemsPerCall})
        *f = 1000;
    c.RoleSet.Anonymous.NodeId = kDefAnonymousRole;
    c.RoleSet.AuthenticatedUser.NodeId = "i=15656";
    c.RoleSet.ConfigureAdmin.NodeId = "i=15716";
    for (uint32_t* f : {&c.MaxSessions, &c.MaxSubscriptions, &c.MaxSelectClauseParameters, &c.MaxWhereClauseParameters})
        *f = 1000;
    // A tenth of the server's subscriptions, so that one session cannot take them all.
    c.MaxSubscriptionsPerSession = 100;
    // High enough that large projects are not cut short, yet a bound on one subscription
    // and on the server as a whole.
    c.MaxMonitoredItemsPerSubscription = 100000;
    c.MaxMonitoredItems = 100000;
    return c;
}

tns::ServerStatusDataType NewServerStatusDataType() {
    tns::ServerStatusDataType s;
    const opc::DateTime now = opc::DateTime::Now();
    s.StartTime = now;
    s.CurrentTime = now;
    s.State = tns::ServerState::Running;
    s.BuildInfo.ProductUri = std::string(ProductUri);
    s.BuildInfo.ManufacturerName = "opcua";
    s.BuildInfo.ProductName = "OPC UA ServerService";
    s.BuildInfo.SoftwareVersion = "1.0.0";
    s.BuildInfo.BuildNumber = "0";
    s.BuildInfo.BuildDate = now;
    s.SecondsTillShutdown = 0;
    return s;
}

builder::Builder NewApplication(std::vector<builder::Endpoint> endpoints,
                                std::vector<builder::Endpoint> reverseEndpoints) {
    builder::Builder b;
    b.Endpoints = std::move(endpoints);
    b.ReverseEndpoints = std::move(reverseEndpoints);
    b.ApplicationService.Service = NewService();
    for (size_t i = 0; i < b.Endpoints.size(); ++i) b.ApplicationService.Endpoints.push_back(NewService());
    for (size_t i = 0; i < b.ReverseEndpoints.size(); ++i) b.ApplicationService.ReverseEndpoints.push_back(NewService());
    builder::Application& a = b.Application;
    a.ApplicationUri = b.DefaultApplicationUri();
    std::string name = a.ApplicationUri;
    if (name.starts_with("urn:")) name.erase(0, 4);
    a.ApplicationName = ua::LocalizedText{"en", name};
    a.ServerStatusDataType = NewServerStatusDataType();
    a.ServerCapabilities = NewServerCapabilities();
    tns::RolePermissionType anonymous;
    anonymous.RoleId = kDefAnonymousRole;
    anonymous.Permissions = kDefAnonymousPermissions;
    a.RolePermissions = {anonymous};
    return b;
}

builder::Builder NewClient(std::vector<builder::Endpoint> endpoints, std::vector<builder::Endpoint> reverseEndpoints) {
    builder::Builder b = NewApplication(std::move(endpoints), std::move(reverseEndpoints));
    builder::Application& a = b.Application;
    a.ApplicationType = application_type::ApplicationType::Client;
    a.Sessions.Type = "session_manager";
    a.Subscriptions.Type = "subscriptions";
    a.Subscriptions.MinPublishingInterval = "100ms";
    a.Subscriptions.MaxPublishingInterval = "60s";
    a.Subscriptions.MinLifetime = "10000ms";
    a.Subscriptions.MaxLifetime = "3600000ms";
    a.Subscriptions.MaxKeepAliveCount = 3;
    a.Scheduler = ui::NewScheduler();
    return b;
}

builder::Builder NewServer(std::vector<builder::Endpoint> endpoints, std::vector<builder::Endpoint> reverseEndpoints) {
    builder::Builder b = NewClient(std::move(endpoints), std::move(reverseEndpoints));
    builder::Application& a = b.Application;
    a.ApplicationType = application_type::ApplicationType::Server;
    // A partial host list still names the hosts before the failing address.
    auto [hosts, err] = b.Hosts();
    (void)err;
    // An IPv6 literal is named in brackets, the form the certificate's URI check takes.
    for (auto& h : hosts)
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
    b.ApplicationService.Service.Hosts = b.CertificateHosts(hosts);
    a.AddressSpace.Type = "address_space";
    a.HistoryDatabase.Type = "history_database_memory";
    a.EventManager.Type = "event_manager";
    a.AddressSpace.Namespace.Type = "node_provider_static";
    a.AddressSpace.Namespace.NamespaceCapacity = size_t{1} << 13;
    a.AddressSpace.Namespace.NodeSetPath = "./def/Opc.Ua.NodeSet2.xml";
    a.AddressSpace.NamespaceArray = {std::string(kDefUaNamespaceUri), a.ApplicationUri};
    return b;
}

}  // namespace velmora::def
