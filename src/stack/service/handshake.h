#pragma once
// The connection handshake: the server's answer to a Hello, the client role that answers a
// peer's ReverseHello, and the reverse-connect side that dials out and sends a ReverseHello.
//
//     accepted connection: ReceiveMessage -> PrintlnMessage -> ReceiveHandshake
//         Hello branch:        ReceiveHelloAcknowledge -> WriteMessage -> PrintlnMessage
//                              -> Ticker(ReceiveMessage -> dispatcher)
//         ReverseHello branch: ReverseHelloMessage -> WriteMessage -> PrintlnMessage
//                              -> ReceiveMessage -> PrintlnMessage -> CheckERRF -> Acknowledge -> ...
//     reverse connect:     Ticker(WhileRunning -> Sleep -> ErrorIgnore -> ErrorLogger
//                              -> DialSecureChannel -> EndpointAddSecureChannel -> MakeBuffer
//                              -> SecureChannelCloser -> ReverseHello -> WriteMessage
//                              -> PrintlnMessage -> ReceiveMessage -> PrintlnMessage
//                              -> Hello branch)
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "stack/service/accept.h"
#include "stack/uanet.h"
#include "stack/ui/connection.h"

namespace velmora::service {

// The error that an ERRF message stands for: its Error record, or "invalid msg body".
velmora::Error ERRF(const ui::Message& m);

// Branches on the first message of a connection: a HELF runs HelloBranch, an RHEF runs
// ReverseHelloBranch (a missing branch gives 0 and no error), an ERRF ends the connection
// with the peer's error, anything else with BadTcpMessageTypeInvalid.
class ReceiveHandshake final : public ui::Service {
public:
    std::shared_ptr<ui::Service> HelloBranch;
    std::shared_ptr<ui::Service> ReverseHelloBranch;

    // Always the two branches, empty ones included.
    ui::Services NextServices() const override { return {HelloBranch, ReverseHelloBranch}; }
    // Takes the first two stages as the branches; fewer change nothing.
    void SetNextServices(ui::Services next) override;
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// The longest EndpointUrl a Hello may name.
inline constexpr size_t MaxHelloEndpointUrlLength = 4096;

// The server's answer to a Hello: checks that its EndpointUrl is "opc.tcp://", any host
// and port, and the channel's path byte for byte (BadTcpEndpointUrlInvalid otherwise, as
// for a malformed URL or one past MaxHelloEndpointUrlLength), negotiates the limits,
// stores them in the channel and gives the ACKF. The ACK announces the channel's own MaxMessageSize and MaxChunkCount
// (what it accepts); what this side sends keeps within the smaller of those and the
// Hello's two.
// `alsoAccepted` are further URLs the Hello may name.
[[nodiscard]] std::expected<std::shared_ptr<ui::Message>, velmora::Error> HelloAcknowledge(
    const ui::Message& m, ui::SecureChannel& ch, std::span<const std::string> alsoAccepted = {});

// HelloAcknowledge, then lifts the Hello deadline and runs the next stage with the ACK.
// On a reverse-connect endpoint (one with a remote address) the connection was dialled
// from an address of the system's choosing, so the Hello may also name the endpoint's own
// URL, the one its ReverseHello announced.
class ReceiveHelloAcknowledge final : public SingleServiceProvider {
public:
    uanet::HostNameFunc HostName = uanet::OsHostName;
    // Where Hellos naming no endpoint are reported, with the URL; may be null.
    std::shared_ptr<burst_log::BurstLog> Refusals;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Client role: runs the next stage with a HELF. Its record is Record when set, otherwise
// one made for this run from the channel's limits and the endpoint's remote URL; a run
// never writes the shared record, so concurrent connections each send their own Hello.
class Hello : public SingleServiceProvider {
public:
    std::shared_ptr<const ui::Hello> Record;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

protected:
    ui::RunResult RunHello(ui::Context& ctx, const ui::Buffer& buf, ui::Hello record,
                           const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                           const std::shared_ptr<ui::Application>& app);
};

// Client role, on a peer's RHEF: answers with a Hello of this run's own (the channel's
// limits and the RHE's EndpointUrl).
class ReverseHelloMessage final : public Hello {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Reverse-connect side: runs the next stage with an RHEF of Record, or of one made for this
// run from the application (its URI and first discovery URL).
class ReverseHello final : public SingleServiceProvider {
public:
    std::shared_ptr<const ui::ReverseHello> Record;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// An ERRF in hand ends the chain with the peer's error; anything else runs the next stage.
class CheckERRF final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Client role: takes the peer's ACKF limits (through Reviser when set, given the
// endpoint's limits and the received ones), stores them in the channel, lifts the
// handshake deadline and runs the next stage with the message unchanged.
class Acknowledge final : public SingleServiceProvider {
public:
    using AcknowledgeReviser =
        std::function<std::expected<ui::Acknowledge, velmora::Error>(const ui::Acknowledge& local,
                                                                     const ui::Acknowledge& received)>;
    AcknowledgeReviser Reviser;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Dials the endpoint's remote address and runs the SecureChannel step over the new
// connection. Network and Address, when empty, stand for the endpoint's remote address:
// each run reads that into locals and leaves the fields as assembled.
class DialSecureChannel final : public SecureChannel {
public:
    using Dialer = std::function<std::expected<tcp::Conn, velmora::Error>(const std::string& network,
                                                                          const std::string& address)>;
    // Dials host:port of the address with DialTimeout when empty.
    service::DialSecureChannel::Dialer Dial;
    std::string Network;
    std::string Address;
    Duration DialTimeout = std::chrono::seconds(10);

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Runs the next stage while the context runs and fails with the context's error once it
// has ended: the reverse-connect loop hides every error of a cycle, and would otherwise
// dial again for ever after the server stopped.
class WhileRunning final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
