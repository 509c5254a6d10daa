/*
 * Takes an OPC UA connection through its opening messages, on either end. The serving end picks a
 * branch by message type, checks the Hello's URL, settles the limits and passes an Acknowledge on;
 * the calling end dials, builds a Hello from its own settings or from a received ReverseHello, and
 * takes its limits from the Acknowledge. What is agreed is kept in the channel (role, limits,
 * endpoint URL), set before the next stage runs. A stage that builds a message hands it on in
 * place of the one it got, and a failed check returns before the next stage.
 */
#include "stack/service/handshake.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "address_space/ui/application.h"
#include "address_space/ui/endpoint.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/message.h"
#include "stack/ui/secure_channel.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace {

// A connection message that is neither the expected record nor an Error record.
velmora::Error NotExpected(const ui::Message& m, uint32_t expected) {
    // The type is the expected one and still the record did not match, so the answer is an
    // internal error and not a complaint about the message type.
    if (m.MessageType() == expected) return status_code::BadInternalError.ToError();
    return status_code::BadTcpMessageTypeInvalid.ToError();
}

// The handshake is in: the channel's reads wait as long as the peer needs from now on.
velmora::Error LiftHandshakeDeadline(ui::SecureChannel& ch) { return ch.SetReadDeadline(tcp::NoDeadline); }

// Whether `url` names an endpoint with this path: "opc.tcp://", a host with an optional
// port, then the path itself. The host and port say where the client found the server (a
// host name, a forwarded port, an address of a NAT gateway), not which endpoint it wants,
// so any are taken; the path names the endpoint and counts byte for byte.
bool NamesEndpoint(std::string_view url, std::string_view path) {
    if (url.size() > MaxHelloEndpointUrlLength) return false;
    constexpr std::string_view scheme = "opc.tcp://";
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    url.remove_prefix(scheme.size());
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        // A bracket that is never closed, or an empty pair "[]", names no host.
        if (close == std::string_view::npos || close == 1) return false;
        // The brackets stay in the host: "[::1]:4840" gives "[::1]" and "4840". They tell the
        // colon test below that the colons belong to the address.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon, so a bare "::1:4840" gives the host "::1", which is
        // refused below for its remaining colon. A colon with nothing after it is refused as well.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return false;
    }
    // An IPv6 address goes in brackets; bare, its colons would be read as a port's.
    if (host.empty() || (!host.starts_with('[') && host.find(':') != std::string_view::npos)) return false;
    // Spaces, control characters and the marks of user information, query or fragment cannot be
    // part of a host, so "user@host" is refused.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '@' || c == '?' || c == '#') return false;
    // At most five digits means at most 99999, so the conversion below cannot overflow. An empty
    // port passes, since by now it can only mean that the URL has none.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (!port.empty()) {
        unsigned value = 0;
        std::from_chars(port.data(), port.data() + port.size(), value);
        // Five digits can still be too many: 65535 is taken and 65536 refused.
        if (value > 65535) return false;
    }
    // An endpoint at the root answers to the URL with or without its slash.
    return rest == path || (path.empty() && rest == "/");
}

// The stricter of two message limits, where 0 sets none.
uint32_t SmallerLimit(uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

// Turns a received Error message into the error it carries. A body that is absent or of another
// type still gives an error, so the caller never mistakes such a message for success.
velmora::Error ERRF(const ui::Message& m) {
    if (const auto* e = dynamic_cast<const ui::Error*>(m.Body())) return e->ToError();
    return velmora::Error::Text("invalid msg body");
}

// The order counts: the Hello branch first, the ReverseHello branch second. A list of fewer than
// two leaves both branches as they were, and elements after the second are ignored.
void ReceiveHandshake::SetNextServices(ui::Services next) {
    if (next.size() < 2) return;
    HelloBranch = std::move(next[0]);
    ReverseHelloBranch = std::move(next[1]);
}

// Chooses the branch from the message type alone; the body is left for the branch to check. A
// branch that is not set ends the run without an error, whereas an Error message or an unknown
// type ends it with one.
ui::RunResult ReceiveHandshake::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                    const std::shared_ptr<ui::SecureChannel>& ch,
                                    const std::shared_ptr<ui::Endpoint>& ep,
                                    const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    switch (m->MessageType()) {
    case ui::message_type::ReverseHello:
        if (!ReverseHelloBranch) return {};
        return ReverseHelloBranch->Run(ctx, buf, m, ch, ep, app);
    case ui::message_type::Hello:
        if (!HelloBranch) return {};
        return HelloBranch->Run(ctx, buf, m, ch, ep, app);
    case ui::message_type::Error:
        return {ERRF(*m)};
    default:
        return {status_code::BadTcpMessageTypeInvalid.ToError()};
    }
}

