#include "stack/service/accept.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>

#include "address_space/ui/endpoint.h"
#include "platform/memory.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/connection.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/secure_message.h"
#include "types/opc/codec.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

ui::RunResult SecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                 const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>& ep,
                                 const std::shared_ptr<ui::Application>& app) {
    return RunConn(tcp::Conn(), ctx, buf, m, ep, app);
}

ui::RunResult SecureChannel::RunConn(tcp::Conn conn, ui::Context& ctx, const ui::Buffer& buf,
                                     const std::shared_ptr<ui::Message>& m, const std::shared_ptr<ui::Endpoint>& ep,
                                     const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {velmora::Error::Text("secure channel: endpoint is nil")};
    if (!conn.Valid()) return {velmora::Error::Text("secure channel: conn is nil")};
    auto transport = std::make_shared<uacp::Conn>(std::move(conn), ep->Acknowledge(), ep->LocalPath());
    auto channel = uasc::NewSecureConn(transport, MaxSecurityTokenLifetime);
    if (HelloTimeout > Duration::zero()) {
        if (velmora::Error e = channel->SetReadDeadline(
                tcp::After(std::chrono::duration_cast<tcp::Clock::duration>(HelloTimeout)))) {
            (void)channel->Close();  // the deadline's error is the one worth reporting
            return {e};
        }
    }
    return RunNext(ctx, buf, m, channel, ep, app);
}

std::string RemoteHost(std::string_view address) {
    if (address.starts_with('[')) {
        const size_t end = address.find(']');
        return std::string(address.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    const size_t colon = address.rfind(':');
    // More than one colon without brackets is a bare IPv6 address with no port.
    if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
    return std::string(address.substr(0, colon));
}

namespace {

bool HasOpenedChannel(const ui::SecureChannel& ch) { return ch.SecurityToken().ChannelId != 0; }

// Waits `d`, or until the run is stopped.
void Pause(ui::Context& ctx, Duration d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
}

// Frees the slot of an idle connection at once. Its own thread, woken by the shutdown,
// closes it: a Close here would wait out the close linger on the accept thread for every
// connection pushed out, and a flood would keep newcomers (the login it makes room for)
// waiting in the listen queue for seconds.
void Evict(ui::Endpoint& ep, ui::SecureChannel& ch) {
    ep.DeleteSecureChannel(ch);
    (void)ch.Shutdown();
}

// Which limit refused a connection.
enum class Full : uint8_t { No, Address, Server };

// Makes a slot for a connection from `remote`; says which limit left none to be had.
Full MakeRoom(ui::Endpoint& ep, const std::string& remote, size_t maxTotal, size_t maxPerAddress) {
    if (maxTotal == 0 && maxPerAddress == 0) return Full::No;
    const std::string host = RemoteHost(remote);
    auto channels = ep.SecureChannels();
    std::shared_ptr<ui::SecureChannel> oldestIdle, oldestIdleHere;
    size_t here = 0;
    for (const auto& [key, ch] : channels) {
        if (!ch) continue;
        const bool fromHere = RemoteHost(ch->RemoteAddr()) == host;
        here += fromHere;
        if (HasOpenedChannel(*ch)) continue;
        if (!oldestIdle || ch->CreatedAt() < oldestIdle->CreatedAt()) oldestIdle = ch;
        if (fromHere && (!oldestIdleHere || ch->CreatedAt() < oldestIdleHere->CreatedAt())) oldestIdleHere = ch;
    }
    size_t total = channels.size();
    if (maxPerAddress != 0 && here >= maxPerAddress) {
        if (!oldestIdleHere) return Full::Address;
        if (oldestIdle == oldestIdleHere) oldestIdle = nullptr;
        Evict(ep, *oldestIdleHere);
        --total;
    }
    if (maxTotal != 0 && total >= maxTotal) {
        if (!oldestIdle) return Full::Server;
        Evict(ep, *oldestIdle);
    }
    return Full::No;
}

// Tells a connection that the limits refuse why, and closes it. The ERR goes into the new
// socket's empty send buffer, so the write does not wait; what the peer sent already (its
// Hello) is read away first, so that the close sends the ERR and the end of the stream
// rather than a reset that could overtake them.
void Refuse(tcp::Conn& conn, status_code::StatusCode code, const std::string& reason) {
    const ui::Error e(code, reason);
    opc::Bytes b(8 + e.SizeDefaultBinary());
    std::memcpy(b.data(), "ERRF", 4);
    opc::StoreLE(b.data() + 4, static_cast<uint32_t>(b.size()));
    if (e.MarshalDefaultBinary(b, 8)) (void)conn.Write(b, tcp::After(std::chrono::milliseconds(100)));
    std::array<uint8_t, 4096> sink;
    for (int i = 0; i < 16; ++i) {
        auto waiting = conn.Waiting();
        if (!waiting || !*waiting || !conn.Read(sink, tcp::After(std::chrono::milliseconds(10)))) break;
    }
    (void)conn.Close();
}

}  // namespace

ui::RunResult AcceptSecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>&,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {velmora::Error::Text("accept secure channel: endpoint is nil")};
    // A thread per connection: before the first starts, so that they share a few heaps
    // and what a large answer took goes back when it is sent.
    memory::BoundArenas();
    memory::KeepLargeBlocksMapped();
    if (velmora::Error e = ep->Listen()) return {e};
    tcp::Listener* listener = ep->Listener();
    if (!listener) return {velmora::Error::Text("accept secure channel: no listener")};
    ui::RunResult last;
    velmora::Error loopErr;
    Duration retryPause = FirstAcceptRetryPause;
    for (;;) {
        if (ctx.Stopped()) {
            loopErr = ctx.Err();
            break;
        }
        auto conn = listener->Accept();
        if (!conn) {
            if (conn.error().Is(tcp::Closed()) || ctx.Stopped()) {
                loopErr = conn.error();
                break;
            }
            if (Logger)
                Logger->Println("accept: " + conn.error().Message() + "; accepting again in " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(retryPause).count()) +
                                " ms");
            Pause(ctx, retryPause);
            retryPause = std::min<Duration>(retryPause * 2, MaxAcceptRetryPause);
            continue;
        }
        retryPause = FirstAcceptRetryPause;
        const size_t perAddress =
            MaxConnectionsPerAddress != 0 ? MaxConnectionsPerAddress
                                          : (MaxConnections != 0 ? std::max<size_t>(1, MaxConnections / 4) : 0);
        if (const Full full = MakeRoom(*ep, conn->RemoteAddr(), MaxConnections, perAddress); full != Full::No) {
            // Every slot holds an opened channel: no thread, no buffer, only the reason.
            const std::string remote = conn->RemoteAddr();
            const std::string host = RemoteHost(remote);
            const std::string why =
                full == Full::Address
                    ? "the address holds its " + std::to_string(perAddress) + " connections (MaxConnectionsPerAddress)"
                    : "the server holds its " + std::to_string(MaxConnections) + " connections";
            Refuse(*conn, full == Full::Address ? status_code::BadMaxConnectionsReached : status_code::BadTcpServerTooBusy,
                   why);
            if (Refusals)
                Refusals->Println((full == Full::Address ? "address\n" : "server\n") + host,
                                  "accept: connection from " + remote + " refused: " + why);
            continue;
        }
        last = RunConn(std::move(*conn), ctx, buf, m, ep, app);
        // No thread for this connection: it was refused and closed; the next may get one.
        if (last.Err.Is(ui::ThreadNotStarted())) continue;
        if (last.Err) {
            loopErr = last.Err;
            break;
        }
    }
    velmora::Error closeErr = listener->Close();
    return {velmora::Error::Join({std::move(loopErr), std::move(closeErr)})};
}

