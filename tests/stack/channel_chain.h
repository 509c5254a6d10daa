/*
 * Builds a server endpoint out of linked service stages and runs it on a thread. Server's
 * constructor fills the set-up stages from Options and links them into Root; Start runs Root on a
 * thread of Ctx, and Stop closes the endpoint before it joins. A connection goes from the Accept
 * stage through Async into the connection chain, where the first message reaches the handshake.
 * The branch made by NewHelloBranch then loops over ReceiveMessage and Dispatcher. Server and that
 * branch share one Open stage, so what is set on Open before Start holds for the chain.
 */
#pragma once
// One endpoint's whole chain as the server links it (set-up, accept loop, connection
// thread, handshake, request loop), with a small dispatcher in place of the service set:
// it answers OpenSecureChannel, CloseSecureChannel and GetEndpoints and faults the rest.
// The raw-socket tests and the end-to-end test server both run it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address_space/application/application.h"
#include "messages/tns/discovery.h"
#include "stack/endpoint/endpoint.h"
#include "stack/service/accept.h"
#include "stack/service/close_secure_channel.h"
#include "stack/service/endpoint_stages.h"
#include "stack/service/error_stage.h"
#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/service/handshake.h"
#include "stack/service/message_stages.h"
#include "stack/service/open_secure_channel.h"
#include "stack/service/trace.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::channel_testing {

// Answers a GetEndpoints request with every description of the application's endpoints.
class GetEndpoints final : public service::SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        // The cast gives null for a body of another type, so a missing message and a wrong body
        // end in the same error.
        const auto* req = m ? dynamic_cast<const tns::GetEndpointsRequest*>(m->Body()) : nullptr;
        if (!req || !ch || !app) return {velmora::Error::Text("get endpoints: bad arguments")};
        auto resp = std::make_shared<tns::GetEndpointsResponse>();
        resp->ResponseHeader = tns::NewResponseHeader(req->RequestHeader, status_code::Good);
        resp->Endpoints = ui::EndpointDescriptions(*app);
        ui::Written w = ui::WriteMSG(*ch, buf.Span(), m->RequestId(), "i=431", resp);
        if (w.Err) return {w.Err};
        // The stages behind get the written response in place of the request, so the trace stage
        // that follows this one sees the answer.
        return RunNext(ctx, buf, w.Msg, ch, ep, app);
    }
};

// The dispatcher: routes by the request's encoding id.
class Dispatcher final : public ui::Service {
public:
    // Each holds the head of a whole chain. All three must be set before Run, which calls them
    // without a null test.
    std::shared_ptr<ui::Service> Open, Close, Endpoints;

    ui::Services NextServices() const override { return {Open, Close, Endpoints}; }
    // Drops what it is given: the branches come from the three fields alone, so the dispatcher has
    // to be the last stage of its chain.
    void SetNextServices(ui::Services) override {}
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        if (!m || !ch) return {velmora::Error::Text("dispatcher: no message")};
        if (m->TypeId() == "i=446") return Open->Run(ctx, buf, m, ch, ep, app);
        if (m->TypeId() == "i=452") return Close->Run(ctx, buf, m, ch, ep, app);
        if (m->TypeId() == "i=428") return Endpoints->Run(ctx, buf, m, ch, ep, app);
        // The body is not looked at here. The answer takes its request id from the message but
        // gets an empty request header, so no header field of the request comes back in it.
        return {ui::WriteServiceUnsupported(*ch, m->RequestId(), tns::RequestHeader{}, buf.Span())};
    }
};

struct Options {
    // In order: protocol version, receive and send buffer size, message size and chunk count. The
    // message limit is 4194304 bytes, which 29 chunks of 147456 bytes already exceed, well before
    // the 64 chunks are used up.
    ui::Acknowledge Limits{0, 147456, 147456, 4 * 1024 * 1024, 64};
    ui::Certificate Certificate;  // none: the secured descriptions are left out
    service::Duration HelloTimeout = service::DefaultHelloTimeout;
    size_t MaxConnections = service::DefaultMaxConnections;
    size_t MaxConnectionsPerAddress = 0;
    std::string ApplicationUri = "urn:velmora:channel-test";
    std::shared_ptr<const line_logger::Logger> Logger;       // connection errors, accept lines
    std::shared_ptr<const line_logger::Logger> TraceLogger;  // one line per chunk
    ui::AcceptEvent OnAccept;
    ui::SecureChannelCloseEvent OnClose;
};