// Checks the Hello, then records the outcome in the channel and returns the Acknowledge for the
// caller to pass on. The channel is not changed until the URL is accepted. A URL is accepted if
// its path is the channel's, whatever its host and port, or if it equals an entry of alsoAccepted
// exactly.
std::expected<std::shared_ptr<ui::Message>, velmora::Error> HelloAcknowledge(const ui::Message& m,
                                                                             ui::SecureChannel& ch,
                                                                             std::span<const std::string> alsoAccepted) {
    // There are three outcomes: a different message, an Error record from the peer, or the Hello.
    // The record may be read only after the first two are ruled out.
    const ui::Expected<ui::Hello> got = ui::AssertHello(m);
    if (!got.Matched) return std::unexpected(NotExpected(m, ui::message_type::Hello));
    if (got.Err) return std::unexpected(got.Err->ToError());
    const ui::Hello& hello = *got.Record;
    if (!hello.EndpointUrl ||
        (!NamesEndpoint(*hello.EndpointUrl, ch.Path()) &&
         std::find(alsoAccepted.begin(), alsoAccepted.end(), *hello.EndpointUrl) == alsoAccepted.end()))
        return std::unexpected(velmora::Error::Wrap("hello: endpoint URL names no endpoint of this server: ",
                                                    status_code::BadTcpEndpointUrlInvalid.ToError()));
    // The discovery and session services describe an endpoint on every interface under
    // the URL the client used.
    ch.SetEndpointUrl(*hello.EndpointUrl);
    const ui::Acknowledge local = ch.Acknowledge();
    auto negotiated = ui::AcceptAcknowledge(local, hello.Acknowledge);
    if (!negotiated) return std::unexpected(negotiated.error());
    // What this side sends stays within the Hello's message limits and within the ones it
    // announces itself: a client may hold the server to either, and drops the connection
    // on a reply past the one it holds. A reply past the smaller becomes a fault.
    ui::Acknowledge sending = *negotiated;
    // Zero means no limit, so it must not win as the smaller number: 0 and 65536 give 65536, 8192
    // and 65536 give 8192, and only two zeros leave the size unlimited.
    sending.MaxMessageSize = SmallerLimit(negotiated->MaxMessageSize, local.MaxMessageSize);
    sending.MaxChunkCount = SmallerLimit(negotiated->MaxChunkCount, local.MaxChunkCount);
    ch.SetAcknowledge(sending);
    // From here this end serves the connection: its peer gets tokens before requests.
    ch.SetRole(ui::ConnectionRole::Server);
    // The receive path holds the peer to our own message and chunk limits, so those are
    // the ones to announce; the Hello's bound what we send.
    auto ack = std::make_shared<ui::Acknowledge>(*negotiated);
    ack->MaxMessageSize = local.MaxMessageSize;
    ack->MaxChunkCount = local.MaxChunkCount;
    return ui::MSG::Connection(ui::message_type::Acknowledge, std::move(ack));
}

