#include "ua_test_server/server.h"

#include <chrono>
#include <thread>

#include "platform/tcp.h"
#include "services/def/def.h"

namespace velmora::ua_test_server {

namespace {

class TestAuthenticator final : public ui::Authenticator {
public:
    velmora::Error Authenticate(std::string_view userName, std::string_view password) const override {
        if (userName == "user1" && password == "password1") return {};
        return velmora::Error::Text("unknown user or wrong password");
    }
};

std::expected<uint16_t, velmora::Error> FreePort(const std::string& host) {
    auto l = tcp::Listener::Listen(host, 0);
    if (!l) return std::unexpected(l.error());
    uint16_t port = l->Port();
    (void)l->Close();  // only the number was wanted
    return port;
}

}  // namespace

std::shared_ptr<const ui::Authenticator> NewTestAuthenticator() { return std::make_shared<TestAuthenticator>(); }

Server::~Server() { (void)Stop(); }

velmora::Error Server::Stop() {
    if (stopped_) return {};
    stopped_ = true;
    velmora::Error e = s_.App ? s_.App->Close() : velmora::Error{};
    run_.RequestStop();
    run_.Join();
    return e;
}

std::expected<std::unique_ptr<Server>, velmora::Error> Start(const Options& o) {
    uint16_t port = o.Port;
    if (port == 0) {
        auto free = FreePort(o.Host);
        if (!free) return std::unexpected(free.error());
        port = *free;
    }
    builder::Endpoint ep;
    ep.LocalAddr = {"tcp", o.Host + ":" + std::to_string(port)};
    ep.LocalPath = o.Path;
    builder::Builder b = def::NewServer({ep}, {});
    b.Application.AddressSpace.Namespace.NodeSetPath = o.NodeSetPath;
    auto logger = o.Logger ? o.Logger : line_logger::Discard();
    b.ApplicationService.Service.Logger = logger;
    builder::Service& s = b.ApplicationService.Endpoints[0];
    s.Logger = logger;
    s.Hosts = b.ApplicationService.Service.Hosts;
    s.CertPath = o.CertPath;
    s.KeyPath = o.KeyPath;
    s.SendResponse = true;
    s.Authenticator = NewTestAuthenticator();
    auto assembled = b.ServerService();
    if (!assembled) return std::unexpected(assembled.error());
    const std::string url = "opc.tcp://" + ep.LocalAddr.Address + ep.LocalPath;
    auto server = std::make_unique<Server>(std::move(*assembled), url);
    ui::RunResult r = server->s_.Top->Run(server->run_, {}, nullptr, nullptr, nullptr, nullptr);
    if (r.Err) return std::unexpected(r.Err);
    // Ready once the endpoint listens; its thread ends early when it cannot.
    auto endpoint = server->App()->Endpoints().front();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!endpoint->Listener() || !endpoint->Listener()->Valid()) {
        if (server->run_.Running() == 0)
            return std::unexpected(velmora::Error::Text("the endpoint did not start listening on " + url));
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(velmora::Error::Text("time-out waiting for the endpoint to listen"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server;
}

}  // namespace velmora::ua_test_server
