/*
 * Turns three installation settings into a build environment, and a settings record into a server
 * application with its processing chain. ProgramBuildEnv stores AssembleServer as a function value
 * beside the parsed settings, so a build reaches the assembly through that environment.
 * AssembleServer changes one builder in place, through references into it, and assembles it at the
 * very end. A malformed setting does not stop start-up: each parser falls back to a value of its
 * own.
 */
#include "app/server_assembly.h"

#include "app/logger.h"
#include "app/users/authenticator.h"
#include "services/def/def.h"
#include "services/ui/scheduler.h"

namespace velmora::project {

namespace {

// The program's WARNING log as a line logger, for the parts below the application that
// take one.
class WarningLines final : public line_logger::Logger {
public:
    void Println(std::string_view line) const override { logger::WarningLogger.Println(line); }
    bool Discards() const override { return !logger::WarningLogger.Enabled(); }
    bool WritesToConsole() const override { return false; }
};

}  // namespace

bool AcceptAllClientCertificatesSetting(const settings::Settings& s) {
    auto v = s.Get(AcceptAllClientCertificatesKey);
    // The match is exact: "TRUE" or "on" leaves the switch off.
    return v && (*v == "true" || *v == "1" || *v == "yes");
}

size_t MaxConnectionsPerAddressSetting(const settings::Settings& s) {
    auto v = s.Get(MaxConnectionsPerAddressKey);
    // At most nine digits keep std::stoul within 32 bits, so it cannot throw here. The text "0"
    // yields the same 0 as a missing or unreadable value.
    if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<size_t>(std::stoul(*v));
}

size_t TimeSeriesPipelineDepthSetting(const settings::Settings& s) {
    auto v = s.Get(TimeSeriesPipelineDepthKey);
    if (!v) return TimeSeriesPipelineDepthDefault;
    // The order of the tests matters: std::stoul runs only on one to four digits, so it cannot
    // throw. "0016" gives 16, while "0", "1025" and "00016" get the warning and the default.
    if (v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(*v) < 1 || std::stoul(*v) > 1024) {
        logger::WarningLogger.Printf("setting %v: '%v' is not a whole number from 1 to 1024; %v applies",
                                     TimeSeriesPipelineDepthKey, *v, TimeSeriesPipelineDepthDefault);
        return TimeSeriesPipelineDepthDefault;
    }
    return static_cast<size_t>(std::stoul(*v));
}

BuildEnvT ProgramBuildEnv(const settings::Settings& s, const users::LoginsT& users) {
    BuildEnvT env;
    env.Assemble = AssembleServer;
    env.Server.AcceptAllClientCertificates = AcceptAllClientCertificatesSetting(s);
    env.Server.MaxConnectionsPerAddress = MaxConnectionsPerAddressSetting(s);
    env.Server.WarningLogger = logger::LineLoggerOf(logger::WarningLogger);
    // User-name logins over OPC UA are the web client's users with their web passwords.
    env.Server.Authenticator = std::make_shared<users::UsersAuthenticator>(users);
    env.PipelineDepth = TimeSeriesPipelineDepthSetting(s);
    return env;
}

std::expected<AssembledT, Error> AssembleServer(const ServerSettingsT& s) {
    builder::Endpoint ep;
    ep.Network = s.Network;
    // An IPv6 host gets brackets to keep its colons apart from the port's: "::1" with port 4840
    // becomes "[::1]:4840", and an empty host gives ":4840". The host must arrive without
    // brackets.
    const std::string host = s.Listen.Host.find(':') != std::string::npos ? "[" + s.Listen.Host + "]" : s.Listen.Host;
    ep.LocalAddr = {s.Network, host + ":" + std::to_string(s.Listen.Port)};
    ep.LocalPath = s.Listen.Path;
    builder::Builder b = def::NewServer({ep}, {});

    builder::Application& a = b.Application;
    // A poll pass that outlasts its sampling interval is told in the program's log.
    ui::SchedulerOptions sampling;
    sampling.Warnings = std::make_shared<WarningLines>();
    a.Scheduler = ui::NewScheduler(std::move(sampling));
    a.AddressSpace.Namespace.NodeSetPath = s.NodeSetPath;
    a.ServerCapabilities.OperationLimits.MaxNodesPerBrowse = s.MaxNodesPerBrowse;
    a.ServerCapabilities.MaxBrowseContinuationPoints = s.MaxBrowseContinuationPoints;
    a.ServerCapabilities.MaxHistoryContinuationPoints = s.MaxHistoryContinuationPoints;
    a.ServerStatusDataType.BuildInfo.ProductName = s.ProductName;
    a.ServerStatusDataType.BuildInfo.SoftwareVersion = s.SoftwareVersion;

    builder::ApplicationService& svc = b.ApplicationService;
    if (s.Logger) svc.Service.Logger = s.Logger;
    // A negative limit becomes 0; cast directly, -1 would turn into the largest uint64_t.
    svc.Service.LoggerLimit = s.LoggerLimit > 0 ? static_cast<uint64_t>(s.LoggerLimit) : 0;
    svc.ServiceFallThrough = {s.FallThroughHosts, s.FallThroughLogger, s.FallThroughLoggerLimit,
                              s.FallThroughCycledDialSecureChannelDelay};
    // front() needs the default description to hold a service entry for the one endpoint passed in
    // above.
    builder::Service& own = svc.Endpoints.front();
    own.SendResponse = s.SendResponse;
    own.CertPath = s.CertificateFile;
    own.KeyPath = s.PrivateKeyFile;
    own.TrustListPath = s.TrustListFolder;
    own.AcceptAllClientCertificates = s.AcceptAllClientCertificates;
    if (own.AcceptAllClientCertificates)
        logger::WarningLogger.Printf("%v is on: every valid client certificate is accepted, trusted or not",
                                     AcceptAllClientCertificatesKey);
    own.MaxConnectionsPerAddress = s.MaxConnectionsPerAddress;
    if (s.WarningLogger) own.WarningLogger = s.WarningLogger;
    if (s.Authenticator) own.Authenticator = s.Authenticator;

    // a, svc and own are references into b, so every setting has to be made before this call.
    auto server = b.ServerService();
    if (!server) return std::unexpected(server.error());
    return AssembledT{server->App, server->Top};
}

}  // namespace velmora::project