// Serves the Hello: collects the endpoint's own URLs as further accepted ones, lets
// HelloAcknowledge check and negotiate, and runs the next stage with the Acknowledge instead of
// the Hello.
ui::RunResult ReceiveHelloAcknowledge::Run(ui::Context& ctx, const ui::Buffer& buf,
                                           const std::shared_ptr<ui::Message>& m,
                                           const std::shared_ptr<ui::SecureChannel>& ch,
                                           const std::shared_ptr<ui::Endpoint>& ep,
                                           const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("hello acknowledge: secure channel is nil")};
    const uanet::HostNameFunc hostName = HostName ? HostName : uanet::HostNameFunc(uanet::OsHostName);
    std::vector<std::string> own;
    // Without an endpoint or its remote address the list stays empty, and only the match by path
    // can accept the URL.
    if (ep && ep->RemoteAddr()) {
        const ui::NetAddr local = ep->LocalAddr();
        own = uanet::EndpointURLs(local.Network, local.Address, ep->LocalPath(), hostName);
    }
    auto ack = HelloAcknowledge(*m, *ch, own);
    if (!ack) {
        // Only a refused URL is reported here; other failures are just returned. The error goes
        // back to the caller whether or not it was reported.
        if (Refusals && ack.error().AsStatus() == status_code::BadTcpEndpointUrlInvalid.Code) {
            const auto* hello = dynamic_cast<const ui::Hello*>(m->Body());
            const std::string url = hello && hello->EndpointUrl ? *hello->EndpointUrl : std::string();
            // The text comes from the peer, so control characters and quotes become '?' to keep
            // the entry on one line and inside its quotes. A URL of 5000 bytes shows its first
            // 200, then "... (5000 bytes)".
            std::string shown;
            for (char c : std::string_view(url).substr(0, 200))
                shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') ? '?' : c;
            if (url.size() > 200) shown += "... (" + std::to_string(url.size()) + " bytes)";
            const std::string remote = ch->RemoteAddr();
            Refusals->Println("url\n" + RemoteHost(remote),
                              "hello: endpoint URL \"" + shown + "\" from " + remote +
                                  " refused: this server takes opc.tcp://<any host>[:<any port>]" + ch->Path());
        }
        return {ack.error()};
    }
    // The deadline is lifted only after the Hello is accepted, so a refused connection keeps it.
    // If lifting fails, the next stage does not run.
    if (velmora::Error e = LiftHandshakeDeadline(*ch)) return {e};
    return RunNext(ctx, buf, *ack, ch, ep, app);
}

// Builds the Hello of the calling end and ignores the incoming message. A configured Record is
// used as it stands and needs no endpoint; otherwise the limits come from the channel and the URL
// from the endpoint's remote address and path.
ui::RunResult Hello::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>&,
                         const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                         const std::shared_ptr<ui::Application>& app) {
    if (!ch) return {velmora::Error::Text("hello: secure channel is nil")};
    ui::Hello record;
    if (Record) {
        // A copy is taken because RunHello moves from its argument, and the stage needs its Record
        // again for the next run.
        record = *Record;
    } else {
        if (!ep || !ep->RemoteAddr()) return {velmora::Error::Text("hello: endpoint has no remote address")};
        record.Acknowledge = ch->Acknowledge();
        record.EndpointUrl = uanet::EndpointURL(*ep->RemoteAddr(), ep->RemotePath());
    }
    return RunHello(ctx, buf, std::move(record), ch, ep, app);
}

// Common end of Hello::Run and ReverseHelloMessage::Run: wraps the finished record in a Hello
// message and runs the next stage with it.
ui::RunResult Hello::RunHello(ui::Context& ctx, const ui::Buffer& buf, ui::Hello record,
                              const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                              const std::shared_ptr<ui::Application>& app) {
    auto msg = ui::MSG::Connection(ui::message_type::Hello, std::make_shared<ui::Hello>(std::move(record)));
    return RunNext(ctx, buf, msg, ch, ep, app);
}

// Answers a ReverseHello with a Hello that names the URL the server sent and offers this channel's
// own limits. The role is set before the message is checked, so it stays set even when the check
// fails.
ui::RunResult ReverseHelloMessage::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("reverse hello: secure channel is nil")};
    // This end answers a server's ReverseHello: it is the client of the connection.
    ch->SetRole(ui::ConnectionRole::Client);
    const ui::Expected<ui::ReverseHello> got = ui::ReverseHelloMessage(*m);
    if (!got.Matched) return {NotExpected(*m, ui::message_type::ReverseHello)};
    if (got.Err) return {got.Err->ToError()};
    ui::Hello record;
    record.Acknowledge = ch->Acknowledge();
    record.EndpointUrl = got.Record->EndpointUrl;
    return RunHello(ctx, buf, std::move(record), ch, ep, app);
}

