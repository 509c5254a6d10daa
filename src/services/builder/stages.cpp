// The stage trees of the assembly, the fall-through of common settings and the expansion
// of endpoint-description templates.
#include <algorithm>
#include <span>

#include "services/builder/builder.h"
#include "services/service/activate_session_trace.h"
#include "services/service/adapters.h"
#include "services/service/discovery.h"
#include "services/service/receive_service_set.h"
#include "services/service/sessions_run.h"
#include "stack/service/close_secure_channel.h"
#include "stack/service/accept.h"
#include "stack/service/endpoint_stages.h"
#include "stack/service/error_stages.h"
#include "stack/service/handshake.h"
#include "stack/service/hooks.h"
#include "stack/service/message_stages.h"
#include "stack/service/open_secure_channel.h"
#include "stack/service/startup.h"
#include "stack/service/trace.h"
#include "stack/uapolicy/name.h"
#include "stack/ui/descriptions.h"

namespace velmora::builder {

namespace {

using message_security_mode::MessageSecurityMode;
using user_token_type::UserTokenType;

// Each call makes a new default-constructed stage, so no two places in the trees built here share
// one object.
template <class T>
std::shared_ptr<T> NewStage() {
    return std::make_shared<T>();
}

// The logger and the limit are copied when the stage is made. A later change to the service record
// does not reach a tree that is already built, so the fall-through has to run first.
std::shared_ptr<ui::Service> TraceStage(const Service& s) {
    auto p = std::make_shared<service::PrintlnMessage>();
    p->Logger = s.Logger;
    p->LoggerLimit = s.LoggerLimit;
    return p;
}

// The top of the assembly passes the common record's logger here, and each endpoint tree passes
// its own.
std::shared_ptr<ui::Service> ErrorLoggerOf(const std::shared_ptr<const line_logger::Logger>& logger) {
    auto e = std::make_shared<service::ErrorLogger>();
    e->Logger = logger;
    return e;
}

}  // namespace

// ---- descriptions

std::vector<tns::EndpointDescription> EndpointDescription::Build() const {
    // Anonymous gives one policy and UserName two, one per URI in the inner loop; other token
    // types add nothing. The list is built once and copied whole into each description below.
    std::vector<tns::UserTokenPolicy> policies;
    for (UserTokenType t : UserTokenTypes) {
        if (t == UserTokenType::Anonymous) {
            tns::UserTokenPolicy p;
            p.PolicyId = "Anonymous";
            p.TokenType = UserTokenType::Anonymous;
            policies.push_back(std::move(p));
        } else if (t == UserTokenType::UserName) {
            for (std::string_view uri : {uapolicy::Basic128Rsa15URI, uapolicy::Basic256URI}) {
                tns::UserTokenPolicy p;
                p.PolicyId = "UserName";
                p.TokenType = UserTokenType::UserName;
                p.SecurityPolicyUri = std::string(uri);
                policies.push_back(std::move(p));
            }
        }
    }
    std::vector<tns::EndpointDescription> out;
    // Mode None is paired with the None policy alone, whatever SecurityPolicies holds, so it gives
    // one description per transport profile.
    const std::vector<std::string> none{std::string(uapolicy::NoneURI)};
    // The result is a product in the order profile, mode, policy. One profile with None, Sign and
    // SignAndEncrypt and five security policies gives 1 + 5 + 5 = 11 descriptions; without
    // profiles or modes it is empty.
    for (const auto& profile : TransportProfiles) {
        for (MessageSecurityMode mode : SecurityModes) {
            const std::vector<std::string>* list = nullptr;
            // The level ranks by mode alone. A caller that also wants to rank policies overwrites
            // it afterwards, as NewEndpointDescription does for the secured modes.
            uint8_t level = 0;
            switch (mode) {
            case MessageSecurityMode::None: list = &none; level = 0; break;
            case MessageSecurityMode::Sign: list = &SecurityPolicies; level = 1; break;
            case MessageSecurityMode::SignAndEncrypt: list = &SecurityPolicies; level = 2; break;
            // This continues the loop over the modes, so a mode without a case adds no description
            // and the list is never null below.
            default: continue;
            }
            for (const auto& policy : *list) {
                tns::EndpointDescription d;
                d.EndpointUrl = EndpointUrl;
                d.Server = Server;
                d.ServerCertificate = ServerCertificate;
                d.SecurityMode = mode;
                d.SecurityPolicyUri = policy;
                d.UserIdentityTokens = policies;
                d.TransportProfileUri = profile;
                d.SecurityLevel = level;
                out.push_back(std::move(d));
            }
        }
    }
    return out;
}

// ---- fall-through and the top stage

void ServiceFallThrough::FallThrough(ApplicationService& s) const {
    // Listening and reverse endpoints are treated alike. A set flag replaces the endpoint's own
    // value with the common one, even where the endpoint had one, and an unset flag leaves it
    // alone. Stages copy their settings when they are made, so this must run before
    // ServerServices.
    for (auto* list : {&s.Endpoints, &s.ReverseEndpoints}) {
        for (builder::Service& e : *list) {
            if (Hosts) e.Hosts = s.Service.Hosts;
            if (Logger) e.Logger = s.Service.Logger;
            if (LoggerLimit) e.LoggerLimit = s.Service.LoggerLimit;
            if (CycledDialSecureChannelDelay) e.CycledDialSecureChannelDelay = s.Service.CycledDialSecureChannelDelay;
        }
    }
}

// The endpoints are matched to their service records by position: first the listening ones, then
// the reverse ones. With two listening records and one reverse record, index 2 takes
// ReverseEndpoints[2 - 2], the first reverse record. Another order of the endpoints would give
// them the wrong settings.
ui::Services ApplicationService::ServerServices(const std::string& applicationUri,
                                                const std::vector<std::shared_ptr<ui::Endpoint>>& endpoints) {
    ui::Services out;
    out.reserve(endpoints.size());
    const size_t listening = Endpoints.size();
    for (size_t i = 0; i < endpoints.size(); ++i) {
        std::shared_ptr<ui::Service> tree;
        if (i < listening) {
            const builder::Service& s = Endpoints[i];
            tree = s.ReceiveService(s.NewReceiveServiceSet());
        } else if (i - listening < ReverseEndpoints.size()) {
            builder::Service& s = ReverseEndpoints[i - listening];
            // The record must be filled before SendReverseHello is called, because that hands this
            // pointer to its hello stage. This write is also why the service record is taken by
            // non-const reference here.
            s.ReverseHello = std::make_shared<ui::ReverseHello>();
            s.ReverseHello->ServerUri = applicationUri;
            s.ReverseHello->EndpointUrl = ui::LocalEndpointURL(*endpoints[i]);
            tree = s.SendReverseHello(s.NewReceiveServiceSet());
        } else {
            continue;  // an endpoint without a service record gets no tree
        }
        // Each tree hangs under an Endpoint stage of its own, which binds it to the endpoint it
        // was built for.
        auto ep = std::make_shared<service::Endpoint>(endpoints[i]);
        ep->SetNextServices({std::move(tree)});
        out.push_back(std::move(ep));
    }
    return out;
}

std::shared_ptr<ui::Service> ApplicationService::ServerService(const std::shared_ptr<ui::Application>& app) {
    auto async = std::make_shared<service::Async>();
    async->Services = ServerServices(app->ApplicationUri(), app->Endpoints());
    // The hook stages ask the event manager at each connection, so hooks that are set
    // after the assembly (the project sets its own) take effect too.
    std::weak_ptr<ui::Application> weak = app;
    // The trees must exist before this loop, since the hooks are set on stages inside them. The
    // hooks hold the application weakly and so do not keep it alive. With the application, its
    // event manager or the hook absent, the accept hook answers with an empty Error and the close
    // hook does nothing.
    for (const auto& tree : async->Services) {
        service::SetAcceptEvent(tree, [weak](const std::shared_ptr<ui::Endpoint>& ep,
                                             const std::shared_ptr<ui::SecureChannel>& ch) -> velmora::Error {
            auto a = weak.lock();
            auto events = a ? a->EventManager() : nullptr;
            ui::AcceptEvent hook = events ? events->GetAcceptEvent() : ui::AcceptEvent();
            return hook ? hook(ep, ch) : velmora::Error{};
        });
        service::SetSecureChannelCloseEvent(
            tree, [weak](const std::shared_ptr<ui::Endpoint>& ep, const std::shared_ptr<ui::SecureChannel>& ch) {
                auto a = weak.lock();
                auto events = a ? a->EventManager() : nullptr;
                ui::SecureChannelCloseEvent hook = events ? events->GetCloseChannelEvent() : ui::SecureChannelCloseEvent();
                if (hook) hook(ep, ch);
            });
    }
    // Control goes down this chain in order, so the history, subscription and session stages stand
    // above async and the endpoint trees below it.
    return ui::Chain({
        ErrorLoggerOf(Service.Logger),
        std::make_shared<service::Application>(app),
        NewStage<service::HistoryDatabaseInit>(),
        NewStage<service::HistoryDatabaseOpen>(),
        NewStage<service::SubscriptionsRun>(),
        // The session table's expiry sweep runs for the run, like the subscriptions'.
        NewStage<service::SessionsRun>(),
        async,
    });
}

// ---- the dispatcher

void Service::Wrap(service::ReceiveServiceSet& dispatcher) const {
    // Stages and rows are matched by index, so the dispatcher must keep its stages in the order of
    // ServiceRows and have no more of them than there are rows.
    ui::Services stages = dispatcher.NextServices();
    std::span<const service::ServiceRow> rows = service::ServiceRows();
    for (size_t i = 0; i < stages.size(); ++i) {
        auto& s = stages[i];
        // An empty slot stays where it is, which keeps the later indexes in step with their rows.
        if (!s) continue;
        std::shared_ptr<ui::Service> in = TraceStage(*this);
        // A request that carries a secret gets this trace in place of the ordinary one, not in
        // addition to it. The trace after the stage stays the ordinary one.
        if (rows[i].SecretInRequest) {
            auto t = std::make_shared<service::ActivateSessionTrace>();
            t->Logger = Logger;
            t->LoggerLimit = LoggerLimit;
            in = t;
        }
        ui::Services chain{in, s};
        // A service that writes its own answer gets no write stage, which would write it a second
        // time. A usual chain is trace, service, write, trace; for such a service it is trace,
        // service, trace.
        if (!rows[i].WritesItself) chain.push_back(NewStage<service::WriteMessage>());
        chain.push_back(TraceStage(*this));
        s = ui::Chain(chain);
    }
    // The loop changed a local list, so the wrapped chains take effect only once they are set
    // back.
    dispatcher.SetNextServices(std::move(stages));
}

// Both callers make a new set for each endpoint, so validator, service state and refusal log
// belong to one endpoint. The order matters: the two channel stages are put in place first, Wrap
// then encloses what it finds, and the end stage is added last.
std::shared_ptr<ui::Service> Service::NewReceiveServiceSet() const {
    auto set = service::NewReceiveServiceSet();
    auto open = NewStage<service::ReceiveOpenSecureChannelRequest>();
    pki::Settings trust;
    trust.Root = TrustListPath;
    trust.AcceptAll = AcceptAllClientCertificates;
    open->Certificates = std::make_shared<pki::Validator>(std::move(trust));
    set->SetStage("ReceiveOpenSecureChannelRequest", open);
    auto close = NewStage<service::ReceiveCloseSecureChannelRequest>();
    close->SendResponse = SendResponse;
    set->SetStage("ReceiveCloseSecureChannelRequest", close);
    service::ServiceSetState& state = *set->State();
    state.ActivateSession.IdentityMappingRules = IdentityMappingRules;
    // Without an authenticator in the record, the one the new state came with is kept.
    if (Authenticator) state.ActivateSession.Authenticator = Authenticator;
    state.ActivateSession.Logger = Logger;
    // Refusals go to the warning logger when there is one and otherwise to the ordinary logger.
    // The hello and accept stages choose in the same way but keep burst logs of their own.
    state.ActivateSession.Refusals = std::make_shared<burst_log::BurstLog>(WarningLogger ? WarningLogger : Logger);
    state.CreateSession.Logger = Logger;
    Wrap(*set);
    // This stage ends a connection's request loop after its CloseSecureChannel. The error is
    // copied from the record, and a record without one leaves the stage's default.
    auto end = std::make_shared<service::Error>();
    if (ReceiveCloseSecureChannelError) end->Err = ReceiveCloseSecureChannelError->Err;
    // Appended after Wrap, so that it comes behind the stages Wrap adds and the closing request is
    // fully handled and traced before the loop ends.
    ui::Append(set->Stage("ReceiveCloseSecureChannelRequest"), {end});
    return set;
}

// ---- helper stages

ui::RunResult FailedPassPause::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                   const std::shared_ptr<ui::SecureChannel>& ch,
                                   const std::shared_ptr<ui::Endpoint>& ep,
                                   const std::shared_ptr<ui::Application>& app) {
    // The stages below run first, and their result is returned unchanged after the wait. A pass
    // without an error, or a Pause of zero or less, returns at once.
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    if (!r.Err || Pause <= Duration::zero()) return r;
    constexpr Duration step = std::chrono::milliseconds(50);
    // The pause counts from the end of the failed pass, not from its start. It is slept in slices
    // so that a stop is noticed after about one slice: 120 ms become waits until 50, 100 and 120
    // ms, the last one cut by the min.
    const auto until = Clock->Now() + Pause;
    for (auto now = Clock->Now(); now < until && !ctx.Stopped(); now = Clock->Now())
        Clock->SleepUntil(std::min(until, now + step));
    return r;
}

