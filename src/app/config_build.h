#pragma once
// The server configuration and its build: the root document "opc" (where the OPC UA
// endpoint listens), the server documents of "/.dir_opc" with their bases and series,
// read into the records of the time-series back end, the nodes and hooks of the series,
// and the switcher installed as the application's history database.
//
// The build works on copies: it completes its own copy of each document from the library
// types, makes new records, and only a build that succeeds replaces the project's
// configuration; a failed one leaves the previous configuration as it was.
//
// The server itself (application object and processing chain) comes from the server
// assembly, which the build reaches through ServerAssembler: it receives the settings
// the build fixes (endpoint, nodeset file, logger, limits, product) and gives back the
// application and its chain.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/application.h"
#include "app/node_builder.h"
#include "app/project.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/switcher/switcher.h"
#include "platform/error.h"
#include "platform/line_logger.h"
#include "services/ui/authenticator.h"
#include "stack/ui/service.h"
#include "store/pdb/value.h"

namespace velmora::project {

// The long-operation calls a build makes for its progress record.
class LongOperations {
public:
    virtual ~LongOperations() = default;
    // A new record of `code` and `total`, announced to the browser clients; its id.
    virtual std::string Create(int64_t code, int64_t total) = 0;
    // Raises the record's Total and Current.
    virtual void Add(const std::string& id, int64_t total, int64_t current) = 0;
    // Sends the record: always when forced, otherwise at most once a second.
    virtual void Update(const std::string& id, bool forced) = 0;
    // Ends the record.
    virtual void Remove(const std::string& id) = 0;
};

// The build's progress as the project's long operations, which the browser clients follow.
class ProjectLongOperations final : public LongOperations {
public:
    explicit ProjectLongOperations(ProjectT& prj) : prj_(prj) {}
    std::string Create(int64_t code, int64_t total) override;
    void Add(const std::string& id, int64_t total, int64_t current) override;
    void Update(const std::string& id, bool forced) override;
    void Remove(const std::string& id) override;

private:
    ProjectT& prj_;
};

// The base numbers of one build: 101, 102, ... in reading order. Each build counts with
// its own, on the build's thread.
class BaseIdT {
public:
    int64_t GetId() { return ++id_; }

private:
    int64_t id_ = 100;
};

// One time-series database server in work.
struct ServerT {
    std::string Name;
    // The connection settings; never connected itself.
    std::string Address, Port, Login, Pass;
    std::vector<std::shared_ptr<hd::korvid::Base>> Bases;
};

// Where the OPC UA endpoint listens, read from the root's "address" and "path".
struct ListenT {
    std::string Host;     // a numeric IPv4 or IPv6 address; empty: all interfaces
    uint16_t Port = 0;
    std::string Path;
};

// What the build fixes in the default server description before the assembly runs.
struct ServerSettingsT {
    std::string Network = "tcp";
    ListenT Listen;
    std::string NodeSetPath = "./Opc.Ua.NodeSet2.xml";
    std::shared_ptr<const line_logger::Logger> Logger;  // the program's DEBUG logger
    // Refused connections, Hellos and user-name logins (the program's WARNING logger).
    std::shared_ptr<const line_logger::Logger> WarningLogger;
    int LoggerLimit = 200;
    uint32_t MaxNodesPerBrowse = 1000;
    uint16_t MaxBrowseContinuationPoints = 1000;
    uint16_t MaxHistoryContinuationPoints = 1000;
    std::string ProductName = "Oremund Velmora";
    std::string SoftwareVersion;
    // The first endpoint's service settings: send responses, and take hosts, logger,
    // logger limit and the cycled dial delay from the common settings.
    bool SendResponse = true;
    bool FallThroughHosts = true, FallThroughLogger = true, FallThroughLoggerLimit = true,
         FallThroughCycledDialSecureChannelDelay = true;
    // The endpoint keeps the certificate files of the default description.
    std::string CertificateFile = "./cert.pem";
    std::string PrivateKeyFile = "./key.pem";
    // The client trust list (trusted/, issuers/ and rejected/ below it), beside the
    // certificate files.
    std::string TrustListFolder = "./pki";
    // What the installation's settings fix for every build (server_assembly.h), read by
    // start-up: accept every valid client certificate without the trust list, and the
    // connections one remote address may hold at once (0: a quarter of the server's cap).
    bool AcceptAllClientCertificates = false;
    size_t MaxConnectionsPerAddress = 0;
    // The check of OPC UA user-name logins (the program's: its web client's users); none
    // refuses them all.
    std::shared_ptr<const ui::Authenticator> Authenticator;
};

// The assembled server.
struct AssembledT {
    std::shared_ptr<ui::Application> Opc;
    std::shared_ptr<ui::Service> Ser;
};
using ServerAssembler = std::function<std::expected<AssembledT, Error>(const ServerSettingsT&)>;

// The result of a successful build.
struct ConfigT {
    std::shared_ptr<ui::Application> Opc;
    std::shared_ptr<ui::Service> Ser;
    ServerSettingsT Settings;
    std::vector<ServerT> Servers;
    std::shared_ptr<hd::korvid::HistoryDatabase> BackEnd;
    std::shared_ptr<hd::switcher::HistoryDatabase> Switcher;
};

// The requests a time-series connection sends ahead before it reads their answers, when
// the installation's settings do not say.
inline constexpr size_t TimeSeriesPipelineDepthDefault = 32;

// What a build reads and calls.
struct BuildEnvT {
    const ProjectT* Prj = nullptr;
    LongOperations* Long = nullptr;
    ServerAssembler Assemble;
    std::shared_ptr<const line_logger::Logger> DebugLogger = line_logger::Discard();
    // The time-series back end's options (loggers, clock).
    hd::korvid::HistoryDatabase::Options BackEnd;
    // The server settings the build starts from; it sets the endpoint (Listen), Logger and
    // SoftwareVersion itself.
    ServerSettingsT Server;
    // Put on each time-series connection of the build.
    size_t PipelineDepth = TimeSeriesPipelineDepthDefault;
};

// The build: a progress record of code 1, base numbers from 101, everything read and made
// anew; on success `cfg` is replaced whole, on failure it is left untouched. The progress
// record ends either way.
[[nodiscard]] Error Build(const BuildEnvT& env, ConfigT& cfg);
// Builds the project `prj` (env.Prj is set to it); without env.Long the progress goes to
// the project's long operations. Success replaces the project's configuration, which the
// next Run starts; a failure leaves it. Callers hold the project's CommandMX.
[[nodiscard]] Error BuildProject(ProjectT& prj, BuildEnvT env);
// The build's work without the progress record's creation and end.
[[nodiscard]] std::expected<ConfigT, Error> Parse(const BuildEnvT& env, const std::string& progressId);

// ---- the steps, each on a document the caller owns
// Adds every property definition of `type` (a library type's document) that `doc`'s
// "props" lacks, with the definition's "value" (null when none). A document without
// an object "props" stays as it is; a definition that is not an object: "invalid data
// type".
[[nodiscard]] Error Complete(pdb::Doc& doc, const types::DocT& type);
// The root's "address" and "path": "host:port" or "[v6]:port", port 0 to 65535.
[[nodiscard]] std::expected<ListenT, Error> ParseRoot(const pdb::Doc& root);
// A server document; nullopt when it is not in work. Reads its bases from the store and
// numbers them with the build's `ids`.
[[nodiscard]] std::expected<std::optional<ServerT>, Error> ParseServer(const BuildEnvT& env, BaseIdT& ids,
                                                                       const pdb::Doc& doc,
                                                                       const std::string& progressId);
// A base document of `server` whose bases lie in `folder`, numbered with the build's
// `ids`; nullptr when not taken.
[[nodiscard]] std::expected<std::shared_ptr<hd::korvid::Base>, Error> ParseBase(const BuildEnvT& env, BaseIdT& ids,
                                                                                const pdb::Doc& doc,
                                                                                const std::string& folder,
                                                                                const std::string& progressId,
                                                                                const std::string& server);
// A (completed) series document with the display path server + "/" + base; nullopt
// when it is not in work.
[[nodiscard]] std::expected<std::optional<hd::korvid::Series>, Error> ParseSeries(const pdb::Doc& doc,
                                                                                  const std::string& path);
// The series type name of a type code; empty for a code not in the table.
std::string SeriesTypeOf(int64_t code);

}  // namespace velmora::project