ui::RunResult EndpointAddSecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf,
                                            const std::shared_ptr<ui::Message>& m,
                                            const std::shared_ptr<ui::SecureChannel>& ch,
                                            const std::shared_ptr<ui::Endpoint>& ep,
                                            const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {velmora::Error::Text("endpoint add secure channel: endpoint is nil")};
    if (!ch) return {velmora::Error::Text("endpoint add secure channel: secure channel is nil")};
    ep->AddSecureChannel(ch);
    // A stop closes the endpoint's table after it cancels the run. A channel that was
    // being dialled or accepted meanwhile lands in the table once that close has passed,
    // and a stopped server would serve it: close it here instead.
    if (ctx.Stopped()) {
        (void)ui::CloseSecureChannel(ch.get(), ep.get());
        return {ctx.Err()};
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult MakeBuffer::Run(ui::Context& ctx, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                              const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                              const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {velmora::Error::Text("make buffer: endpoint is nil")};
    return RunNext(ctx, ui::Buffer(ep->Acknowledge().ReceiveBufferSize), m, ch, ep, app);
}

ui::RunResult SecureChannelCloser::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    if (!ch) return r;
    velmora::Error closeErr = ui::CloseSecureChannel(ch.get(), ep.get());
    // What its unfinished messages held goes now, not when the last holder of the channel
    // lets go of it.
    ch->Chunks().Clear();
    return {velmora::Error::Join({std::move(r.Err), std::move(closeErr)})};
}

ui::RunResult AcceptLog::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                             const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                             const std::shared_ptr<ui::Application>& app) {
    {
        std::lock_guard lock(loggerLocker_);
        if (Logger && ep) {
            std::string url = ui::LocalEndpointURL(*ep);
            if (Logger->WritesToConsole()) url = "\x1b[34m" + url + "\x1b[0m";
            Logger->Println("accept " + url);
        }
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult AcceptEvent::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (acceptEvent_)
        if (velmora::Error e = acceptEvent_(ep, ch)) return {e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult SecureChannelCloseEvent::Run(ui::Context& ctx, const ui::Buffer& buf,
                                           const std::shared_ptr<ui::Message>& m,
                                           const std::shared_ptr<ui::SecureChannel>& ch,
                                           const std::shared_ptr<ui::Endpoint>& ep,
                                           const std::shared_ptr<ui::Application>& app) {
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    // Once per channel: a drop from outside may have reported this close already.
    if (secureChannelCloseEvent_ && (!ch || ch->TakeCloseReport())) secureChannelCloseEvent_(ep, ch);
    return r;
}

}  // namespace velmora::service