// ---- endpoint trees

std::shared_ptr<ui::Service> Service::ReceiveHello(std::shared_ptr<ui::Service> dispatcher) const {
    // Serves both directions: the hello branch of a listening endpoint and the end of a dialled
    // reverse connection. The hello exchange stands above Ticker and so is not repeated by the
    // request loop, which receives a message and passes it to the dispatcher.
    auto hello = NewStage<service::ReceiveHelloAcknowledge>();
    hello->Refusals = std::make_shared<burst_log::BurstLog>(WarningLogger ? WarningLogger : Logger);
    return ui::Chain({
        hello,
        NewStage<service::WriteMessage>(),
        TraceStage(*this),
        NewStage<service::Ticker>(),
        NewStage<service::ReceiveMessage>(),
        std::move(dispatcher),
    });
}

std::shared_ptr<ui::Service> Service::ReceiveReverseHello() const {
    auto getEndpoints = ui::Chain({
        NewStage<service::GetEndpointsRequest>(),
        TraceStage(*this),
        NewStage<service::Send>(),
        TraceStage(*this),
    });
    // This branch ends at ReceiveMessage without a dispatcher, because on this path the
    // application asks for endpoints itself and serves no requests. The fan-in joins it with the
    // branch that sends the request.
    auto receiving = ui::Chain({NewStage<service::Ticker>(), NewStage<service::ReceiveMessage>()});
    auto fanIn = std::make_shared<service::FanIn>();
    fanIn->Services = {receiving, getEndpoints};
    return ui::Chain({
        NewStage<service::ReverseHelloMessage>(),
        NewStage<service::WriteMessage>(),
        TraceStage(*this),
        NewStage<service::ReceiveMessage>(),
        TraceStage(*this),
        NewStage<service::CheckERRF>(),
        NewStage<service::Acknowledge>(),
        fanIn,
    });
}

