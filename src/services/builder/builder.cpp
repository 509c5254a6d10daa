/*
 * Turns the assembly's records into live objects. Control starts in Builder::ServerService, which
 * checks the record counts, lets the common settings fall through, builds the components and the
 * application that holds them, appends the endpoint objects, then makes the stage tree and binds
 * the standard namespace. The component factories keep two outcomes apart: an unrecognised type
 * name gives a null pointer inside a successful result, while an Error means that building failed
 * and stops the assembly. History is the exception, since its factory has a fallback back end and
 * no error result.
 */
#include "services/builder/builder.h"

#include <algorithm>
#include <cctype>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/bind_namespace_opcua.h"
#include "address_space/ui/nodeset.h"
#include "history/hd/history_database_default.h"
#include "history/hd/history_database_memory.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/korvid/assembly.h"
#include "history/hd/switcher/switcher.h"
#include "services/session_manager/session_manager.h"
#include "services/subscriptions/manager.h"
#include "stack/endpoint/endpoint.h"
#include "stack/uanet.h"

namespace velmora::builder {

bool TypeIs(std::string_view type, std::string_view name) {
    // Texts of different length compare unequal, so an empty type matches only an empty name. The
    // casts matter because tolower is undefined for a negative char.
    return std::ranges::equal(type, name, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::expected<Endpoint::LocalParts, velmora::Error> Endpoint::Local() const {
    LocalParts p;
    if (!uanet::SplitHostPort(LocalAddr.Address, p.Host, p.Port))
        return std::unexpected(velmora::Error::Text("address " + LocalAddr.Address + ": missing port in address"));
    p.Path = LocalPath;
    return p;
}

std::expected<std::shared_ptr<ui::Namespace>, velmora::Error> NamespaceEmpty::NewNamespace() const {
    // Success with a null pointer: a caller has to test the result and then the pointer before
    // using the namespace.
    if (!TypeIs(Type, "node_provider_static")) return std::shared_ptr<ui::Namespace>();
    return std::shared_ptr<ui::Namespace>(node_provider_static::New(NamespaceCapacity));
}

std::expected<std::shared_ptr<ui::Namespace>, velmora::Error> Namespace::NewNamespace() const {
    // The base is named explicitly because this method hides it; an unqualified call would recurse
    // for ever.
    auto ns = NamespaceEmpty::NewNamespace();
    // The order of the tests guards the double dereference below. A NodeSetPath is ignored when
    // the type yields no namespace.
    if (!ns || !*ns || NodeSetPath.empty()) return ns;
    if (velmora::Error e = ui::UnmarshalNodeSet(**ns, NodeSetPath)) return std::unexpected(e);
    return ns;
}

std::expected<std::shared_ptr<ui::AddressSpace>, velmora::Error> AddressSpace::NewAddressSpace() const {
    // The namespace is built before Type is looked at, so a NodeSet file that fails to load ends
    // the call even when Type would give no address space.
    auto ns = Namespace.NewNamespace();
    if (!ns) return std::unexpected(ns.error());
    if (!Type.empty() && !TypeIs(Type, "default") && !TypeIs(Type, "address_space"))
        return std::shared_ptr<ui::AddressSpace>();
    auto as = address_space::New(*ns);
    as->SetNamespaceArray(NamespaceArray);
    return std::shared_ptr<ui::AddressSpace>(std::move(as));
}

std::expected<std::shared_ptr<ui::Subscriptions>, velmora::Error> Subscriptions::NewSubscriptions() const {
    // Unlike the address space, an empty Type selects nothing here. The interval and lifetime
    // texts are then never examined, so a bad one goes unreported.
    if (!TypeIs(Type, "subscriptions")) return std::shared_ptr<ui::Subscriptions>();
    auto made = subscriptions::NewManager(MinPublishingInterval, MaxPublishingInterval, MinLifetime, MaxLifetime);
    if (made.Err) return std::unexpected(made.Err);
    made.Manager->SetMaxKeepAliveCount(MaxKeepAliveCount);
    // Fixed here; no field of the record changes it.
    made.Manager->DeleteExpiredSubscriptionsDuration = "1m";
    return std::shared_ptr<ui::Subscriptions>(std::move(made.Manager));
}

std::shared_ptr<ui::HistoryDatabase> HistoryDatabase::New() {
    if (TypeIs(Type, "history_database_memory")) {
        if (Capacity == 0) Capacity = history_database_memory::DefaultCapacity;
        return std::make_shared<history_database_memory::HistoryDatabase>(Capacity);
    }
    if (TypeIs(Type, "history_database_korvid")) return std::make_shared<hd::korvid::AssemblyForm>();
    if (TypeIs(Type, "history_database_postgres"))
        return std::make_shared<history_database_postgres::HistoryDatabase>(DriverName, DataSourceName, TableName);
    // A Default or Map record may itself be a switcher, so this recurses through NewSwitcher. A
    // Default must therefore not lead back to its own record.
    if (TypeIs(Type, "history_database_switcher")) return NewSwitcher();
    return std::make_shared<history_database_default::HistoryDatabase>();
}

std::shared_ptr<ui::HistoryDatabase> HistoryDatabase::NewSwitcher() const {
    // The assembly's form: mapped back ends first, its Default never closed by it.
    auto s = std::make_shared<hd::switcher::HistoryDatabase>(hd::switcher::HistoryDatabase::Kind::Assembly);
    if (Default) {
        // New may write Capacity back, and this method is const, so it runs on a copy. A nested
        // in-memory record left at 0 gets its default room in the copy and still reads 0
        // afterwards.
        HistoryDatabase d = *Default;
        s->Default = d.New();
    }
    s->Map.reserve(Map.size());
    for (const auto& [node, record] : Map) {
        HistoryDatabase copy = record;
        s->Map[node] = copy.New();
    }
    return s;
}

std::expected<std::shared_ptr<ui::Application>, velmora::Error> Application::NewApplication() {
    // The two components that can fail return before the application object exists, so a failure
    // leaves no half-filled application behind. Sessions and events of an unrecognised type are
    // handed over as null.
    auto as = AddressSpace.NewAddressSpace();
    if (!as) return std::unexpected(as.error());
    std::shared_ptr<ui::Sessions> sessions;
    if (TypeIs(Sessions.Type, "session_manager")) sessions = session_manager::NewSessions();
    auto subscriptions = Subscriptions.NewSubscriptions();
    if (!subscriptions) return std::unexpected(subscriptions.error());
    std::shared_ptr<ui::HistoryDatabase> history = HistoryDatabase.New();
    std::shared_ptr<ui::EventManager> events;
    if (TypeIs(EventManager.Type, "event_manager")) events = event_manager::New();

    // Nothing else sees the object yet, so the fields are set one after another.
    auto app = application::New();
    app->SetApplicationType(ApplicationType);
    app->SetApplicationUri(ApplicationUri);
    app->SetApplicationName(ApplicationName);
    app->SetServerStatusDataType(ServerStatusDataType);
    app->SetRolePermissions(RolePermissions);
    app->SetServerCapabilities(ServerCapabilities);
    app->SetGatewayServerUri(GatewayServerUri);
    app->SetDiscoveryProfileUri(DiscoveryProfileUri);
    app->SetServerDiagnosticsSummary(ServerDiagnosticsSummary);
    app->SetServerDiagnosticsEnabledFlag(ServerDiagnosticsEnabledFlag);
    app->SetSessions(std::move(sessions));
    app->SetAddressSpace(std::move(*as));
    app->SetScheduler(Scheduler);
    app->SetSubscriptions(std::move(*subscriptions));
    app->SetEventManager(std::move(events));
    app->SetHistoryDatabase(std::move(history));
    return std::shared_ptr<ui::Application>(std::move(app));
}

std::vector<std::shared_ptr<ui::Endpoint>> Builder::NewEndpoints() const {
    std::vector<std::shared_ptr<ui::Endpoint>> out;
    out.reserve(Endpoints.size() + ReverseEndpoints.size());
    // Every endpoint decodes what it receives under the lengths the Server object publishes.
    const opc::DecodeLimits limits = ui::DecodeLimitsOf(Application.ServerCapabilities);
    // Stage trees follow this same order, so positions must agree: with two listening endpoints
    // and one reverse, index 2 is the reverse one.
    for (const auto* list : {&Endpoints, &ReverseEndpoints})
        for (const auto& e : *list)
            out.push_back(
                std::make_shared<endpoint::Endpoint>(e.LocalAddr, e.LocalPath, e.RemoteAddr, e.RemotePath, limits));
    return out;
}

std::expected<std::shared_ptr<ui::Application>, velmora::Error> Builder::NewApplication() {
    // Writes into the endpoints' service records, so it has to run before ServerService builds
    // stage trees from them.
    ApplicationService.ServiceFallThrough.FallThrough(ApplicationService);
    auto app = Application.NewApplication();
    if (!app) return app;
    (*app)->AppendEndpoints(NewEndpoints());
    return app;
}

std::expected<Server, velmora::Error> Builder::ServerService() {
    // Checked before anything is built or written: two listening endpoints with one service record
    // fail here, with the records untouched.
    if (ApplicationService.Endpoints.size() != Endpoints.size() ||
        ApplicationService.ReverseEndpoints.size() != ReverseEndpoints.size())
        return std::unexpected(velmora::Error::Text("server assembly: one service record per endpoint is needed"));
    auto app = NewApplication();
    if (!app) return std::unexpected(app.error());
    Server s;
    s.App = *app;
    s.Top = ApplicationService.ServerService(s.App);
    ui::BindNamespaceOPCUA(*s.App);
    return s;
}

std::string Builder::DefaultApplicationUri() const {
    if (Endpoints.empty()) {
        // A host name that cannot be read gives the bare "urn:" rather than an error.
        auto name = uanet::OsHostName();
        return "urn:" + (name ? *name : std::string());
    }
    // An address that does not split counts as an empty host and port.
    auto local = Endpoints.front().Local();
    std::string uri = "urn:" + (local ? local->Host + ":" + local->Port : std::string(":"));
    std::string path = Endpoints.front().LocalPath;
    // The path's leading slash becomes the colon after the port: host plant, port 4840 and path
    // /a/b give urn:plant:4840:a:b. A path without that slash would run straight on from the port.
    std::ranges::replace(path, '/', ':');
    return uri + path;
}

std::pair<std::vector<std::string>, velmora::Error> Builder::Hosts() const {
    std::vector<std::string> hosts(Endpoints.size() + ReverseEndpoints.size());
    // Counts on across both lists, so the first reverse host lands right after the last listening
    // one.
    size_t i = 0;
    for (const auto* list : {&Endpoints, &ReverseEndpoints}) {
        for (const auto& e : *list) {
            auto local = e.Local();
            // The list keeps its full length: if the second of three addresses fails, the caller
            // gets the first host and two empty entries. The error, not the size, tells whether
            // the list is complete.
            if (!local) return {std::move(hosts), local.error()};
            hosts[i++] = local->Host;
        }
    }
    return {std::move(hosts), {}};
}

std::string Builder::CertificateHosts(const std::vector<std::string>& hosts) const {
    std::string out = Application.ApplicationUri;
    std::string joined;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (i) joined += ",";
        joined += hosts[i];
    }
    // With the URI urn:x, hosts a and b give "urn:x,a,b", and with an empty URI "a,b". A single
    // empty host joins to nothing and so adds no trailing comma.
    if (!hosts.empty() && !joined.empty()) {
        if (!out.empty()) out += ",";
        out += joined;
    }
    return out;
}

}  // namespace velmora::builder
