// The build's server assembly: the settings the build fixes, and those of the
// installation that start-up puts in them, reach the application, and the assembled
// server, run, writes its certificate for its application URI where the build says and
// logs its endpoint's errors to the common logger.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/server_assembly.h"
#include "await.h"
#include "platform/settings.h"
#include "platform/tcp.h"
#include "line_recorder.h"
#include "stack/service/accept.h"
#include "stack/ui/descriptions.h"

namespace velmora::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmora::testing::Await;
using velmora::testing::LineRecorder;

// The URIs among the subject alternative names of the PEM certificate.
std::vector<std::string> CertificateURIs(const std::string& pem) {
    // Parses the certificate in steps, each skipped when the one before gave null. Text that is no
    // certificate, or one without alternative names, therefore yields an empty list and not a
    // crash.
    std::vector<std::string> out;
    // The BIO reads straight from pem's memory without copying, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    auto* names = cert ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))
                       : nullptr;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        // The extension can also carry DNS names and IP addresses; the union member read next is
        // valid for the URI type alone.
        if (n->type != GEN_URI) continue;
        const ASN1_IA5STRING* u = n->d.uniformResourceIdentifier;
        // Built from pointer and length, and copied before the names are freed, since the bytes
        // belong to the certificate structure.
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(u)), ASN1_STRING_length(u));
    }
    // These functions accept null, so one clean-up path serves the failed steps too.
    GENERAL_NAMES_free(names);
    X509_free(cert);
    BIO_free(bio);
    return out;
}

// The application URI follows from the listen address: "urn:" takes the place of the scheme, and
// the slashes of the path become colons, so port 4855 with /opc/ua ends in ":4855:opc:ua". An IPv6
// host is bracketed in the URL but not in the URI, and an empty host leaves its place empty in
// both.
TEST(ServerAssembly, TheBuildsSettingsReachTheServer) {
    struct Case {
        const char* name;
        std::string host;
        std::string url, uri;
    } cases[] = {
        {"one address", "127.0.0.1", "opc.tcp://127.0.0.1:4855/opc/ua", "urn:127.0.0.1:4855:opc:ua"},
        {"every interface", "", "opc.tcp://:4855/opc/ua", "urn::4855:opc:ua"},
        {"IPv6", "::1", "opc.tcp://[::1]:4855/opc/ua", "urn:::1:4855:opc:ua"},
    };
    for (const Case& c : cases) {
        ServerSettingsT s;
        // The server is assembled but not run, so the cases can share one fixed port.
        s.Listen = {c.host, 4855, "/opc/ua"};
        s.NodeSetPath.clear();  // no nodeset: the assembly alone is under test
        auto logger = std::make_shared<LineRecorder>();
        s.Logger = logger;
        s.SoftwareVersion = "9.8.7";
        auto a = AssembleServer(s);
        ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
        ASSERT_EQ(a->Opc->Endpoints().size(), 1u) << c.name;
        EXPECT_EQ(ui::LocalEndpointURL(*a->Opc->Endpoints()[0]), c.url) << c.name;
        EXPECT_EQ(a->Opc->ApplicationUri(), c.uri) << c.name;
        // These limits and the product name are not set above: they come from the build, while the
        // software version is passed through from the settings.
        EXPECT_EQ(a->Opc->ServerCapabilities().OperationLimits.MaxNodesPerBrowse, 1000u) << c.name;
        EXPECT_EQ(a->Opc->ServerCapabilities().MaxBrowseContinuationPoints, 1000u) << c.name;
        EXPECT_EQ(a->Opc->ServerCapabilities().MaxHistoryContinuationPoints, 1000u) << c.name;
        EXPECT_EQ(a->Opc->ServerStatusDataType().BuildInfo.ProductName, "Oremund Velmora") << c.name;
        EXPECT_EQ(a->Opc->ServerStatusDataType().BuildInfo.SoftwareVersion, "9.8.7") << c.name;
    }
}

// Every stage reachable from `top`.
std::vector<std::shared_ptr<ui::Service>> Stages(const std::shared_ptr<ui::Service>& top) {
    // Walks the graph with an explicit stack. The set of visited addresses keeps a stage shared by
    // several others from being listed twice, and would end the walk on a cycle.
    std::vector<std::shared_ptr<ui::Service>> out, todo{top};
    std::set<const ui::Service*> seen;
    while (!todo.empty()) {
        auto s = std::move(todo.back());
        todo.pop_back();
        if (!s || !seen.insert(s.get()).second) continue;
        // The successors are read before s is moved into the result, since s is null after the
        // move.
        for (auto& next : s->NextServices()) todo.push_back(next);
        out.push_back(std::move(s));
    }
    return out;
}