std::shared_ptr<ui::Service> Service::SendReverseHello(std::shared_ptr<ui::Service> dispatcher) const {
    auto sleep = std::make_shared<service::Sleep>();
    sleep->Before = SleepBefore;
    sleep->After = SleepAfter;
    auto pause = std::make_shared<FailedPassPause>();
    // The pause after a failed pass is set only when neither sleep is. With a SleepAfter of 5 s,
    // for example, the sleep stage already spaces the dials and Pause keeps its default.
    if (SleepBefore <= Duration::zero() && SleepAfter <= Duration::zero()) pause->Pause = FailedDialPause;
    auto dial = std::make_shared<service::DialSecureChannel>();
    dial->MaxSecurityTokenLifetime = MaxSecurityTokenLifetime;
    auto hello = std::make_shared<service::ReverseHello>();
    hello->Record = ReverseHello;
    // A reverse endpoint serves the client it dialled like a listening one, so it gets
    // its limits, certificate and descriptions first, once per run.
    auto setup = EndpointSetup();
    // One pass is one dialled connection. An error comes back up through pause, then the error
    // logger, then ErrorIgnore, so it is waited on and logged before it is dropped. With
    // ErrorIgnore below the logger, a failed dial would leave no line.
    auto loop = ui::Chain({
        NewStage<service::Ticker>(),
        // The passes' errors are dropped below, so this is what ends the loop at stop.
        NewStage<service::WhileRunning>(),
        sleep,
        NewStage<service::ErrorIgnore>(),
        ErrorLoggerOf(Logger),
        pause,
        dial,
        NewStage<service::EndpointAddSecureChannel>(),
        NewStage<service::MakeBuffer>(),
        NewStage<service::SecureChannelCloser>(),
        hello,
        NewStage<service::WriteMessage>(),
        TraceStage(*this),
        NewStage<service::ReceiveMessage>(),
        TraceStage(*this),
        ReceiveHello(std::move(dispatcher)),
    });
    setup.push_back(std::move(loop));
    return ui::Chain(setup);
}

