/*
 * Builds the test server from Options and runs it until Stop. Start configures a builder,
 * assembles the application, adds the test nodes and the history database, and then runs it and
 * waits for the listener. Seeding comes last, so the rows are in place when the caller gets the
 * server. The history factories are called beforehand and their result handed over in Options; its
 * type decides whether the series node is added. Server owns the assembled application and the
 * running threads, and its destructor stops both.
 */
#include "ua_test_server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "address_space/ui/endpoint.h"
#include "address_space/ui/node_records.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/nodes.h"
#include "history/hd/history_database_postgres.h"
#include "history/hd/switcher/switcher.h"
#include "platform/tcp.h"
#include "services/def/def.h"
#include "stack/ui/secure_channel.h"

namespace velmora::ua_test_server {

namespace {

class TestAuthenticator final : public ui::Authenticator {
public:
    // An empty Error accepts the user. An unknown name and a wrong password give the same text.
    // The second user is the one that the identity rule in Start maps to the administrator's role.
    velmora::Error Authenticate(std::string_view userName, std::string_view password) const override {
        if (userName == "user1" && password == "password1") return {};
        if (userName == TestAdminUser && password == "password2") return {};
        return velmora::Error::Text("unknown user or wrong password");
    }
};

// A writable, historizing Double under Objects without hooks, so that its writes reach
// the history database. It is made as a series variable is, less what marks a series: it
// is a plain variable (BaseDataVariableType) of the server's own namespace, in "en".
void AddTestDouble(ui::Application& app) {
    auto as = app.AddressSpace();
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return;
    const ua::NodeId objects("i=85");
    tns::VariableNode v = hd::korvid::SeriesVariable(ua::NodeId(TestDoubleNodeId), "Test.Double", 11, 15, objects);
    // The node id does not set the browse name's namespace, so it is put into the server's own
    // namespace here.
    v.BrowseName.NamespaceIndex = 1;
    v.DisplayName = v.Description = ua::LocalizedText{"en", "Test.Double"};
    // Replaces the type definition (i=40) with BaseDataVariableType (i=63). This relies on
    // SeriesVariable putting that reference first in the list; with another order a different
    // reference would be overwritten.
    v.References->front() = ui::NewReference("i=40", false, "i=63");
    hd::korvid::AddSeriesVariable(*ns, v, objects);
}

// The series variable of the time-series history, as the project's build makes one: the
// history services serve only nodes the address space holds.
void AddTestSeries(ui::Application& app) {
    auto as = app.AddressSpace();
    auto ns = as ? as->Namespace() : nullptr;
    if (!ns) return;
    const ua::NodeId objects("i=85");
    tns::VariableNode v = hd::korvid::SeriesVariable(ua::NodeId(TestSeriesNodeId), "Test.Series", 11, 15, objects);
    // Type reference and display name stay as SeriesVariable made them, since this node is meant
    // to be a series.
    v.BrowseName.NamespaceIndex = 1;
    hd::korvid::AddSeriesVariable(*ns, v, objects);
}

}  // namespace

// Describes one endpoint with one base and one series, and maps the test node to it. The port is
// kept as text, as the connection settings take it.
std::shared_ptr<ui::HistoryDatabase> NewTimeSeriesHistory(const std::string& tsdbPort) {
    auto korvid = std::make_shared<hd::korvid::HistoryDatabase>();
    hd::korvid::Endpoint ep;
    ep.BrowseName.Name = "one";
    ep.Conn->Address = "127.0.0.1";
    ep.Conn->Port = tsdbPort;
    ep.Conn->Login = "tester";
    ep.Conn->Pass = "s3cret";
    ep.Conn->Reconnect.ReConnectTime = std::chrono::seconds(2);
    auto base = std::make_shared<hd::korvid::Base>();
    base->Id = 101;
    base->Name = "alpha";
    hd::korvid::Series series;
    series.Id = 1;
    series.Name = "temp";
    series.Type = "Double";
    base->Series.push_back(series);
    ep.Bases.push_back(std::move(base));
    korvid->Endpoints.push_back(std::move(ep));
    // The key is the node id's own String() form, so a lookup has to use the same form. The zeros
    // are positions in the lists filled above: first endpoint, first base, first series. An entry
    // put in front of them would need other indices here.
    korvid->NodeSeries[ua::NodeId(TestSeriesNodeId).String()] = hd::korvid::SeriesIndex{0, 0, 0};
    // Start recognises the time-series history by this wrapper; if the inner database were
    // returned directly, the series node would not be added.
    auto switcher = std::make_shared<hd::switcher::HistoryDatabase>();
    switcher->Default = std::move(korvid);
    return switcher;
}

std::shared_ptr<ui::HistoryDatabase> NewPostgresHistory(const std::string& conninfo,
                                                        std::chrono::milliseconds timeOut) {
    auto db = std::make_shared<history_database_postgres::HistoryDatabase>("postgres", conninfo, "history");
    // Zero, which main passes when no time-out was given, keeps the table's own value.
    if (timeOut.count() > 0) db->Table().TimeOut = timeOut;
    return db;
}

// Writes the rows in batches so that no single request holds them all: 25000 rows go as 10000,
// 10000 and 5000. Zero rows write nothing.
velmora::Error SeedHistory(ui::HistoryDatabase& db, size_t rows) {
    constexpr size_t kBatch = 10000;
    for (size_t from = 0; from < rows; from += kBatch) {
        tns::UpdateDataDetails d;
        d.NodeId = ua::NodeId(TestDoubleNodeId);
        d.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
        std::vector<ua::DataValue> values;
        for (size_t i = from; i < std::min(rows, from + kBatch); ++i) {
            ua::DataValue& v = values.emplace_back();
            // The mask tells which fields of the value are present, so it has to name both fields
            // set below.
            v.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
            v.Value = ua::Variant::Scalar(static_cast<double>(i));
            // One second per row: row 60 holds 60.0 and lies a minute after SeedHistoryStart.
            v.SourceTimestamp = opc::DateTime::FromUnix(SeedHistoryStart + static_cast<int64_t>(i));
        }
        d.UpdateValues = std::move(values);
        auto r = db.UpdateData({}, nullptr, {}, d);
        const auto& ops = r.OperationResults.value_or(std::vector<status_code::StatusCode>{});
        // Results are counted within the batch, so the batch's start is added: index 5 of the
        // second batch is row 10005.
        for (size_t k = 0; k < ops.size(); ++k)
            if (ops[k] != status_code::Good)
                return velmora::Error::Text("seeding history: row " + std::to_string(from + k) + " refused");
    }
    return {};
}

std::shared_ptr<const ui::Authenticator> NewTestAuthenticator() { return std::make_shared<TestAuthenticator>(); }

// Does nothing after an explicit Stop. A destructor cannot return the error, so a caller who wants
// it calls Stop first.
Server::~Server() { (void)Stop(); }

// Later calls return no error, even when the first one did. An error from closing the application
// is kept until the end, so that the scheduler is still closed and the threads are still joined.
velmora::Error Server::Stop() {
    if (stopped_) return {};
    stopped_ = true;
    velmora::Error e = s_.App ? s_.App->Close() : velmora::Error{};
    // The poll groups outlive the subscriptions whose items they sampled.
    if (auto scheduler = s_.App ? s_.App->GetScheduler() : nullptr) (void)scheduler->Close();
    // The request has to precede Join, which would otherwise wait for threads that were not told
    // to end.
    run_.RequestStop();
    run_.Join();
    return e;
}

// Until the Server object exists, an error simply returns. After that, each early return destroys
// it, and its destructor closes the application and joins whatever Run had started.
std::expected<std::unique_ptr<Server>, velmora::Error> Start(const Options& o) {
    uint16_t port = o.Port;
    // The number is settled before anything is built, because both the endpoint's address and the
    // URL contain it.
    if (port == 0) {
        auto free = tcp::PortToListenOnLater(o.Host);
        if (!free) return std::unexpected(free.error());
        port = *free;
    }
    builder::Endpoint ep;
    ep.LocalAddr = {"tcp", o.Host + ":" + std::to_string(port)};
    ep.LocalPath = o.Path;
    builder::Builder b = def::NewServer({ep}, {});
    b.Application.AddressSpace.Namespace.NodeSetPath = o.NodeSetPath;
    // Zero in a numeric option means that the builder's default stays; the same holds for the
    // limits further down.
    if (o.MaxMonitoredItems != 0) b.Application.ServerCapabilities.MaxMonitoredItems = o.MaxMonitoredItems;
    if (o.MaxHistoryContinuationPoints != 0)
        b.Application.ServerCapabilities.MaxHistoryContinuationPoints = o.MaxHistoryContinuationPoints;
    if (o.MaxReturnDataValues != 0) b.Application.ServerCapabilities.MaxReturnDataValues = o.MaxReturnDataValues;
    auto logger = o.Logger ? o.Logger : line_logger::Discard();
    b.ApplicationService.Service.Logger = logger;
    // A reference into the builder, so the settings below have to be made before ServerService
    // assembles the server from it.
    builder::Service& s = b.ApplicationService.Endpoints[0];
    s.Logger = logger;
    // Warnings go to standard error unless a logger is given, even when the ordinary log is
    // discarded.
    s.WarningLogger = o.WarningLogger ? o.WarningLogger : std::make_shared<line_logger::FdLogger>(2, "WARNING: ");
    s.Hosts = b.ApplicationService.Service.Hosts;
    s.CertPath = o.CertPath;
    s.KeyPath = o.KeyPath;
    s.TrustListPath = o.TrustListPath;
    s.AcceptAllClientCertificates = !o.TrustList;
    s.SendResponse = true;
    s.Authenticator = NewTestAuthenticator();
    // The administrator's role, which the standard nodes' RolePermissions let write what
    // no other session may (the diagnostics switch, the role set).
    role::IdentityMappingRule admin;
    admin.NodeId = ua::NodeId("i=15716");  // ConfigureAdmin
    tns::IdentityMappingRuleType byName;
    byName.CriteriaType = identity_criteria_type::IdentityCriteriaType::UserName;
    byName.Criteria = std::string(TestAdminUser);
    admin.Identities = std::vector<tns::IdentityMappingRuleType>{byName};
    admin.ApplicationsExclude = admin.EndpointsExclude = true;  // excluding none: from anywhere
    s.IdentityMappingRules.push_back(std::move(admin));
    if (o.MaxConnections != 0) s.MaxConnections = o.MaxConnections;
    // This budget is shared rather than part of the builder, and Stop does not restore its limit.
    if (o.ChunkBudget != 0) ui::SharedChunkBudget()->SetLimit(o.ChunkBudget);
    auto assembled = b.ServerService();
    if (!assembled) return std::unexpected(assembled.error());
    const std::string url = "opc.tcp://" + ep.LocalAddr.Address + ep.LocalPath;
    // Nodes and history database are attached before Run, so no client meets the server without
    // them.
    AddTestDouble(*assembled->App);
    // Only the time-series history is a switcher here.
    if (std::dynamic_pointer_cast<hd::switcher::HistoryDatabase>(o.HistoryDatabase)) AddTestSeries(*assembled->App);
    if (o.HistoryDatabase) assembled->App->SetHistoryDatabase(o.HistoryDatabase);
    // The assembled parts move into the server here, so the code below reaches the application
    // through server->App().
    auto server = std::make_unique<Server>(std::move(*assembled), url);
    ui::RunResult r = server->s_.Top->Run(server->run_, {}, nullptr, nullptr, nullptr, nullptr);
    if (r.Err) return std::unexpected(r.Err);
    // Ready once the endpoint listens; its thread ends early when it cannot.
    auto endpoint = server->App()->Endpoints().front();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!endpoint->Listener() || !endpoint->Listener()->Valid()) {
        // Checked before the deadline, so an endpoint that could not listen is reported at once
        // instead of after the full minute.
        if (server->run_.Running() == 0)
            return std::unexpected(velmora::Error::Text("the endpoint did not start listening on " + url));
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(velmora::Error::Text("time-out waiting for the endpoint to listen"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (o.SeedHistory > 0) {
        auto db = server->App()->GetHistoryDatabase();
        // Rows asked for without a database to hold them are an error, not something to skip
        // silently.
        if (!db) return std::unexpected(velmora::Error::Text("seeding history: no history database"));
        if (velmora::Error e = SeedHistory(*db, o.SeedHistory)) return std::unexpected(e);
    }
    return server;
}

}  // namespace velmora::ua_test_server
