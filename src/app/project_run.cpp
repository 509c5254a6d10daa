// Run and stop of the built OPC UA server, and the list of its connections.
#include <chrono>
#include <utility>

#include "app/config_build.h"
#include "app/cust_error.h"
#include "app/logger.h"
#include "app/project.h"
#include "platform/tcp.h"
#include "platform/threads.h"
#include "services/ui/subscriptions.h"
#include "stack/ui/secure_message.h"
#include "stack/ui/service.h"

namespace velmora::project {

std::shared_ptr<ConfigT> ProjectT::Config() const {
    std::lock_guard lock(runMu_);
    return cfg_;
}

void ProjectT::SetConfig(std::shared_ptr<ConfigT> cfg) {
    std::shared_ptr<ConfigT> old;
    {
        std::lock_guard lock(runMu_);
        old = std::exchange(cfg_, std::move(cfg));
    }
    // The old configuration (its application and back end) goes here, outside the lock.
}

namespace {

// Whether a close error says no more than that things were closed already. An endpoint's
// accept loop closes its listener itself when it sees the run cancelled between two
// accepts, and a connection's thread closes its channel when a close from outside wakes
// its read; the close that comes second is told so. What it closes is closed either way.
bool OnlyClosedAlready(const Error& e) {
    if (!e) return true;
    if (!e.Members().empty()) {
        for (const Error& m : e.Members())
            if (!OnlyClosedAlready(m)) return false;
        return true;
    }
    if (const Error* inner = e.Unwrap(); inner && !inner->Members().empty()) return OnlyClosedAlready(*inner);
    return e.Is(tcp::Closed());
}

// Runs the chain once and waits until every listening endpoint listens. On a failure after
// the chain has started, the endpoints that listen are closed again, so that nothing
// serves while the state says stopped.
Error StartServer(const ConfigT& cfg, ui::Context& ctx, std::chrono::milliseconds listenTimeout) {
    if (!cfg.Ser) return Error::Text("run: the built server has no processing chain");
    ui::RunResult r = cfg.Ser->Run(ctx, {}, nullptr, nullptr, nullptr, cfg.Opc);
    if (r.Err) return r.Err;
    std::vector<std::shared_ptr<ui::Endpoint>> listening;
    std::vector<Error> errs;
    for (const auto& ep : cfg.Opc->Endpoints()) {
        // A reverse-connect endpoint dials out and never listens.
        if (!ep || ep->RemoteAddr()) continue;
        if (Error e = ep->WaitListening(ctx.StopToken(), listenTimeout)) {
            errs.push_back(std::move(e));
        } else {
            listening.push_back(ep);
        }
    }
    if (errs.empty()) return {};
    // Cancelled first: an endpoint that listens only now ends its accept loop at once.
    ctx.RequestStop();
    for (const auto& ep : listening) errs.push_back(ep->Close());
    return Error::Join(std::move(errs));
}

}  // namespace

Error ProjectT::Run() {
    // The commands run only a stopped server; a second run of a running one would wait
    // for ever on the threads of the first when it replaces its context.
    if (State() != StateStopped) return cust_error::RunInvalidState();
    SetState(StateStarting);
    auto ctx = std::make_shared<ui::Context>();
    std::shared_ptr<ui::Context> old;
    std::shared_ptr<ConfigT> cfg;
    {
        std::lock_guard lock(runMu_);
        old = std::exchange(ctx_, ctx);
        cfg = cfg_;
    }
    // The previous run's threads have ended (Stop waited for them, a failed start closed
    // what they wait on); dropping its context joins whatever is left of them.
    old.reset();
    if (!cfg || !cfg->Opc) {
        SetState(StateStopped);
        return cust_error::ConfigNotBuild();
    }
    if (Error e = StartServer(*cfg, *ctx, ListenTimeout)) {
        // The base workers that already started make their last send and end.
        ctx->RequestStop();
        // The chain may have started the subscription manager before a later stage failed
        // (an endpoint that cannot listen or has no certificate); left marked as running,
        // it would refuse every later run of this build.
        if (auto subscriptions = cfg->Opc->Subscriptions()) (void)subscriptions->Close();
        SetState(StateStopped);
        return e;
    }
    SetState(StateRunning);
    logger::InfoLogger.Println("OPC UA server start");
    return {};
}

Error ProjectT::Stop() {
    std::shared_ptr<ConfigT> cfg;
    std::shared_ptr<ui::Context> ctx;
    {
        std::lock_guard lock(runMu_);
        cfg = cfg_;
        ctx = ctx_;
    }
    if (ctx) ctx->RequestStop();
    if (cfg && cfg->Opc) {
        if (Error e = cfg->Opc->Close(); !OnlyClosedAlready(e)) return e;
    }
    // The listeners and channels are closed, so the endpoint and connection threads end;
    // once they have, nothing of the run is left to answer a client.
    if (ctx) ctx->Join();
    SetState(StateStopped);
    logger::InfoLogger.Println("OPC UA server stop ");
    return {};
}

namespace {

std::shared_ptr<ui::Endpoint> FirstEndpoint(const std::shared_ptr<ConfigT>& cfg) {
    if (!cfg || !cfg->Opc) return nullptr;
    auto eps = cfg->Opc->Endpoints();
    return eps.empty() ? nullptr : eps.front();
}

std::string PolicyText(const opc::ByteString& uri) {
    return uri ? std::string(uri->begin(), uri->end()) : std::string();
}

}  // namespace

std::map<std::string, OpcConnectionT> ProjectT::GetOpcConnections() const {
    std::map<std::string, OpcConnectionT> out;
    auto ep = FirstEndpoint(Config());
    if (!ep) return out;
    // A copy of the table: the connection threads change it meanwhile.
    for (const auto& [address, ch] : ep->SecureChannels()) {
        if (!ch) continue;
        OpcConnectionT c;
        c.ConnectionTime =
            std::chrono::duration_cast<std::chrono::milliseconds>(ch->CreatedAt().time_since_epoch()).count();
        c.SecureMode = static_cast<int64_t>(ch->SecurityMode());
        c.Policy = PolicyText(ch->AsymmetricSecurityHeader().SecurityPolicyURI);
        out.emplace(address, std::move(c));
    }
    return out;
}

Error ProjectT::KillOpcConnections(std::string_view address) {
    const auto cfg = Config();
    auto ep = FirstEndpoint(cfg);
    if (!ep) return cust_error::RunInvalidConnectionAddress();
    auto channels = ep->SecureChannels();
    auto it = channels.find(std::string(address));
    if (it == channels.end() || !it->second) return cust_error::RunInvalidConnectionAddress();
    Error e = ui::CloseSecureChannel(it->second, ep, cfg->Opc);
    if (OnlyClosedAlready(e)) return {};
    return e;
}

StopForExit::StopForExit(ProjectT& prj) {
    auto stop = [this, &prj] {
        Error e;
        {
            std::lock_guard lock(prj.CommandMX);
            if (prj.State() == StateRunning) e = prj.Stop();
        }
        if (e) logger::ErrorLogger.Println(e);
        {
            std::lock_guard lock(mu_);
            done_ = true;
            err_ = e;
        }
        cv_.notify_all();
    };
    auto t = threads::StartThread(stop);
    if (t) {
        thread_ = std::move(*t);
        return;
    }
    // No thread to give: the stop runs here, past any limit the caller waits for, since
    // an exit that skips the stop loses what the server has not yet written.
    logger::ErrorLogger.Println("stop for exit:", t.error());
    stop();
}

StopForExit::~StopForExit() = default;

bool StopForExit::Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
}

Error StopForExit::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

}  // namespace velmora::project