// The None description, then Sign and SignAndEncrypt for each secured policy when the
// endpoint has a certificate.
inline std::vector<tns::EndpointDescription> Descriptions(bool secured) {
    std::vector<tns::EndpointDescription> out;
    // The endpoint's URL, the server's application data and the certificate stay unset here;
    // ui::EndpointDescriptions adds them for each endpoint when a request is answered.
    auto add = [&](ui::MessageSecurityMode mode, std::string_view policy, uint8_t level) {
        tns::EndpointDescription d;
        d.SecurityMode = mode;
        d.SecurityPolicyUri = std::string(policy);
        d.TransportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
        tns::UserTokenPolicy anon;
        anon.PolicyId = "anonymous";
        anon.TokenType = user_token_type::UserTokenType::Anonymous;
        d.UserIdentityTokens = std::vector<tns::UserTokenPolicy>{anon};
        d.SecurityLevel = level;
        out.push_back(std::move(d));
    };
    add(ui::MessageSecurityMode::None, uapolicy::NoneURI, 0);
    if (secured) {
        const std::string_view policies[] = {uapolicy::Basic128Rsa15URI, uapolicy::Basic256URI,
                                             uapolicy::Basic256Sha256URI, uapolicy::Aes128Sha256RsaOaepURI,
                                             uapolicy::Aes256Sha256RsaPssURI};
        // Levels run on over both modes: Basic128Rsa15 gets 1 for Sign and 2 for SignAndEncrypt,
        // the last policy 9 and 10. With None at 0 that makes eleven descriptions.
        uint8_t level = 1;
        for (auto p : policies) {
            add(ui::MessageSecurityMode::Sign, p, level++);
            add(ui::MessageSecurityMode::SignAndEncrypt, p, level++);
        }
    }
    return out;
}

// The Hello branch of the handshake: the ACK, then the request loop with the test
// dispatcher, whose OpenSecureChannel stage is `open`.
inline std::shared_ptr<ui::Service> NewHelloBranch(const Options& o,
                                                   std::shared_ptr<service::ReceiveOpenSecureChannelRequest> open) {
    // Makes a new stage at each call, because a stage keeps its own link to the next one and so
    // cannot stand at two places.
    auto trace = [&] {
        auto p = std::make_shared<service::PrintlnMessage>();
        p->Logger = o.TraceLogger;
        p->LoggerLimit = 200;
        return p;
    };
    auto openChain = ui::Chain({trace(), open, trace()});
    auto close = std::make_shared<service::ReceiveCloseSecureChannelRequest>();
    close->SendResponse = true;
    auto good = std::make_shared<service::Error>();
    good->Err = velmora::Error::Wrap("\x1b[32m", status_code::Good.ToError());
    auto closeChain = ui::Chain({trace(), close, std::make_shared<service::WriteMessage>(), trace(), good});
    auto dispatcher = std::make_shared<Dispatcher>();
    dispatcher->Open = openChain;
    dispatcher->Close = closeChain;
    dispatcher->Endpoints = ui::Chain({trace(), std::make_shared<GetEndpoints>(), trace()});

    auto loop = std::make_shared<service::Ticker>();
    // Set as the loop's Service, not linked behind it: each round receives one message and routes
    // it.
    loop->Service = ui::Chain({std::make_shared<service::ReceiveMessage>(), dispatcher});
    auto hello = std::make_shared<service::ReceiveHelloAcknowledge>();
    hello->Refusals = std::make_shared<burst_log::BurstLog>(o.Logger);
    // The acknowledge has to be written before the loop starts, since a client sends its
    // OpenSecureChannel request after it has received the ACK.
    return ui::Chain({hello, std::make_shared<service::WriteMessage>(), trace(), loop});
}

// One endpoint on 127.0.0.1 with its chain, run on a thread of a context of its own.
class Server {
public:
    std::shared_ptr<endpoint::Endpoint> Ep;
    std::shared_ptr<application::Application> App = std::make_shared<application::Application>();
    std::shared_ptr<service::AcceptSecureChannel> Accept = std::make_shared<service::AcceptSecureChannel>();
    std::shared_ptr<service::ReceiveOpenSecureChannelRequest> Open =
        std::make_shared<service::ReceiveOpenSecureChannelRequest>();
    std::shared_ptr<ui::Service> Root;
    ui::Context Ctx;