// Builds the ReverseHello of a server that opens the connection itself. A configured Record goes
// before the application's data, and with neither the stage fails.
ui::RunResult ReverseHello::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>&,
                                const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                                const std::shared_ptr<ui::Application>& app) {
    auto record = std::make_shared<ui::ReverseHello>();
    if (Record) {
        *record = *Record;
    } else if (app) {
        record->ServerUri = app->ApplicationUri();
        const opc::List<opc::String> urls = ui::DiscoveryUrls(*app);
        // A missing list, an empty one or a null first entry gives an empty URL and not an error;
        // entries after the first are not used.
        record->EndpointUrl = urls && !urls->empty() && urls->front() ? *urls->front() : std::string();
    } else {
        return {velmora::Error::Text("reverse hello: application is nil")};
    }
    return RunNext(ctx, buf, ui::MSG::Connection(ui::message_type::ReverseHello, std::move(record)), ch, ep, app);
}

// Stops the chain when the peer answered with an Error message. Anything else, even no message,
// goes on unchanged for the next stage to judge.
ui::RunResult CheckERRF::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                             const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                             const std::shared_ptr<ui::Application>& app) {
    if (m && m->MessageType() == ui::message_type::Error) return {ERRF(*m)};
    return RunNext(ctx, buf, m, ch, ep, app);
}

// Takes the server's Acknowledge on the calling end: sets its limits on the channel and lifts the
// read deadline, both before the next stage runs with the same message.
ui::RunResult Acknowledge::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("acknowledge: secure channel is nil")};
    const ui::Expected<ui::Acknowledge> got = ui::AssertAcknowledge(*m);
    if (!got.Matched) return {NotExpected(*m, ui::message_type::Acknowledge)};
    if (got.Err) return {got.Err->ToError()};
    ui::Acknowledge limits = *got.Record;
    if (Reviser) {
        // The reviser gets this side's limits first, from the endpoint if there is one and
        // otherwise from the channel, then the peer's. Its error ends the run with the channel's
        // limits unchanged; without a reviser the peer's limits are taken as received.
        auto revised = Reviser(ep ? ep->Acknowledge() : ch->Acknowledge(), limits);
        if (!revised) return {revised.error()};
        limits = *revised;
    }
    ch->SetAcknowledge(limits);
    if (velmora::Error e = LiftHandshakeDeadline(*ch)) return {e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

// Opens the connection and gives it to RunConn, which makes the run's channel; the channel
// argument is therefore ignored.
ui::RunResult DialSecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                     const std::shared_ptr<ui::SecureChannel>&,
                                     const std::shared_ptr<ui::Endpoint>& ep,
                                     const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {velmora::Error::Text("dial secure channel: endpoint is nil")};
    const std::optional<ui::NetAddr> remote = ep->RemoteAddr();
    // Network and Address each fall back to the endpoint's remote address on their own, so one can
    // be set without the other. The references may point into the local copy, which must outlive
    // the dialling.
    const std::string& network = Network.empty() && remote ? remote->Network : Network;
    const std::string& address = Address.empty() && remote ? remote->Address : Address;
    // Checked before dialling, so that a context that has ended opens no new connection.
    if (velmora::Error e = ctx.Err()) return {e};
    std::expected<tcp::Conn, velmora::Error> conn;
    if (Dial) {
        conn = Dial(network, address);
    } else {
        std::string host, port;
        uint16_t value = 0;
        // An empty port, or one above 65535 such as 70000, fails the conversion to 16 bits and is
        // reported as an invalid address without dialling.
        if (!uanet::SplitHostPort(address, host, port) ||
            std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc())
            return {velmora::Error::Text("dial " + network + " " + address + ": invalid address")};
        conn = tcp::Dial(host, value, std::chrono::duration_cast<tcp::Clock::duration>(DialTimeout));
    }
    if (!conn) return {conn.error()};
    return RunConn(std::move(*conn), ctx, buf, m, ep, app);
}

// Gives a loop its way to stop: Ticker does not watch the context, but it ends when its body
// fails, and as the body this stage fails once the context has ended. A next stage that is already
// running is not interrupted.
ui::RunResult WhileRunning::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                                const std::shared_ptr<ui::Application>& app) {
    if (velmora::Error e = ctx.Err()) return {e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