// Returns the stages as a plain list, not yet chained, so that the listening and the reverse tree
// can each add their own stages behind them.
ui::Services Service::EndpointSetup() const {
    auto acknowledge = std::make_shared<service::EndpointSetAcknowledge>();
    // Assigns only the Acknowledge base of the stage, so the limits are taken over and the rest of
    // the stage is untouched.
    static_cast<ui::Acknowledge&>(*acknowledge) = Acknowledge;
    auto certificate = std::make_shared<service::EndpointLoadCertificate>();
    // NewServer fills the hosts in the common record alone. They reach this certificate through
    // the fall-through of Hosts, unless the caller set them on the endpoint's record.
    certificate->Hosts = Hosts;
    certificate->CertPath = CertPath;
    certificate->KeyPath = KeyPath;
    certificate->CertPEM = CertPEM;
    certificate->KeyPEM = KeyPEM;
    certificate->NotBefore = NotBefore;
    certificate->NotAfter = NotAfter;
    certificate->IsCA = IsCA;
    certificate->RSABits = RSABits;
    certificate->Logger = Logger;
    auto descriptions = std::make_shared<service::EndpointSetEndpointDescriptions>();
    descriptions->EndpointDescriptions = EndpointDescriptions;
    return {ErrorLoggerOf(Logger), acknowledge, certificate, descriptions};
}