    // `address` "127.0.0.1:0" lets the system pick the port (the descriptions then name
    // port 0, which only clients that ignore them can use).
    explicit Server(Options o, std::string address = "127.0.0.1:0", std::string path = "/velmora")
        : Ep(std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", std::move(address)}, std::move(path))) {
        App->SetApplicationUri(o.ApplicationUri);
        App->SetApplicationName(ua::LocalizedText{std::nullopt, std::string("velmora channel test")});
        App->AppendEndpoints({Ep});

        auto setAck = std::make_shared<service::EndpointSetAcknowledge>();
        // Assigns just the Acknowledge part of the stage and leaves its other state, such as the
        // link to the next stage, as it is.
        static_cast<ui::Acknowledge&>(*setAck) = o.Limits;
        auto setCert = std::make_shared<service::EndpointSetCertificate>();
        setCert->Certificate = o.Certificate;
        auto setDesc = std::make_shared<service::EndpointSetEndpointDescriptions>();
        setDesc->EndpointDescriptions = Descriptions(!o.Certificate.Chain.empty());
        Accept->HelloTimeout = o.HelloTimeout;
        Accept->MaxConnections = o.MaxConnections;
        Accept->MaxConnectionsPerAddress = o.MaxConnectionsPerAddress;
        Accept->Logger = o.Logger;
        Accept->Refusals = std::make_shared<burst_log::BurstLog>(o.Logger);

        auto trace = [&] {
            auto p = std::make_shared<service::PrintlnMessage>();
            p->Logger = o.TraceLogger;
            p->LoggerLimit = 200;
            return p;
        };
        auto handshake = std::make_shared<service::ReceiveHandshake>();
        handshake->HelloBranch = NewHelloBranch(o, Open);

        auto connLogger = std::make_shared<service::ErrorLogger>();
        connLogger->Logger = o.Logger;
        auto acceptLog = std::make_shared<service::AcceptLog>();
        acceptLog->Logger = o.Logger;
        // Order matters, as a stage runs those behind it from inside its own Run: the logger
        // stands outermost to get the result of all the others. The ReceiveMessage here reads the
        // message that opens the connection; later ones are read by the loop in the Hello branch.
        auto connection =
            ui::Chain({connLogger, std::make_shared<service::SecureChannelCloser>(), acceptLog,
                            std::make_shared<service::AcceptEvent>(), std::make_shared<service::SecureChannelCloseEvent>(),
                            std::make_shared<service::ReceiveMessage>(), trace(), handshake});
        auto async = std::make_shared<service::Async>();
        async->Services = ui::Services{connection};

        auto epLogger = std::make_shared<service::ErrorLogger>();
        epLogger->Logger = o.Logger;
        epLogger->Prefix = "endpoint";
        // The three setters stand before Accept, so limits, certificate and descriptions are in
        // place before a connection is taken. MakeBuffer stands behind Accept and before async, so
        // a buffer belongs to a connection and is not shared by the connection threads.
        Root = ui::Chain({std::make_shared<service::Endpoint>(Ep), epLogger, setAck, setCert, setDesc, Accept,
                               std::make_shared<service::EndpointAddSecureChannel>(),
                               std::make_shared<service::MakeBuffer>(), async});
        // The two event stages were made in place and no pointer to them was kept, so they are
        // reached through the finished Root.
        if (o.OnAccept) service::SetAcceptEvent(Root, o.OnAccept);
        if (o.OnClose) service::SetSecureChannelCloseEvent(Root, o.OnClose);
    }
    // Runs before the members are destroyed, so the threads that use Root, Ctx and App have ended
    // while these still exist.
    ~Server() { (void)Stop(); }  // a test that cares stops it itself

    // Starts the endpoint thread and waits until it listens; the port, or 0.
    uint16_t Start() {
        // Starts with no message, channel or endpoint, which the stages supply on the way. The
        // run's result is dropped, so a failed listen shows as the 0 that Start returns after ten
        // seconds. The lambda holds `this`, so the Server must stay where it is until Stop.
        Ctx.Go([this] { (void)Root->Run(Ctx, {}, nullptr, nullptr, nullptr, App); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (tcp::Listener* l = Ep->Listener()) return l->Port();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    // Takes the port from the caller, because the endpoint's own address may still say port 0.
    std::string Url(uint16_t port) const { return "opc.tcp://127.0.0.1:" + std::to_string(port) + Ep->LocalPath(); }

    // Stops the run: closes the endpoint (listener and every channel) and joins every
    // thread of the run.
    velmora::Error Stop() {
        // A second call gives no error, even when the first one gave one.
        if (stopped_) return {};
        stopped_ = true;
        // The stop is requested first, so the run can tell the close that follows from a failure.
        // The join comes last: a thread blocked in accept or in a read gets free through the
        // close.
        Ctx.RequestStop();
        velmora::Error e = Ep->Close();
        Ctx.Join();
        return e;
    }

private:
    bool stopped_ = false;
};

}  // namespace velmora::channel_testing