// What the installation's settings say for the server reaches it through the build's
// starting settings, which the assembly takes as they are: it reads no file of its own.
TEST(ServerAssembly, TheInstallationsSettingsComeInTheSettingsOfEveryBuild) {
    // In the last case "on" is not taken as yes, a negative count gives 0, and a depth of 1025
    // falls back to the default; unusable values do not make start-up fail.
    struct Case {
        const char* name;
        std::string lines;
        bool acceptAll;
        size_t perAddress, depth;
    } cases[] = {
        {"none", "", false, 0, TimeSeriesPipelineDepthDefault},
        {"all three", "AcceptAllClientCertificates=yes\nMaxConnectionsPerAddress=3\nTimeSeriesPipelineDepth=1\n",
         true, 3, 1},
        {"none usable", "AcceptAllClientCertificates=on\nMaxConnectionsPerAddress=-3\nTimeSeriesPipelineDepth=1025\n",
         false, 0, TimeSeriesPipelineDepthDefault},
    };
    // The process number keeps test programs running at the same time from sharing a file.
    const fs::path file = fs::temp_directory_path() / ("velmora-assembly-" + std::to_string(::getpid()) + ".settings");
    users::LoginsT users;
    for (const Case& c : cases) {
        std::ofstream(file) << c.lines;
        auto read = settings::Settings::Read(file.string());
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().Message();
        const BuildEnvT env = ProgramBuildEnv(*read, users);
        EXPECT_EQ(env.Server.AcceptAllClientCertificates, c.acceptAll) << c.name;
        EXPECT_EQ(env.Server.MaxConnectionsPerAddress, c.perAddress) << c.name;
        EXPECT_EQ(env.PipelineDepth, c.depth) << c.name;
        EXPECT_NE(env.Server.Authenticator, nullptr) << c.name;

        // A copy, so that the address and the missing nodeset apply to this assembly and leave env
        // as the build made it.
        ServerSettingsT s = env.Server;
        s.Listen = {"127.0.0.1", 4855, "/opc/ua"};
        s.NodeSetPath.clear();
        ASSERT_TRUE(env.Assemble) << c.name;
        auto a = env.Assemble(s);
        ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
        const auto stages = Stages(a->Ser);
        // The pointer form of dynamic_cast gives null for other stages, which makes it a type
        // test.
        auto accept = std::find_if(stages.begin(), stages.end(), [](const auto& st) {
            return dynamic_cast<const service::AcceptSecureChannel*>(st.get()) != nullptr;
        });
        ASSERT_NE(accept, stages.end()) << c.name;
        // Looks at the stage that accepts connections, not at the settings again, to show that the
        // limit went all the way through the assembly.
        EXPECT_EQ(dynamic_cast<const service::AcceptSecureChannel&>(**accept).MaxConnectionsPerAddress, c.perAddress)
            << c.name;
    }
    std::error_code ec;
    fs::remove(file, ec);
}

TEST(ServerAssembly, TheRunningServerWritesItsCertificateAndLogsToTheCommonLogger) {
    // The default certificate files are relative to the working folder: run in a fresh one.
    const fs::path dir = fs::temp_directory_path() / ("velmora-assembly-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    // The destructor also runs when an ASSERT leaves the test early. It steps out of the folder
    // before removing it, and as it is declared before the server and its context, it is destroyed
    // after them.
    struct Back {
        fs::path to, made;
        ~Back() {
            std::error_code ec;
            fs::current_path(to, ec);
            fs::remove_all(made, ec);
        }
    } back{before, dir};

    // The port has to be known before assembly because it is part of the application URI that goes
    // into the certificate.
    auto free = tcp::PortToListenOnLater("127.0.0.1");
    ASSERT_TRUE(free.has_value());
    const uint16_t port = *free;
    ServerSettingsT s;
    s.Listen = {"127.0.0.1", port, "/opc/ua"};
    s.NodeSetPath.clear();
    auto logger = std::make_shared<LineRecorder>();
    s.Logger = logger;
    auto a = AssembleServer(s);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ui::Context run;
    // Run returns while the server goes on working, so the listener has to be awaited before the
    // files are read or a client connects.
    ASSERT_FALSE(a->Ser->Run(run, {}, nullptr, nullptr, nullptr, nullptr).Err);
    auto endpoint = a->Opc->Endpoints().front();
    EXPECT_TRUE(Await([&] { return endpoint->Listener() && endpoint->Listener()->Valid(); }));

    std::ifstream in(dir / "cert.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    const auto uris = CertificateURIs(pem.str());
    // The URI must match the server's own exactly, including the port chosen above.
    EXPECT_NE(std::find(uris.begin(), uris.end(), a->Opc->ApplicationUri()), uris.end())
        << "the certificate does not name " << a->Opc->ApplicationUri();
    EXPECT_TRUE(fs::exists(dir / "key.pem"));

    // A message of no known type is the endpoint's error, logged where the build logs.
    auto conn = tcp::Dial("127.0.0.1", port, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // The header is well formed apart from its type: three type letters, the final-chunk mark F,
    // and the length 16 in little-endian order, which is the size of the whole array. The unknown
    // type is thus what gets refused.
    const uint8_t junk[16] = {'X', 'Y', 'Z', 'F', 16, 0, 0, 0};
    ASSERT_TRUE(conn->Write(junk).has_value());
    // The server handles the message in its own time, so the log is polled instead of read once.
    EXPECT_TRUE(Await([&] { return logger->Has("XYZF"); })) << "the endpoint's error is not in the common log";
    (void)conn->Close();

    // The server is closed first, then the context is told to stop, and Join waits for its work to
    // end before the local objects are destroyed.
    EXPECT_FALSE(a->Opc->Close());
    run.RequestStop();
    run.Join();
}

}  // namespace
}  // namespace velmora::project