std::shared_ptr<ui::Service> Service::ReceiveService(std::shared_ptr<ui::Service> dispatcher) const {
    auto accept = std::make_shared<service::AcceptSecureChannel>();
    accept->MaxSecurityTokenLifetime = MaxSecurityTokenLifetime;
    accept->MaxConnections = MaxConnections;
    accept->MaxConnectionsPerAddress = MaxConnectionsPerAddress;
    accept->Logger = Logger;
    accept->Refusals = std::make_shared<burst_log::BurstLog>(WarningLogger ? WarningLogger : Logger);
    auto acceptLog = std::make_shared<service::AcceptLog>();
    acceptLog->Logger = Logger;
    auto handshake = std::make_shared<service::ReceiveHandshake>();
    // The dispatcher is moved into the hello branch, the only one that serves requests; the
    // reverse-hello branch is built without it.
    handshake->HelloBranch = ReceiveHello(std::move(dispatcher));
    handshake->ReverseHelloBranch = ReceiveReverseHello();
    ui::Services stages = EndpointSetup();
    // The channel is added and its buffer made above Async, before the connection gets its thread.
    // The logger from EndpointSetup also stands above Async, so the connection's part has an error
    // logger of its own. The accept hook comes before the first ReceiveMessage and can thus answer
    // before anything is read.
    stages.insert(stages.end(), {
        accept,
        NewStage<service::EndpointAddSecureChannel>(),
        NewStage<service::MakeBuffer>(),
        NewStage<service::Async>(),
        // The connection's own thread from here on.
        ErrorLoggerOf(Logger),
        NewStage<service::SecureChannelCloser>(),
        acceptLog,
        NewStage<service::AcceptEvent>(),
        NewStage<service::SecureChannelCloseEvent>(),
        NewStage<service::ReceiveMessage>(),
        TraceStage(*this),
        handshake,
    });
    return ui::Chain(stages);
}

}  // namespace velmora::builder
